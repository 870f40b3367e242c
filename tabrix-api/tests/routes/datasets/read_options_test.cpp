// The read options of the dataset read routes, as a client meets them on GET
// /v1/datasets/{id}/records over HTTP: which version a read names (a connector run's kept live
// result over `version` over `manifestVersion`), a replay dataset's arguments and their zone, and
// what a public link may not name. Today's date in the reader's zone comes from the engine's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/steps.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::read_options_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Seeds three one-row datasets, then turns one into a live dataset with pinned runs and one into a
// replay dataset, leaving the third plain. The table test sends its reads over HTTP as the launch
// key, a public link or an embedded report; the other two tests call the resolving functions
// directly, where arguments can be combined or the clock moved. Version numbers are read from the
// store after seeding and spliced into the expected answers.
constexpr std::uint64_t kWorkspace = 7;


/// The last line of a records answer: its trailer.
std::string trailer(const core::test::HttpAnswer& a) {
  // Drops one closing newline and keeps what follows the last newline left, so "a\nb\n" gives "b".
  // A body of one line has no newline left and is returned whole, and an empty body stays empty.
  std::string body = a.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
}

std::string args_of(std::string_view json, bool padded = false) {
  // The base64url alphabet has no character that needs escaping in a query, so the text can follow
  // "args=" directly; a padding sign does need it and is written as %3D.
  std::string text = core::encode_base64url(json);
  if (padded)
    while (text.size() % 4 != 0) text += "%3D";
  return text;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own world, and
// moving the clock or editing a schema in one does not reach another.
class ReadOptions : public ::testing::Test {
 protected:
  // The order matters: the report needs the ids of the datasets, the public link needs the report,
  // and the pins need the live dataset's version. A fatal failure in here keeps the test's body
  // from running.
  void SetUp() override {
    Seed seed(world);
    stored = seed.dataset("Sales", {"Region"}, {R"({"Region":"North"})"});
    live = seed.dataset("Live", {"Region"}, {R"({"Region":"South"})"});
    replay = seed.dataset("Replayed", {"Region"}, {R"({"Region":"East"})"});
    report = seed.report("Board", {stored, live, replay});
    seed.catalog([&](core::Catalog& c) {
      core::PublicLink link;
      link.enabled = true;
      c.reports.at(report).public_link = link;
    });
    seed.grant_report(report, 42, core::AccessLevel::View);
    engine::Engine& engine = *world.state.engine;
    // Read after all seeding is done, so that these are the versions a read without options should
    // meet.
    live_version = current_version(live);
    stored_version = current_version(stored);
    replay_version = current_version(replay);
    // This mode is what makes the dataset live. A public link may name a version of the stored
    // dataset but not of this one.
    edit(live, [](core::DatasetSchema& s) { s.binding.mode = core::BindingMode::ReadThrough; });
    // Run ids are text keys, so "42" and "0042" are two runs, and "042", which is not pinned, is a
    // third that does not exist. Run 43 points 50 versions past the current one, at a version that
    // was never written, and stands for a run whose result has been pruned.
    auto pinned = world.run(engine::update_dataset_pins(engine, kWorkspace, live, [&](core::Pins& p) {
      p.runs["42"] = live_version;
      p.runs["0042"] = live_version;
      p.runs["43"] = live_version + 50;
    }));
    ASSERT_TRUE(pinned) << pinned.error().to_string();
    edit(replay, [](core::DatasetSchema& s) {
      core::QueryDefinition definition;
      definition.text = "EXEC [Sales by day];";
      core::ReplayBinding binding;
      binding.replay_query_id = 1;
      // Shows up in the refusal "[Sales by day] has no input Shop".
      binding.name = "Sales by day";
      // Day is an input, which a reader may set through args. Shop is fixed to "Main", so args
      // that name it are refused as if no such input existed.
      binding.args = {core::ReplayArg{core::ReplayArgKind::Input, "Day", "DATE", {}, {}, false},
                      core::ReplayArg{core::ReplayArgKind::Fixed, "Shop", "TEXT", {}, core::json::Value("Main"), false}};
      // The binding has to be complete before it is moved into the definition, and the definition
      // before it is moved into the schema; both are spent afterwards.
      definition.replay = std::move(binding);
      s.query_definition = std::move(definition);
    });
  }

  // Answers 0 if the manifest cannot be loaded; the failure is already recorded, and EXPECT is
  // used because the function returns a value.
  std::uint64_t current_version(std::uint64_t dataset) {
    auto current = world.run(engine::load_current_manifest(*world.state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(current) << current.error().to_string();
    return current ? (*current)->version : 0;
  }

  // Wraps a plain change into the form the engine takes, a callback that may refuse the update;
  // this one always accepts. A failed ASSERT leaves only this helper, but it still counts as a
  // fatal failure of the set-up.
  void edit(std::uint64_t dataset, std::function<void(core::DatasetSchema&)> change) {
    auto edited = world.run(engine::update_dataset_schema(
        *world.state.engine, kWorkspace, dataset,
        [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          change(s);
          return {};
        }));
    ASSERT_TRUE(edited) << edited.error().to_string();
  }

  RouteWorld world;
  std::uint64_t stored = 0, live = 0, replay = 0, report = 0;
  // The current manifest versions as seeded. The expected answers hold only as long as no test
  // publishes another version.
  std::uint64_t live_version = 0, stored_version = 0, replay_version = 0;
};

TEST_F(ReadOptions, EachOptionNamesItsVersionOrIsRefusedWithItsSentence) {
  // Only the beginning of the sentence: it ends after "version ", and a row adds its number and
  // the rest. The text for expired runs below is cut in the same way before the run id.
  const std::string gone = [&] {
    return R"(410 {"error":"unavailable","message":"gone: dataset )" + std::to_string(live) + " version ";
  }();
  const std::string v = std::to_string(live_version);
  const std::string sv = std::to_string(stored_version);
  const std::string rv = std::to_string(replay_version);
  const std::string today = args_of(R"({"Day":{"kind":"relative","token":"today"}})");
  const std::string expired = R"(410 {"error":"liveResultExpired","message":"live result of run )";
  // "200 mv 5" is shorthand of this table for a 200 whose trailer names manifest version 5. Any
  // other answer is compared whole.
  struct Case {
    std::string what;
    std::uint64_t dataset;
    std::string query;
    int as_link;  ///< 0 the launch key, 1 a public link, 2 an embedded report
    std::string answer;  ///< the whole answer, or a 200's trailer's manifest version
  };
  // Rows rely on each other: version 78 does not exist, which the blank run's row shows with a
  // 410, so a 200 for run 42 together with version 78 proves that the run won. %20 is a blank, and
  // a run or args made of blanks counts as not sent.
  const std::vector<Case> cases = {
      {"nothing named", live, "", 0, "200 mv " + v},
      {"nothing named, by a link on a live dataset", live, "", 1, "200 mv " + v},
      {"manifestVersion", live, "manifestVersion=77", 0, gone + "77 is no longer available\"}"},
      {"a run over version", live, "run=42&version=78", 0, "200 mv " + v},
      {"a run with blanks around it", live, "run=%2042%20", 0, "200 mv " + v},
      {"a run's leading zeros are its own", live, "run=0042", 0, "200 mv " + v},
      {"a blank run is absent", live, "run=%20&version=78", 0, gone + "78 is no longer available\"}"},
      {"a run with a letter", live, "run=4a2", 0,
       R"j(400 {"error":"invalid","message":"run is a connector run id (decimal digits)"})j"},
      {"a pruned run", live, "run=43", 0, expired + R"(43 has expired or does not exist"})"},
      {"a run never kept", live, "run=042", 0, expired + R"(042 has expired or does not exist"})"},
      {"a link naming a live dataset's version", live, "version=" + v, 1,
       R"(403 {"error":"forbidden","message":"a public link reads a live dataset's shared result; it cannot name one"})"},
      {"a link naming a live dataset's run", live, "run=42", 1,
       R"(403 {"error":"forbidden","message":"a public link reads a live dataset's shared result; it cannot name one"})"},
      {"a link naming a stored dataset's version", stored, "manifestVersion=" + sv, 1, "200 mv " + sv},
      {"args", replay, "args=" + today, 0, "200 mv " + rv},
      {"args padded", replay, "args=" + args_of(R"({"Day":{"kind":"relative","token":"yesterday"}})", true), 0,
       "200 mv " + rv},
      {"args in a zone", replay, "args=" + today + "&timeZone=Pacific%2FAuckland", 0, "200 mv " + rv},
      {"blank args are absent", live, "args=%20%20", 0, "200 mv " + v},
      {"args of an array", replay, "args=" + args_of("[1]"), 0,
       R"(400 {"error":"invalidArgs","message":"args is base64url (no padding) of a JSON object"})"},
      {"args of a number", replay, "args=" + args_of("5"), 0,
       R"(400 {"error":"invalidArgs","message":"args is base64url (no padding) of a JSON object"})"},
      {"args naming a fixed argument", replay, "args=" + args_of(R"({"Shop":{"kind":"fixed","value":"x"}})"), 0,
       R"(400 {"error":"invalidArgs","message":"[Sales by day] has no input Shop"})"},
      {"args whose value does not resolve", replay, "args=" + args_of(R"({"Day":{"kind":"fixed","value":"2026-02-30"}})"),
       0, R"(400 {"error":"invalidArgs","message":"Day: '2026-02-30' is not a date"})"},
      {"an unknown zone", replay, "args=" + today + "&timeZone=Mars%2FBase", 0,
       R"(400 {"error":"invalidArgs","message":"unknown time zone 'Mars/Base'"})"},
      {"args on a dataset without a replay", stored, "args=" + today, 0,
       R"(400 {"error":"notReplay","message":"dataset )" + std::to_string(stored) +
           R"( is not a replay dataset, so it takes no args"})"},
      {"a link sending args", stored, "args=" + today, 1,
       R"(403 {"error":"forbidden","message":"a public link reads a replay dataset with its defaults; it cannot set its arguments"})"},
      {"an embed naming a live dataset's version", live, "manifestVersion=" + v, 2,
       R"(403 {"error":"forbidden","message":"a public link reads a live dataset's shared result; it cannot name one"})"},
      {"an embed sending args", replay, "args=" + today, 2,
       R"(403 {"error":"forbidden","message":"a public link reads a replay dataset with its defaults; it cannot set its arguments"})"},
      {"an embed reading a live dataset's shared result", live, "", 2, "200 mv " + v},
  };
  // Without Node no link can be signed: the link's rows are left out, the others still run.
  const bool links = RouteWorld::can_mint();
  // A link travels as a session cookie and an embed as a bearer token. Both stay empty when tokens
  // cannot be signed, and then no row uses them.
  const Headers link = links ? test::session_cookie(world.mint_link(kWorkspace, report)) : Headers{};
  const Headers embed = links ? Headers{{"authorization", "Bearer " + world.mint_embed(kWorkspace, report)}} : Headers{};
  for (const Case& c : cases) {
    if (c.as_link != 0 && !links) continue;
    const std::string target = "/v1/datasets/" + std::to_string(c.dataset) + "/records?owner=7" +
                               (c.query.empty() ? "" : "&" + c.query);
    const core::test::HttpAnswer got = world.http("GET", target, c.as_link == 1 ? link : c.as_link == 2 ? embed : RouteWorld::launch_key());
    // If a 200 was expected and something else came, the row falls to the comparison below, which
    // cannot match the shorthand and so prints the real answer.
    if (got.status == 200 && c.answer.starts_with("200 mv ")) {
      // substr(7) skips the seven characters of "200 mv ". The comma at the end keeps version 2
      // from matching 25.
      const std::string mv = R"("manifestVersion":)" + c.answer.substr(7) + ",";
      EXPECT_NE(trailer(got).find(mv), std::string::npos) << c.what << ": " << got.body;
    } else {
      EXPECT_EQ(shown(got), c.answer) << c.what;
    }
  }
}

