/*
 * Executes a stored script to its end and turns what the runner emits into either one result set
 * or one error. The run's settings become limits, clock texts and a context. The runner then
 * pushes columns, rows and errors into the capture, which is asked for its outcome only after the
 * script has ended. Script errors therefore reach the caller through the capture, not through the
 * runner's return.
 */
#include "query/query_text_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "query/workbench_access.hpp"
#include "query/context.hpp"
#include "query/run_caller.hpp"
#include "tabrix-query/run/runner.hpp"

namespace tabrix::api {

// The count of sets is raised before it is compared, so the first set is number 1 and a wanted 0
// would never match.
ResultCapture::ResultCapture(std::uint32_t wanted_set) : wanted_(std::max<std::uint64_t>(wanted_set, 1)) {}

void ResultCapture::result_start(std::span<const query::ResultColumn> columns) {
  ++seen_;
  // Having columns marks the wanted set as found, so a set without rows still succeeds.
  if (seen_ == wanted_) columns_.emplace(columns.begin(), columns.end());
}

void ResultCapture::result_row(std::span<const query::FormulaValue> row) {
  if (seen_ != wanted_ || !columns_) return;
  rows_.emplace_back(row.begin(), row.end());
}

void ResultCapture::error(const query::QueryError& error) {
  if (!first_error_) first_error_ = error;
}

std::expected<QueryTextResult, ApiError> ResultCapture::outcome(std::map<std::uint64_t, std::uint64_t> versions) {
  // Checked before the missing set: a script that fails ahead of set 2 reports its own error, not
  // the absent set.
  if (first_error_) {
    return std::unexpected(invalid_error(fmt::format("Msg {}: {}", first_error_->number, first_error_->message)));
  }
  if (!columns_) return std::unexpected(invalid_error(fmt::format("the query has no result set {}", wanted_)));
  if (rows_.size() >= kQueryDatasetRowCap) {
    return std::unexpected(invalid_error(fmt::format("a query dataset holds at most {} rows", kQueryDatasetRowCap)));
  }
  // Moves the members out, so call this once. The empty last member is `datasets_read`, which
  // `run_query_text` fills.
  return QueryTextResult{std::move(*columns_), std::move(rows_), std::move(versions), {}};
}

query::QueryLimits query_text_limits(const QuerySettings& settings, std::chrono::nanoseconds time_limit,
                                     qvr::platform::Clock::time_point now) {
  // The Workbench's limits with its deadline arithmetic, then the result cap of a query dataset
  // in place of the settings' largest row limit.
  query::QueryLimits limits = workbench_deadline(settings, time_limit, std::nullopt, now);
  limits.max_result_rows = kQueryDatasetRowCap;
  limits.ask.reset();
  return limits;
}

// `run` is taken by value so that its text and zone live in the coroutine across the wait.
boost::asio::awaitable<std::expected<QueryTextResult, ApiError>> run_query_text(QueryTextRun run) {
  const std::shared_ptr<const qvr::platform::Clock> monotonic =
      run.monotonic ? run.monotonic : qvr::platform::real_clock();
  // The settings and the engine's clock must be read before `run.state` is moved into the context
  // below.
  query::QueryLimits limits = query_text_limits(run.state.settings->query, run.time_limit, monotonic->now());
  std::optional<std::string_view> zone;
  if (run.time_zone) zone = *run.time_zone;
  query::ClockTexts clock = query_clock(zone, run.state.engine->clock().wall_now());
  // A flag nobody else holds: a query text run is never cancelled from outside.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<QueryContext> context =
      new_query_context(std::move(run.state), std::move(run.person), run.workspace_id, std::string(),
                        std::move(cancel), std::move(limits), std::move(clock), monotonic, std::move(run.scope));
  ResultCapture output(run.result_set);
  co_await query::run_script(*context, output, run.text, false);
  // The versions are complete only once the script has ended.
  auto outcome = output.outcome(context->versions().versions());
  if (outcome) outcome->datasets_read = context->versions().read_datasets();
  co_return outcome;
}

QueryTextRun route_query_run(const ApiState& state, const core::Principal& person, std::uint64_t workspace,
                             std::string text, std::optional<std::string> time_zone, std::uint32_t result_set) {
  // State and person are copied, so the run doesn't depend on the caller's references.
  return QueryTextRun{.time_limit = state.settings->query.query_text_time_limit,
                      .state = state,
                      .person = person,
                      .text = std::move(text),
                      .workspace_id = workspace,
                      .time_zone = std::move(time_zone),
                      .result_set = result_set,
                      .monotonic = state.clock,
                      .scope = std::nullopt};
}

}  // namespace tabrix::api
