// The real window system under the display rig: one start of the window host, many checks. The
// outside witnesses are X's own tools (xwininfo: the window's name and size), ImageMagick and
// tesseract (what the window shows), and a file the opener writes (the URLs that left the program).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "window_host_run.hpp"

namespace {

using qvr::shell::gtk::test::contains;
using qvr::shell::gtk::test::lines_until;

namespace fs = std::filesystem;
using tabrix::core::test::DisplayRig;
using tabrix::core::test::ServerProcess;

TEST(GtkWindow, ServesThePageItsCallsEventsAndPolicy) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  fs::create_directories(data);
  const fs::path opened = folder.path() / "opened.txt";

  rig.witness_opener("https", opened);
  qvr::shell::gtk::test::WindowHost window(rig, data, {"--page-script", QVR_GUI_TEST_DATA "/page_checks.js"});
  ServerProcess& host = window.process();

  auto checks = lines_until(host, "console log: SELFTEST DONE");
  ASSERT_TRUE(checks) << host.output();
  for (const char* name :
       {"hook", "host_info", "plugin:app|name", "no_such_command", "plugin:window|available_monitors",
        "plugin:window|minimize", "plugin:opener|open_url", "host_info", "plugin:window|set_title", "recovery bytes",
        "inline script refused", "eval refused", "view stays", "channel argument"})
    EXPECT_TRUE(contains(*checks, std::string("SELFTEST PASS ") + name)) << name << "\n" << host.output();
  EXPECT_EQ(checks->back(), "console log: SELFTEST DONE 14 0") << host.output();
  // The copy the page saved holds the bytes it sent.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  int copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.is_regular_file() && tabrix::core::test::file_text(entry.path()) == every_byte) ++copies;
  EXPECT_EQ(copies, 1);

  // The window as X sees it: its title (set by the page), the configured inner and minimum sizes
  // and the default icon.
  const auto hints = rig.run({"xprop", "-name", "Quorvia checks", "WM_NORMAL_HINTS", "_NET_WM_ICON"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("minimum size: 1024 by 640"), std::string::npos) << *hints;
  EXPECT_NE(hints->find("Icon (32 x 32)"), std::string::npos) << hints->substr(0, 400);
  const auto info = rig.run({"xwininfo", "-name", "Quorvia checks"});
  ASSERT_TRUE(info) << "no window named \"Quorvia checks\"";
  EXPECT_NE(info->find("Width: 1440"), std::string::npos) << *info;
  EXPECT_NE(info->find("Height: 900"), std::string::npos) << *info;

  // The page's own ways out of the program reach no opener: each is dropped with its line, and
  // a frame's load is refused by the policy before it is a navigation at all.
  const auto dropped = [](const std::string& how) {
    return "qvr-shell-gtk: https://example.org/by-" + how +
           " was not opened: the page went there without a person's click";
  };
  EXPECT_TRUE(contains(*checks, dropped("script-click"))) << host.output();
  for (const std::string how : {"location", "form"}) {
    ASSERT_TRUE(window.emit("qvr://gui-navigate", "\"" + how + "\""));
    ASSERT_TRUE(lines_until(host, dropped(how))) << how << "\n" << host.output();
  }
  ASSERT_TRUE(window.emit("qvr://gui-navigate", "\"frame\""));
  ASSERT_TRUE(lines_until(host, "console warn: refused by the policy: frame-src https://example.org"))
      << host.output();
  // A person's click on a link goes to the opener; the desktop's handler runs on its own, so the
  // URL may come a moment later.
  ASSERT_TRUE(rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvia checks$", "mousemove", "--window",
                       "%1", "80", "870", "click", "1"}));
  EXPECT_TRUE(tabrix::core::test::wait_until([&] { return !tabrix::core::test::file_text(opened).empty(); },
                                             std::chrono::seconds(10)));
  EXPECT_EQ(tabrix::core::test::file_text(opened), "https://example.org/clicked\n");

  // What the window shows: the front end's heading.
  const auto shot = rig.screenshot("shell-gtk-window");
  ASSERT_TRUE(shot);
  const auto text = rig.read_text(*shot);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Quorvia"), std::string::npos) << *text;

  // Events from another thread reach the page in order, each awaited before the next, with a text
  // that would break any script it were spliced into.
  const std::string payloads[] = {
      R"({"n":1,"text":"a\"b'c\\`${x}</script>\u2028"})",
      R"({"n":2})",
      R"({"n":3})",
  };
  // A text that is not UTF-8 is dropped with a line, and the deliveries after it go on.
  ASSERT_TRUE(window.emit("qvr://gui-test", "\"\xff\""));
  for (const std::string& payload : payloads) ASSERT_TRUE(window.emit("qvr://gui-test", payload));
  auto events = lines_until(host, "console log: EVENT END 3");
  ASSERT_TRUE(events) << host.output();
  std::vector<std::string> seen;
  for (const std::string& line : *events)
    if (line.starts_with("console log: EVENT ")) seen.push_back(line.substr(13));
  const std::vector<std::string> expected = {
      R"(EVENT BEGIN {"n":1,"text":"a\"b'c\\`${x}</script>)"
      "\u2028"
      R"("})",
      "EVENT END 1",
      R"(EVENT BEGIN {"n":2})",
      "EVENT END 2",
      R"(EVENT BEGIN {"n":3})",
      "EVENT END 3",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(contains(*events, "qvr-shell-gtk: a delivery to main that is not UTF-8 text was dropped"));

  // Channel messages to the calling view: the same order and awaiting, to the channel the page made.
  ASSERT_TRUE(contains(*checks, "console log: CHANNEL 1"));
  for (const std::string& payload : payloads) ASSERT_TRUE(window.send("channel main 1 " + payload));
  auto messages = lines_until(host, "console log: CHANNEL END 3");
  ASSERT_TRUE(messages) << host.output();
  std::vector<std::string> received;
  for (const std::string& line : *messages)
    if (line.starts_with("console log: CHANNEL ")) received.push_back(line.substr(21));
  std::vector<std::string> expected_messages;
  for (const std::string& line : expected) expected_messages.push_back(line.substr(6));
  EXPECT_EQ(received, expected_messages);

  // A second host over the same data folder is refused its start, and ends.
  qvr::shell::gtk::test::WindowHost refused(rig, data, {});
  EXPECT_EQ(refused.process().exit_within(std::chrono::seconds(60)), 1) << refused.process().output();

  window.close_input();
  host.send(SIGTERM);
  EXPECT_EQ(host.exit_within(std::chrono::seconds(30)), 0) << host.output();
}

}  // namespace
