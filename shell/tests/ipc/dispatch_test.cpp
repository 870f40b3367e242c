// The dispatcher and the frame over the fake window system and a real local API: the table's
// rows, exact name matching without allocation, the argument rules with the desktop readers'
// wording, the state-missing answer, and exactly one answer on every path.
#include "shell/ipc/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ipc/shell_world.hpp"
#include "ipc/channel.hpp"
#include "ipc/command_args.hpp"
#include "ipc/command_table.hpp"
#include "tabrix-testing/heap_count.hpp"

namespace qvr::shell {
namespace {

using test::AnswerSpy;
using test::json_call;
using test::ShellWorld;
using test::failure;
using test::success;


// Pins what a caller gets back from the command layer, from bare table lookups up to whole calls.
// The table tests use find_command and check_command_args directly; the dispatch tests send calls
// through ShellWorld, where an AnswerSpy records what the resolver is given and hands the first
// answer to a future. Commands may answer on the runtime's thread, so such a test waits for the
// first answer, then calls settle(), and only then reads the count. The argument check yields bare
// text while a failure carries a JSON string, so the texts built here include the outer quotes.
std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("\"invalid args `{}` for command `{}`: command {} missing required key {}\"", key, command, command,
                     key);
}

// Each command's first required key as the front end's calls name them ("" for none), written out
// apart from the table so that a row that loses, gains or reorders an argument shows here.
const std::map<std::string_view, std::string_view> kFirstRequiredKey = {
    {"background_settings_get", ""},      {"background_settings_set", "change"},
    {"cloud_cells_set", "hosts"},         {"connection_action_approve", "connectionId"},
    {"connection_action_revoke", "connectionId"}, {"connection_certificate", "connection"},
    {"connection_databases", "connection"}, {"connection_describe", "connection"},
    {"connection_objects", "connection"}, {"connection_resolve", "connection"},
    {"connection_test", "connection"},    {"connection_text_approve", "connectionId"},
    {"connection_text_delete", "connectionId"}, {"connection_text_revoke", "connectionId"},
    {"connection_text_save", "connectionId"}, {"connection_writeback_status", "connectionId"},
    {"document_add_to_library", ""},      {"document_read", "path"},
    {"document_write", ""},               {"folder_read", "path"},
    {"host_info", ""},                    {"host_take_pending_files", ""},
    {"identity_clear", ""},               {"identity_set", "identity"},
    {"identity_status", ""},              {"import_preview", "connection"},
    {"import_run", "job"},                {"library_close", "workspaceId"},
    {"library_list", ""},                 {"library_move", "workspaceId"},
    {"library_open", "workspaceId"},      {"library_refresh_run", "workspaceId"},
    {"library_refresh_status", "workspaceId"}, {"library_remove_folder", "folder"},
    {"query_read", "read"},               {"recent_forget", "path"},
    {"recent_list", ""},                  {"recovery_discard", "id"},
    {"recovery_list", ""},                {"recovery_read", "id"},
    {"recovery_save", ""},                {"secret_clear", "connectionId"},
    {"secret_has", "connectionId"},       {"secret_set", "connectionId"},
    {"signin_browser", ""},               {"staging_drop", "tenant"},
    {"staging_new", ""},                  {"typed_text_approve", "connection"},
    {"update_check", ""},                 {"update_install", ""},
    {"version_status", ""},               {"window_open_document", ""},
    {"window_open_signin", ""},           {"window_open_workbench", "ask"},
    {"window_print", ""},                 {"writeback_action_review", "ownerId"},
    {"writeback_state", "writebackRunId"}, {"writeback_submit", "ownerId"},
};

TEST(CommandTable, HoldsTheFiftyEightCommandsAndReportsTheFirstRequiredKeyOfEachGivenNothing) {
  const auto rows = command_table();
  // Equal sizes together with the lookup of each row below tie the table to the map in both
  // directions: a new command needs an entry in both.
  ASSERT_EQ(rows.size(), kFirstRequiredKey.size());
  std::size_t sync = 0;
  std::size_t raw = 0;
  const IpcPayload empty = *tabrix::core::json::parse_value("{}");
  for (const CommandRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Has to stop the test here, since at() below throws for a name the map lacks.
    ASSERT_TRUE(kFirstRequiredKey.contains(row.name));
    sync += row.mode() == CommandMode::Sync ? 1 : 0;
    raw += row.raw_body ? 1 : 0;
    const std::string_view key = kFirstRequiredKey.at(row.name);
    const auto checked = check_command_args(row, empty);
    if (key.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      // The quotes are added by hand because the check is called without the dispatcher, which
      // would answer with a JSON string.
      EXPECT_EQ("\"" + checked.error() + "\"", missing(row.name, key));
    }
  }
  EXPECT_EQ(sync, 26u);
  EXPECT_EQ(raw, 3u);
}

TEST(CommandTable, MatchesOnlyTheExactNameAndAllocatesNothingDoingIt) {
  constexpr std::string_view kNotNames[] = {"Library_list", "library_list ", "library", "", "library_lis",
                                            "zzz", "writeback_submitx"};
  const std::size_t before = tabrix::core::test::allocation_count();
  std::size_t found = 0;
  // Comparing addresses also catches a name listed twice: the lookup can return only one of the
  // two rows, so the total would stay below 58.
  for (const CommandRow& row : command_table()) found += find_command(row.name) == &row ? 1 : 0;
  // A false match weighs 100 so that it cannot make up for a row that was not found: one of each
  // gives 57 + 100 = 157, not 58.
  for (const std::string_view name : kNotNames) found += find_command(name) != nullptr ? 100 : 0;
  EXPECT_EQ(tabrix::core::test::allocation_count(), before);
  EXPECT_EQ(found, 58u);

  ShellWorld world;
  std::vector<IpcCall> strangers;
  // The calls are built before the second count is taken, because their names and parsed payloads
  // may allocate and only the dispatching is measured.
  for (const std::string_view name : kNotNames) strangers.push_back(json_call(std::string(name), "{}"));
  const std::size_t dispatching = tabrix::core::test::allocation_count();
  for (IpcCall& call : strangers) EXPECT_FALSE(dispatch_command(world.registry(), std::move(call)));
  EXPECT_EQ(tabrix::core::test::allocation_count(), dispatching) << "a name outside the table costs no allocation";

  for (const std::string_view name : {"Library_list", "library_list ", "library"}) {
    IpcCall call = json_call(std::string(name), "{}");
    auto spy = std::make_shared<AnswerSpy>();
    call.resolver = spy->resolver(spy);
    // A refused call must come back whole: std::move only casts, and the same object is checked
    // and sent again below. A dispatcher that took the call over before looking up its name would
    // break both steps.
    EXPECT_FALSE(dispatch_command(world.registry(), std::move(call)));
    EXPECT_TRUE(call.resolver.pending()) << "a name outside the table leaves the call to the transport";
    // answer() puts a fresh spy's resolver into the call, so this text comes from handle_ipc_call,
    // the step that turns an unknown name into a failure.
    EXPECT_EQ(world.answer(std::move(call)), failure(fmt::format("\"Command {} not found\"", name)));
  }
  // Every row has its body: a row left without one would answer as a name outside the table does,
  // rather than with its missing argument (rows without a required argument would run theirs).
  for (const auto& [name, key] : kFirstRequiredKey) {
    if (key.empty()) continue;
    EXPECT_EQ(world.call(std::string(name), "{}"), failure(missing(name, key))) << name;
  }
}

TEST(CommandArgs, RefuseTheWrongTypeWithTheReadersWordsAndIgnoreTheShellsOwnNames) {
  ShellWorld world;
  EXPECT_EQ(world.call("secret_has", R"({"connectionId":5})"),
            failure("\"invalid args `connectionId` for command `secret_has`: invalid type: integer `5`, expected a "
                    "string\""));
  // A negative number, a fraction and a number in quotes are all refused for workspaceId. Just the
  // common start of the text is compared, as the reason after it depends on the value.
  for (const std::string_view bad : {"-1", "1.5", "\"7\""}) {
    const IpcAnswer answer = world.call("library_close", fmt::format(R"({{"workspaceId":{}}})", bad));
    EXPECT_EQ(answer.kind, IpcAnswerKind::Failure) << bad;
    EXPECT_TRUE(answer.body.starts_with("\"invalid args `workspaceId` for command `library_close`: ")) << answer.body;
  }
  const CommandRow& save = *find_command("connection_text_save");
  EXPECT_EQ("\"" + check_command_args(save, *tabrix::core::json::parse_value("{}")).error() + "\"",
            missing("connection_text_save", "connectionId"));
  // A raw body where JSON arguments belong fails the first argument.
  EXPECT_EQ(world.answer(test::raw_call("recent_forget", "x", {})),
            failure("\"invalid args `path` for command `recent_forget`: invalid type: bytes, expected a JSON object of "
                    "arguments\""));
  // The values null, [] and "signin" would be odd for real arguments; the command succeeds because
  // these three names are not read as its own.
  EXPECT_EQ(world.call("staging_new", R"({"app":null,"handle":[],"window":"signin"})"),
            success("9000000000001"));
  EXPECT_EQ(world.call("recent_list", R"({"app":{"desktop":1}})"), success("[]"));
}

TEST(Dispatch, AnswersTheStateMissingTextBeforeTheStateIsRegistered) {
  // With false the world still builds its App but leaves the registry empty, so the test can
  // register it later and watch the same registry change its answer.
  ShellWorld world(false);
  EXPECT_EQ(world.call("library_list", "{}"),
            failure("\"command library_list: the program has not finished starting\""));
  // The arguments are complete, so the missing state is what the failure has to report.
  EXPECT_EQ(world.call("library_move", R"({"workspaceId":7,"to":"/x","existing":false})"),
            failure("\"command library_move: the program has not finished starting\""));
  ASSERT_TRUE(world.registry().register_app(world.app()));
  // A second registration is refused by returning false, and the call below shows that the
  // registry still works after it.
  EXPECT_FALSE(world.registry().register_app(world.app())) << "registered once";
  EXPECT_EQ(world.call("library_list", "{}"), success("[]"));
}

TEST(Dispatch, AnswersEveryCallExactlyOnceOnEveryPath) {
  ShellWorld world;
  struct Case {
    std::string_view name;
    std::string_view args;
    IpcAnswerKind kind;
  };
  // The paths differ in where they end: library_close lacks its workspaceId, Library_list fails on
  // its capital letter, and the others carry their key and reach an answer of their own in a world
  // where nothing was set up.
  const Case cases[] = {
      {"library_list", "{}", IpcAnswerKind::Success},
      {"writeback_state", R"({"writebackRunId":99})", IpcAnswerKind::Failure},
      {"library_close", "{}", IpcAnswerKind::Failure},
      {"connection_writeback_status", R"({"connectionId":"c1"})", IpcAnswerKind::Success},
      {"connection_text_revoke", R"({"connectionId":"c1"})", IpcAnswerKind::Failure},
      {"Library_list", "{}", IpcAnswerKind::Failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spy = std::make_shared<AnswerSpy>();
    EXPECT_EQ(world.answer(json_call(std::string(c.name), c.args), spy).kind, c.kind);
    // The first answer alone proves little: a second one could still be queued on the runtime, so
    // the queue is drained before counting.
    world.settle();
    EXPECT_EQ(spy->count(), 1u);
  }

  // Two moves at once may answer in either order, each once.
  auto first = std::make_shared<AnswerSpy>();
  auto second = std::make_shared<AnswerSpy>();
  IpcCall a = json_call("library_move", R"({"workspaceId":7,"to":"/nowhere/a","existing":false})");
  IpcCall b = json_call("library_move", R"({"workspaceId":8,"to":"/nowhere/b","existing":true})");
  a.resolver = first->resolver(first);
  b.resolver = second->resolver(second);
  // Each call has its own spy and promise, so waiting for the first and then the second works
  // whichever finishes earlier. A future can be taken from a promise only once.
  auto first_answer = first->first.get_future();
  auto second_answer = second->first.get_future();
  // Both calls are handed over before either is waited for, which lets them overlap.
  handle_ipc_call(world.registry(), std::move(a));
  handle_ipc_call(world.registry(), std::move(b));
  EXPECT_EQ(first_answer.get().kind, IpcAnswerKind::Failure);
  EXPECT_EQ(second_answer.get().kind, IpcAnswerKind::Failure);
  world.settle();
  EXPECT_EQ(first->count(), 1u);
  EXPECT_EQ(second->count(), 1u);
}

TEST(Dispatch, ACallLetGoUnansweredAnswersThatItGotNoAnswerOnce) {
  ShellWorld world;
  auto dropped = std::make_shared<AnswerSpy>();
  {
    IpcCall call = json_call("library_list", "{}");
    // Nothing dispatches this call; the end of the block destroys it, and with it the resolver
    // that was never used.
    call.resolver = dropped->resolver(dropped);
  }
  ASSERT_EQ(dropped->count(), 1u);
  // The spy's resolver is never told the command's name, so the name in this text has to come from
  // the call being let go.
  EXPECT_EQ(dropped->answers[0], failure("\"command library_list: no answer\""));

  // A task that throws lets its call go with it.
  auto thrown = std::make_shared<AnswerSpy>();
  IpcCall call = json_call("library_move", "{}");
  call.resolver = thrown->resolver(thrown);
  auto answered = thrown->first.get_future();
  // The call is passed as a parameter, not captured, because a coroutine keeps its parameters in
  // its own frame while the temporary lambda is gone before the body runs. The exception destroys
  // that frame's work, and detached discards the exception itself.
  boost::asio::co_spawn(
      world.io(),
      [](IpcCall held) -> boost::asio::awaitable<void> {
        // The name is "library_move", so this throws on each run; the co_return after it is what
        // makes the lambda a coroutine.
        if (!held.name.empty()) throw std::runtime_error("a body that throws");
        co_return;
      }(std::move(call)),
      boost::asio::detached);
  // The body runs on the runtime's thread, so the answer has to be waited for here, unlike the
  // dropped call above.
  EXPECT_EQ(answered.get(), failure("\"command library_move: no answer\""));
  world.settle();
  EXPECT_EQ(thrown->count(), 1u);

  // A resolver answers once; later answers are refused.
  auto twice = std::make_shared<AnswerSpy>();
  IpcResolver resolver = twice->resolver(twice);
  EXPECT_TRUE(resolver.succeed("1"));
  // The refused answer must not reach the spy either, which the count below confirms.
  EXPECT_FALSE(resolver.succeed("2"));
  EXPECT_EQ(twice->count(), 1u);
}

TEST(Channels, AreBoundToTheCallingViewAndKeepTheirOrder) {
  // The number has one spelling and the full 64-bit range: 0 and 18446744073709551615 pass, one
  // more is refused instead of wrapping to 0, and a leading zero, a sign, a trailing space or
  // another case of the prefix gives no id.
  constexpr std::pair<std::string_view, std::optional<std::uint64_t>> kHandles[] = {
      {"qvr-channel:0", 0},       {"qvr-channel:18446744073709551615", UINT64_MAX},
      {"qvr-channel:", {}},       {"qvr-channel:01", {}},
      {"qvr-channel:-1", {}},     {"qvr-channel:18446744073709551616", {}},
      {"qvr-channel:3 ", {}},     {"Qvr-channel:3", {}},
  };
  for (const auto& [handle, id] : kHandles) EXPECT_EQ(parse_channel_handle(handle), id) << handle;

  auto fake = std::make_shared<testing::FakeAppHandle>();
  IpcCall call = json_call("query_read", R"({"onRows":"qvr-channel:3","other":"qvr-channel:x"})");
  // Replaces the "main" that json_call sets, so the "doc-1:3" in the log below shows that the
  // target is the calling view plus the channel's number.
  call.webview = "doc-1";
  const auto channel = bind_channel(fake, call, "onRows");
  ASSERT_TRUE(channel.has_value());
  EXPECT_FALSE(bind_channel(fake, call, "other").has_value());
  EXPECT_TRUE(channel->send(R"({"rows":1})"));
  EXPECT_TRUE(channel->send(R"({"rows":2})"));
  // Comparing the whole log checks the order of the two messages and that nothing else was done to
  // the window system.
  EXPECT_EQ(fake->log(), (std::vector<testing::FakeAction>{{"channel", "doc-1:3", R"({"rows":1})"},
                                                           {"channel", "doc-1:3", R"({"rows":2})"}}));
  const CommandRow& read = *find_command("query_read");
  // The read argument is filled in so that the check gets past it and stops at onRows, where a
  // number stands in place of a handle.
  EXPECT_EQ(check_command_args(read, *tabrix::core::json::parse_value(
                                         R"({"read":{"connection":{"sourceType":"postgresql"},"query":{"kind":"table","name":"t"}},"onRows":7})")).error(),
            "invalid args `onRows` for command `query_read`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace qvr::shell
