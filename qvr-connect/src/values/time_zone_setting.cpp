/*
 * Resolves a connection's zone name to a zone, to no zone for UTC, or to an error, and writes an
 * instant as a UTC stamp.
 */
#include "values/time_zone_setting.hpp"

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

std::expected<std::optional<core::TimeZone>, ConnectorError> resolve_time_zone(std::optional<std::string_view> name) {
  // The absence test must come first, as the later ones dereference `name`. An empty optional is a
  // success, distinct from the error below.
  if (!name || *name == "UTC" || *name == "Etc/UTC" || core::is_blank(*name)) return std::nullopt;
  if (auto zone = core::TimeZone::find(*name)) return zone;
  return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, "The time zone is unknown."));
}

std::string stamp_utc(const core::UtcDateTime& instant) {
  const core::NaiveDateTime& t = instant.wall();
  // A leap second stays second 60 of its minute, as the wall clock reads it.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                     t.is_leap_second() ? 60u : t.second());
}

}  // namespace qvr::connect
