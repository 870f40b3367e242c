#pragma once
// Typed input values: how a value that a user typed or a report sent (an `InputValue`'s JSON
// literal with its declared `ValueType`, or a relative date) becomes the one `SourceValue` that a
// driver binds for a column or parameter of a given `ColumnKind`.
//
// Two steps, so that a list is read and checked element by element with the same rules:
// `read_input_value` reads one JSON literal as its declared type gives it, and `coerce_to_type`
// turns that into the target's kind, checking lengths and placing local date-times in the
// connection's zone. Relative dates are resolved by `resolve_relative_date` in that zone and then
// coerced as a date. The caller that picks the step for each input kind, counts the values and
// words the caller-level refusals is not here.
//
// Every refusal is a `ConnectorError` of kind `invalidInput` reading "'<name>' <what>.", the
// target's name and the refusal's words (`value_error`). Nothing here reads a clock: "now" is
// always the caller's. Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/values/decimal.hpp"
#include "qvr-connect/values/source_value.hpp"
#include "tabrix-core/source/reload.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// What a value is converted for: the column or parameter it is bound to.
struct ValueTarget {
  std::string name;  ///< shown in refusals
  /// The longest text taken, in UTF-16 code units; absent, zero or negative: no limit.
  std::optional<std::int32_t> max_length;
  qvr::connect::ColumnKind type = qvr::connect::ColumnKind::Text;
};

/// One literal read by its declared type: a whole number, a decimal, a date and time (a date is
/// the date at 00:00:00), true/false, or a text.
using TypedInput = std::variant<std::int64_t, Decimal, tabrix::core::NaiveDateTime, bool, std::string>;

/// How refusals name a declared type: "text", "whole number", "decimal", "date", "date and time",
/// "true/false".
[[nodiscard]] std::string_view value_type_display_name(tabrix::core::ValueType type) noexcept;

/// `invalidInput` "'<target's name> <what>.", no driver code.
[[nodiscard]] ConnectorError value_error(const ValueTarget& target, std::string_view what);

/// Reads one JSON literal as `type` declares it:
/// - text: a JSON string, unchanged ("needs a text value");
/// - int: a JSON integer in the signed 64-bit range, or a string of an optional sign and ASCII
///   digits only in that range; a number written with a fraction or an exponent is refused even
///   when whole ("needs a whole number");
/// - decimal: a JSON number, written out as `json_number_decimal_text` gives it and read by
///   `parse_decimal_for_target` (1e3 is 1000.0 at scale 1, 7 is 7 at scale 0); or a string of an
///   optional sign, then ASCII digits with at most one ".", digits on at least one side ("12." is
///   12, ".5" is 0.5, "-.5" is -0.5, "+3" is 3; 12.50 keeps its scale), no exponent, no blanks
///   ("needs a number");
/// - date: a string "yyyy-MM-dd" of exactly 10 characters naming a real date
///   ("needs a date (yyyy-MM-dd)");
/// - datetime: a string "yyyy-MM-ddTHH:mm", with ":ss" and then "." and 1 to 7 fraction digits
///   optional, a real date and time, no leap second
///   ("needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])");
/// - bool: true or false, or a string that is "true" or "false" in any letter case once White_Space
///   is trimmed from both ends ("needs true or false").
/// Any other JSON value gets the refusal of its type.
[[nodiscard]] std::expected<TypedInput, ConnectorError> read_input_value(const tabrix::core::json::Value& value,
                                                                         tabrix::core::ValueType type,
                                                                         const ValueTarget& target);

/// A decimal text for `target`: `parse_decimal_text` (plain notation, then exponent notation),
/// refused with "needs a number". The write-back statements read decimal texts with it too.
[[nodiscard]] std::expected<Decimal, ConnectorError> parse_decimal_for_target(const ValueTarget& target,
                                                                              std::string_view text);

/// Turns `input`, read as `input_type` (a relative date counts as `Date`), into a value of the
/// target's kind. Which declared types each kind takes, and what they become:
/// - text: text, at most `max_length` UTF-16 code units ("takes at most N characters");
/// - integer: int; decimal without fraction in the 64-bit range ("needs a whole number");
/// - decimal: int (scale 0); decimal;
/// - float: int; decimal (the nearest 64-bit value);
/// - boolean: bool;
/// - date: date (a date and time is refused);
/// - dateTime: date; datetime, unchanged;
/// - dateTimeOffset: date; datetime, read as a local time in `zone` with `zone_offset_of_local`'s
///   offset (UTC without a zone);
/// - time: text "H:mm", "HH:mm", with ":ss" and then "." and 1 to 7 fraction digits optional, hour
///   below 24 ("needs a time (HH:mm[:ss])");
/// - guid: text of 32 hexadecimal digits, or 8-4-4-4-12 with "-", or that between "{" and "}", or
///   that after "urn:uuid:" in any case ("needs a GUID");
/// - unsupported: nothing.
/// Every other pair is refused with "does not take a <display name> value", as is a date-time whose
/// UTC reading leaves the supported years.
[[nodiscard]] std::expected<SourceValue, ConnectorError> coerce_to_type(
    const TypedInput& input, tabrix::core::ValueType input_type, const ValueTarget& target,
    const std::optional<tabrix::core::TimeZone>& zone);

/// The calendar date at `now` in `zone` (in UTC without a zone), at midnight.
[[nodiscard]] tabrix::core::NaiveDateTime date_in_zone(const tabrix::core::UtcDateTime& now,
                                                       const std::optional<tabrix::core::TimeZone>& zone) noexcept;

/// The date `token` stands for on the date `date_in_zone` gives, weeks starting on Monday
/// (`tabrix::core::resolve_relative_token`), at midnight. `DaysAgo` takes `days` from 0 to
/// `tabrix::core::kMaxDaysAgo`; absent or outside, it is refused with `invalidInput`
/// "daysAgo needs days between 0 and 36500.". The result is then coerced as a `Date` input.
[[nodiscard]] std::expected<tabrix::core::NaiveDateTime, ConnectorError> resolve_relative_date(
    const tabrix::core::UtcDateTime& now, tabrix::core::RelativeToken token, std::optional<std::int64_t> days,
    const std::optional<tabrix::core::TimeZone>& zone);

/// Seconds east of UTC of the wall-clock time `local` in `zone`: 0 without a zone; the zone's
/// offset where the time occurs once; where it occurs twice (clocks set back) or not at all (set
/// forward), the smaller of the zone's offsets at `local` less one day and plus one day, each read
/// as a UTC time. So a repeated hour reads with the smaller offset (standard time), and a time in a
/// gap with the offset in force before the gap. The smaller offset, not the one the tz data calls
/// standard, decides: Dublin's data has its winter as a negative daylight saving.
[[nodiscard]] std::int32_t zone_offset_of_local(const std::optional<tabrix::core::TimeZone>& zone,
                                                const tabrix::core::NaiveDateTime& local) noexcept;

}  // namespace qvr::connect
