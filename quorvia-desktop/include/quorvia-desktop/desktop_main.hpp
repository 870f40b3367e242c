#pragma once
// The desktop program's whole run, which its executable's main calls.
//
// The data folder is `--data-folder` (made when missing, its mode left as the user has it) or the
// user's data folder for the program (`$XDG_DATA_HOME/com.quorvia.desktop`, made with mode 0700).
//
// Without a window (`--headless`, no display named, or one that cannot be opened) the program
// writes the one line of `no_window_line` on standard error and is the headless program
// (tabrix-server/program.hpp) under the name "quorvia-desktop": files on the command line are not
// used.
//
// With a window, a later launch of the same data folder hands its command line to the running copy
// and ends with 0; the first copy runs GTK's loop on the main thread and the program's start and
// servers on threads of their own, prints the same two start lines once the local API answers, and
// logs to standard error and `$XDG_STATE_HOME/com.quorvia.desktop/quorvia.log`. A start that fails
// (the data folder held by another copy above all) prints "quorvia-desktop: {why}", shows it in a
// message dialog, opens no window and ends with 1. SIGINT, SIGTERM, the last window closing (when
// the program does not stay in the tray) and the page's exit end the run; the status is then 0, or
// the code the exit asked for. A shell configuration that cannot be built ends it with 101.

#include <string>
#include <vector>

namespace qvr::desktop_program {

/// What a test's build of the program adds to the window run; the program itself adds nothing.
struct DesktopHooks {
  /// Scripts added to every page at its start.
  std::vector<std::string> page_scripts;
};

/// Runs the program with its command line and gives the exit status.
[[nodiscard]] int desktop_main(int argc, char** argv, const DesktopHooks& hooks = {});

}  // namespace qvr::desktop_program
