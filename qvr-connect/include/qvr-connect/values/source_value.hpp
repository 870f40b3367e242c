#pragma once
// The connector's typed scalar: the value of a source cell or of a statement parameter.
//
// Every driver binds parameters from, and the value conversions produce, a `SourceValue`. Its ten
// alternatives stand in one fixed order, which is also the order of their type words; the
// variant's index is that position, so code that must name a value's type (placeholder casts,
// parameter declarations, the drivers' own bindings) switches on `index()` or visits it.
//
// A NULL is not a `SourceValue`: a parameter that may be NULL carries the column kind beside an
// absent value.
//
// Values own their payloads, are cheap to move and safe to share between threads read-only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qvr-connect/values/decimal.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::connect {

/// A calendar date. `midnight`'s time of day is always 00:00:00 with no nanoseconds; the years are
/// those of `NaiveDateTime`.
struct SourceDate {
  tabrix::core::NaiveDateTime midnight;
  friend auto operator<=>(const SourceDate&, const SourceDate&) = default;
};

/// An instant with the offset from UTC it was given in. `utc` is the instant's UTC wall clock;
/// `offset_seconds` is east of UTC (positive) and is not applied to `utc`: 01:30+02:00 is held as
/// 23:30 of the day before with 7200.
struct SourceDateTimeOffset {
  tabrix::core::UtcDateTime utc;
  std::int32_t offset_seconds = 0;
  friend auto operator<=>(const SourceDateTimeOffset&, const SourceDateTimeOffset&) = default;
};

/// A time of day: `second_of_day` 0–86399 and `nanosecond` 0–999,999,999.
struct SourceTime {
  std::uint32_t second_of_day = 0;
  std::uint32_t nanosecond = 0;
  friend auto operator<=>(const SourceTime&, const SourceTime&) = default;
};

/// A GUID as 16 bytes in their stored order: the text form is these bytes as hexadecimal, in
/// order, grouped 8-4-4-4-12.
struct SourceGuid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const SourceGuid&, const SourceGuid&) = default;
};

/// One typed value, in this order: text, int (64-bit signed), decimal, float (64-bit binary),
/// bool, date, datetime (a date and time of day with nanoseconds, no zone), datetimeoffset, time,
/// guid. The order is part of the contract (see `kSourceValueWords`).
using SourceValue = std::variant<std::string,                  // text
                                 std::int64_t,                 // int
                                 Decimal,                      // decimal
                                 double,                       // float
                                 bool,                         // bool
                                 SourceDate,                   // date
                                 tabrix::core::NaiveDateTime,  // datetime
                                 SourceDateTimeOffset,         // datetimeoffset
                                 SourceTime,                   // time
                                 SourceGuid>;                  // guid

/// The type word of each alternative, by the variant's index.
inline constexpr std::array<std::string_view, std::variant_size_v<SourceValue>> kSourceValueWords{
    "text", "int", "decimal", "float", "bool", "date", "datetime", "datetimeoffset", "time", "guid"};

/// The type word of `value`'s alternative.
[[nodiscard]] inline std::string_view source_value_word(const SourceValue& value) noexcept {
  return kSourceValueWords[value.index()];
}

}  // namespace qvr::connect
