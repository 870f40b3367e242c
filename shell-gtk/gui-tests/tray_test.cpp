// The tray icon under the display rig, seen from outside: a tray host of the test's own
// (testing/scripts/fake_tray_host.py, over python3-dbus) reads the item the program put on the
// session bus, its title and its menu, and clicks it; X's own tools find the windows; ImageMagick
// reads the icon's file. One start of the window host, many checks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "window_host_run.hpp"

namespace {

using qvr::shell::gtk::test::lines_until;

namespace fs = std::filesystem;
using tabrix::core::test::DisplayRig;
using tabrix::core::test::ServerProcess;

/// A Python that has the D-Bus and GObject modules (Debian's packages serve its own interpreter,
/// which need not be the first on the PATH); nothing when none has them.
std::optional<std::string> python_with_dbus() {
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (tabrix::core::test::run_program(std::string(candidate) + " -c 'import dbus, gi' 2>/dev/null"))
      return std::string(candidate);
  return std::nullopt;
}

/// The fake tray host on the rig's bus, its requests written to its standard input.
class FakeTrayHost {
 public:
  /// `mode` "--xembed": an XEmbed tray instead of a StatusNotifier host.
  FakeTrayHost(const DisplayRig& rig, const std::string& python, const std::string& mode = {})
      : input_(open_pipe()), process_(command(python, mode), tabrix::core::test::ProcessSetup{
                                                                 .piped = true,
                                                                 .input = input_[0],
                                                                 .environment = rig.environment()}) {
    ::close(input_[0]);
  }
  ~FakeTrayHost() { close_input(); }
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  ServerProcess& process() { return process_; }
  /// Sends `request` and gives the first line of the answer that starts with `answer`.
  std::string ask(std::string request, std::string_view answer) {
    request += '\n';
    if (::write(input_[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    return next(answer);
  }
  /// Ends the host: it lets go of its name or selection and exits.
  void close_input() {
    if (input_[1] >= 0) ::close(input_[1]);
    input_[1] = -1;
  }
  /// The next line that starts with `prefix`; empty when none came.
  std::string next(std::string_view prefix) {
    auto lines = lines_until(process_, prefix);
    return lines ? lines->back() : std::string();
  }

 private:
  static std::array<int, 2> open_pipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe(fds.data()) != 0) std::abort();
    return fds;
  }
  static std::vector<std::string> command(const std::string& python, const std::string& mode) {
    std::vector<std::string> argv{python, "-u",
                                  (tabrix::core::test::source_root() / "testing" / "scripts" / "fake_tray_host.py").string()};
    if (!mode.empty()) argv.push_back(mode);
    return argv;
  }
  std::array<int, 2> input_;
  ServerProcess process_;
};

std::string next_line(ServerProcess& process, std::string_view prefix) {
  auto lines = lines_until(process, prefix);
  return lines ? lines->back() : std::string();
}

/// The rig, a data folder and the Python of the fake host; skipped without them.
class GtkTray : public testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
    auto found = python_with_dbus();
    if (!found) GTEST_SKIP() << "python3 with python3-dbus and python3-gi is not installed";
    python = *found;
    rig.emplace();
    ASSERT_EQ(rig->failure(), "");
    data = folder.path() / "data";
    fs::create_directories(data);
  }

  std::string python;
  std::optional<DisplayRig> rig;
  tabrix::core::test::TempFolder folder;
  fs::path data;
};

