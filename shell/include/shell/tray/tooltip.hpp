#pragma once
// The tray icon's tooltip, which tells whether the program stays in the tray for its libraries'
// scheduled refreshes, and what the tray's "Refresh now" came to.

#include <cstdint>
#include <string>
#include <string_view>

namespace qvr::shell {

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

}  // namespace qvr::shell
