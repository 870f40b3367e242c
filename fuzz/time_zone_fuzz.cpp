// Any bytes as a zone name, up to the first NUL, and the eight bytes after it as an instant in
// seconds. A name found must be the zone's own; the wall clock the zone shows at the instant must
// map back to that instant.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-core/time/time_zone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  using core::LocalTimeMapping;
  using fuzz::check;
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::string_view name = bytes.substr(0, bytes.find('\0'));
  const auto zone = core::TimeZone::find(name);
  if (!zone) {
    check(core::TimeZone::find_or_utc(name).name() == "UTC");
    return 0;
  }
  check(zone->name() == name);

  std::int64_t seconds = 0;
  const std::string_view rest = bytes.substr(std::min(bytes.size(), name.size() + 1));
  std::memcpy(&seconds, rest.data(), std::min(rest.size(), sizeof seconds));
  const auto instant = core::UtcDateTime::from_unix_seconds(seconds);
  if (!instant) return 0;
  const auto wall = zone->wall_clock(*instant);
  if (!wall) return 0;
  const std::int32_t offset = zone->offset_at(*instant);
  check(wall->add_seconds(-offset) == instant->wall());
  const LocalTimeMapping mapped = zone->map_local(*wall);
  check(mapped.kind != LocalTimeMapping::Kind::Missing);
  check(mapped.earlier <= mapped.later);
  check(mapped.earlier == *instant || mapped.later == *instant);
  check(mapped.kind == LocalTimeMapping::Kind::Ambiguous || mapped.earlier == mapped.later);
  return 0;
}
