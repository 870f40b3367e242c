#pragma once
// Replay query arguments as QVQL text.
//
// A replay query is a saved QVQL script with declared parameters, run by name through an EXEC
// statement. Its arguments arrive as JSON values typed by a QVQL type name; these operations turn
// them into QVQL literals, write the query's name, find a declared parameter and build the EXEC
// statement. Today's date is the caller's: it is given only when the statement is run for a read,
// and relative dates are refused without it.
//
// Refusals are the user's sentences; the caller wraps them in its own error value. Every function
// here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

/// The literal text of `value` under the QVQL type `type_name`: TEXT, NUMBER, DATE or BOOLEAN,
/// optionally followed by " LIST" (matched after trimming white space and upper-casing ASCII
/// letters, around the element type too). JSON null is NULL under every type. A text is quoted
/// with each inner double quote doubled (a date only when it reads as YYYY-MM-DD or a date-time
/// without zone, quoted trimmed); a number is printed by `format_number`; a boolean is TRUE or
/// FALSE; a list type takes the elements of an array, or the value alone, as
/// [literal, literal, …]. Under DATE an object {"kind":"relative","token":…,"days":…} is the date
/// that `resolve_token_text` gives for `today`, refused without `today` as "a relative date is
/// only for a read".
///
/// Other refusals: "'<type as given>' is not a replay parameter type" (checked before the value,
/// so also for null; a list of lists is no type either), "<value as compact JSON> is not a
/// <element type in lower case>", and those of `resolve_token_text`.
[[nodiscard]] std::expected<std::string, std::string> parameter_literal(
    std::string_view type_name, const json::Value& value, const std::optional<NaiveDateTime>& today);

/// The date that a relative date token written as text stands for on `today` (its time of day is
/// ignored). The names are those of `RelativeToken`, matched exactly: today, yesterday,
/// startOfWeek, startOfMonth, startOfQuarter, startOfYear, startOfLastMonth, daysAgo. Refusals:
/// "daysAgo needs days between 0 and 36500" (no `days`, or outside that range), "the date is out
/// of range", "'<token>' is not a relative date token".
[[nodiscard]] std::expected<NaiveDateTime, std::string> resolve_token_text(
    std::string_view token, std::optional<std::int64_t> days, const NaiveDateTime& today);

/// A replay query's name as QVQL writes it: [name] with every "]" doubled, after the folder when
/// `qualifier` is not blank. The trimmed folder is written as it is when it is a plain identifier
/// (ASCII letters, digits and "_", not starting with a digit), else bracket-quoted too:
/// Sales.[Q1], [2024 sales].[Q1].
[[nodiscard]] std::string format_qualified_name(std::optional<std::string_view> qualifier,
                                                std::string_view name);

/// Whether a declared parameter name and an asked one name the same parameter: the asked name is
/// trimmed, leading "@" characters are skipped in both, and the rest compared without regard to
/// ASCII case.
[[nodiscard]] bool same_parameter_name(std::string_view declared, std::string_view asked) noexcept;

/// The first of `declared` (records with a `name`) that `same_parameter_name` matches with
/// `name`, or nullptr. The pointer points into `declared`.
template <class Parameter>
[[nodiscard]] const Parameter* find_parameter(std::span<const Parameter> declared, std::string_view name) {
  for (const Parameter& p : declared)
    if (same_parameter_name(p.name, name)) return &p;
  return nullptr;
}

enum class ReplayArgKind : std::uint8_t {
  Fixed,  ///< the argument carries its own value
  Input,  ///< the person who runs the query gives the value
};

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// "fixed" or "input".
const json::EnumForm& json_form(std::type_identity<ReplayArgKind>);

/// One argument of a dataset's binding to a replay query.
struct ReplayArg {
  ReplayArgKind kind = ReplayArgKind::Fixed;
  std::string name;  ///< the declared parameter's name, written into the statement as given
  std::string type;  ///< a QVQL type name, as `parameter_literal` takes it
  std::optional<std::string> default_value;  ///< "default": shown to the person who gives the value
  std::optional<json::Value> value;          ///< a fixed argument's value; none is NULL
  bool required = false;
  friend bool operator==(const ReplayArg&, const ReplayArg&) = default;
};

/// {"name", "type", "kind", "required", "default", "value"}: the first three required, "required"
/// false when absent and always written, "default" and "value" none when absent or null and left
/// out when none. "value" is any JSON value, objects keeping their key order. Also read from the
/// array of the members in this order, which may end after "kind".
const json::RecordForm& json_form(std::type_identity<ReplayArg>);

/// Whether `name` may stand as an argument's name in an EXEC statement: "@" characters, then an
/// ASCII letter or "_", then ASCII letters, digits and "_".
[[nodiscard]] bool is_parameter_name(std::string_view name);

/// EXEC <format_qualified_name(folder, name)> <arg> = <literal>, …; — or EXEC <name>; without
/// arguments. A fixed argument's literal is `parameter_literal` of its type and value (whose
/// refusal is the result); an input argument takes the text of the entry of `inputs` whose name
/// equals its own without regard to ASCII case (the first in the map's order), and is left out
/// when there is none, so that the query's own default applies. The texts of `inputs` are put in
/// as they are: the caller makes them with `parameter_literal`. An argument whose name is not a
/// parameter name is refused with "'<name>' is not a replay parameter name".
[[nodiscard]] std::expected<std::string, std::string> build_exec_statement(
    std::span<const ReplayArg> args, std::optional<std::string_view> folder, std::string_view name,
    const std::map<std::string, std::string>& inputs, const std::optional<NaiveDateTime>& today);

}  // namespace tabrix::core
