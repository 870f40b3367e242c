/*
 * Gives the system's zone name if the time zone lookup knows it, and "UTC" when there is no name
 * or the lookup finds nothing.
 */
#include "qvr-desktop-core/desktop/local_time_zone.hpp"

#include "platform/zone_name.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::desktop {

std::string local_time_zone_name() {
  const auto name = platform::system_zone_name();
  if (name && tabrix::core::TimeZone::find(*name)) return *name;
  return "UTC";
}

}  // namespace qvr::desktop
