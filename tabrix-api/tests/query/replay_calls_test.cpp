// Replay calls: a binding's arguments checked against the replay query's parameters, and the EXEC
// text built from them, with named values from a read's URL made literals of their declared types.
#include "query/replay_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::replay_calls_test {
namespace {

namespace asio = boost::asio;
using core::ReplayArg;
using core::ReplayArgKind;
using core::json::Value;

// Follows a binding from its raw arguments to the EXEC text that is run. `resolve_replay_call_for`
// matches the arguments with the declared parameters and gives both the text and the resolved
// `params`; `replay_call_text` builds a text from such `params` plus the values given by a read.
// The last test takes the same path through `find_replay_for_run` and `resolve_replay_call`, which
// first look the replay query up in a store. Texts and refusals are mostly compared whole, because
// the quoting and the order of the arguments are the point.
constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kReplayId = 5;

// The replay query behind most of the tests. The parameters are declared as @from, @n, @t, @a, and
// the arguments of a call come out in that order, so changing it changes the expected texts and
// the indexes into `params`. Only @n has a default.
core::ReplayQueryDoc sales() {
  return {kReplayId,
          "Sales",
          std::nullopt,
          3,
          {{"@from", "DATE", std::nullopt}, {"@n", "NUMBER", "10"}, {"@t", "TEXT", std::nullopt}, {"@a", "TEXT", std::nullopt}},
          "SELECT @n",
          1,
          core::test::utc(2024, 5, 1, 8),
          core::test::utc(2024, 5, 1, 8),
          3,
          false};
}

// A fixed argument always gets a value here; the case without one builds its ReplayArg by hand.
ReplayArg fixed(std::string name, Value value) {
  return ReplayArg{ReplayArgKind::Fixed, std::move(name), "", std::nullopt, std::move(value), false};
}
// An input argument carries no value: it names a parameter that the binding leaves open, and adds
// nothing to the call's text.
ReplayArg input(std::string name) { return ReplayArg{ReplayArgKind::Input, std::move(name), "", std::nullopt, std::nullopt, false}; }

core::ReplayBinding binding(std::vector<ReplayArg> args) { return {kReplayId, std::nullopt, "Sales", std::move(args)}; }

// Puts both outcomes into one string, so a single table can hold accepted texts and refusals side
// by side.
std::string text_or_refusal(const std::expected<std::string, std::string>& text) {
  return text ? *text : "refused: " + text.error();
}

// The call's text, or its refusal's status and sentence.
std::string call_of(std::vector<ReplayArg> args) {
  auto call = resolve_replay_call_for(sales(), binding(std::move(args)));
  if (!call) return std::to_string(call.error().status) + " " + std::string(call.error().code) + ": " + call.error().message;
  return call->text;
}

TEST(ReplayCalls, ArgumentsAgainstTheDeclaredParameters) {
  struct Case {
    std::vector<ReplayArg> args;
    const char* expected;
  };
  // Parameters without a fixed value are left out of the call, even @n with its default of 10. The
  // arguments @@t and n arrive in that order but are written as @n, @t, the declared one, and a
  // quote inside a text is doubled. Names are compared after they are normalised, so " @@A" and
  // "a" count as the same parameter given twice, whatever their kinds. A fixed value is checked
  // against the declared type already here.
  const Case cases[] = {
      {{}, "EXEC [Sales];"},
      {{input("from"), input("@n")}, "EXEC [Sales];"},
      // Trimmed, without leading at signs and in lower case, these all name @from.
      {{fixed("@From", Value("2024-01-01"))}, R"(EXEC [Sales] @from = "2024-01-01";)"},
      {{fixed("from ", Value("2024-01-01"))}, R"(EXEC [Sales] @from = "2024-01-01";)"},
      {{fixed("FROM", Value("2024-01-01"))}, R"(EXEC [Sales] @from = "2024-01-01";)"},
      {{fixed("@@t", Value("it's \"here\"")), fixed("n", Value(std::uint64_t{3}))},
       R"(EXEC [Sales] @n = 3, @t = "it's ""here""";)"},
      {{fixed("@a", Value("x")), input("a")}, "400 invalid: @a is given twice"},
      {{input(" @@A"), input("a")}, "400 invalid: @a is given twice"},
      {{fixed("@z", Value("x"))}, "400 invalid: [Sales] has no parameter @z"},
      {{ReplayArg{ReplayArgKind::Fixed, "n", "", std::nullopt, std::nullopt, false}},
       "400 invalid: the fixed argument @n needs a value"},
      {{fixed("n", Value("abc"))}, "400 invalid: @n: \"abc\" is not a number"},
      {{fixed("from", Value("soon"))}, "400 invalid: @from: \"soon\" is not a date"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_of(c.args), c.expected) << c.expected;

  auto call = resolve_replay_call_for(sales(), binding({fixed("n", Value(std::uint64_t{3}))}));
  ASSERT_TRUE(call.has_value());
  // All four parameters are resolved, not just the one the binding mentions, because a later read
  // may still fill the open ones.
  ASSERT_EQ(call->params.size(), 4u);
  // The fixed 3 stands beside the declared default "10" and does not replace it. The last member
  // is false for the fixed @n and true for @from, which a read's value can still fill.
  EXPECT_EQ(call->params[1], (ResolvedReplayParam{"@n", "NUMBER", "10", Value(std::uint64_t{3}), false}));
  EXPECT_EQ(call->params[0], (ResolvedReplayParam{"@from", "DATE", std::nullopt, std::nullopt, true}));
}

// Values from a URL go into the call as literals of their parameters' types, so that no value
// can add a statement to the run.
TEST(ReplayCalls, GivenValuesBecomeLiteralsOfTheirTypes) {
  // The base of the calls on [Sales] below: @n is fixed to 3, and @from, @t and @a are open.
  auto call = resolve_replay_call_for(sales(), binding({fixed("n", Value(std::uint64_t{3}))}));
  ASSERT_TRUE(call.has_value());
  // Spliced in as they are, the first ends the literal it expects to stand in, the second adds a
  // statement after the call.
  const std::string attacks[] = {R"(x" ; DROP REPLAY [y]; --)", "1; DROP REPLAY [y]"};
  for (const std::string& attack : attacks) {
    // The key "T" finds @t despite its case and missing at sign. "zz" names no parameter, so its
    // value must not reach the text at all.
    auto text = replay_call_text(call->params, std::nullopt, "Sales", {{"T", attack}, {"zz", "1; DROP REPLAY [y]"}});
    ASSERT_TRUE(text.has_value()) << text.error();
    // The text is parsed again because the parser's reading of it decides what would run; a
    // comparison of strings alone would not show that the value stayed inside its literal.
    auto parsed = query::parse_script_text(*text);
    ASSERT_TRUE(parsed.has_value()) << *text << ": " << parsed.error().message;
    ASSERT_EQ(parsed->size(), 1u) << *text << ": the value added statements";
    const auto* exec = std::get_if<query::stmt::Exec>(&parsed->front().node);
    ASSERT_NE(exec, nullptr) << *text;
    // The two arguments are the fixed @n and the given @t; a third would mean that "zz" got in.
    ASSERT_EQ(exec->exec.args.size(), 2u) << *text;
    const auto* literal = std::get_if<query::expr::Text>(&exec->exec.args[1].value.node);
    ASSERT_NE(literal, nullptr) << *text;
    // Escaping must not alter the value either: once parsed, the literal holds the given text
    // character for character.
    EXPECT_EQ(literal->value, attack);
  }
  // Worked through: the quote after x is doubled, so the literal runs on to the last quote, and
  // the DROP stays part of the text.
  EXPECT_EQ(text_or_refusal(replay_call_text(call->params, std::nullopt, "Sales", {{"T", attacks[0]}})),
            R"(EXEC [Sales] @n = 3, @t = "x"" ; DROP REPLAY [y]; --";)");

  struct Case {
    std::map<std::string, std::string> given;
    const char* expected;
  };
  // A given date is trimmed before it is written. An unknown name is dropped without a refusal,
  // whatever its value holds, while a value that does not fit a known parameter refuses the whole
  // call.
  const Case cases[] = {
      {{}, "EXEC [Sales] @n = 3;"},
      {{{"@FROM", " 2024-02-03 "}}, R"(EXEC [Sales] @from = "2024-02-03", @n = 3;)"},
      {{{"n", "99"}}, "EXEC [Sales] @n = 3;"},  // the binding fixes @n: a URL cannot change it
      {{{"nope", "x\"; DROP REPLAY [y]"}}, "EXEC [Sales] @n = 3;"},
      {{{"from", "1; DROP REPLAY [y]"}}, "refused: @from: \"1; DROP REPLAY [y]\" is not a date"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_or_refusal(replay_call_text(call->params, std::nullopt, "Sales", c.given)), c.expected);

  // Under NUMBER and BOOLEAN a text that spells a value is that value; any other text is refused.
  const std::vector<ResolvedReplayParam> typed = {{"@k", "NUMBER", std::nullopt, std::nullopt, true},
                                                  {"@b", "BOOLEAN", std::nullopt, std::nullopt, true},
                                                  {"@l", "NUMBER LIST", std::nullopt, std::nullopt, true}};
  // A single "4" under NUMBER LIST becomes a list of one, [4], and the second argument, Q1, is
  // written before the name with a dot.
  EXPECT_EQ(text_or_refusal(replay_call_text(typed, "Q1", "r", {{"k", " 2.5 "}, {"b", "TRUE"}, {"l", "4"}})),
            "EXEC Q1.[r] @k = 2.5, @b = TRUE, @l = [4];");
  EXPECT_EQ(text_or_refusal(replay_call_text(typed, std::nullopt, "r", {{"k", "1) ; DROP REPLAY [y"}})),
            "refused: @k: \"1) ; DROP REPLAY [y\" is not a number");
  EXPECT_EQ(text_or_refusal(replay_call_text(typed, std::nullopt, "r", {{"b", "yes"}})),
            "refused: @b: \"yes\" is not a boolean");
}

// An ApiState over in-memory document stores and a local bus, so the tests need no server. Both
// stores share one blocking pool with a single thread.
struct StoreFixture {
  StoreFixture()
      : state(build_api_state(ApiStateInputs{.settings = {},
                                             .engine_store = store::DocumentStore::memory(pool),
                                             .trust_store = store::DocumentStore::memory(pool),
                                             .bus = bus::new_local_bus(),
                                             .executor = io.get_executor(),
                                             .hub = nullptr,
                                             .stop = {}})) {}

  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  // Must stay the last member: its initializer uses `io` and `pool`, and members are built in the
  // order of their declaration. It is also destroyed first, while both still exist.
  ApiState state;
};

TEST(ReplayCalls, TheStoredReplayQueryAndOneThatIsGone) {
  StoreFixture f;
  // Nothing is stored yet, so the lookup itself answers, with 404 and the id from `kReplayId` in
  // its message.
  auto missing = store::test::run_on(f.io, find_replay_for_run(f.state, kWorkspace, kReplayId));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().code, "notFound");
  EXPECT_EQ(missing.error().message, "replay query 5");

  ASSERT_TRUE(store::test::run_on(f.io, engine::write_replay_query(f.state.engine->store(), kWorkspace, sales())));
  auto found = store::test::run_on(f.io, find_replay_for_run(f.state, kWorkspace, kReplayId));
  ASSERT_TRUE(found.has_value());
  // The whole document is compared, so a member lost on its way through the store fails here.
  EXPECT_EQ(*found, sales());
  auto call = store::test::run_on(f.io, resolve_replay_call(f.state, binding({fixed("@From", Value("2024-01-01"))}), kWorkspace));
  ASSERT_TRUE(call.has_value()) << call.error().message;
  EXPECT_EQ(call->text, R"(EXEC [Sales] @from = "2024-01-01";)");

  // Deleted after the binding was saved: the binding is refused as invalid, not as missing.
  ASSERT_TRUE(store::test::run_on(f.io, engine::delete_replay_query(f.state.engine->store(), kWorkspace, kReplayId)));
  auto gone = store::test::run_on(f.io, resolve_replay_call(f.state, binding({}), kWorkspace));
  ASSERT_FALSE(gone.has_value());
  // The same absence has two answers: 404 when the replay query itself is looked up, 400 when a
  // binding refers to it.
  EXPECT_EQ(gone.error().status, 400);
  EXPECT_EQ(gone.error().code, "invalid");
  EXPECT_EQ(gone.error().message, "replay query 5 does not exist");
}

}  // namespace
}  // namespace tabrix::api::replay_calls_test
