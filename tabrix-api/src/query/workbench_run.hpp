#pragma once
// The task that runs one script posted to POST /query for one Workbench tab. The route assembles a
// `WorkbenchRun` and starts `workbench_run` on it as a task of its own; from then on the task owns
// everything the run uses and is the only writer of its events. It never fails: whatever happens
// becomes "error" lines inside the stream the route already answered with 200, and the stream
// always ends with one "done" line.
//
// Order of a run:
//   1. the start instant, so that "elapsedMs" counts the binding of table filters too;
//   2. the table filters bound in ascending dataset id (`bind_table_filters`); the first failure is
//      the run's one "error" line (at line 1 plus the line offset) and the script does not run;
//   3. the script through one entry point (`run_entry_point`), the runner reporting into the sink;
//   4. "done" with the elapsed whole milliseconds and the versions read, ascending dataset id;
//   5. the sink flushed, then the parts released: the slot guard first (so the tab takes a new
//      script before the client sees the stream end), the context, the statements, the filters,
//      and the sink last, whose sending end then ends the response body;
//   6. after a script text of `kReleaseHeapAfterScriptBytes` or more, the text released too and
//      the freed heap given back to the system on the engine's blocking pool (heap_release.hpp).
//
// A run's own errors (`query::ScriptError`, the run's "RunError") carry the span 0..0:
//   50006 "tableFilters[{id}]: {reason}"  a filter that does not parse, names a dataset the caller
//                                         cannot open ("there is no such dataset that you can
//                                         open", the same for one that does not exist and for id 0)
//                                         or does not bind against its dataset
//   50007 the engine error's text          the filter's dataset could not be described
//   50004 / 50008                          the deadline and the cancel, from the context's check
//
// Threads: one task per run; the run's parts are touched only by it (the cancel flag excepted).

#include <boost/asio/awaitable.hpp>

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
#include "query/context.hpp"
#include "query/dataset_tables.hpp"
#include "query/event_sink.hpp"
#include "query/script_slots.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::api {

/// The reason of a table filter naming a dataset the caller may not open.
inline constexpr std::string_view kNoDatasetToOpen = "there is no such dataset that you can open";

/// What the route hands to the run task; the task owns it until it ends.
struct WorkbenchRun {
  std::unique_ptr<EventSink> sink;
  std::unique_ptr<QueryContext> context;
  /// The acting person, shared read-only with the run's parts.
  std::shared_ptr<const core::Principal> person;
  /// The posted statements, run instead of the text (which then serves only for line numbers).
  std::optional<std::vector<query::Statement>> structured;
  /// The posted text; empty when none was posted.
  std::shared_ptr<const std::string> text;
  std::map<std::uint64_t, std::string> table_filters;  ///< dataset id → filter text
  bool include_plan = false;
  bool bind_only = false;
  /// Held until the run ends; dropping it frees the tab's, the user's and the workspace's slot.
  ScriptSlots slots;
  /// What "elapsedMs" is measured on (the machine's monotonic clock when null).
  std::shared_ptr<const qvr::platform::Clock> clock;
};

/// Runs `run` to its end (see the header comment). Gives nothing; its whole output is the sink's.
[[nodiscard]] boost::asio::awaitable<void> workbench_run(WorkbenchRun run);

/// The description of `dataset` for the run's caller: the run's cached one, else described once
/// and kept in the context's `tables()` (`load_dataset_table`), where the runner finds it; the
/// engine's failure as 50007 with its text. `context` is borrowed until the returned coroutine
/// ends.
[[nodiscard]] boost::asio::awaitable<std::expected<query::DatasetTableView, query::ScriptError>>
resolve_query_dataset(QueryContext& context, std::uint64_t dataset);

/// The run's table filters compiled, or the first entry's error (ascending dataset id; later
/// entries are not looked at). An empty map binds nothing. Filters whose dataset resolves are
/// described through `resolve_query_dataset`.
[[nodiscard]] boost::asio::awaitable<std::expected<TableFilters, query::ScriptError>> bind_table_filters(
    QueryContext& context, const std::map<std::uint64_t, std::string>& filters);

/// The context's continue check as the run reports it (the cancel first, then the deadline).
[[nodiscard]] std::expected<void, query::ScriptError> check_run(const QueryContext& context);

/// How a script is handed to the runner.
struct RunEntry {
  /// When present, run as one batch instead of parsing `text`.
  std::span<const query::Statement> statements;
  bool structured = false;
  std::string_view text;
  bool include_plan = false;  ///< not looked at in bind mode
  bool bind_only = false;
};

/// The four entry points of the runner in one: `run_statements` and `bind_statements` (structured,
/// one batch), `run_script` and `bind_script` (the text cut into batches); bind mode never plans.
/// Everything, errors included, reaches `sink`.
[[nodiscard]] boost::asio::awaitable<void> run_entry_point(query::RunHost& host, query::RunSink& sink,
                                                           RunEntry entry);

/// Whole milliseconds from `start` to `now`; 0 when the clock reads earlier than `start`.
[[nodiscard]] std::uint64_t elapsed_ms(qvr::platform::Clock::time_point start,
                                       qvr::platform::Clock::time_point now) noexcept;

}  // namespace tabrix::api
