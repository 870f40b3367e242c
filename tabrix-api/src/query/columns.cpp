/*
 * Fits query results to the columns a dataset was saved with and turns their cells into stored
 * JSON. Projection works on a whole result, resolving names to positions once and then copying
 * cells by position. The record side works on one row at a time, and both it and the schema match
 * rest on the same mapping from column type to field kind.
 */
#include "query/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::api {

core::FieldType field_kind_of_column(query::ValueKind kind) noexcept {
  switch (kind) {
    case query::ValueKind::Number: return core::FieldType::Number;
    case query::ValueKind::Date: return core::FieldType::Date;
    default: return core::FieldType::Text;
  }
}

std::expected<QueryTextResult, ApiError> query_columns_changed_error(QueryTextResult result,
                                                                     std::span<const std::string> saved) {
  // No saved names means no projection; going on would strip the result of its columns.
  if (saved.empty()) return result;
  std::vector<std::size_t> picked;
  picked.reserve(saved.size());
  for (const std::string& name : saved) {
    const auto found = std::ranges::find_if(result.columns, [&name](const query::ResultColumn& column) {
      return core::equal_ignoring_ascii_case(column.name, name);
    });
    if (found == result.columns.end())
      return std::unexpected(invalid_error(fmt::format("The query no longer returns the column {}", name)));
    // Positions follow the saved order: for result columns A, B, C and saved names c, a this holds
    // 2, 0, and the output columns are C, A in the result's own spelling.
    picked.push_back(static_cast<std::size_t>(found - result.columns.begin()));
  }
  QueryTextResult projected;
  projected.versions = std::move(result.versions);
  projected.datasets_read = std::move(result.datasets_read);
  projected.columns.reserve(picked.size());
  // Columns, like the cells below, are copied and not moved, because a name saved twice picks the
  // same position twice and the second pick would find a moved-from value.
  for (const std::size_t at : picked) projected.columns.push_back(result.columns[at]);
  projected.rows.reserve(result.rows.size());
  for (std::vector<query::FormulaValue>& row : result.rows) {
    std::vector<query::FormulaValue> cells;
    cells.reserve(picked.size());
    // A row shorter than its columns reads blank where it has no cell.
    for (const std::size_t at : picked) cells.push_back(at < row.size() ? row[at] : query::FormulaValue{});
    projected.rows.push_back(std::move(cells));
  }
  return projected;
}

bool columns_match(std::span<const query::ResultColumn> columns, const core::DatasetSchema& schema) {
  // Differing lengths compare unequal, so an added or dropped column is a mismatch even when the
  // shared positions agree.
  return std::ranges::equal(columns, schema.fields, [](const query::ResultColumn& column, const core::FieldDef& field) {
    return column.name == field.name && field.type == field_kind_of_column(column.kind);
  });
}

core::json::Value stored_cell_value(const query::FormulaValue& cell, bool number_field) {
  if (cell.is_number()) {
    const double number = cell.as_number();
    // Outside number fields a number is stored as its text, so this branch comes before the finite
    // check and NaN or infinity goes through the formatter too.
    if (!number_field) return core::json::Value(core::format_number(number));
    // JSON has no NaN or infinity, so these become an empty value.
    return std::isfinite(number) ? core::json::Value(number) : core::json::Value();
  }
  if (cell.is_text()) return core::json::Value(cell.as_text());
  if (cell.is_boolean()) return core::json::Value(cell.as_boolean() ? "TRUE" : "FALSE");
  return {};
}

core::json::Object result_row_record(std::span<const query::ResultColumn> columns,
                                     std::span<const query::FormulaValue> cells,
                                     std::span<const core::FieldType> kinds) {
  const std::size_t count = std::min({columns.size(), cells.size(), kinds.size()});
  core::json::Object record;
  record.reserve(count);
  // `insert` keeps a repeated name where it first stood and takes the later value.
  for (std::size_t i = 0; i < count; ++i)
    record.insert(columns[i].name, stored_cell_value(cells[i], kinds[i] == core::FieldType::Number));
  return record;
}

}  // namespace tabrix::api
