// The desktop program's command line and the choice of running without a window.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "shell/run/run_events.hpp"

namespace qvr::desktop_program {
namespace {

// The pointers borrow from `args`, which is taken by value and so outlives the call; the result
// holds strings of its own. No null pointer follows the last argument, so argc alone marks the
// end.
std::variant<DesktopOptions, int> parse(std::vector<std::string> args) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parse_desktop_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(DesktopCommandLine, TakesTheOptionsOutAndLeavesTheFilesInOrder) {
  const auto parsed = parse({"/opt/q/quorvia-desktop", "A.QVRR", "--data-folder", "/d", "--headless", "--port",
                             "8123", "--origin", "http://a", "selftest:{\"x\":[1,2]}", "--origin", "http://b",
                             "--autostart", "notes.txt", "--trust-store", "/t", "--redis", "redis://127.0.0.1:1"});
  ASSERT_TRUE(std::holds_alternative<DesktopOptions>(parsed));
  const auto& options = std::get<DesktopOptions>(parsed);
  EXPECT_EQ(options.data_folder, std::filesystem::path("/d"));
  EXPECT_TRUE(options.headless);
  EXPECT_EQ(options.serving.port, 8123);
  EXPECT_EQ(options.serving.origins, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(options.serving.trust_store, std::filesystem::path("/t"));
  EXPECT_EQ(options.serving.redis_url, "redis://127.0.0.1:1");
  // Of the 18 arguments, the six options and their values take 13, `--origin` counting twice;
  // these five stay in the order given.
  EXPECT_EQ(options.command_line, (std::vector<std::string>{"/opt/q/quorvia-desktop", "A.QVRR",
                                                            "selftest:{\"x\":[1,2]}", "--autostart", "notes.txt"}));
}

// What the shell then reads of the line, first launch or second alike: the files and whether it
// was a start at sign-in. None of these ends the program (the refusals are below).
TEST(DesktopCommandLine, OnlyTheProgramsOwnOptionsAreReadAndEveryOtherDashArgumentIsTheShellsToDrop) {
  using Args = std::vector<std::string>;
  struct Case {
    Args line;
    Args files;
    bool autostart;
  };
  // An unknown option takes no value, so "value.qvrr" after "--no-such-option" is still a file.
  // "--" does not turn "-y.qvrr" into a file, an empty argument counts as one, and "--autostart "
  // with its trailing space is not the flag.
  const std::vector<Case> cases = {
      {{"q", "--autostart"}, {}, true},
      {{"q", "--autostart=1"}, {}, false},
      {{"q", "--Autostart"}, {}, false},
      {{"q", "-autostart", "--autostart "}, {}, false},
      {{"q", "-x.qvrr", "a.qvrr"}, {"a.qvrr"}, false},
      {{"q", "--Autostart", "b.qvrr", "--autostart", "--no-such-option"}, {"b.qvrr"}, true},
      {{"q", "--no-such-option", "value.qvrr"}, {"value.qvrr"}, false},
      {{"q", "--", "-y.qvrr", "c.qvrr", "-"}, {"c.qvrr"}, false},
      {{"q", "", "selftest:{}", "--port=0", "--headless", "d.qvrr"}, {"", "selftest:{}", "d.qvrr"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    // Both captures end before the first assertion: ASSERT_TRUE leaves the test on failure, and
    // googletest aborts when a capture starts while another of the same stream is open.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto parsed = parse(c.line);
    (void)testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
    // The message is built only on failure, when the variant does hold the int; `std::get<int>`
    // would throw otherwise.
    ASSERT_TRUE(std::holds_alternative<DesktopOptions>(parsed)) << "ended with status " << std::get<int>(parsed);
    const std::vector<std::string>& line = std::get<DesktopOptions>(parsed).command_line;
    EXPECT_EQ(line.front(), "q");
    // Read with the functions the window run itself uses, so the parser and the shell are checked
    // together. The program's path stays in front and is not counted as a file.
    EXPECT_EQ(shell::file_arguments(line), c.files);
    EXPECT_EQ(shell::has_autostart_flag(line), c.autostart);
  }
}

TEST(DesktopCommandLine, DefaultsAndRefusals) {
  const auto bare = parse({"quorvia-desktop"});
  ASSERT_TRUE(std::holds_alternative<DesktopOptions>(bare));
  DesktopOptions expected;
  expected.command_line = {"quorvia-desktop"};
  // Compares every field through the defaulted `==`, including that `data_folder` is none and not
  // an empty path.
  EXPECT_EQ(std::get<DesktopOptions>(bare), expected);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // One value out of range, as ports end at 65535, and one option without its value: allowing
  // extra arguments does not excuse errors in the program's own options.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"q", "--port", "70000"},
                                              std::vector<std::string>{"q", "--data-folder"}}) {
    const auto refused = parse(bad);
    ASSERT_TRUE(std::holds_alternative<int>(refused)) << bad[1];
    EXPECT_NE(std::get<int>(refused), 0) << bad[1];
  }
  // CLI11 reports help by throwing a ParseError too, so it comes back as a status like a refusal,
  // but with 0.
  const auto help = parse({"q", "--help"});
  (void)testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<int>(help));
  EXPECT_EQ(std::get<int>(help), 0);
}

TEST(NoWindow, HeadlessOrNoDisplayVariableMeansTheLocalApiAlone) {
  struct Case {
    bool headless;
    // `std::less<>` lets `find` take the lookup's string_view without making a string.
    std::map<std::string, std::string, std::less<>> environment;
    std::optional<std::string> reason;
  };
  // A variable set to "" counts as unset, either display variable is enough, and `--headless` wins
  // even when a display is named.
  const std::vector<Case> cases = {
      {false, {}, "DISPLAY and WAYLAND_DISPLAY are not set"},
      {false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "DISPLAY and WAYLAND_DISPLAY are not set"},
      {false, {{"DISPLAY", ":3"}}, std::nullopt},
      {false, {{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
      {true, {{"DISPLAY", ":3"}}, "--headless"},
  };
  for (const Case& c : cases) {
    DesktopOptions options;
    options.headless = c.headless;
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(no_window_reason(options, lookup), c.reason);
  }
  // The newline belongs to the line, since `desktop_main` writes it with fputs, which adds none.
  EXPECT_EQ(no_window_line("--headless"), "quorvia-desktop: no window: --headless; serving the local API only\n");
}

}  // namespace
}  // namespace qvr::desktop_program
