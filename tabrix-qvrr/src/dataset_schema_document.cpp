/*
 * Reads a dataset schema by the report file's reading rules and writes it by the shared form,
 * holding no state between calls.
 */
#include "dataset_schema_document.hpp"

#include "tabrix-core/json/form.hpp"
#include "json_forms.hpp"

namespace tabrix::qvrr {

std::expected<core::DatasetSchema, core::json::Error> deserialize_dataset_schema(std::string_view bytes) {
  return read_member_text<core::DatasetSchema>(bytes);
}

void write_dataset_schema(core::json::Sink& sink, const core::DatasetSchema& schema) {
  core::json::write_json(sink, schema);
}

}  // namespace tabrix::qvrr
