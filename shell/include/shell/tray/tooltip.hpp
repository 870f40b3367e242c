#pragma once
// The tray icon's tooltip, which tells whether the program stays in the tray for its libraries'
// scheduled refreshes.

#include <string_view>

namespace qvr::shell {

inline constexpr std::string_view kTooltipIdle = "Quorvia";
inline constexpr std::string_view kTooltipStaysInTray = "Quorvia: runs your libraries' scheduled refreshes";

[[nodiscard]] constexpr std::string_view tray_tooltip(bool stays_in_tray) {
  return stays_in_tray ? kTooltipStaysInTray : kTooltipIdle;
}

}  // namespace qvr::shell
