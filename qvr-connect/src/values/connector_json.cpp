/*
 * Gives each kind of value a named function that writes it as JSON, all of them forwarding
 * unchanged to `json::write_json_value`. No layout is decided here, so a change to the written
 * shape belongs with that function's forms. Vectors are handed over whole, an empty one included.
 */
#include "values/connector_json.hpp"

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

namespace json = tabrix::core::json;

json::Value serialize_scan_finding(const qvr::connect::Finding& finding) { return json::write_json_value(finding); }

json::Value serialize_scan_findings(const std::vector<qvr::connect::Finding>& findings) {
  return json::write_json_value(findings);
}

json::Value error_kind_to_json(ConnectorErrorKind kind) { return json::write_json_value(kind); }

json::Value value_type_to_json(tabrix::core::ValueType type) { return json::write_json_value(type); }

json::Value text_parameter_to_json(const tabrix::core::TextParameter& parameter) {
  return json::write_json_value(parameter);
}

json::Value text_parameters_to_json(const std::vector<tabrix::core::TextParameter>& parameters) {
  return json::write_json_value(parameters);
}

json::Value value_source_to_json(tabrix::core::BindingValueSource source) { return json::write_json_value(source); }

}  // namespace qvr::connect
