/*
 * Turns the target of a write step into JSON. write_step_target_json looks at which alternative
 * the variant holds: a table or a procedure goes through one shared builder, a text through
 * another, which calls text_parameters_json for its parameters. Both layouts carry kind, object,
 * queryTextId, statement and textHash in that order, with a filler where a key does not apply;
 * only a text has parameters.
 */
#include "qvr-connect/write/write_step.hpp"

#include <string_view>
#include <utility>

#include "values/connector_json.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

json::Value object_target_json(std::string_view kind, const std::string& name) {
  json::Object object;
  object.push_back_unchecked("name", name);
  object.push_back_unchecked("type", kind);
  json::Object out;
  out.reserve(5);
  out.push_back_unchecked("kind", kind);
  out.push_back_unchecked("object", std::move(object));
  // An object target has no text, so the text keys stay present with 0 and null.
  out.push_back_unchecked("queryTextId", 0);
  out.push_back_unchecked("statement", nullptr);
  out.push_back_unchecked("textHash", nullptr);
  return out;
}

json::Value text_target_json(const WriteStepText& text) {
  json::Object out;
  out.reserve(6);
  out.push_back_unchecked("kind", "text");
  out.push_back_unchecked("object", nullptr);
  out.push_back_unchecked("queryTextId", text.query_text_id);
  out.push_back_unchecked("statement", text.text);
  out.push_back_unchecked("textHash", text.text_hash);
  out.push_back_unchecked("parameters", text_parameters_json(text.parameters));
  return out;
}

}  // namespace

json::Value write_step_target_json(const WriteStepTarget& target) {
  if (const auto* table = std::get_if<WriteStepTable>(&target)) return object_target_json("table", table->name);
  if (const auto* procedure = std::get_if<WriteStepProcedure>(&target)) {
    return object_target_json("procedure", procedure->name);
  }
  // std::get throws std::bad_variant_access for anything but a text, so a new alternative needs
  // its own branch above.
  return text_target_json(std::get<WriteStepText>(target));
}

json::Array text_parameters_json(std::span<const core::TextParameter> parameters) {
  json::Array out;
  out.reserve(parameters.size());
  for (const core::TextParameter& parameter : parameters) {
    json::Object item;
    item.reserve(4);
    item.push_back_unchecked("name", parameter.name);
    item.push_back_unchecked("type", value_type_to_json(parameter.type));
    item.push_back_unchecked("list", parameter.list);
    // Without a delimiter the key is left out, not written as null.
    if (parameter.delimiter) item.push_back_unchecked("delimiter", *parameter.delimiter);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qvr::connect
