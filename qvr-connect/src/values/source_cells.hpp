#pragma once
// The cells that source texts become, and the date-time and duration readers behind them.
//
// A driver hands every value of a read row over as an optional text (absent for SQL NULL) beside
// its column's kind. `cell_from_source_text` turns it into the dataset cell in one normal form per
// kind, so that the same value reads the same from every database product; the local filter check
// reads the same texts with `parse_date_time_text`, `parse_offset_date_time` and
// `normalize_duration_text`. A text that does not read as its kind is kept as it was received:
// nothing a source sends is dropped, apart from values of unsupported columns.
//
// Every function here is pure, allocates only for the cell or text it returns, and is safe to call
// from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/cell/value.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::connect {

/// The cell of one source value: null for an absent text and for every value of an `Unsupported`
/// column; otherwise, by `kind`, the text exactly as received unless it reads as that kind:
/// - Text, Guid: the text.
/// - Boolean: "TRUE" for 1, t, y, yes, true and any other non-zero 64-bit whole number; "FALSE"
///   for 0, f, n, no, false and zero (trimmed, ASCII letter case ignored).
/// - Date: "YYYY-MM-DD" of what `parse_date_time_text` reads.
/// - DateTime: `format_date_time_millis` of what `parse_date_time_text` reads.
/// - DateTimeOffset: what `parse_offset_date_time` reads, with `keep_offsets` as the local time
///   and its offset ("2024-03-01T10:00:00+02:00", "+00:00" for UTC), without it as the UTC time
///   ("2024-03-01T08:00:00"); milliseconds as `format_date_time_millis` writes them.
/// - Time: `normalize_duration_text` of the text.
/// - Integer, Decimal, Float alike: the trimmed text as a number: a 64-bit integer when it has no
///   ".", "e" or "E" and fits, else the nearest double ("42.0" is the float 42, a twenty-digit
///   whole number a float); null for infinities and NaN, also when written as words ("Infinity",
///   "-inf", "NaN"); the received text when it is no number ("1,234", "").
[[nodiscard]] tabrix::core::CellValue cell_from_source_text(std::optional<std::string_view> text,
                                                            qvr::connect::ColumnKind kind,
                                                            bool keep_offsets);

/// The date-time that `text`, trimmed of White_Space, names: a date, "T" (or "t") or one space,
/// and a time of hours and minutes with optional seconds and a fraction of any length (digits
/// past nanoseconds dropped), or a date alone at midnight. Read as `tabrix::core::
/// read_iso_date_time` reads; nothing for any other text or an impossible date or time.
[[nodiscard]] std::optional<tabrix::core::NaiveDateTime> parse_date_time_text(std::string_view text);

/// A date-time with its offset from UTC: the text, trimmed, with its first space read as "T" and
/// its other spaces ignored, is a date-time for `parse_date_time_text` followed by "Z" or "z"
/// (offset 0), or by "+" or "-" and two digits of hours, optionally with two digits of minutes,
/// a ":" between them or not ("+02", "+0530", "-05:30"). The result keeps the local time and the
/// offset; `to_utc()` gives the instant. Nothing for a text without such an offset (a date-time
/// alone), an offset of 24 hours or more, or an instant outside the supported years.
[[nodiscard]] std::optional<tabrix::core::OffsetDateTime> parse_offset_date_time(
    std::string_view text);

/// "YYYY-MM-DDTHH:MM:SS", then "." and three digits of milliseconds when they are not zero
/// (finer fractions dropped). Years outside 0-9999 carry their sign, second 60 is a leap second.
[[nodiscard]] std::string format_date_time_millis(const tabrix::core::NaiveDateTime& time);

/// An interval or time-of-day text in the one duration form "[-][d.]hh:mm:ss[.fffffff]": the
/// trimmed text is an optional "-", optionally whole days and a word beginning with "day"
/// ("1 day ", "3 days "), then hours of any number of digits, ":", two digits of minutes (below
/// 60) and optionally ":" and two digits of seconds (below 60) with an optional fraction, of
/// which seven digits are kept. "838:59:59" is "34.22:59:59", "1 day 02:03:04.5" is
/// "1.02:03:04.5000000", "-00:00:00" is "00:00:00". Nothing for any other text, a value that
/// overflows 64 bits of seconds, or days that make the value below zero after its sign.
[[nodiscard]] std::optional<std::string> normalize_duration_text(std::string_view text);

}  // namespace qvr::connect
