/*
 * Takes a query from syntax to rows and sends finished rows to the caller. plan_run_query binds
 * the query and applies the ask limits, plan_and_run_query runs what was bound, and
 * emit_result_set either keeps the result for a capture or streams it to the sink. The RunContext
 * ties them together: its capturing flag decides both how many rows are made and where they go.
 */
#include "run/result_sets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tabrix-query/run/ask_checks.hpp"
#include "tabrix-query/run/dataset_reads.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"

namespace tabrix::query {

QueryEnv make_query_env(RunContext& run) {
  return QueryEnv{run.clock,           run.host,         run.variables.values,
                  run.statement_memory, run.statement_rows_read, run.run_rows_read,
                  statement_workers(run.host.limits())};
}

// One ungrouped SELECT block is enough; a query with no blocks gives false.
bool has_row_level_block(const BoundQuery& query) {
  return std::any_of(query.selects.begin(), query.selects.end(),
                     [](const auto& block) { return !block.second.grouped(); });
}

boost::asio::awaitable<std::expected<BoundQuery, QueryError>> plan_run_query(RunContext& run, const Query& query,
                                                                              QueryDestination destination,
                                                                              bool top_level) {
  const QueryEnv env = make_query_env(run);
  auto bound = co_await bind_query(env, query, 0);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  const auto& ask = run.host.limits().ask;
  // These limits concern what reaches the caller, so a query that fills a table skips them. They
  // need the column count and grouping, which are known only after binding.
  if (ask && destination == QueryDestination::Caller && !query.first.into) {
    const PlannedQueryShape shape{has_row_level_block(*bound), bound->columns.size()};
    auto allowed = check_ask_result_limits(query, shape, *ask, top_level);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  }
  co_return std::move(bound);
}

boost::asio::awaitable<std::expected<RanQuery, QueryError>> plan_and_run_query(RunContext& run, const Query& query,
                                                                            QueryDestination destination) {
  auto bound = co_await plan_run_query(run, query, destination, run.exec_depth == 0);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  const QueryEnv env = make_query_env(run);
  // Rows past those the caller is shown are only counted: of a million rows sorted or made
  // distinct, nine in ten were made, charged and freed unseen. A table (INTO, an INSERT's
  // source) and an INSERT … EXEC's capture take every row.
  const bool to_caller = destination == QueryDestination::Caller && !query.first.into && !run.capturing;
  const std::uint64_t shown = to_caller ? run.host.limits().max_result_rows : kEveryRowShown;
  auto ran = co_await run_subquery_source({}, *bound, env, false, shown);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  RanQuery out;
  // The dataset ids are read from the bound query here, before it is moved into the result below.
  out.result = ResultSet{std::move(ran->columns), std::move(ran->rows), collect_read_dataset_ids(*bound), ran->rows_past};
  out.plan = std::move(ran->plan);
  out.bound = std::move(*bound);
  co_return out;
}

boost::asio::awaitable<std::expected<void, QueryError>> emit_result_set(RunContext& run, ResultSet result,
                                                                        std::uint64_t start, std::uint64_t end) {
  // Each captured set replaces the one before, so the last remains. It is not counted as a result
  // set and prints no messages.
  if (run.capturing) {
    run.captured = std::move(result);
    co_return std::expected<void, QueryError>{};
  }
  const QueryLimits& limits = run.host.limits();
  // Counted before the comparison: with a limit of 3, the fourth set is refused before any of it
  // is sent.
  ++run.result_sets;
  if (run.result_sets > limits.max_result_sets) {
    co_return std::unexpected(QueryError::at(
        fmt::format("A run returns {} result sets at most", limits.max_result_sets), kQueryLimit, start, end));
  }
  const std::uint64_t n = result.row_count();
  // The row count can exceed the rows held, since rows past the cap are merely counted, so the
  // size of rows also bounds the loop. A count of 1500 with 1000 rows held and a cap of 1000 shows
  // 1000 and is marked as cut short.
  const std::uint64_t shown = std::min<std::uint64_t>({n, limits.max_result_rows, result.rows.size()});
  run.sink.result_start(result.columns);
  for (std::uint64_t i = 0; i < shown; ++i) {
    run.sink.result_row(result.rows[i]);
    // Suspends while the sink is behind, so a slow reader does not make sent rows pile up.
    if (run.sink.backlogged()) co_await run.sink.wait_for_room();
  }
  run.sink.result_end(shown, n > shown);
  if (n > shown) {
    run.sink.message(fmt::format(
        "Showing the first {} of {} rows. Add a filter or TOP, or write the result INTO a temp table.", shown, n));
  }
  // Reports the full count, even when fewer rows were shown.
  run.sink.message(rows_affected_text(n));
  co_return std::expected<void, QueryError>{};
}

void print_plan_notices(RunContext& run, const PlanNode& plan) {
  // Depth first, a node's own notes before its children's; plans nest only as deep as subqueries.
  for (const std::string& note : plan.notes) run.sink.message(note);
  for (const PlanNode& child : plan.children) print_plan_notices(run, child);
}

}  // namespace tabrix::query
