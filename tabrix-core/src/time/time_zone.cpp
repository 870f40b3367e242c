#include "tabrix-core/time/time_zone.hpp"

#include <date/tz.h>

#include <chrono>
#include <exception>

namespace tabrix::core {
namespace {

const date::time_zone* as_zone(const void* zone) noexcept { return static_cast<const date::time_zone*>(zone); }

// The wall clock read as if it were a UTC instant, in whole seconds; the fraction is kept aside.
std::int64_t wall_seconds(const NaiveDateTime& t) noexcept {
  return t.days() * 86'400 + static_cast<std::int64_t>(t.second_of_day());
}

// `t` moved by `seconds`, as an instant; nothing outside the supported years.
std::optional<UtcDateTime> shifted(const NaiveDateTime& t, std::int64_t seconds) noexcept {
  auto moved = t.add_seconds(seconds);
  if (!moved) return std::nullopt;
  return UtcDateTime(*moved);
}

}  // namespace

std::optional<TimeZone> TimeZone::find(std::string_view name) noexcept {
  // The file "localtime" is the machine's own zone, which nothing here may depend on.
  if (name.empty() || name == "localtime") return std::nullopt;
  try {
    return TimeZone(date::locate_zone(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeZone TimeZone::find_or_utc(std::string_view name) noexcept {
  auto zone = find(name);
  return zone ? *zone : TimeZone();
}

std::string_view TimeZone::name() const noexcept {
  return zone_ == nullptr ? std::string_view("UTC") : std::string_view(as_zone(zone_)->name());
}

std::int32_t TimeZone::offset_at(const UtcDateTime& instant) const noexcept {
  if (zone_ == nullptr) return 0;
  try {
    const date::sys_seconds at{std::chrono::seconds{wall_seconds(instant.wall())}};
    return static_cast<std::int32_t>(as_zone(zone_)->get_info(at).offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<NaiveDateTime> TimeZone::wall_clock(const UtcDateTime& instant) const noexcept {
  return instant.wall().add_seconds(offset_at(instant));
}

LocalTimeMapping TimeZone::map_local(const NaiveDateTime& local) const noexcept {
  LocalTimeMapping out;
  if (zone_ == nullptr) {
    out.kind = LocalTimeMapping::Kind::Unique;
    out.earlier = out.later = UtcDateTime(local);
    return out;
  }
  date::local_info info;
  try {
    info = as_zone(zone_)->get_info(date::local_seconds{std::chrono::seconds{wall_seconds(local)}});
  } catch (const std::exception&) {
    return out;
  }
  if (info.result == date::local_info::nonexistent) return out;
  auto first = shifted(local, -info.first.offset.count());
  if (!first) return out;
  if (info.result == date::local_info::unique) {
    out.kind = LocalTimeMapping::Kind::Unique;
    out.earlier = out.later = *first;
    return out;
  }
  auto second = shifted(local, -info.second.offset.count());
  if (!second) return out;
  out.kind = LocalTimeMapping::Kind::Ambiguous;
  out.earlier = std::min(*first, *second);
  out.later = std::max(*first, *second);
  return out;
}

}  // namespace tabrix::core
