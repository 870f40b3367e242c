#pragma once
// Running one bound SELECT from its FROM table through the joins, the WHERE across tables,
// grouping or projection, DISTINCT and TOP to result rows with a tree of plan nodes.
//
// Where the next stage only filters or folds rows, a stage hands its rows on as it makes them
// (`RowSink`) instead of listing them: a FROM dataset's scan hands them, as column runs where it
// reads them so (`ColumnRun`), to the first join, the grouping (`GroupForming`), an ORDER BY
// (`OrderForming`) or a DISTINCT or set operation of plain columns (`SetRows`); INNER and LEFT
// joins onto columns hold their sides flat (`FlatJoinRows`) and hand the joined rows on to the
// next join, the grouping or a WHERE above the joins (`WhereSink`, `WhereRows`), as pairs in their
// two parts (`JoinedRun`) where that step reads them so. Runs and pairs are tested and folded a
// batch at a time (batch_eval.hpp). Every other stage, and every stage after grouping or sorting,
// takes the whole list of rows of the stage before and makes a new list. The plan is decided
// while the query runs: the join order before the first join, the key sets pushed into a joined
// table from the rows already joined.
//
// The SELECT list of a SELECT that is not grouped is computed late: only for the rows TOP keeps
// (for every row where DISTINCT comes before TOP, since DISTINCT compares projected rows). An item
// that fails reports the error of the first row, in result order, that it fails on; a row TOP
// drops never fails the query, while the ORDER BY keys are evaluated on every row.
//
// A query holds itself (subqueries), so `run_subquery_source` and `run_select_plan` each run as a
// coroutine frame of their own that the parent awaits to the end; sources run one at a time.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/rows/column_table.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/rows/set_rows.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::query {

/// One join key an outer query pushes into this SELECT: the key texts its result column
/// `result_column` must have (as `join_key_text` of `kind` makes them), as texts or bytes or both
/// (as a `ScanKey` holds them).
struct SubqueryKey {
  KeySet keys;
  std::size_t result_column = 0;
  ValueKind kind = ValueKind::Text;
  KeyFilter filter = nullptr;  ///< the keys as bytes, or none
  /// The keys hold the key of every value the subquery's scans can meet in the column: pushed
  /// as any key set (its plan, notes and index lookups alike), no row is tested against them.
  bool refuses_nothing = false;
};

/// What running a SELECT or a whole query gives.
struct SelectResult {
  std::vector<ResultColumn> columns;
  std::vector<Row> rows;  ///< in result order
  PlanNode plan;          ///< the root
  /// The rows held by column instead of `rows` (then empty), where the caller takes them so.
  std::optional<ColumnTable> table = std::nullopt;
  /// Rows of the result after `rows`, counted but not made: only where the caller asked to be
  /// shown fewer rows than the result has.
  std::uint64_t rows_past = 0;
};

/// The `shown` of a query whose caller wants every row of its result.
inline constexpr std::uint64_t kEveryRowShown = UINT64_MAX;

/// Runs one bound SELECT with the keys an outer query pushes into it (none at the top level).
/// With `as_table`, a grouped SELECT without DISTINCT or across-rows functions gives its rows
/// held by column (`SelectResult::table`): the same rows in the same order, plan, charges and
/// errors. A caller shown only the first `shown` rows may get only the first of them made
/// (`SelectResult::rows_past` counting the rest): at least those, and at least as many as the
/// memory estimate samples; the count of rows, the plan, the charges and the errors are those of
/// every row made. Errors: every stage's, unchanged (evaluation, scans, subqueries, cancellation,
/// limits, the memory budget).
[[nodiscard]] boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_select_plan(
    const QueryEnv& env, const BoundSelect& select, std::vector<SubqueryKey> pushed, bool as_table = false,
    std::uint64_t shown = kEveryRowShown);

/// `run_select_plan`, for the script runner's statements that change temp tables.
[[nodiscard]] boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_select_step(
    const QueryEnv& env, const BoundSelect& select, std::vector<SubqueryKey> keys, bool as_table = false,
    std::uint64_t shown = kEveryRowShown);

/// `run_select_plan` of a SELECT that `streams_into_set` accepts, with no keys from outside, its
/// rows handed to `rows` (begun in `mode`) as its scan reads them instead of listed: the same
/// scan, plan, charges and errors. The plan's root.
[[nodiscard]] boost::asio::awaitable<std::expected<PlanNode, QueryError>> run_select_into_set(
    const QueryEnv& env, const BoundSelect& select, SetRows& rows, SetRows::Mode mode);

/// The rows of table `index` of `select` as its own table rows, with its plan node: a dataset or
/// temp table through `run_table_scan` with `scan_keys` (a dataset's rows `row_width` wide when
/// that is wider, and filtered by `top`; with a `layout`, rows of only the columns it places,
/// as wide); a subquery through
/// `run_subquery_source` with `subquery_keys`, its rows then filtered by the table's
/// `conditions` under a "Subquery" node (detail the display name, `rows_out` the rows kept).
/// With a `sink` (not with `top`), the rows go to it instead of being returned, as
/// `run_table_scan` hands them on (a subquery's in order, once filtered; as column runs where
/// the subquery's result is held by column).
[[nodiscard]] boost::asio::awaitable<std::expected<TableRows, QueryError>> read_table_source(
    const QueryEnv& env, const BoundSelect& select, std::size_t index, std::vector<ScanKey> scan_keys,
    std::vector<SubqueryKey> subquery_keys, std::size_t row_width = 0, std::shared_ptr<ScanTopFilter> top = {},
    std::span<const std::size_t> layout = {}, RowSink* sink = nullptr);

}  // namespace tabrix::query
