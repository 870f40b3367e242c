#pragma once
// "Now" as the desktop records it (recent files, recovery records): the state's wall clock in UTC.

#include <chrono>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::desktop {

[[nodiscard]] inline tabrix::core::UtcDateTime state_wall_now(const DesktopState& state) {
  return tabrix::core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock()->wall_now()));
}

}  // namespace qvr::desktop
