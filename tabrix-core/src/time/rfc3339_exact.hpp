#pragma once
// The strict RFC 3339 reading, for the lenient date-time reading of iso_date_time.hpp, taken from
// the one RFC 3339 reader so that both read fields, fractions and offsets alike.

#include <optional>
#include <string_view>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// The date-time `text` names in RFC 3339's own form, with no white space anywhere: YYYY-MM-DD
/// (four-digit year, or a year outside 0–9999 as `write_rfc3339` writes it: "+" or "-" and four
/// digits or more; two-digit month and day); "T", "t" or one space; hh:mm:ss (two digits each,
/// second 60 a leap second) with an optional "." and one or more fraction digits (those beyond
/// nanoseconds dropped); "Z", "z", or "+"/"-" hh:mm below one day. Nothing for any other text and
/// for impossible values, as `parse_rfc3339` refuses them.
[[nodiscard]] std::optional<OffsetDateTime> read_rfc3339_exact(std::string_view text) noexcept;

}  // namespace tabrix::core
