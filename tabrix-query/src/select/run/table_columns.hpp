#pragma once
// Bookkeeping over the columns of a SELECT's tables that the planner and the scan share: the
// kind of a scope-row or grouped-row position, the used positions of a table, the alignment of
// named per-column entries with a table's columns, and the columns an index would help.
//
// Positions and table lists come from the planner and lie within what they index. All functions
// are pure and safe to call from any thread on data the caller owns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-query/select/bind/scope_tables.hpp"

namespace tabrix::query {

/// The kind of scope-row position `position`: the column of the last table whose first column is
/// at or before it (the first table when none is), or mixed past that table's columns. Requires
/// at least one table.
[[nodiscard]] ValueKind combined_column_kind(std::span<const TableInScope> tables, std::size_t position);

/// A total of a grouped SELECT as kinds see it: its function name and its first argument (none
/// for a total written without arguments).
struct TotalKindInput {
  std::string_view name;
  const BoundExpr* first_argument = nullptr;
};

/// The kind of grouped-row position `position` (group keys, then totals): a key's kind is
/// `expr_kind` of its expression; a total's is its function's fixed result type, else the kind of
/// its first argument, else number; any later position is number.
[[nodiscard]] ValueKind grouped_column_kind(std::span<const BoundExpr> group_keys,
                                            std::span<const TotalKindInput> totals, std::size_t position,
                                            const std::function<ValueKind(const BoundExpr&)>& expr_kind);

/// The positions p in [begin, end) with `flags[p + offset]` set, ascending. Positions whose flag
/// lies past `flags` count as unused.
[[nodiscard]] std::vector<std::size_t> used_column_positions(std::span<const std::uint8_t> flags, std::size_t begin,
                                                             std::size_t end, std::size_t offset = 0);

/// Copies of the names of `columns` at `positions`, in order.
[[nodiscard]] std::vector<std::string> column_names_at(std::span<const ScopeColumn> columns,
                                                       std::span<const std::size_t> positions);

/// For each name in order that some column has exactly (bytes, letter case included): the pair
/// (index of the name, position of the first such column). Names of no column are left out.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> match_table_columns(
    std::span<const std::string> names, std::span<const ScopeColumn> columns);

/// The condition columns that no index text covers, in order, a name equal to the one just
/// before it given once. An index text covers column c when it begins with c and one space.
[[nodiscard]] std::vector<std::string> unindexed_filter_columns(std::span<const std::string> condition_columns,
                                                                std::span<const std::string> index_texts);

}  // namespace tabrix::query
