#pragma once
// Between a statement and the run's output or planner: a query planned and run for a statement,
// its result handed to the sink (or to the capture of an INSERT … EXEC) under the run's limits,
// its plan's notes written as messages, and the environment the planner receives.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-query/run/runner.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"

namespace tabrix::query {

/// The environment the planner and executor get for one query of `run`: its clock texts, host,
/// variables and reading counters, and the workers its host's limits give (`statement_workers`).
[[nodiscard]] QueryEnv make_query_env(RunContext& run);

/// A query of a statement planned and run.
struct RanQuery {
  ResultSet result;  ///< with the ids of the datasets it read
  PlanNode plan;
  BoundQuery bound;
};

/// Where a query's rows go: to the caller, as a result set (Ask's result limits apply), or into a
/// table (SELECT … INTO, an INSERT's source), which those limits do not concern.
enum class QueryDestination : std::uint8_t { Caller, Table };

/// Plans `query` (nesting 0) without running it; in an Ask run, a query whose rows go to the
/// caller must pass the Ask result check (`top_level`: the run is not inside a replay body).
/// Errors of the planner and the check, unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<BoundQuery, QueryError>> plan_run_query(
    RunContext& run, const Query& query, QueryDestination destination, bool top_level);

/// Plans `query` (nesting 0) and runs it, with the Ask result check of `plan_run_query` at the
/// run's EXEC depth. Of a result that goes to the sink (the caller's, no INTO, not captured), the
/// rows past the shown limit (`max_result_rows`) may be counted and not made
/// (`ResultSet::rows_past`). Errors of the planner, the check and the executor, unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<RanQuery, QueryError>> plan_and_run_query(
    RunContext& run, const Query& query, QueryDestination destination);

/// Hands `result` to the capture when it is capturing (replacing what it held; not counted);
/// otherwise counts it against the run's result sets ("A run returns {} result sets at most",
/// 50004 at [start, end), nothing written) and sends the columns, the first rows up to the shown
/// limit, the end, the "Showing the first …" line when rows were cut and the row-count line, both
/// of every row, made or counted (`ResultSet::row_count`).
/// Between rows it waits while the sink is backlogged (`RunSink::backlogged`).
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> emit_result_set(RunContext& run,
                                                                                    ResultSet result,
                                                                                    std::uint64_t start,
                                                                                    std::uint64_t end);

/// Writes every note of `plan` as a message: a node's own notes, then its children's, depth first.
void print_plan_notices(RunContext& run, const PlanNode& plan);

/// Whether some SELECT block of `query` neither groups nor totals.
[[nodiscard]] bool has_row_level_block(const BoundQuery& query);

}  // namespace tabrix::query
