#pragma once
// Bringing the main window forward, for the tray's "open", a click on its icon, a second launch
// and an opened file.
//
// An open "main" is shown, un-minimised and focused, in that order, each failure passed over.
// Without one, "main" is made from the shell's configuration and focused; a make that fails is
// logged (WARN target `quorvia_desktop::tray` "the main window couldn't be opened from the tray",
// field `error`); without a definition nothing happens. Runs on its caller's thread.

#include <string_view>

namespace qvr::shell {

class AppHandle;

/// The label of the program's main window.
inline constexpr std::string_view kMainWindowLabel = "main";

void show_main_window(AppHandle& handle);

}  // namespace qvr::shell
