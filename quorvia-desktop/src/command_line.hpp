#pragma once
// The desktop program's command line:
//   quorvia-desktop [--data-folder DIR] [--headless] [--port N] [--origin ORIGIN]... [--redis URL]
//                   [--trust-store DIR] [FILE]... [--autostart]
// The options and their values are taken out; what is left, in order after the program's own
// path, is the command line the shell reads (a first launch's pending files and its start at
// sign-in, or what a second launch hands to the running copy): the files, "--autostart" and any
// other argument beginning with "-", which is not refused here and which the shell drops.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/xdg_folders.hpp"
#include "tabrix-server/program.hpp"

namespace qvr::desktop_program {

struct DesktopOptions {
  /// `--data-folder DIR`; none: the user's data folder for the program.
  std::optional<std::filesystem::path> data_folder;
  bool headless = false;
  tabrix::server::ServingOptions serving;
  /// The program's path, then every argument that is neither an option above nor its value, in
  /// the order given.
  std::vector<std::string> command_line;
  friend bool operator==(const DesktopOptions&, const DesktopOptions&) = default;
};

/// The options of `argv`, or the status to exit with once the help text or the reason for refusing
/// the command line has been printed.
[[nodiscard]] std::variant<DesktopOptions, int> parse_desktop_command_line(int argc, const char* const* argv);

/// Why the program runs without a window before trying a display: "--headless", or "DISPLAY and
/// WAYLAND_DISPLAY are not set" (both unset or empty); none when a window is to be tried.
[[nodiscard]] std::optional<std::string> no_window_reason(const DesktopOptions& options,
                                                          const platform::EnvironmentLookup& environment);

/// The one line on standard error of a run without a window.
[[nodiscard]] std::string no_window_line(std::string_view reason);

/// The reason when a display is named but cannot be opened.
inline constexpr std::string_view kDisplayNotOpened = "the display could not be opened";

}  // namespace qvr::desktop_program
