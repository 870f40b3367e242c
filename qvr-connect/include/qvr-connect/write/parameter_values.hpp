#pragma once
// The values a write statement is run with for one change row: for each statement parameter, the
// value its binding's source gives for the row, its list sent the way the binding says, converted
// to the kind of the column or procedure parameter it fills.
//
// A value that does not fit refuses the row with one sentence naming the column (or the binding's
// field, for list problems); the write run records it against the row and writes the next one.
//
// Numbers keep their digits: an integer is never taken through a double, so a large id written
// into a delimited list or a decimal column arrives exactly as the dataset holds it.
//
// Date-times: a local date-time text is placed in the plan's zone; a text with its own offset
// names an instant, which a `dateTimeOffset` column receives with that same offset (the zone is
// not applied a second time) and a `dateTime` or `date` column as the zone's wall clock.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::connect {

/// What a write run knows of itself that bindings may write: who runs it, its number and when.
struct WriteRunContext {
  std::uint64_t user_id = 0;      ///< the acting user's numeric id
  std::string user_email;         ///< the acting user's e-mail
  std::string user_display_name;  ///< the acting user's display name
  std::uint64_t run_number = 0;
  std::string time_stamp;  ///< the run's time stamp, as the text a `now` binding writes
  friend bool operator==(const WriteRunContext&, const WriteRunContext&) = default;
};

/// What one statement parameter fills, as the step was prepared against the database.
struct ParameterSpec {
  std::string name;                   ///< the column, procedure parameter or text parameter
  std::optional<std::int32_t> length;  ///< the most characters a text takes; absent or <= 0: any
  qvr::connect::ColumnKind value_type = qvr::connect::ColumnKind::Text;
  friend bool operator==(const ParameterSpec&, const ParameterSpec&) = default;
};

/// The value `binding`'s source gives for `row`, as JSON; null stands for NULL.
/// - key, old: the field's value there, NULL when missing;
/// - new, patch not false: the field's value in `new`, NULL when the edit did not touch it;
/// - new, patch false: the edited value when `new` holds the field (its name matched
///   ASCII case-insensitively, as the edit is found to touch it); else NULL when the field was
///   cleared; else the value before the edit (NULL when missing);
/// - cleared: 1 when the field is among the row's cleared fields (exact name), else 0;
/// - const: the binding's value; user: the display name for "displayName", the e-mail for
///   "email", the numeric id otherwise; run: the run number; operation: its word; now: the time
///   stamp text; recordId: the row's record id.
[[nodiscard]] tabrix::core::json::Value binding_value(const tabrix::core::Binding& binding,
                                                      const tabrix::core::ChangeRow& row,
                                                      const WriteRunContext& context,
                                                      tabrix::core::WriteOperation operation);

/// `value` as the binding sends it: a scalar unchanged; a list (a JSON array) kept for a native
/// list, whose elements may not be null ("'{}' has an empty list element."), or joined into one
/// text with the binding's delimiter (default ","): booleans as "true"/"false", integers in exact
/// decimal, other numbers as ECMAScript writes them, texts unchanged; a null, array or object
/// element is refused ("'{}' has a list element that is not a value."), as is an element holding
/// the delimiter ("'{}' has a value containing its delimiter."). A list without a list mode:
/// "'{}' is a list, and the binding does not say how to send one.". The name is the binding's
/// field, or its parameter when it has none.
[[nodiscard]] std::expected<tabrix::core::json::Value, std::string> binding_list_value(
    const tabrix::core::Binding& binding, tabrix::core::json::Value value);

/// One scalar JSON value as a value of the kind `spec` gives; null gives NULL of that kind.
/// Refusals name the parameter: "'{}' does not take this value." and, for a text of more
/// characters (Unicode scalar values) than `spec.length`, "'{}' takes at most {} characters.". A decimal in plain or exponent
/// notation that the connector's `Decimal` cannot hold (more than 28 fraction digits, or 2^96 and
/// beyond) is sent as a `DecimalText` of its trimmed text, which the drivers bind as a number for
/// the database to read at its column's precision; in a native list it is an element's text.
[[nodiscard]] std::expected<ParamValue, std::string> convert_value_for_column(
    const tabrix::core::json::Value& value, const ParameterSpec& spec,
    const std::optional<tabrix::core::TimeZone>& zone);

/// `value` (after `binding_list_value`) for `spec`: NULL, a native list of converted elements of
/// the parameter's kind, or one converted scalar.
[[nodiscard]] std::expected<ParamValue, std::string> typed_parameter_value(
    const tabrix::core::json::Value& value, const ParameterSpec& spec,
    const std::optional<tabrix::core::TimeZone>& zone);

/// The statement's parameters filled for `row`: `parameters[i]` with `specs[i]` (as many as the
/// shorter list holds), each from the binding its `binding_index` names; named as the statement
/// names them (without the sign), in the statement's order. The first refused value is the
/// result, as its sentence.
[[nodiscard]] std::expected<std::vector<SqlParam>, std::string> statement_parameter_values(
    std::span<const StatementParameter> parameters, std::span<const ParameterSpec> specs,
    std::span<const tabrix::core::Binding> bindings, tabrix::core::WriteOperation operation,
    const tabrix::core::ChangeRow& row, const WriteRunContext& context,
    const std::optional<tabrix::core::TimeZone>& zone);

}  // namespace qvr::connect
