#pragma once
// Where an INSERT's values go and how a value is stored in a typed column: the columns a
// statement names (or every visible one), and each value converted to the receiving column's
// kind. INSERT and UPDATE write only after these succeed. Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/select/run/plan_nodes.hpp"

namespace tabrix::query {

/// The positions of the columns whose name is empty or does not begin with NUL, ascending.
[[nodiscard]] std::vector<std::size_t> visible_column_positions(std::span<const ResultColumn> columns);

/// The target positions that receive a source row's values, in value order: the written names
/// (each the first visible column equal ignoring ASCII case; "{} has no column [{}]", 207) or
/// every visible column; then "{} gets {} values per row but {} columns are named; they must
/// match" (50006) when `values_per_row` differs. `target` is the label messages show; errors at
/// [start, end).
[[nodiscard]] std::expected<std::vector<std::size_t>, QueryError> map_insert_columns(
    std::span<const ResultColumn> columns, std::span<const std::string> written, std::size_t values_per_row,
    std::string_view target, std::uint64_t start, std::uint64_t end);

/// `value` as `column` stores it: unchanged for a mixed column (an empty text becoming blank),
/// otherwise converted to its kind; "Row {row}: {problem} for [{column}]" (50006, no span).
[[nodiscard]] std::expected<FormulaValue, QueryError> convert_cell_for_column(FormulaValue value,
                                                                              const ResultColumn& column,
                                                                              std::uint64_t row);

}  // namespace tabrix::query
