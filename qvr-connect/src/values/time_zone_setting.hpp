#pragma once
// A source connection's time-zone setting, and the UTC stamp of a write-back run's record.
//
// A connection may name the IANA zone its database's local date-times are in. The import path
// resolves the name once, before it reads any row, and keeps the zone with the read; an unknown
// name stops the read with an error the user sees rather than reading the rows in UTC.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// The zone a setting names. No zone (read as UTC) when `name` is absent, exactly "UTC", exactly
/// "Etc/UTC", empty or only White_Space. Any other name is looked up exactly as given, neither
/// trimmed nor case-folded, among the tz database's zone and link names ("Europe/Berlin", "GMT",
/// "PRC"); a name it lacks ("utc", " UTC") is refused with `invalidInput` "The time zone is
/// unknown." and no code.
[[nodiscard]] std::expected<std::optional<tabrix::core::TimeZone>, ConnectorError> resolve_time_zone(
    std::optional<std::string_view> name);

/// The instant's UTC date and time to whole seconds, "%Y-%m-%dT%H:%M:%SZ": 2024-05-06 07:08:09.987
/// UTC gives "2024-05-06T07:08:09Z" (the fraction is dropped, not rounded). The first field of the
/// desktop write-back run's record, which its caller stamps with the system clock's time.
[[nodiscard]] std::string stamp_utc(const tabrix::core::UtcDateTime& instant);

}  // namespace qvr::connect
