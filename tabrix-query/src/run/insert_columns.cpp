/*
 * Settles which column each value of a row goes to, then fits the value to that column's kind.
 * map_insert_columns works once for a whole set of rows and yields positions;
 * convert_cell_for_column works on one cell, with the column found at such a position.
 */
#include "run/insert_columns.hpp"

#include <fmt/format.h>

#include <utility>

#include "run/script_helpers.hpp"
#include "tabrix-query/run/typed_values.hpp"

namespace tabrix::query {
namespace {

bool is_hidden_column(const std::string& name) { return !name.empty() && name.front() == '\0'; }

BaseType base_type_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::Number:
      return BaseType::Number;
    case ValueKind::Date:
      return BaseType::Date;
    case ValueKind::Boolean:
      return BaseType::Boolean;
    case ValueKind::Text:
    // Mixed has no base type of its own; convert_cell_for_column returns before asking for one.
    case ValueKind::Mixed:
      break;
  }
  return BaseType::Text;
}

}  // namespace

std::vector<std::size_t> visible_column_positions(std::span<const ResultColumn> columns) {
  std::vector<std::size_t> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!is_hidden_column(columns[i].name)) out.push_back(i);
  }
  return out;
}

std::expected<std::vector<std::size_t>, QueryError> map_insert_columns(std::span<const ResultColumn> columns,
                                                                       std::span<const std::string> written,
                                                                       std::size_t values_per_row,
                                                                       std::string_view target, std::uint64_t start,
                                                                       std::uint64_t end) {
  std::vector<std::size_t> positions = visible_column_positions(columns);
  if (!written.empty()) {
    std::vector<std::string> names;
    names.reserve(columns.size());
    // Hidden columns are listed too, so that an index into names equals a position in columns.
    // Which of them may match is governed by positions.
    for (const ResultColumn& c : columns) names.push_back(c.name);
    auto found = lookup_column_indices(written, names, positions, target, start, end);
    if (!found) return std::unexpected(std::move(found.error()));
    positions = std::move(*found);
  }
  // Two written names with three values per row fail here, as do two values for a table with three
  // visible columns and no written names.
  if (values_per_row != positions.size()) {
    return std::unexpected(QueryError::at(
        fmt::format("{} gets {} values per row but {} columns are named; they must match", target, values_per_row,
                    positions.size()),
        kScriptBadRequest, start, end));
  }
  return positions;
}

std::expected<FormulaValue, QueryError> convert_cell_for_column(FormulaValue value, const ResultColumn& column,
                                                                std::uint64_t row) {
  if (column.kind == ValueKind::Mixed) {
    // Blank has one stored form: whatever counts as empty is replaced by a default value.
    if (value.is_empty()) return FormulaValue{};
    return value;
  }
  auto converted = convert_cell_to_type(std::move(value), base_type_of(column.kind));
  if (!converted) {
    // The row number and column name stand in for a span, as no script position reaches this
    // function.
    return std::unexpected(
        QueryError::make(fmt::format("Row {}: {} for [{}]", row, converted.error(), column.name), kScriptBadRequest));
  }
  return std::move(*converted);
}

}  // namespace tabrix::query
