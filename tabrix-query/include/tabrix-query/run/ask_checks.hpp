#pragma once
// What a script run for an asked question may do, and which datasets a script writes.
//
// A run with Ask limits may only read: SELECT (also into a #temp table) and EXEC; its queries are
// held to small shapes before they run, and the rows a query returns to the asker to a TOP count
// after planning. Every refusal has number 50003 and reads "Ask doesn't allow this: " and the
// detail. Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-query/script_error.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// The caller's limits of one Ask run (the checks fix no defaults).
struct AskLimits {
  std::uint64_t max_rows = 0;               ///< most rows (sum of TOP) of a grouped or totalled query
  std::uint64_t max_row_level_rows = 0;     ///< the same for a query with a row-level block
  std::uint64_t max_row_level_columns = 0;  ///< most result columns with a row-level block
  std::uint64_t max_joins = 0;              ///< most joins in one SELECT block
  std::uint64_t max_subquery_depth = 0;     ///< how deep subqueries in FROM and JOIN may nest
  std::uint64_t max_union_selects = 0;      ///< most SELECT blocks combined by UNION and EXCEPT
  bool row_level_allowed = false;           ///< whether row-level results are allowed at all
  std::uint64_t max_temp_tables = 0;        ///< most temp tables a question keeps
  bool own_session = false;                 ///< the run is the question's own query session
};

/// What the result check needs of a planned query: whether any of its SELECT blocks is row-level
/// (neither groups nor totals) and how many columns its result has.
struct PlannedQueryShape {
  bool has_row_level_block = false;
  std::uint64_t column_count = 0;
};

/// Refuses every statement but a query (held to `check_ask_query_limits`) and EXEC.
[[nodiscard]] std::expected<void, ScriptError> check_ask_statement(const Statement& statement,
                                                                   const AskLimits& limits);

/// The shape of `query` nested `depth` subqueries deep: the depth, the number of SELECT blocks,
/// the joins of each block and, recursively, the subqueries of FROM and JOIN.
[[nodiscard]] std::expected<void, ScriptError> check_ask_query_limits(const Query& query,
                                                                      const AskLimits& limits,
                                                                      std::uint64_t depth);

/// The rows and columns `query` returns: row-level results only when allowed and with few enough
/// columns; with `require_top`, every block must have TOP and their sum (saturating at the
/// largest count) stay within the limit.
[[nodiscard]] std::expected<void, ScriptError> check_ask_result_limits(
    const Query& query, const PlannedQueryShape& planned, const AskLimits& limits,
    bool require_top);

/// A dataset a script changes, with its folder as written.
struct DatasetRef {
  std::optional<std::string> folder;
  std::string name;
  friend bool operator==(const DatasetRef&, const DatasetRef&) = default;
};

/// Whether any INSERT, UPDATE or DELETE of `statements` may change a dataset (rather than a
/// #temp table). An alias target that names no FROM table, or no #temp table, counts as one.
[[nodiscard]] bool script_writes_datasets(std::span<const Statement> statements);

/// The datasets that the INSERT, UPDATE and DELETE statements name as their targets (directly or
/// through an alias of their FROM clause), in statement order, each once (names ignoring ASCII
/// case, folders after Unicode lower-casing).
[[nodiscard]] std::vector<DatasetRef> datasets_written_by_script(
    std::span<const Statement> statements);

/// Whether `table` is known in its FROM clause by `alias` (or by "#" and `alias`), ignoring ASCII
/// case; a subquery without an alias is known by no name.
[[nodiscard]] bool source_known_by_alias(std::string_view alias, const TableRef& table);

/// Appends `ref` unless `refs` already holds the same reference.
void add_dataset_ref_once(std::vector<DatasetRef>& refs, DatasetRef ref);

}  // namespace tabrix::query
