#pragma once
// Instants as stored documents and messages hold them, and their RFC 3339 text.
//
// A document keeps a date-time either as a UTC instant (`UtcDateTime`: run times, lock expiries)
// or as a local time with the fixed offset it was given in (`OffsetDateTime`: a reload-since
// time, which a user types in their own zone and expects to see again as typed). Both are written
// as one canonical RFC 3339 text and read back from a lenient form of it, so that texts typed by
// people and by other programs are taken as long as they name one instant without doubt.
//
// Leap seconds follow `NaiveDateTime`: second 60 of any minute is accepted and kept, and is
// written back as second 60.
//
// Every function here is pure and safe to call from any thread.

#include "tabrix-core/time/date_time.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {

/// An instant, held as the UTC wall clock with nanoseconds over the years of `NaiveDateTime`.
///
/// Every `NaiveDateTime` is a valid UTC wall clock, so a value is always valid.
class UtcDateTime {
 public:
  /// 1970-01-01T00:00:00Z.
  constexpr UtcDateTime() = default;
  /// The instant whose UTC wall clock reads `wall`.
  constexpr explicit UtcDateTime(const NaiveDateTime& wall) noexcept : wall_(wall) {}

  /// The instant `seconds` and `nanosecond` (below 1,000,000,000) after 1970-01-01T00:00:00Z,
  /// counting no leap seconds; before it when `seconds` is negative. Nothing when the nanosecond
  /// is too large or the instant lies outside the supported years.
  [[nodiscard]] static std::optional<UtcDateTime> from_unix_seconds(
      std::int64_t seconds, std::uint32_t nanosecond = 0) noexcept;
  /// As `from_unix_seconds` for a count of milliseconds: −1 is 1969-12-31T23:59:59.999Z.
  [[nodiscard]] static std::optional<UtcDateTime> from_unix_millis(
      std::int64_t milliseconds) noexcept;
  /// The same instant; every system time of nanosecond resolution is within the supported years.
  [[nodiscard]] static UtcDateTime from_sys_time(
      std::chrono::sys_time<std::chrono::nanoseconds> time) noexcept;

  /// The UTC wall clock.
  [[nodiscard]] constexpr const NaiveDateTime& wall() const noexcept { return wall_; }

  /// Whole seconds since 1970-01-01T00:00:00Z, counting no leap seconds; a leap second counts as
  /// second 59 of its minute.
  [[nodiscard]] std::int64_t unix_seconds() const noexcept;

  /// The same instant as a system time. A system time knows no leap seconds: 23:59:60.5 becomes
  /// half a second into the next minute. Nothing outside the years a 64-bit count of nanoseconds
  /// reaches (about 1677 to 2262).
  [[nodiscard]] std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> to_sys_time()
      const noexcept;

  /// Chronological order; a leap second sorts after the rest of its minute.
  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;

 private:
  NaiveDateTime wall_;
};

/// A local date-time with the fixed offset from UTC that it was given in, kept as given: the
/// offset is part of the value and written back, so "00:30+01:00" and "23:30Z" of the day before
/// are the same instant but not equal values (compare `to_utc()` for the instant).
///
/// The offset is a whole number of minutes below 24 hours either way, because the text form has
/// no finer or larger offset. Both the local time and its UTC instant lie within the supported
/// years; the factories refuse anything else, so a value is always valid.
class OffsetDateTime {
 public:
  /// The largest offset either way: 23:59.
  static constexpr std::int32_t kMaxOffsetSeconds = 23 * 3600 + 59 * 60;

  /// 1970-01-01T00:00:00Z with offset 0.
  constexpr OffsetDateTime() = default;

  /// The local time `local` at `offset_seconds` east of UTC (negative west). Nothing when the
  /// offset is not a whole number of minutes or exceeds `kMaxOffsetSeconds`, or when the UTC
  /// instant lies outside the supported years.
  [[nodiscard]] static std::optional<OffsetDateTime> from_local(
      const NaiveDateTime& local, std::int32_t offset_seconds) noexcept;
  /// The instant `utc` seen at `offset_seconds` east of UTC. Nothing for an offset refused by
  /// `from_local`, or when the local time lies outside the supported years.
  [[nodiscard]] static std::optional<OffsetDateTime> from_utc(
      const UtcDateTime& utc, std::int32_t offset_seconds = 0) noexcept;

