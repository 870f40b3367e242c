#pragma once
// Index conditions and column origins of the tables in scope.
//
// A condition that reads one stored column of a dataset and a constant (an equality, a range, a
// blank test, a text prefix) is also stated as an `IndexCondition`, which the scan hands to the
// dataset read so that it may skip chunks. The bound condition always stays among the table's
// conditions and every row read is still tested against it: an index condition only narrows what
// is read. It states the query's condition, compared as the query compares (case-insensitive
// texts, numbers read from texts, dates, blank equal to the empty text); a read may skip a chunk
// by it only through an index whose keys compare exactly that way, and must otherwise read the
// chunk and let the conditions decide, so that no row the condition accepts is left out.
//
// All functions here are pure and safe from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-query/select/bind/scope_tables.hpp"

namespace tabrix::query {

/// The index key of a constant: a number, boolean or text (copied) of the same kind; none for
/// blank.
[[nodiscard]] std::optional<IndexKey> index_key_of(const FormulaValue& value);

/// The keys of an IN list's items, in order, when every item is a constant that is not blank;
/// none as soon as one is not.
[[nodiscard]] std::optional<std::vector<IndexKey>> collect_in_keys(std::span<const BoundExpr> items);

/// A copy of the name of `table`'s column `i` when `i < stored_count`; none otherwise.
[[nodiscard]] std::optional<std::string> stored_column_name(std::size_t stored_count, const TableInScope& table,
                                                            std::size_t i);

/// The index condition that `condition`, bound over `table`'s own row, gives; none unless the
/// table is a dataset and the condition is, on one stored column and constants: `=`, `<`, `<=`,
/// `>`, `>=` (either side constant), IN of non-blank constants, BETWEEN two non-blank constants,
/// IS NULL, or STARTSWITH(column, text). Negated forms, OR, NOT, calculated columns, two columns
/// and functions of a column give none.
[[nodiscard]] std::optional<IndexCondition> index_condition_of(const BoundExpr& condition,
                                                               const TableInScope& table);

/// Where the scope-row position `index` over `tables` (in FROM/JOIN order) comes from: a dataset
/// column's name (calculated fields included) and the dataset's number, what a temp table
/// recorded for its column, or the origin of a subquery's result column. None past the last
/// table's columns, for the engine's internal columns (names starting with NUL) and where the
/// temp table or subquery has no origin for the column.
[[nodiscard]] std::optional<ColumnOrigin> column_origin(std::span<const TableInScope> tables, std::size_t index);

}  // namespace tabrix::query
