#pragma once
// The tray icon's tooltip, which tells whether the program stays in the tray for its libraries'
// scheduled refreshes, and what the tray's "Refresh now" came to: the background work's own word
// on the icon, which the tray (above it) builds. Setting it may be called from any thread (the
// handle carries the change to its UI thread).

#include <cstdint>
#include <string>
#include <string_view>

namespace qvr::shell {

class AppHandle;
struct App;

/// The tray icon's identifier.
inline constexpr std::string_view kTrayId = "main";

inline constexpr std::string_view kTooltipIdle = "Quorvia";
inline constexpr std::string_view kTooltipStaysInTray = "Quorvia: runs your libraries' scheduled refreshes";
/// While "Refresh now" runs.
inline constexpr std::string_view kTooltipRefreshing = "Quorvia: refreshing your scheduled datasets\u2026";

[[nodiscard]] constexpr std::string_view tray_tooltip(bool stays_in_tray) {
  return stays_in_tray ? kTooltipStaysInTray : kTooltipIdle;
}

/// What "Refresh now" ends with, of `attempted` scheduled datasets of which `failed` failed:
/// "Quorvia: no library on this computer has a scheduled refresh" for none, "Quorvia: {failed} of
/// {attempted} scheduled refreshes failed; the library's run log says why" when any failed, else
/// "Quorvia: refreshed {attempted} scheduled dataset" with an "s" unless it was one.
[[nodiscard]] std::string refresh_now_tooltip(std::uint64_t attempted, std::uint64_t failed);

/// Sets the tooltip of the tray icon "main"; nothing when there is none. Never fails.
void set_tray_tooltip(AppHandle& handle, std::string text);

/// The tooltip rule: "Quorvia: runs your libraries' scheduled refreshes" when a fresh background
/// status of `app` says it stays in the tray, else "Quorvia" (also when `app` is null), through
/// `set_tray_tooltip`.
void apply_tray_tooltip_rule(AppHandle& handle, const App* app);

}  // namespace qvr::shell