  /// The local wall clock.
  [[nodiscard]] constexpr const NaiveDateTime& local() const noexcept { return local_; }
  /// Seconds east of UTC, a multiple of 60.
  [[nodiscard]] constexpr std::int32_t offset_seconds() const noexcept { return offset_; }
  /// The instant.
  [[nodiscard]] UtcDateTime to_utc() const noexcept;

  /// Same local time and same offset.
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;

 private:
  constexpr OffsetDateTime(const NaiveDateTime& local, std::int32_t offset) noexcept
      : local_(local), offset_(offset) {}

  NaiveDateTime local_;
  std::int32_t offset_ = 0;
};

/// The RFC 3339 text of a date-time as `write_rfc3339` writes it, held in place rather than in a
/// string of its own, for writers that copy it straight on.
class Rfc3339Text {
 public:
  explicit Rfc3339Text(const UtcDateTime& time) noexcept;
  explicit Rfc3339Text(const OffsetDateTime& time) noexcept;

  /// The text; valid while this value lives. It never holds a byte that JSON escapes.
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_, size_}; }

 private:
  // A seven-byte year, "-MM-DDTHH:MM:SS", nine fraction digits after a point and "+HH:MM".
  char bytes_[40];
  std::uint8_t size_ = 0;
};

/// Appends the RFC 3339 text of `time` to `out`, without quotes: the date (a year of 0–9999 as
/// four digits, any other year with its sign and at least four digits: "+10000", "-0001"), "T",
/// HH:MM:SS with second 60 for a leap second, then "." and 3, 6 or 9 digits, the fewest that are
/// exact, only when the second has a fraction; then "Z". "2024-05-01T10:00:00.250Z".
void write_rfc3339(std::string& out, const UtcDateTime& time);

/// As for `UtcDateTime`, with the local time, then "Z" for offset 0 or else a sign and the offset
/// as HH:MM: "2024-05-02T00:30:00+01:00".
void write_rfc3339(std::string& out, const OffsetDateTime& time);

/// Reads a date-time with an offset from UTC, keeping the offset as written. The form:
///   - the date: a year of one to four digits, or of any number of digits after "+" or "-"; "-";
///     a month of one or two digits; "-"; a day of one or two digits;
///   - "T", "t" or one space;
///   - the time: hours, ":", minutes, ":", seconds, one or two digits each (second 60 is a leap
///     second); then optionally "." and one or more digits, of which those beyond nanoseconds are
///     dropped;
///   - the offset: "Z" or "z"; "UTC" in any letter case; or "+", "-" or U+2212 MINUS SIGN, two
///     digits of hours, an optional ":" and two digits of minutes.
/// White space (the White_Space characters) may stand before the year, month, day, hour, minute
/// and second, before the offset and after it, and nowhere else. The date must exist in the calendar.
///
/// A refused text gives one of these messages, as the first problem met reading from the left:
///   - "premature end of input": the text ends where more is needed (no seconds, no offset, a
///     point with no digits after it at the end);
///   - "input contains invalid characters": a byte that cannot stand where it is (a missing
///     separator, a letter in a number, an offset "GMT", "+1:00");
///   - "input is out of range": a field beyond its own range as soon as it is read (year outside
///     the supported years, month 13, day 32, hour 24, minute 60, second 61, offset minutes 60);
///     and, once the whole text has been read, a day its month does not have (30 February) or an
///     offset of 24 hours or more;
///   - "trailing input": anything but white space after the offset;
///   - "no possible date and time matching input": the UTC instant falls outside the supported
///     years although the local time does not.
/// The sixth message of the family, "input is not enough for unique date and time", is never
/// given: every accepted text names all fields and an offset.
[[nodiscard]] std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

/// As `parse_rfc3339`, giving the instant; the offset is applied and not kept.
[[nodiscard]] std::expected<UtcDateTime, std::string> parse_rfc3339_utc(std::string_view text);

/// Reads a date-time that may or may not have an offset: the instant of `parse_rfc3339` when the
/// text has that form, else the text read by `read_iso_date_time` taken as UTC. The error is
/// "'<text>' is not an ISO 8601 date-time".
[[nodiscard]] std::expected<UtcDateTime, std::string> parse_date_time_lenient_utc(
    std::string_view text);

}  // namespace tabrix::core
