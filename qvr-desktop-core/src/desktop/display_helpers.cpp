/*
 * Four independent helpers that turn stored or system values into what is shown to users or asked
 * of the importer, with fallbacks for missing input.
 */
#include "qvr-desktop-core/desktop/display_helpers.hpp"

#include <charconv>

#include "platform/zone_name.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::desktop {

std::string computer_of_holder(std::string_view holder) {
  // Without a "/", find returns npos and substr keeps the whole text; "/42" leaves an empty name
  // and takes the fallback.
  const std::string_view computer = holder.substr(0, holder.find('/'));
  if (computer.empty()) return std::string(kAnotherComputer);
  return std::string(computer);
}

std::string local_time_zone_name() {
  const auto name = platform::system_zone_name();
  // A name the system reports but the zone table lacks is passed over, so callers get a findable
  // zone or "UTC".
  if (name && tabrix::core::TimeZone::find(*name)) return *name;
  return "UTC";
}

std::string group_thousands(std::uint64_t value) {
  // The largest value, 2^64−1, has exactly 20 digits, so the conversion cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::size_t count = static_cast<std::size_t>(end - digits);
  std::string out;
  out.reserve(count + count / 3);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && (count - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

tabrix::core::import_target::Existing reload_request_for_read(const tabrix::core::DatasetSchema& schema,
                                                              bool reload_everything) {
  tabrix::core::import_target::Existing request;
  request.dataset_id = schema.dataset_id;
  // Reloading everything leaves `reload` at its default instead of the setting bound to the
  // dataset.
  if (!reload_everything) request.reload = schema.binding.reload;
  return request;
}

}  // namespace qvr::desktop
