#pragma once
// The lenient date-time reading of texts that writers outside this program's JSON forms may have
// produced (a run's start and finish): a full RFC 3339 date-time, or failing that an ISO 8601
// date-time without zone, which is taken as UTC.

#include <optional>
#include <string_view>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// The UTC instant `text` names, or nothing; the caller words the failure. Tried in turn, each
/// over the whole text, with no white space anywhere:
///   1. RFC 3339: YYYY-MM-DD (a four-digit year, or "+" or "-" and four digits or more as
///      `write_rfc3339` writes the years outside 0–9999; two-digit month and day); "T", "t" or
///      one space; hh:mm:ss (two digits each, second 60 a leap second) with an optional "." and
///      one or more fraction digits (those beyond nanoseconds dropped); "Z", "z", or "+"/"-" hh:mm
///      below one day. The offset is applied.
///   2. "%Y-%m-%dT%H:%M:%S%.f": the form of `read_iso_date_time` (a year of four or more digits,
///      any number after a sign, a month and a day of one or two digits, the same time without
///      zone) with a capital "T" only; taken as UTC.
/// Impossible values (month 13, 30 February, hour 24, minute 60) give nothing.
[[nodiscard]] std::optional<UtcDateTime> parse_iso_date_time(std::string_view text);

}  // namespace tabrix::core
