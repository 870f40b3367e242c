#pragma once
// This computer's time zone, as the desktop names it to the schedules it runs.

#include <string>

namespace qvr::desktop {

/// This computer's time zone as an IANA name the zone table knows ("Asia/Irkutsk"): the name
/// `platform::system_zone_name` reads, when `core::TimeZone::find` knows it exactly; "UTC" in
/// every other case, so it never fails. Reads `TZ` and /etc: not to be called while another thread
/// changes the environment.
[[nodiscard]] std::string local_time_zone_name();

}  // namespace qvr::desktop
