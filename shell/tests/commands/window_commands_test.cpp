// The window commands through the dispatcher, on the fake window system: what each call asks it
// to make (the whole definition), what it refuses before making anything, and how the sign-in
// window is brought forward rather than made twice.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/shell_world.hpp"
#include "tabrix-core/json/parse.hpp"

namespace qvr::shell {
namespace {

using test::failure;
using test::ShellWorld;
using test::success;
using testing::FakeAction;

// The whole failure body, compared byte for byte. Its code "window" is also the code of a make
// that the window system refuses, so only the message tells the two failures apart.
constexpr std::string_view kWorkbenchRefused =
    R"({"code":"window","message":"The query couldn't be handed to the Workbench."})";
// Thirty-two lower-case hex digits, the longest ask the cases below show accepted; one of them
// appends a "0" to make 33 and must be refused.
constexpr std::string_view kAsk32 = "0123456789abcdef0123456789abcdef";

// Fields not set here, such as `center`, keep the defaults of `WindowConfig`. Because the tests
// compare whole definitions, a command that began to set one of those would fail them too. The
// label is passed in because it differs from call to call and has to be read from the answer
// first.
WindowConfig wide_window(std::string label, std::string url, std::string title) {
  WindowConfig expected;
  expected.label = std::move(label);
  expected.url = std::move(url);
  expected.title = std::move(title);
  expected.size = {1440, 900};
  expected.min_size = WindowSize{1024, 640};
  expected.drag_drop_enabled = false;
  return expected;
}

/// The label a success answered, read from its JSON string.
std::string answered_label(const IpcAnswer& answer) {
  // The fallback text can match neither label pattern, so an answer that isn't a JSON string shows
  // up as a failed match with a readable value instead of a dereference of nothing.
  const auto parsed = tabrix::core::json::parse_value(answer.body);
  return parsed && parsed->if_text() ? std::string(*parsed->if_text()) : std::string("(not a string)");
}

// `args` owns its text because many rows are joined together at run time around `ask`; the command
// names are literals, so a view of them is enough.
struct WindowCase {
  std::string_view cmd;
  std::string args;
  /// The URL of the window made; none when the call is refused with `kWorkbenchRefused`.
  std::optional<std::string> url;
};

TEST(WindowCommands, EachCallMakesItsWindowOrIsRefusedBeforeAnyIsMade) {
  const std::string ask(kAsk32);
  // The workspace id follows as the owner, and a call with `library` true also gets "&side=local":
  // id 12 from the library ends in "&owner=12&side=local".
  const std::string workbench = "index.html#/account/workbench?fromAsk=" + ask + "&owner=";
  // The refused rows each break one rule: an ask of 33 characters, an empty one, an upper-case
  // "A", a "g" that is no hex digit, and workspace ids 0 and -1. In a document's URL the path is
  // percent-encoded by UTF-8 byte, so "é" becomes %C3%A9 and "/" becomes %2F, while "-", ".", "_"
  // and "~" stay. An empty path keeps "?path=", but null and a missing key both leave the query
  // out.
  const std::vector<WindowCase> cases = {
      {"window_open_workbench", R"({"ask":")" + ask + R"(","workspaceId":3,"library":false})", workbench + "3"},
      {"window_open_workbench", R"({"ask":")" + ask + R"(","workspaceId":12,"library":true})",
       workbench + "12&side=local"},
      {"window_open_workbench", R"({"ask":")" + ask + R"(0","workspaceId":3,"library":false})", std::nullopt},
      {"window_open_workbench", R"({"ask":"","workspaceId":3,"library":false})", std::nullopt},
      {"window_open_workbench", R"({"ask":"A","workspaceId":3,"library":false})", std::nullopt},
      {"window_open_workbench", R"({"ask":"g","workspaceId":3,"library":false})", std::nullopt},
      {"window_open_workbench", R"({"ask":")" + ask + R"(","workspaceId":0,"library":false})", std::nullopt},
      {"window_open_workbench", R"({"ask":")" + ask + R"(","workspaceId":-1,"library":false})", std::nullopt},
      {"window_open_document", R"({"path":"C:\\Reports\\Q1 plan.qvrr"})",
       "index.html#/desktop/document?path=C%3A%5CReports%5CQ1%20plan.qvrr"},
      {"window_open_document", R"({"path":"é"})", "index.html#/desktop/document?path=%C3%A9"},
      {"window_open_document", R"({"path":"a+b/c"})", "index.html#/desktop/document?path=a%2Bb%2Fc"},
      {"window_open_document", R"({"path":"a-b.c_d~e"})", "index.html#/desktop/document?path=a-b.c_d~e"},
      {"window_open_document", R"({"path":""})", "index.html#/desktop/document?path="},
      {"window_open_document", R"({"path":null})", "index.html#/desktop/document"},
      {"window_open_document", "{}", "index.html#/desktop/document"},
  };
  // One world serves every row, so its list of made windows grows as the loop runs. Counts are
  // therefore compared with the count just before the call, not with fixed numbers.
  ShellWorld world;
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    const std::size_t made_before = world.handle().made_windows().size();
    const IpcAnswer answer = world.call(std::string(c.cmd), c.args);
    const std::vector<WindowConfig> made = world.handle().made_windows();
    if (!c.url) {
      EXPECT_EQ(answer, failure(std::string(kWorkbenchRefused)));
      // The fake lists a make even when it turns it down, as the last test shows, so an unchanged
      // count means that the command refused before it asked for a window at all.
      EXPECT_EQ(made.size(), made_before);
      continue;
    }
    ASSERT_EQ(answer.kind, IpcAnswerKind::Success) << answer.body;
    // This has to stop the test rather than only note a failure: with no new entry, `back()` below
    // would read an earlier row's window, or an empty list.
    ASSERT_EQ(made.size(), made_before + 1);
    const bool workbench_call = c.cmd == "window_open_workbench";
    const std::string label = answered_label(answer);
    EXPECT_TRUE(std::regex_match(label, std::regex(workbench_call ? "workbench-[0-9a-f]{32}" : "doc-[0-9a-f]{32}")))
        << label;
    // Building the expected definition from the answered label also checks that the label told to
    // the caller is the one the window was made with.
    EXPECT_EQ(made.back(), wide_window(label, *c.url, workbench_call ? "Query Workbench — Quorvia" : "Quorvia"));
  }
}

// The label must be fresh for each call and not derived from the ask or the workspace, or the
// second call would collide with the first window.
TEST(WindowCommands, TwoIdenticalWorkbenchCallsMakeTwoWindows) {
  ShellWorld world;
  const std::string args = R"({"ask":"ab12","workspaceId":3,"library":false})";
  const IpcAnswer first = world.call("window_open_workbench", args);
  const IpcAnswer second = world.call("window_open_workbench", args);
  ASSERT_EQ(first.kind, IpcAnswerKind::Success) << first.body;
  ASSERT_EQ(second.kind, IpcAnswerKind::Success) << second.body;
  const std::regex form("workbench-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(answered_label(first), form)) << first.body;
  EXPECT_TRUE(std::regex_match(answered_label(second), form)) << second.body;
  EXPECT_NE(first.body, second.body);
  EXPECT_EQ(world.handle().window_labels(), (std::vector<std::string>{answered_label(first), answered_label(second)}));
}

TEST(WindowCommands, AMinimisedSigninWindowIsBroughtForwardAndAClosedOneMadeAgainCentred) {
  ShellWorld world;
  // The window starts hidden, minimised and without focus, so each of the three steps has
  // something to change and a skipped one would show in the state checked afterwards.
  world.handle().add_window({.label = "signin", .visible = false, .minimized = true, .focused = false});
  // Emptied after the set-up so that the log compared below holds only what the command itself
  // asks for.
  world.handle().clear_log();
  EXPECT_EQ(world.call("window_open_signin", "{}"), success("null"));
  EXPECT_EQ(world.handle().log(), (std::vector<FakeAction>{
                                      {"unminimize", "signin", ""}, {"show", "signin", ""}, {"focus", "signin", ""}}));
  const auto brought = world.handle().window("signin");
  ASSERT_TRUE(brought);
  EXPECT_TRUE(brought->visible && !brought->minimized && brought->focused);
  // A window put there with `add_window` doesn't count as made, so an empty list here means that
  // the command asked for none.
  EXPECT_TRUE(world.handle().made_windows().empty());

  // With the label gone, the same call has to take the other path and make the window. The single
  // expected entry below also confirms that the first call added nothing.
  world.handle().close_window("signin");
  EXPECT_EQ(world.call("window_open_signin", "{}"), success("null"));
  WindowConfig expected;
  expected.label = "signin";
  expected.url = "index.html#/login?popup=1";
  expected.title = "Sign in — Quorvia";
  expected.size = {480, 760};
  expected.min_size = WindowSize{400, 560};
  expected.center = true;
  expected.drag_drop_enabled = false;
  EXPECT_EQ(world.handle().made_windows(), std::vector<WindowConfig>{expected});
}

// The refusal set here holds for all three calls. Each passes its own argument checks first, since
// "ab12" is a valid ask, and so reaches the window system, whose text comes back as the message
// under the code "window".
TEST(WindowCommands, AMakeTheWindowSystemRefusesAnswersItsText) {
  ShellWorld world;
  world.handle().refuse_make("the display went away");
  const IpcAnswer refused = failure(R"({"code":"window","message":"the display went away"})");
  EXPECT_EQ(world.call("window_open_workbench", R"({"ask":"ab12","workspaceId":3,"library":false})"), refused);
  EXPECT_EQ(world.call("window_open_document", R"({"path":"a"})"), refused);
  EXPECT_EQ(world.call("window_open_signin", "{}"), refused);
  // Three requests were recorded although no window exists: `made_windows` lists what was asked
  // for, while `window_labels` lists what is open.
  EXPECT_EQ(world.handle().made_windows().size(), 3u);
  EXPECT_TRUE(world.handle().window_labels().empty());
}

}  // namespace
}  // namespace qvr::shell
