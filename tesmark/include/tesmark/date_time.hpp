#pragma once
// The server's six date and time types as the client carries them: plain copyable records that
// hold exactly what travels on the wire, with their byte forms. Turning them into calendar values
// (and back) is tds/codec/calendar.hpp's job; reading them out of answer bytes is
// tds/codec/time.hpp's and tds/codec/column_data/fixed_len.hpp's.
//
// Every record prints in diagnostics as its name and its fields by name, numbers in decimal:
// "Date(5)", "Time { increments: 1, scale: 7 }", "DateTime2 { date: Date(5), time: Time { .. } }",
// "DateTimeOffset { datetime2: DateTime2 { .. }, offset: -60 }",
// "DateTime { days: D, seconds_fragments: F }", "SmallDateTime { days: D, seconds_fragments: F }".
//
// Encoders append to a growable buffer. After an error the buffer may hold the part of the value
// written before the failing field (a `DateTime2` whose date is out of range keeps its time bytes):
// callers that fail drop the whole message.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "tesmark/error.hpp"

namespace tesmark {

/// Days since 0001-01-01 of the proleptic Gregorian calendar (day 0 is 0001-01-01). The wire
/// holds 24 bits, so only 0 ..= 16,777,215 encode.
struct Date {
  std::uint32_t days = 0;

  /// 1900-01-01, where the legacy `DateTime` count starts.
  static constexpr std::uint32_t kDay1900 = 693'595;
  static constexpr std::uint32_t kMaxWireDays = 0xFF'FFFF;

  /// Three bytes, lowest first; "date day count {days} is out of the 3-byte range" (`Protocol`)
  /// above `kMaxWireDays`, with nothing written.
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const Date&, const Date&) = default;
};

/// Time since midnight in units of 10^-scale second. On the wire the scale is 0 ..= 7; records of
/// scale 8 or 9 exist only on the way to a legacy `DateTime` (`datetime2_to_datetime`).
struct Time {
  std::uint64_t increments = 0;
  std::uint8_t scale = 0;

  /// The byte length of a time of `scale`: 3 for 0–2, 4 for 3–4, 5 for 5–7; "timen: invalid
  /// scale {scale}" (`Protocol`) for any other.
  [[nodiscard]] static std::expected<std::uint8_t, TdsError> byte_len(std::uint8_t scale);

  /// `increments` in `byte_len(scale)` bytes, lowest first. Fails, writing nothing, for a scale
  /// above 7 or with "time increments {increments} do not fit the {n}-byte field for scale
  /// {scale}" (`Protocol`).
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const Time&, const Time&) = default;
};

/// A date and a time of day, no zone.
struct DateTime2 {
  Date date;
  Time time;

  /// The time's bytes, then the date's. A time error writes nothing; a date error comes after
  /// the time's bytes are written.
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const DateTime2&, const DateTime2&) = default;
};

/// `datetime2` is the UTC date and time; `offset` is the zone's displacement in minutes (local
/// time = UTC + offset). The offset is not applied to `datetime2`.
struct DateTimeOffset {
  DateTime2 datetime2;
  std::int16_t offset = 0;

  /// The `DateTime2` bytes, then `offset` as a signed 16-bit number.
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;
};

/// Days since 1900-01-01 (negative before it) and the time of day in 1/300 second (a day is
/// 25,920,000 fragments).
struct DateTime {
  std::int32_t days = 0;
  std::uint32_t seconds_fragments = 0;

  static constexpr std::uint32_t kFragmentsPerSecond = 300;

  /// `days` as signed 32-bit, then the fragments as unsigned 32-bit; never fails.
  void encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

/// Days since 1900-01-01 and, despite the field's name, whole minutes since midnight (0 ..= 1,439
/// in a valid value; the field is kept as received).
struct SmallDateTime {
  std::uint16_t days = 0;
  std::uint16_t seconds_fragments = 0;

  /// Both fields as unsigned 16-bit; never fails.
  void encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const SmallDateTime&, const SmallDateTime&) = default;
};

/// The legacy `datetime` form of a `DateTime2`, for values bound to a column declared `datetime`.
/// Fails with "invalid datetime, expecting a date not earlier than 1900-01-01 but got {days} days
/// after year 1" (`Conversion`) before 1900-01-01, and "invalid datetime2 scale {scale}, expected
/// 0..=9" (`Protocol`). The fragments are truncated, never rounded, so 23:59:59.9999999 stays in
/// its day; no upper date bound applies.
[[nodiscard]] std::expected<DateTime, TdsError> datetime2_to_datetime(const DateTime2& value);

/// `time` at `scale`: unchanged when the scale is already `scale`; otherwise the increments are
/// scaled in double precision and truncated (saturating at 0 and at the largest u64). The caller
/// checks the new scale's byte length (a scale above 7 fails there, not here).
[[nodiscard]] Time rescale_time(const Time& time, std::uint8_t scale);

/// The time's nanoseconds since midnight as the reading conversions count them: increments ×
/// 10^(9 − scale) (a scale of 9 or more counts nanoseconds), saturating at 2^64 − 1 and then capped
/// at 2^63 − 1.
[[nodiscard]] std::uint64_t time_nanoseconds(const Time& time) noexcept;

}  // namespace tesmark

template <>
struct fmt::formatter<tesmark::Date> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::Date& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tesmark::Time> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::Time& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tesmark::DateTime2> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::DateTime2& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tesmark::DateTimeOffset> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::DateTimeOffset& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tesmark::DateTime> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::DateTime& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tesmark::SmallDateTime> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::SmallDateTime& v, fmt::format_context& ctx) const;
};
