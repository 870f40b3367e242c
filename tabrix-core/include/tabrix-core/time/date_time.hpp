#pragma once
// Calendar date-times without a zone, and the date-time texts that cells and stored documents hold.
//
// Cells keep dates as texts. Wherever a cell is compared, keyed or shown, a date-time text with a
// zone suffix is brought to one UTC form first, so that "10:00+01:00" and "09:00Z" are the same
// value; the operations below decide which texts are date-times and how they read and print.
//
// Leap seconds: a second 60 is read as a leap second (see `NaiveDateTime`) by `read_date_time`
// and `read_iso_date_time`, in any minute, since a date-time without zone cannot know where its
// zone's leap seconds fall; seconds above 60 are refused. `normalize_date_time_text` gives nothing
// for a text with second 60, so such a cell prints as it was written.
//
// Every function here is pure and safe to call from any thread.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {

/// A date of the proleptic Gregorian calendar and a time of day with nanoseconds, in no zone.
///
/// Years run from `kMinYear` to `kMaxYear` (year 0 is 1 BC), far beyond four digits, so that
/// any date-time a stored document or a schedule can name is representable. A leap second is
/// second 59 with a nanosecond of 1,000,000,000 or more: 23:59:60.5 is second 59 and nanosecond
/// 1,500,000,000. It sorts after every other time of its minute and before the next minute.
///
/// A value is always valid: the factories refuse impossible dates and times.
class NaiveDateTime {
 public:
  static constexpr std::int64_t kMinYear = -262143;
  static constexpr std::int64_t kMaxYear = 262142;
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  /// 1970-01-01T00:00:00.
  constexpr NaiveDateTime() = default;

  /// Nothing for an impossible value: a year outside [kMinYear, kMaxYear], month outside 1–12,
  /// a day the month does not have (30 February, 29 February of a common year), hour above 23,
  /// minute or second above 59, a nanosecond of 2,000,000,000 or more, or a leap-second
  /// nanosecond (≥ 1,000,000,000) with a second other than 59.
  [[nodiscard]] static std::optional<NaiveDateTime> from_civil(
      std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
      unsigned second = 0, std::uint32_t nanosecond = 0) noexcept;

  /// The date `days` after 1970-01-01 (before it when negative), at `second_of_day` (0–86399)
  /// and `nanosecond` (as in `from_civil`). Nothing when any of them is out of range.
  [[nodiscard]] static std::optional<NaiveDateTime> from_days(
      std::int64_t days, std::uint32_t second_of_day = 0, std::uint32_t nanosecond = 0) noexcept;

  /// Days from 1970-01-01 to this date; negative before it.
  [[nodiscard]] std::int64_t days() const noexcept { return days_; }
  /// Seconds since midnight, 0–86399 (a leap second counts as second 59 of its minute).
  [[nodiscard]] std::uint32_t second_of_day() const noexcept { return second_of_day_; }

  [[nodiscard]] std::int64_t year() const noexcept;
  [[nodiscard]] unsigned month() const noexcept;  ///< 1–12
  [[nodiscard]] unsigned day() const noexcept;    ///< 1–31
  [[nodiscard]] unsigned hour() const noexcept;   ///< 0–23
  [[nodiscard]] unsigned minute() const noexcept; ///< 0–59
  [[nodiscard]] unsigned second() const noexcept; ///< 0–59
  /// 0–999,999,999, or up to 1,999,999,999 in a leap second.
  [[nodiscard]] std::uint32_t nanosecond() const noexcept { return nanosecond_; }
  [[nodiscard]] bool is_leap_second() const noexcept { return nanosecond_ >= kNanosPerSecond; }

  /// This date-time moved by `seconds` (back when negative), carrying into the date. Nothing when
  /// the result leaves the supported years. A leap second counts as a whole second of its own:
  /// 23:59:60.5 plus one second is 00:00:00.5, minus one second is 23:59:59.5.
  [[nodiscard]] std::optional<NaiveDateTime> add_seconds(std::int64_t seconds) const noexcept;
  /// As `add_seconds` with 60 seconds a minute.
  [[nodiscard]] std::optional<NaiveDateTime> add_minutes(std::int64_t minutes) const noexcept;

  /// Chronological order.
  friend auto operator<=>(const NaiveDateTime&, const NaiveDateTime&) = default;

 private:
  constexpr NaiveDateTime(std::int64_t days, std::uint32_t second_of_day,
                          std::uint32_t nanosecond) noexcept
      : days_(days), second_of_day_(second_of_day), nanosecond_(nanosecond) {}

  // Member order is the comparison order.
  std::int64_t days_ = 0;
  std::uint32_t second_of_day_ = 0;
  std::uint32_t nanosecond_ = 0;
};

/// True when `text` has, byte for byte, one of the date-time shapes that cells may hold, where D is
/// an ASCII digit: DDDD-DD-DD, DDDD-DD-DDTDD:DD, DDDD-DD-DDTDD:DD:DD, or the last followed by "."
/// and one to three digits (lengths 10, 16, 19, 21, 22, 23). Only the shape is tested: month 13
/// passes here and is refused by `read_date_time`.
[[nodiscard]] bool is_iso_date_time_prefix(std::string_view text) noexcept;

/// A date-time text cut before its zone suffix.
struct ZoneSplit {
  std::string_view base;        ///< the text before the suffix; points into the text that was split
  std::int32_t offset_minutes;  ///< east of UTC is positive: "+05:30" is 330, "-05:30" is −330

  friend bool operator==(const ZoneSplit&, const ZoneSplit&) = default;
};

/// Splits a trailing "Z" (offset 0) or "+HH:MM" / "-HH:MM" (HH below 24, MM below 60) off a text
/// whose remainder has a date-time shape with a time (16 bytes or more). Nothing for any other
/// text: no suffix, a malformed or out-of-range suffix, or a date alone ("2024-03-01Z").
[[nodiscard]] std::optional<ZoneSplit> split_zone_suffix(std::string_view text) noexcept;

/// Reads a text with one of the date-time shapes of 16 bytes or more; a missing seconds field is
/// second 0, and one to three fraction digits are tenths, hundredths or milliseconds. Nothing for
/// other shapes (a date alone included) and for impossible values (month 13, 30 February, hour
/// 24, minute 60, second 61).
[[nodiscard]] std::optional<NaiveDateTime> read_date_time(std::string_view text) noexcept;

/// The UTC form of a date-time text with a zone suffix: the time minus the offset, written
/// YYYY-MM-DDTHH:MM:SS, then "." and three digits when the fraction holds at least a millisecond,
/// then "Z" ("2024-03-01T10:00+01:00" gives "2024-03-01T09:00:00Z"). Years outside 0–9999 are
/// written with a sign and at least four digits, as `read_iso_date_time` reads them. Nothing for
/// a text without a valid suffix, with an unreadable date-time, or with a leap second.
[[nodiscard]] std::optional<std::string> normalize_date_time_text(std::string_view text);

/// Reads the ISO 8601 form of a date-time without zone that stored documents hold: a year of
/// four or more digits, or of any number of digits after "+" or "-"; "-"; a month and a day of
/// one or two digits each; "T", "t" or a space; two-digit hours, minutes and seconds separated by
/// ":"; optionally "." and one or more fraction digits, of which those beyond nanoseconds are
/// dropped. Nothing may follow. The error is the sentence shown to the user:
/// "'<text>' is not an ISO 8601 date-time".
[[nodiscard]] std::expected<NaiveDateTime, std::string> read_iso_date_time(std::string_view text);

}  // namespace tabrix::core
