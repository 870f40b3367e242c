#pragma once
// The query-language text that runs a replay or QVQL write action for one changed row, and what a
// run of that text tells about the row. A run route builds one script per row, runs it under the
// invoking person and reads the datasets' write reports back as the row's outcome.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-core/writeback/writeback_value.hpp"
#include "tabrix-query/run/run_host.hpp"
#include "tabrix-query/script_error.hpp"

namespace tabrix::api {

/// The QVQL type word that a value has on its own: "NUMBER" for a number, "BOOLEAN" for a
/// boolean, "TEXT" for null, a text or an object; a list is "BOOLEAN LIST" or "NUMBER LIST" when
/// its first item is a boolean or a number, else (empty too) "TEXT LIST".
[[nodiscard]] std::string_view value_type_word(const core::json::Value& value) noexcept;

/// `value` brought to the QVQL type `type` (ASCII case ignored; "X LIST" converts as X): under
/// NUMBER a text that, trimmed of white space, is a finite decimal number (sign, digits, fraction,
/// exponent; no "inf" or "nan") becomes that number as a float; under TEXT a boolean becomes
/// "TRUE"/"FALSE" and a number its JSON text; under BOOLEAN a number equal to 0 or 1 becomes false
/// or true, and "true"/"false" in any case (untrimmed) that boolean. Every other value and type
/// ("DATE") is left as it is. A list has each item converted; any other value is converted alone.
[[nodiscard]] core::json::Value coerce_parameter_value(std::string_view type, core::json::Value value);

/// The script that runs `action` for `row`, or the refusal that stops the row before it runs.
///
/// A QVQL action declares each binding, in order, as "DECLARE @name TYPE = literal;" and a line
/// feed (the parameter's leading "@"s written as one), then its statement trimmed, its trailing
/// ";"s dropped and one ";" added. The type is that of the schema's field named exactly as the
/// binding's `field` for key, new, old and const bindings, else `value_type_word` of the value;
/// cleared, run and recordId are NUMBER, user is NUMBER for the value "id" and TEXT otherwise,
/// operation TEXT and now DATE; a list value makes it "TYPE LIST", or TEXT when delimited. The
/// value is `core::resolve_binding_value`, brought to the type by `coerce_parameter_value` and
/// written by `core::parameter_literal` (the run time as today).
///
/// A replay action with its query document `replay` is "EXEC callee name = literal, …;" ("EXEC
/// callee;" without bindings), the callee `core::format_qualified_name` of the query's folder and
/// name, each binding matched to a declared parameter by `core::find_parameter` and written under
/// the parameter's declared name and type.
///
/// Refusals: "this action does not run in Tabrix" (a table, procedure or text action, or a replay
/// action without `replay`), "[query name] no longer has a parameter @x", the refusal of
/// `resolve_binding_value` as it is, and "name: reason" for a literal refused (the binding's
/// parameter for QVQL, the declared parameter's name for a replay).
[[nodiscard]] std::expected<std::string, std::string> build_action_script(const core::WriteAction& action,
                                                                          const core::ReplayQueryDoc* replay,
                                                                          const core::DatasetSchema& schema,
                                                                          const core::ChangeRowValues& row,
                                                                          const core::WritebackRunFacts& run);

/// A row's key as the write-back audit keeps it: each of the schema's write-back key fields, in
/// their order, that `values` holds (names matched exactly), with a copy of its value; when none is
/// there and `with_record_id` is set, {"recordId": record_id}. {} otherwise.
[[nodiscard]] core::json::Object key_values_object(const core::DatasetSchema& schema, bool with_record_id,
                                                   std::uint64_t record_id, const core::json::Object& values);

/// What one row's run did: rows written, the row's outcome (never `Skipped` from here) and the
/// sentence that says why it is not `Ok` (empty when it is).
struct WriteRunOutcome {
  std::uint64_t affected = 0;
  core::WriteOutcome outcome = core::WriteOutcome::Ok;
  std::string message;
  friend bool operator==(const WriteRunOutcome&, const WriteRunOutcome&) = default;
};

/// A row's script run: the write report of each dataset change it committed, in order, or the
/// runner's error.
using WriteRunResult = std::expected<std::vector<query::ChangeOutcome>, query::ScriptError>;

/// The outcome of one row's run of an action doing `operation`.
/// - A run error: `Error`, "Msg {number}: {message}", 0 rows.
/// - Otherwise a report wrote `changed + unchanged` rows and matched those plus its rows not
///   changed; `affected` is the most any report wrote. The first reason not to change a row, over
///   the reports in order, decides when there is one: its code (the text before its first ":")
///   "deleted" or "notFound" gives `NotFound`, "rowAccess" `RowAccess`, "invalidValue" or
///   "unknownField" `InvalidValue`, any other `Error`, each with "the row was not changed: {text}".
/// - Without such a reason: an insert that wrote nothing is `Error` "the statement added no row";
///   an update or delete that matched no row is `NotFound` "the row no longer exists", more than
///   one `Multiple` "{n} rows have this key; the key is not unique" (n the most matched).
[[nodiscard]] WriteRunOutcome classify_write_run_result(core::WriteOperation operation, const WriteRunResult& result);

}  // namespace tabrix::api
