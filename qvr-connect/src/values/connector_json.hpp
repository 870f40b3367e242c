#pragma once
// The connector's values that the desktop places inside larger JSON documents (error details,
// approval records, command results), as in-memory JSON values: how the surrounding document is
// printed is the caller's affair. Each is written through its type's one JSON form; none fails.
//
// - A scanner finding: {"patternId":…,"severity":…,"line":7,"excerpt":…}, all four always, `line`
//   a JSON integer. A list of findings is an array in the list's order.
// - An error kind: its word, "authFailed" … "unknown" (connector_error.hpp).
// - A value type: its word, "text", "int", "decimal", "date", "datetime", "bool".
// - A text parameter: `name` and `type` always, then `list` and `required` only when true,
//   `delimiter` and `default` only when set, in that order.
// - A binding's value source: its word, "key", "new", "cleared", "old", "const", "user", "run",
//   "operation", "now", "recordId".

#include <vector>

#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/reload.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::connect {

[[nodiscard]] tabrix::core::json::Value serialize_scan_finding(const qvr::connect::Finding& finding);
[[nodiscard]] tabrix::core::json::Value serialize_scan_findings(const std::vector<qvr::connect::Finding>& findings);

/// The word the desktop's command errors take as their code.
[[nodiscard]] tabrix::core::json::Value error_kind_to_json(ConnectorErrorKind kind);

[[nodiscard]] tabrix::core::json::Value value_type_to_json(tabrix::core::ValueType type);

[[nodiscard]] tabrix::core::json::Value text_parameter_to_json(const tabrix::core::TextParameter& parameter);
[[nodiscard]] tabrix::core::json::Value text_parameters_to_json(
    const std::vector<tabrix::core::TextParameter>& parameters);

[[nodiscard]] tabrix::core::json::Value value_source_to_json(tabrix::core::BindingValueSource source);

/// The same word under the name the write statement builder uses for it in its refusal
/// "A {} binding cannot be used in a generated {}.".
[[nodiscard]] inline tabrix::core::json::Value write_value_source_word(tabrix::core::BindingValueSource source) {
  return value_source_to_json(source);
}

}  // namespace qvr::connect