TEST_F(GtkTray, FollowsTheHostAndAnswersItsMenuAndClicks) {

  qvr::shell::gtk::test::WindowHost window(*rig, data, {"--tray"});
  ServerProcess& host = window.process();
  ASSERT_EQ(next_line(host, "TRAY "), "TRAY built") << host.output();
  // No tray host on the rig's desktop yet: neither a StatusNotifier host nor an XEmbed tray.
  ASSERT_TRUE(window.send("tray-host"));
  EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST no") << host.output();

  FakeTrayHost tray(*rig, python);
  ASSERT_EQ(tray.next("ready"), "ready") << tray.process().output();
  EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST yes") << host.output();

  // The item registers with the host that came after it, with the shell's first title.
  const std::string icon = tray.next("icon ");
  EXPECT_EQ(tray.next("title"), "title Quorvia") << tray.process().output();
  // "icon THEME_PATH NAME": the picture the program wrote once, a 32 px PNG as ImageMagick reads it.
  const std::size_t split = icon.rfind(' ');
  ASSERT_NE(split, std::string::npos) << icon;
  const fs::path theme = icon.substr(5, split - 5);
  const fs::path picture = theme / (icon.substr(split + 1) + ".png");
  EXPECT_EQ(theme.filename(), "com.quorvia.desktop") << icon;
  EXPECT_EQ(theme.parent_path().filename(), "run") << icon;
  const auto identified = tabrix::core::test::run_program("identify -format '%m %wx%h' '" + picture.string() + "'");
  ASSERT_TRUE(identified) << picture;
  EXPECT_EQ(*identified, "PNG 32x32");
  EXPECT_EQ(fs::status(theme).permissions() & fs::perms::all, fs::perms::owner_all);

  // The menu as the host reads it: the four entries, all enabled and shown, no shortcuts.
  EXPECT_EQ(tray.ask("menu", "menu "), R"(menu ["Open Quorvia", "Refresh now", "-", "Quit"])");

  // The tooltip is the indicator's title.
  ASSERT_TRUE(window.send("tooltip Quorvia: runs your libraries' scheduled refreshes"));
  EXPECT_EQ(tray.next("title"), "title Quorvia: runs your libraries' scheduled refreshes");

  // Each item reaches the menu handler with its id; "Refresh now" runs the refresh, whose end
  // shows in the title.
  EXPECT_EQ(tray.ask("click Refresh now", "clicked"), "clicked Refresh now");
  EXPECT_EQ(next_line(host, "TRAY "), "TRAY MENU refresh") << host.output();
  EXPECT_EQ(tray.next("title Quorvia: no library"),
            "title Quorvia: no library on this computer has a scheduled refresh")
      << tray.process().output();
  EXPECT_EQ(tray.ask("click Open Quorvia", "clicked"), "clicked Open Quorvia");
  EXPECT_EQ(next_line(host, "TRAY "), "TRAY MENU open") << host.output();

  // The secondary activate is the left click that went up: with "main" closed, it makes "main".
  ASSERT_TRUE(window.send("close main"));
  ASSERT_TRUE(lines_until(host, "PLACE closed main")) << host.output();
  EXPECT_FALSE(rig->run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvia$"}));
  EXPECT_EQ(tray.ask("secondary", "secondary"), "secondary");
  EXPECT_EQ(next_line(host, "TRAY "), "TRAY ICON click left up") << host.output();
  EXPECT_TRUE(rig->shown_window("^Quorvia$"));

  // "Quit" asks the exit with 0, and the program ends with it.
  EXPECT_EQ(tray.ask("click Quit", "clicked"), "clicked Quit");
  EXPECT_EQ(next_line(host, "TRAY "), "TRAY MENU quit") << host.output();
  EXPECT_EQ(next_line(host, "EXIT"), "EXIT 0") << host.output();
  window.close_input();
  EXPECT_EQ(host.exit_within(std::chrono::seconds(30)), 0) << host.output();
}

// Either kind of tray host counts, and each coming and going is followed.
TEST_F(GtkTray, FollowsTrayHostsOfEitherKind) {

  qvr::shell::gtk::test::WindowHost window(*rig, data, {});
  ServerProcess& host = window.process();
  ASSERT_TRUE(lines_until(host, "launch key:")) << host.output();
  ASSERT_TRUE(window.send("tray-host"));
  EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST no") << host.output();

  {
    FakeTrayHost xembed(*rig, python, "--xembed");
    ASSERT_EQ(xembed.next("owner"), "owner") << xembed.process().output();
    EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST yes") << host.output();
    xembed.close_input();
    EXPECT_EQ(xembed.process().exit_within(std::chrono::seconds(30)), 0);
    EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST no") << host.output();
  }
  {
    FakeTrayHost watcher(*rig, python);
    ASSERT_EQ(watcher.next("ready"), "ready") << watcher.process().output();
    EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST yes") << host.output();
    watcher.close_input();
    EXPECT_EQ(watcher.process().exit_within(std::chrono::seconds(30)), 0);
    EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST no") << host.output();
  }
  ASSERT_TRUE(window.send("tray-host"));
  EXPECT_EQ(next_line(host, "TRAY HOST"), "TRAY HOST no") << host.output();

  window.close_input();
  host.send(SIGTERM);
  EXPECT_EQ(host.exit_within(std::chrono::seconds(30)), 0) << host.output();
}

}  // namespace
