#pragma once
// What the program does with its command lines and its run events: which arguments name files,
// the start-at-sign-in flag, a second launch handing its files to the running copy, and an exit
// that may be turned into staying in the tray.

#include <span>
#include <string>
#include <vector>

namespace qvr::shell {

class AppHandle;
class AppRegistry;

/// The arguments after the program's own path that do not begin with "-" (an empty one
/// included), in order and unchanged: what may name files.
[[nodiscard]] std::vector<std::string> file_arguments(std::span<const std::string> command_line);

/// Whether an argument (the program's path included) is exactly "--autostart".
[[nodiscard]] bool has_autostart_flag(std::span<const std::string> command_line);

/// A second launch's command line (its own path first) reached the running copy: its report files
/// become pending, the main window is shown when no window is, and each file is announced to every
/// web view as "qvr://file-opened" (unless "main" had to be made, whose page takes them itself),
/// then "main" is focused. Window and event failures are passed over. Runs on the caller's thread.
void on_second_launch(const AppRegistry& registry, AppHandle& handle, std::span<const std::string> command_line);

enum class RunEvent {
  /// The last window closed: the window system asks to end, with no code.
  ExitRequested,
  /// An exit asked for with a code (the tray's Quit, the page's exit).
  ExitRequestedWithCode,
  /// The loop is ending.
  Exit,
  Other,
};

/// Handles one run event; true when the exit asked for is to be cancelled (the program stays in
/// the tray). Without a tray on screen (`tray_shown` false) the program never stays, as nothing
/// would be left to bring it back. `Exit` does nothing: the run's own stop shuts the local API
/// down, once.
/// When the program would stay but no tray is on screen, one INFO `quorvia_desktop::tray` "no tray
/// host: the program ends when its last window closes".
bool handle_run_event(const AppRegistry& registry, AppHandle& handle, RunEvent event, bool tray_shown);

/// `handle_run_event` with `tray_shown` asked of the handle (shell/tray/tray.hpp: an icon built
/// and a tray host present now), as the window run calls it.
bool handle_run_event(const AppRegistry& registry, AppHandle& handle, RunEvent event);

}  // namespace qvr::shell
