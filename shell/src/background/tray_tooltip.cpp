/*
 * Words the tray tooltip and sets it, doing nothing when the tray icon does not exist.
 */
#include "shell/background/tray_tooltip.hpp"

#include <fmt/format.h>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/state/app.hpp"

namespace qvr::shell {

std::string refresh_now_tooltip(std::uint64_t attempted, std::uint64_t failed) {
  // Zero tries is settled first, so the later texts can rely on at least one. Counts 3 and 1 give
  // "1 of 3 scheduled refreshes failed", while 1 and 0 give "refreshed 1 scheduled dataset"
  // without the plural s.
  if (attempted == 0) return "Quorvia: no library on this computer has a scheduled refresh";
  if (failed > 0)
    return fmt::format("Quorvia: {} of {} scheduled refreshes failed; the library's run log says why", failed,
                       attempted);
  return fmt::format("Quorvia: refreshed {} scheduled dataset{}", attempted, attempted == 1 ? "" : "s");
}

void set_tray_tooltip(AppHandle& handle, std::string text) {
  if (!handle.has_tray(kTrayId)) return;
  handle.set_tray_tooltip(std::move(text));
}

void apply_tray_tooltip_rule(AppHandle& handle, const App* app) {
  // A missing app reads as not staying in the tray.
  const bool stays = app != nullptr && app->desktop->background_settings().stays_in_tray;
  set_tray_tooltip(handle, std::string(tray_tooltip(stays)));
}

}  // namespace qvr::shell
