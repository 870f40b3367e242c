/*
 * Describes the tray icon and its menu, hands them to the app handle, and acts on what the user
 * picks. build_tray registers callbacks that lead to handle_tray_menu_event and
 * handle_tray_icon_event; both can bring up the main window through show_main_window. The menu ids
 * set in tray_definition must match those compared in the menu handler, which ignores an id it
 * does not know.
 */
#include "shell/tray/tray.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <utility>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "shell/background/background_refresh.hpp"
#include "shell/tray/main_window.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {

namespace {
namespace trace = tabrix::core::trace;

constexpr std::string_view kTrayErrorField[] = {"error"};
constexpr trace::EventDef kTrayFailed{trace::Level::Warn, "quorvia_desktop::tray", "the tray icon could not be shown",
                                      kTrayErrorField, __FILE__, __LINE__};

TrayMenuItem item(std::string id, std::string text) { return TrayMenuItem{std::move(id), std::move(text), false, true, {}}; }
}  // namespace

TrayDefinition tray_definition(const ShellContext& context) {
  TrayDefinition definition;
  definition.id = std::string(kTrayId);
  definition.tooltip = std::string(kTooltipIdle);
  // Without an icon of its own the tray takes the default window icon, which may itself be empty.
  definition.icon = context.tray_icon ? context.tray_icon : context.default_window_icon;
  definition.menu = {item("open", "Open Quorvia"), item("refresh", "Refresh now"),
                     TrayMenuItem{{}, {}, true, true, {}}, item("quit", "Quit")};
  definition.menu_on_left_click = false;
  return definition;
}

WindowResult build_tray(const AppRegistry& registry, AppHandle& handle, const ShellContext& context) {
  TrayHandlers handlers;
  // The handle owns its tray and the registry lives for the process: plain references suffice.
  handlers.on_menu = [&registry, &handle](std::string_view id) { handle_tray_menu_event(registry, handle, id); };
  handlers.on_icon = [&handle](const TrayPointerEvent& event) { handle_tray_icon_event(handle, event); };
  WindowResult built = handle.build_tray(tray_definition(context), std::move(handlers));
  if (!built) trace::emit_values(kTrayFailed, std::string_view(built.error()));
  return built;
}

void handle_tray_menu_event(const AppRegistry& registry, AppHandle& handle, std::string_view item_id) {
  if (item_id == "refresh") {
    std::shared_ptr<const App> app = registry.app();
    // Without a registered app there is nothing to refresh.
    if (!app) return;
    // Copied out first: the next call moves app away, and its arguments may be evaluated in any
    // order.
    const boost::asio::any_io_executor executor = app->runtime->executor;
    boost::asio::co_spawn(executor, refresh_now(std::move(app)), boost::asio::detached);
  } else if (item_id == "open") {
    show_main_window(handle);
  } else if (item_id == "quit") {
    handle.request_exit(0);
  }
}

void handle_tray_icon_event(AppHandle& handle, const TrayPointerEvent& event) {
  using Event = TrayPointerEvent;
  // Acts on release alone, so a press and release open the window once.
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left && event.state == Event::State::Up)
    show_main_window(handle);
}

bool tray_shown(const AppHandle& handle) { return handle.has_tray(kTrayId) && handle.tray_host_present(); }

bool hide_main_for_autostart(AppHandle& handle, const App& app, bool autostart) {
  // With no visible tray a hidden main window would leave the user no icon to bring it back, so
  // every condition must hold.
  if (!autostart || !tray_shown(handle) || !app.desktop->background_settings().stays_in_tray) return false;
  // True only if the handle reports the window hidden.
  return handle.hide_window(kMainWindowLabel).has_value();
}

}  // namespace qvr::shell
