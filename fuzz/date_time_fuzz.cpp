// Any text through the date-time readers: RFC 3339 (offset kept, and as an instant), the lenient
// readings of run times and stored times, the ISO date-time of stored documents, and the date-time
// texts of cells. Whatever a reader accepts, the text its writer makes must read back as the same
// value through the same reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "time/iso_date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace {

using namespace tabrix;
using core::UtcDateTime;
using fuzz::check;

template <class T>
std::string rfc3339(const T& time) {
  std::string out;
  core::write_rfc3339(out, time);
  return out;
}

void check_rfc3339(std::string_view text) {
  auto local = core::parse_rfc3339(text);
  auto utc = core::parse_rfc3339_utc(text);
  check(local.has_value() == utc.has_value());
  if (!local) {
    check(local.error() == utc.error());
    return;
  }
  check(local->to_utc() == *utc);
  auto again = core::parse_rfc3339(rfc3339(*local));
  check(again.has_value() && *again == *local);
  auto utc_again = core::parse_rfc3339_utc(rfc3339(*utc));
  check(utc_again.has_value() && *utc_again == *utc);
}

// A reader of instants whose accepted texts must include what `write_rfc3339` makes of them.
template <class Read>
void check_instant_reader(std::string_view text, Read read) {
  const auto at = read(text);
  if (!at) return;
  const auto again = read(rfc3339(*at));
  check(static_cast<bool>(again) && *again == *at);
}

void check_iso(std::string_view text) {
  auto wall = core::read_iso_date_time(text);
  if (!wall) {
    check(wall.error() == "'" + std::string(text) + "' is not an ISO 8601 date-time");
    return;
  }
  std::string written = rfc3339(UtcDateTime(*wall));
  written.pop_back();  // the "Z"
  auto again = core::read_iso_date_time(written);
  check(again.has_value() && *again == *wall);
}

void check_cell_text(std::string_view text) {
  if (core::read_date_time(text)) check(text.size() >= 16 && core::is_iso_date_time_prefix(text));
  const auto split = core::split_zone_suffix(text);
  const auto normalized = core::normalize_date_time_text(text);
  if (!normalized) return;
  check(split.has_value());
  const auto instant = core::parse_rfc3339_utc(*normalized);
  check(instant.has_value());
  const auto local = core::read_date_time(split->base);
  check(local.has_value());
  const auto expected = local->add_minutes(-split->offset_minutes);
  check(expected.has_value() && expected->days() == instant->wall().days() &&
        expected->second_of_day() == instant->wall().second_of_day() &&
        expected->nanosecond() / 1'000'000 == instant->wall().nanosecond() / 1'000'000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_rfc3339(text);
  check_instant_reader(text, core::parse_iso_date_time);
  check_instant_reader(text, core::parse_date_time_lenient_utc);
  check_iso(text);
  check_cell_text(text);
  return 0;
}
