#pragma once
// Date bounds, typed input values and reload windows.
//
// A dataset reloaded from its source can limit the reload to a window of dates over one field:
// only source rows dated inside the window are read again, and stored rows of that stretch are
// replaced. The window's ends, like other values users give to queries, are `InputValue`s: a
// fixed value, or a token such as `startOfMonth` worked out against today's date. A window is
// resolved once, before a reload, into a `ResolvedWindow` of plain texts; rows are then tested
// against it.
//
// Today's date is always the caller's (the current date in the dataset's zone): nothing here reads
// a clock. Dates are `NaiveDateTime`s whose time of day is ignored (results are at midnight); they
// span the years of `NaiveDateTime`, the first day of `kMinYear` being "the earliest date".
//
// Refusals are the user's sentences (lower case, no full stop); the caller wraps them in its own
// error value. Every function here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

class TimeZone;

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// Which members of an `InputValue` carry its value.
enum class ValueKind : std::uint8_t { Fixed, Relative, Null, LastRun };

/// The declared type of an `InputValue`.
enum class ValueType : std::uint8_t { Text, Int, Decimal, Date, Datetime, Bool };

/// A date relative to today: see `resolve_relative_token`.
enum class RelativeToken : std::uint8_t {
  Today,
  Yesterday,
  StartOfWeek,
  StartOfMonth,
  StartOfQuarter,
  StartOfYear,
  StartOfLastMonth,
  DaysAgo,
};

/// A typed value given by a user: a literal (`Fixed`), a date relative to today (`Relative`), SQL
/// NULL (`Null`) or the moment of the previous run (`LastRun`).
///
/// JSON form: {"kind":"relative","token":"daysAgo","days":7}. Members in the order below, each but
/// `kind` left out when absent; read from an object (members in any order, unknown ones skipped,
/// null taken as absent) or from an array of the values in order that may stop after `kind`. A
/// `value` of null reads as no value: NULL is the kind "null". Members the kind does not use are
/// kept and written back. Words are read as "word" or {"word":null}.
struct InputValue {
  ValueKind kind = ValueKind::Fixed;  ///< "kind": "fixed", "relative", "null", "lastRun"
  std::optional<ValueType> type;      ///< "type": "text", "int", "decimal", "date", "datetime", "bool"
  std::optional<json::Value> value;   ///< a fixed input's value; a date is a date or date-time text
  std::optional<json::Array> values;  ///< a fixed input's list value
  std::optional<RelativeToken> token;  ///< "today" … "startOfLastMonth", "daysAgo", in declaration order
  std::optional<std::int64_t> days;   ///< the day count of `DaysAgo`; read only from a JSON integer
  friend bool operator==(const InputValue&, const InputValue&) = default;
};

const json::EnumForm& json_form(std::type_identity<ValueKind>);
const json::EnumForm& json_form(std::type_identity<ValueType>);
const json::EnumForm& json_form(std::type_identity<RelativeToken>);
const json::RecordForm& json_form(std::type_identity<InputValue>);

enum class SpanUnit : std::uint8_t { Days, Weeks, Months, Years };

/// A length of time before a date. JSON form: {"count":3,"unit":"weeks"}, both required; `unit`
/// is "days", "weeks", "months" or "years".
struct Span {
  std::uint32_t count = 0;
  SpanUnit unit = SpanUnit::Days;
  friend bool operator==(const Span&, const Span&) = default;
};

/// The source query's parameters that receive a window's start and end. JSON form:
/// {"from":"@start","to":"@end"}, each left out when absent (an empty object when both are).
struct WindowParameters {
  std::optional<std::string> from;
  std::optional<std::string> to;
  friend bool operator==(const WindowParameters&, const WindowParameters&) = default;
};

/// A reload window as stored with a dataset's reload rule. JSON form: "field" and "from" required
/// and always written; "to", "parameters" and "dropOlderThan" (the `Span`) left out when absent.
struct ReloadWindow {
  std::string field;                            ///< the dataset field (and source column) dating each row
  InputValue from;                              ///< first day, inside the window
  std::optional<InputValue> to;                 ///< first day after the window; absent: open-ended
  std::optional<WindowParameters> parameters;
  std::optional<Span> drop_older_than;          ///< stored rows older than this before today are dropped
  friend bool operator==(const ReloadWindow&, const ReloadWindow&) = default;
};

// The records above are also read from an array of their members in order; an array may end after
// the last required member. Words are read as "word" or {"word":null}.
const json::EnumForm& json_form(std::type_identity<SpanUnit>);
const json::RecordForm& json_form(std::type_identity<Span>);
const json::RecordForm& json_form(std::type_identity<WindowParameters>);
const json::RecordForm& json_form(std::type_identity<ReloadWindow>);

/// A window resolved against a day: plain date or date-time texts, as the reload uses them.
struct ResolvedWindow {
  std::string field;
  std::string from;
  std::optional<std::string> to;
  std::optional<std::string> drop_before;  ///< the cut-off of `drop_older_than`, printed like a bound
  std::optional<std::string> time_zone;    ///< IANA name of the zone the texts are read in
  friend bool operator==(const ResolvedWindow&, const ResolvedWindow&) = default;
};

/// JSON form, as the connector hands a resolved window to the import route (its `window` query
/// parameter): {"field":…,"from":…,"to":…,"dropBefore":…,"timeZone":…}, `field` and `from`
/// required, the other three left out when absent (null reads as absent); unknown members are
/// skipped, a member given twice is refused.
const json::RecordForm& json_form(std::type_identity<ResolvedWindow>);

/// The `window` query parameter of an incremental import: the window's compact JSON text,
/// percent-encoded (every byte but ASCII letters, digits, "-", ".", "_" and "~").
[[nodiscard]] std::string resolved_window_parameter(const ResolvedWindow& window);

