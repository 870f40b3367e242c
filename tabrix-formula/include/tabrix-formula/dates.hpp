#pragma once
// The calendar under the formula language's dates, computed as the front end's scripting engine
// computes them with its UTC functions.
//
// The formula language has no date type: a date is a text "YYYY-MM-DDTHH:MM:SS". Everything here
// is UTC on the proleptic Gregorian calendar; no local zone is ever consulted, so results never
// depend on the machine. A time value is milliseconds since 1970-01-01T00:00:00 UTC as a double,
// valid within ±8.64e15 and NaN otherwise, always a whole number of seconds here. Where the script
// engine would compute NaN, texts show NaN fields as its string templates would.
//
// All functions are pure, never fail otherwise than through their result, and are safe to call
// from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::formula {

/// `Date.UTC(year, month_index, day, hours, minutes, seconds)`: NaN when any argument is not
/// finite; arguments are truncated toward zero; a year of 0–99 means 1900–1999; month indices
/// outside 0–11 carry into the year, and days, hours, minutes and seconds outside their ranges
/// carry as well. NaN when the year after the carry is beyond ±1,000,000 or the result beyond
/// ±8.64e15.
[[nodiscard]] double utc_time_value(double year, double month_index, double day, double hours,
                                    double minutes, double seconds) noexcept;

/// The fields that the `getUTC*` functions read from a time value.
struct UtcFields {
  std::int64_t year;
  int month;    ///< 1–12
  int day;      ///< 1–31
  int hour;     ///< 0–23
  int minute;   ///< 0–59
  int second;   ///< 0–59
  int weekday;  ///< 0 (Sunday) to 6 (Saturday)
};

/// The UTC fields of a time value; nothing for NaN, the infinities and values beyond ±8.64e15,
/// which no date holds.
[[nodiscard]] std::optional<UtcFields> utc_fields_from_time(double time) noexcept;

/// Days in `month` (1–12) of `year`, with `utc_time_value`'s reading of years 0–99 as
/// 1900–1999; NaN for arguments that are not finite.
[[nodiscard]] double days_in_month(double year, double month) noexcept;

/// "YYYY-MM-DDTHH:MM:SS" of the given fields (month 1–12), which carry when out of range
/// (month 13 is January of the next year, day 0 the last day of the month before); each field
/// padded as `js_pad_number` pads, so year -5 shows as "00-5". "0NaN-NaN-NaNTNaN:NaN:NaN" when
/// the time value is NaN.
[[nodiscard]] std::string date_time_text_from_parts(double year, double month, double day, double hour,
                                                    double minute, double second);

/// The date `days` days after the date at the start of `text` (truncated toward zero), at
/// 00:00:00: "YYYY-MM-DDT00:00:00", or "0NaN-NaN-NaNT00:00:00" when it cannot be computed. The
/// empty text stays empty, and a text that does not begin "DDDD-DD-DD" (D an ASCII digit) comes
/// back unchanged.
[[nodiscard]] std::string add_days_to_date_text(std::string_view text, double days);

/// Days from 1970-01-01 to the date whose year, month and day stand in UTF-16 units 0–4, 5–7
/// and 8–10 of `text` (the form is not checked; callers pass date texts), rounded as
/// `Math.round` rounds. NaN when the fields do not read.
[[nodiscard]] double date_day_number(std::string_view text);

/// The weekday of the date at the start of `text`, read as `date_day_number` reads it: 0
/// (Sunday) to 6 (Saturday), or NaN.
[[nodiscard]] double date_weekday(std::string_view text);

/// The ISO 8601 week (1–53) of the date at the start of `text`, read as `date_day_number` reads
/// it, or NaN. Weeks start on Monday and week 1 holds the year's first Thursday.
[[nodiscard]] double iso_week_number(std::string_view text);

/// A month-start date "YYYY-MM-01" (exactly ten bytes) as "Mar-24": the month's abbreviation,
/// or "undefined" for a month outside 1–12, then "-" and the year's last two digits. Any other
/// text comes back unchanged.
[[nodiscard]] std::string month_label(std::string_view text);

/// What `parse_date_text` read.
struct ParsedDate {
  enum Precision : std::uint8_t {
    kFullDate = 0,  ///< a date with its time of day
    kMonth = 1,     ///< a month: day 1 at 00:00:00
    kInvalid = 2,   ///< not a date; the other fields mean nothing
  };
  std::int64_t year = 0;
  std::int64_t month = 0;  ///< 1–12
  std::int64_t day = 0;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  Precision precision = kInvalid;
};

/// Reads a date as people write it: ISO forms (an explicit "Z" or offset is applied, bringing
/// the time to UTC), "2024-3-15", "3/15/2024" (day and month swapped when only that reads),
/// "15th Jan 2024", "Jan 15, 2024", "2024 Jan 15", with an optional leading weekday word and an
/// optional trailing time of day ("3pm", "10:30:15", "12 a.m."); and months alone ("March 2024",
/// "Mar '24", "03/2024", "2024-03-01"), which give `kMonth`. Years 1000–9999; texts of 4–48 UTF-16
/// units holding at least one ASCII digit, ECMAScript white space around them ignored.
/// Anything else, and any impossible date or time, is `kInvalid`.
[[nodiscard]] ParsedDate parse_date_text(std::string_view text);

/// "YYYY-MM-DDTHH:MM:SS" of the fields, padded as `date_time_text_from_parts` pads them; the
/// precision is not shown.
[[nodiscard]] std::string format_parsed_date(const ParsedDate& date);

/// 1–12 for the month words jan … dec, june, july, sept and the full English names, compared after
/// lowering ASCII capitals; 0 for any other word.
[[nodiscard]] int month_from_name(std::string_view word) noexcept;

/// A year as written: one or two digits are 2000–2029 for 00–29 and 1930–1999 for 30–99; longer
/// texts read as a signed decimal integer as they stand (0 when they do not read).
[[nodiscard]] std::int64_t expand_year(std::string_view digits) noexcept;

}  // namespace tabrix::formula
