#pragma once
// The date and time records as calendar values, both ways: a calendar value becomes a record of
// scale 7 (units of 100 ns) when the connector binds it, and a decoded column value becomes a
// calendar value when a row is read as dates and times. Calendar values are the core's:
// `NaiveDateTime` (a date and time of day, no zone; also a calendar date, at midnight) and
// `OffsetDateTime`, with `TimeOfDay` for a time alone.
//
// The calendar's range is `NaiveDateTime`'s; a record that leaves it is an error, never a wrapped
// date. Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tesmark/date_time.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"

namespace tesmark {

/// A time of day: whole seconds since midnight (0 ..= 86,399) and nanoseconds (0 ..=
/// 999,999,999).
struct TimeOfDay {
  std::uint32_t second_of_day = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

/// The days from 0001-01-01 to `date`'s date (its time of day is not looked at). Unchecked: a
/// count beyond 24 bits, or a date before year 1, is refused by `Date::encode`.
[[nodiscard]] Date date_from_calendar(const tabrix::core::NaiveDateTime& date) noexcept;
/// Scale 7; the nanoseconds below 100 are dropped.
[[nodiscard]] Time time_from_time_of_day(const TimeOfDay& time) noexcept;
/// `date_from_calendar` and the time of day at scale 7.
[[nodiscard]] DateTime2 datetime2_from_date_time(const tabrix::core::NaiveDateTime& value) noexcept;
/// The UTC date and time at scale 7 and the offset in minutes (truncated toward zero).
[[nodiscard]] DateTimeOffset datetimeoffset_from_offset_date_time(const tabrix::core::OffsetDateTime& value) noexcept;

/// Midnight of the day `date` counts from 0001-01-01; nothing when the count, read as a signed
/// 32-bit number, is negative or leaves the calendar.
[[nodiscard]] std::optional<tabrix::core::NaiveDateTime> calendar_date(const Date& date) noexcept;

/// A `DateTime`, `SmallDateTime` or `DateTime2` value as a date-time; nothing for their NULLs.
/// `DateTime`'s fragments truncate to nanoseconds (one is 3,333,333 ns); a `DateTime2` of a day
/// or more wraps past midnight into the same date. Errors (all `Protocol` but the last):
/// "date day offset {days} is out of the representable range"; "smalldatetime seconds-of-day
/// {minutes × 60} is out of range" above 1,439 minutes; any other kind (also NULL) is `Conversion`
/// "cannot interpret {debug form} as an NaiveDateTime value".
[[nodiscard]] std::expected<std::optional<tabrix::core::NaiveDateTime>, TdsError> date_time_from_value(
    const ColumnValue& value);

/// A `Time` value as a time of day (wrapping past midnight); nothing for its NULL; any other kind
/// is "cannot interpret {debug form} as an TimeOfDay value" (`Conversion`).
[[nodiscard]] std::expected<std::optional<TimeOfDay>, TdsError> time_of_day_from_value(const ColumnValue& value);

/// A `DateTimeOffset` value as the instant its `datetime2` names in UTC, seen at its offset;
/// nothing for its NULL. Errors: the date error of `date_time_from_value`; "datetimeoffset offset
/// {offset} minutes is outside the valid -14:00..=+14:00 range" (`Protocol`); any other kind is
/// "cannot interpret {debug form} as an OffsetDateTime value" (`Conversion`).
[[nodiscard]] std::expected<std::optional<tabrix::core::OffsetDateTime>, TdsError> date_time_offset_from_value(
    const ColumnValue& value);

}  // namespace tesmark