// On the records route "version" is also a name of its own `manifestVersion`, so the two are only
// ever given together by the routes that read them apart.
TEST_F(ReadOptions, VersionWinsOverTheRoutesManifestVersion) {
  // No request is made here, so the caller is built by hand, as an owner of the workspace.
  core::Principal you;
  you.user_id = 1;
  you.memberships = {member_of(kWorkspace, AccountRole::Owner)};
  // Folds the three outcomes into one text: a refusal's message, the chosen version, or "current"
  // when no version was named.
  const auto resolve = [&](std::optional<std::uint64_t> manifest_version, ReadTargetQuery target) {
    auto got = world.run(resolve_read_version(world.state, you, kWorkspace, stored, manifest_version, target));
    if (!got) return "refused: " + got.error().message;
    return *got ? std::to_string(**got) : std::string("current");
  };
  // The target holds the version first and the run second. Neither 77 nor 78 exists in this
  // dataset, and both come back all the same: this step picks a number and does not look it up.
  EXPECT_EQ(resolve(77, {78, std::nullopt}), "78");
  EXPECT_EQ(resolve(77, {std::nullopt, std::nullopt}), "77");
  // A blank run counts as none here too, so nothing is left to choose from.
  EXPECT_EQ(resolve(std::nullopt, {std::nullopt, " "}), "current");
}