/// The window an import request carries, from its `window` parameter's decoded text: nothing when
/// the parameter is absent or only white space, else the window read from the trimmed text.
/// Refused with "window: " and the reader's message (with its line and column).
[[nodiscard]] std::expected<std::optional<ResolvedWindow>, std::string> read_resolved_window_parameter(
    std::optional<std::string_view> text);

/// Where a value lies against a window.
enum class WindowTest : std::uint8_t { Outside, Inside, Unknown };

/// The largest day count that `DaysAgo` takes (one hundred years).
inline constexpr std::int64_t kMaxDaysAgo = 36'500;

/// The date `token` stands for on `today`: today; yesterday; the Monday on or before today; the
/// first day of today's month, quarter or year; the first day of the month before; or `days` days
/// before today (`DaysAgo`, only with `days` from 0 to `kMaxDaysAgo`). Nothing when the token
/// needs a count it lacks or the date leaves the supported years.
[[nodiscard]] std::optional<NaiveDateTime> resolve_relative_token(RelativeToken token,
                                                                  std::optional<std::int64_t> days,
                                                                  const NaiveDateTime& today) noexcept;

/// `today` less the span: days, 7-day weeks, or calendar months (years are 12 months) with the
/// day clamped to the end of a shorter month, so one month before March 31 is the last day of
/// February. A count whose days or months leave the signed 32-bit range, or a result outside the
/// supported years, gives the earliest date.
[[nodiscard]] NaiveDateTime span_cutoff(const Span& span, const NaiveDateTime& today) noexcept;

/// The date as YYYY-MM-DD (a year outside 0–9999 with its sign and at least four digits, so that
/// `parse_instant` reads it back); with `date_time_form`, followed by "T00:00:00".
[[nodiscard]] std::string format_bound_date(const NaiveDateTime& date, bool date_time_form);

/// The text of a window bound. A fixed bound must hold a text of date or date-time shape
/// (optionally with a zone suffix); a date alone must exist and is printed by `format_bound_date`,
/// a longer text is kept exactly as written. A relative bound is its token's date, printed by
/// `format_bound_date`. Refusals: "a fixed bound needs a date", "'<text>' is not a date",
/// "a relative bound needs a token", "the relative bound does not resolve",
/// "a bound is a fixed or relative date".
[[nodiscard]] std::expected<std::string, std::string> resolve_bound(const InputValue& bound,
                                                                    const NaiveDateTime& today,
                                                                    bool date_time_form);

/// The window resolved for `today`: its bounds by `resolve_bound`, its `drop_before` from
/// `drop_older_than`, its zone `zone_name` when that is not blank (kept as given), then checked by
/// `check_resolved_window`. The first refusal met is the result. `parameters` is not looked at.
[[nodiscard]] std::expected<ResolvedWindow, std::string> resolve_reload_window(
    const ReloadWindow& window, const NaiveDateTime& today, bool date_time_form,
    std::optional<std::string_view> zone_name);

/// Refusals, in this order: "the window needs a field"; "'<text>' is not a date" for `from`, `to`
/// or `drop_before` (read by `parse_instant` without zone or UTC conversion); "the window's end
/// must be after its start"; "'<name>' is not an IANA time zone" (the names "UTC" and "Etc/UTC"
/// always pass).
[[nodiscard]] std::expected<void, std::string> check_resolved_window(const ResolvedWindow& window);

/// Reads a date or date-time text as a wall-clock reading: YYYY-MM-DD (at midnight; the year as
/// "%Y" reads it: up to four digits, or any number after a sign), or the date-time shapes of
/// `read_date_time` (a signed year of other than four digits also passes there), optionally with
/// a zone suffix. With `utc`, a suffix's offset is taken off, and a text without suffix is taken
/// as a local time in `zone` (when given): a time that occurs twice takes the earlier instant and
/// one that does not occur gives nothing. Without `utc` the suffix and the zone are ignored.
[[nodiscard]] std::optional<NaiveDateTime> parse_instant(std::string_view text, bool utc,
                                                         const TimeZone* zone) noexcept;

/// Where `value` lies against the half-open window [from, to): values, bounds and the window's
/// zone (when it names a zone of the database) read by `parse_instant` with `utc`. `Unknown` for
/// no value, a value that is not a text, or an unreadable value or `from`; an unreadable `to` is
/// taken as open-ended.
[[nodiscard]] WindowTest window_test(const ResolvedWindow& window, const json::Value* value, bool utc);

/// True exactly when the window has a `drop_before`, the value is a text, both read (as in
/// `window_test`) and the value is earlier.
[[nodiscard]] bool older_than_drop_before(const ResolvedWindow& window, const json::Value* value, bool utc);

/// The moment a `LastRun` input stands for: ten minutes before `last_run` (an overlap, so that rows
/// changed while the last run read are read again), as the wall clock of the zone `zone_name` when
/// it names a zone of the database, else as UTC; 1900-01-01T00:00:00 when there was no run.
[[nodiscard]] NaiveDateTime last_run_instant(const std::optional<UtcDateTime>& last_run,
                                             std::optional<std::string_view> zone_name) noexcept;

/// Turns a `LastRun` input into a fixed one holding `at`: a date text (YYYY-MM-DD) when its type,
/// or else `default_type`, is `Date`, otherwise a date-time text in whole seconds
/// (YYYY-MM-DDTHH:MM:SS, typed `Datetime`). Any other input, and an empty slot, stay as they are.
void fix_last_run_input(std::optional<InputValue>& slot, const NaiveDateTime& at,
                        std::optional<ValueType> default_type);

}  // namespace tabrix::core
