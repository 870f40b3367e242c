#pragma once
// Running a stored QVQL text on the server (a query dataset's definition, a saved query): the whole
// script run to its end without streaming, one chosen result set kept with the versions the run
// read. The twin of the Workbench run: the same context and runner, with an output that captures
// (`ResultCapture`) instead of streaming.
//
// Limits of a query text run: the settings' rows per statement, then the query routes' defaults
// (a result of up to 2,000,000 rows; the settings' largest row limit is not applied), no Ask
// limits, and the deadline now plus the caller's time limit (the settings' query-text limit, not
// the Workbench's). Nothing outside holds the run's cancel flag: it ends by finishing, failing or
// running out of time. Its temp tables live in a map of the run's own (no session) and are gone
// with it.
//
// Outcome, first match wins, each 400 "invalid":
//   an error was reported        "Msg {code}: {text}" of the first one, even when a later batch
//                                succeeds
//   fewer result sets than asked "the query has no result set {n}" (result set 0 counts as 1)
//   2,000,000 rows or more       "a query dataset holds at most 2000000 rows" (the whole set is
//                                held first; nothing cuts it while it is gathered)
//   otherwise                    the columns, the rows, the versions read, by dataset id, and the
//                                datasets read, in the order of their first read.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-query/run/run_host.hpp"

namespace tabrix::api {

/// The most rows a query dataset holds, one less than the refused count.
inline constexpr std::uint64_t kQueryDatasetRowCap = 2'000'000;

/// The inputs of one query text run.
struct QueryTextRun {
  std::chrono::nanoseconds time_limit{};  ///< the settings' `query_text_time_limit`
  ApiState state;
  core::Principal person;
  std::string text;
  std::uint64_t workspace_id = 0;
  std::optional<std::string> time_zone;  ///< IANA; none or unknown reads UTC
  std::uint32_t result_set = 1;          ///< counting from 1; 0 means 1
  /// What the deadline is set and checked on (the machine's monotonic clock when null).
  std::shared_ptr<const qvr::platform::Clock> monotonic;
  /// The scope every dataset of the run is read in: the engine's scope of a live query, so that
  /// chains of live datasets are counted. None gives a fresh request scope.
  std::optional<engine::ReadScope> scope;
};

/// The chosen result set and the versions the run read.
struct QueryTextResult {
  std::vector<query::ResultColumn> columns;
  std::vector<std::vector<query::FormulaValue>> rows;
  std::map<std::uint64_t, std::uint64_t> versions;
  /// The datasets the run read, in the order of their first read, each once.
  std::vector<std::uint64_t> datasets_read;
};

/// The output of a query text run: the wanted set's columns and every row of it, and the first
/// error reported. Everything else the runner hands over is dropped. Used by one run alone.
class ResultCapture final : public query::RunSink {
 public:
  /// `wanted_set` counts from 1; 0 is taken as 1.
  explicit ResultCapture(std::uint32_t wanted_set);

  void result_start(std::span<const query::ResultColumn> columns) override;
  void result_row(std::span<const query::FormulaValue> row) override;
  void result_end(std::uint64_t, bool) override {}
  void message(std::string_view) override {}
  void plan(const query::PlanNode&) override {}
  void temp_tables(const query::TempTableList&) override {}
  void batch_start(std::uint64_t, std::uint64_t) override {}
  void error(const query::QueryError& error) override;
  void statement_bound(const query::StatementBinding&) override {}

  /// The outcome once the runner is done (see the header comment), with `versions` as the
  /// versions read; moves what was captured out.
  [[nodiscard]] std::expected<QueryTextResult, ApiError> outcome(std::map<std::uint64_t, std::uint64_t> versions);

  [[nodiscard]] std::uint64_t wanted_set() const noexcept { return wanted_; }

 private:
  std::uint64_t wanted_ = 1;
  std::uint64_t seen_ = 0;
  std::optional<std::vector<query::ResultColumn>> columns_;
  std::vector<std::vector<query::FormulaValue>> rows_;
  std::optional<query::ScriptError> first_error_;
};

/// The limits of a query text run whose deadline is `now` plus `time_limit` (the clock's end when
/// that does not fit; `now` for a negative limit).
[[nodiscard]] query::QueryLimits query_text_limits(const QuerySettings& settings, std::chrono::nanoseconds time_limit,
                                                   qvr::platform::Clock::time_point now);

/// The run a route makes of `text` for `person` in `workspace`: the settings' query text time limit
/// on the state's clock, in a fresh request scope.
[[nodiscard]] QueryTextRun route_query_run(const ApiState& state, const core::Principal& person,
                                           std::uint64_t workspace, std::string text,
                                           std::optional<std::string> time_zone, std::uint32_t result_set);

/// Runs `run.text` to its end and gives its chosen result set (see the header comment).
[[nodiscard]] boost::asio::awaitable<std::expected<QueryTextResult, ApiError>> run_query_text(QueryTextRun run);

}  // namespace tabrix::api