TEST_F(ReadOptions, TodayIsTheDateInTheReadersZoneByTheEnginesClock) {
  // 11:30 UTC on 15 January is half past midnight on the 16th in Auckland (UTC+13 in summer).
  world.engine_clock->set_wall(std::chrono::sys_days(std::chrono::year(2031) / 1 / 15) + std::chrono::hours(11) +
                               std::chrono::minutes(30));
  core::Principal you;
  you.user_id = 1;
  you.memberships = {member_of(kWorkspace, AccountRole::Owner)};
  const std::string today = core::encode_base64url(R"({"Day":{"kind":"relative","token":"today"}})");
  // Resolves the same "today" for a given zone and writes the result as "Day=...;", one entry for
  // each argument.
  const auto resolve = [&](std::optional<std::string> zone) {
    ReplayArgsQuery query{today, std::move(zone)};
    auto got = world.run(resolve_read_replay_args(world.state, you, kWorkspace, replay, query));
    if (!got) return "refused: " + got.error().message;
    std::string out;
    for (const auto& [name, text] : **got) out += name + "=" + text + ";";
    return out;
  };
  EXPECT_EQ(resolve("Pacific/Auckland"), "Day=2031-01-16;");
  // Blanks around the zone's name are ignored, and a zone of blanks only, two lines on, is the
  // same as no zone.
  EXPECT_EQ(resolve(" Pacific/Auckland "), "Day=2031-01-16;");
  EXPECT_EQ(resolve(std::nullopt), "Day=2031-01-15;");
  EXPECT_EQ(resolve("  "), "Day=2031-01-15;");
  // Los Angeles is eight hours behind UTC in January, so it is 03:30 there, still on the 15th.
  EXPECT_EQ(resolve("America/Los_Angeles"), "Day=2031-01-15;");
  // The scope the read runs in carries them for this dataset only.
  auto args = world.run(resolve_read_replay_args(world.state, you, kWorkspace, replay, ReplayArgsQuery{today, {}}));
  ASSERT_TRUE(args);
  // The scope is tied to the replay dataset's id. Asked about another dataset it has no arguments
  // to give, so they cannot leak into a second dataset read in the same scope.
  const engine::ReadScope scope = read_scope_for(engine::ReadScope::for_request(), replay, *args);
  EXPECT_EQ(scope.read_parameters_for(replay), *args);
  EXPECT_EQ(scope.read_parameters_for(stored), nullptr);
}

}  // namespace
}  // namespace tabrix::api::read_options_test
