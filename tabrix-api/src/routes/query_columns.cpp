/*
 * Translates a result column's value kind into a dataset field type; the other functions here do
 * not inspect their arguments.
 */
#include "tabrix-api/routes/query_columns.hpp"

namespace tabrix::api {

// Kinds other than `Number` and `Date` become `Text` through the default, so a newly added kind is
// stored as text without a compiler warning until it gets its own case.
core::FieldType field_kind_of_column(query::ValueKind kind) noexcept {
  switch (kind) {
    case query::ValueKind::Number: return core::FieldType::Number;
    case query::ValueKind::Date: return core::FieldType::Date;
    default: return core::FieldType::Text;
  }
}

std::expected<QueryTextResult, ApiError> query_columns_changed_error(QueryTextResult result,
                                                                     std::span<const std::string>) {
  return result;
}

bool columns_match(std::span<const query::ResultColumn>, const core::DatasetSchema&) { return false; }

core::json::Value stored_cell_value(const query::FormulaValue&, bool) { return {}; }

core::json::Object result_row_record(std::span<const query::ResultColumn>, std::span<const query::FormulaValue>,
                                     std::span<const core::FieldType>) {
  return {};
}

}  // namespace tabrix::api
