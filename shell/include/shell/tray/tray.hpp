#pragma once
// The tray icon "main" and its menu: "Open Quorvia" brings the main window forward, "Refresh now"
// starts the scheduled refreshes of every open library at once, "Quit" ends the program. A left
// click on the icon (the button released over it) brings the main window forward too; the menu
// opens on a right click only. The icon lives from the setup to the end of the process, every
// window closed or not; its tooltip is the only thing about it that changes.
//
// Threads: the handlers run on the UI thread, as the window system calls them. Its tooltip and the
// rule that sets it are the background work's (background/tray_tooltip.hpp).

#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/background/tray_tooltip.hpp"

namespace qvr::shell {

class AppRegistry;
struct App;
struct ShellContext;


/// The icon as the shell makes it: identifier "main", tooltip "Quorvia", the context's tray icon
/// or else its default window icon (none when it has neither: the window system's own picture),
/// the menu "open" "Open Quorvia", "refresh" "Refresh now", a separator, "quit" "Quit", every item
/// enabled and without an accelerator, and the menu on a right click only.
[[nodiscard]] TrayDefinition tray_definition(const ShellContext& context);

/// Builds the tray icon of `tray_definition(context)` through `handle`, its handlers the two below
/// over `registry` and `handle`, which must outlive the icon (they live for the process). A build
/// the window system refuses is logged (WARN `quorvia_desktop::tray` "the tray icon could not be
/// shown", field `error`) and returned; the program goes on without an icon.
WindowResult build_tray(const AppRegistry& registry, AppHandle& handle, const ShellContext& context);

/// A chosen menu item: "refresh" spawns `refresh_now` on `App`'s runtime and returns at once (no
/// `App` yet: nothing); "open" `show_main_window`; "quit" asks the exit with code 0, which no
/// background choice cancels; any other id nothing.
void handle_tray_menu_event(const AppRegistry& registry, AppHandle& handle, std::string_view item_id);

/// A pointer event on the icon: only a left click whose button went up calls `show_main_window`.
void handle_tray_icon_event(AppHandle& handle, const TrayPointerEvent& event);


/// Whether closing the last window may leave the program in the tray: an icon was built and a tray
/// host shows it. Without a host, staying would leave a process with no window and no icon.
[[nodiscard]] bool tray_shown(const AppHandle& handle);

/// The start's step for a start from the autostart entry (`autostart`): hides "main" when a fresh
/// background status of `app` says it stays in the tray and `tray_shown`; true when it hid it. A
/// start without a tray host shows the window, as nothing else would show the program is there.
bool hide_main_for_autostart(AppHandle& handle, const App& app, bool autostart);

}  // namespace qvr::shell
