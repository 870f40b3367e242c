#include "query/workbench_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "tabrix-api/query/heap_release.hpp"
#include "query/run_caller.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-query/run/runner.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using query::ScriptError;

ScriptError table_filter_refusal(std::uint64_t dataset, std::string_view reason) {
  return ScriptError::make(fmt::format("tableFilters[{}]: {}", dataset, reason), query::kScriptBadRequest);
}

// Whether the caller may open `dataset` at all: listed in the Ask scope when there is one, then
// the read check. A dataset that does not exist and one the caller may not open answer alike.
asio::awaitable<bool> may_open_dataset(const RunCaller& caller, std::uint64_t dataset) {
  if (dataset == 0) co_return false;
  if (caller.ask && !caller.ask->datasets.contains(dataset)) co_return false;
  auto allowed = co_await caller.may_read(dataset);
  co_return allowed.has_value();
}

}  // namespace

std::uint64_t elapsed_ms(qvr::platform::Clock::time_point start, qvr::platform::Clock::time_point now) noexcept {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::expected<void, ScriptError> check_run(const QueryContext& context) { return context.check_running(); }

asio::awaitable<std::expected<query::DatasetTableView, ScriptError>> resolve_query_dataset(QueryContext& context,
                                                                                         std::uint64_t dataset) {
  auto table = co_await load_dataset_table(context.caller(), context.tables(), dataset);
  if (!table) {
    // Whatever failed while describing the dataset is the engine's, reported with its text only.
    co_return std::unexpected(ScriptError::make(std::move(table.error().message), query::kScriptRefused));
  }
  co_return table;
}

asio::awaitable<std::expected<TableFilters, ScriptError>> bind_table_filters(
    QueryContext& context, const std::map<std::uint64_t, std::string>& filters) {
  TableFilters compiled;
  for (const auto& [dataset, text] : filters) {
    auto parsed = query::parse_query_formula(text);
    if (!parsed) co_return std::unexpected(table_filter_refusal(dataset, parsed.error().message));
    if (!co_await may_open_dataset(context.caller(), dataset)) {
      co_return std::unexpected(table_filter_refusal(dataset, kNoDatasetToOpen));
    }
    auto table = co_await resolve_query_dataset(context, dataset);
    if (!table) co_return std::unexpected(std::move(table.error()));
    if (auto bound = query::compile_table_filters(context, *table, *parsed); !bound) {
      co_return std::unexpected(table_filter_refusal(dataset, bound.error().message));
    }
    compiled.insert_or_assign(dataset, std::move(*parsed));
  }
  co_return compiled;
}

asio::awaitable<void> run_entry_point(query::RunHost& host, query::RunSink& sink, RunEntry entry) {
  query::RunContext run(host, sink);
  run.clock = host.clock_texts();
  run.bind_only = entry.bind_only;
  run.include_plan = entry.bind_only ? false : entry.include_plan;
  if (entry.structured) {
    co_await query::run_batch(run, entry.statements);
  } else {
    co_await query::run_batches(run, entry.text);
  }
}

asio::awaitable<void> workbench_run(WorkbenchRun run) {
  const std::shared_ptr<const qvr::platform::Clock> clock = run.clock ? run.clock : qvr::platform::real_clock();
  const qvr::platform::Clock::time_point start = clock->now();
  EventSink& sink = *run.sink;
  QueryContext& context = *run.context;

  {
    // Descriptions made while binding filters go into the context's cache, so the runner finds
    // them there instead of describing the dataset again.
    auto filters = co_await bind_table_filters(context, run.table_filters);
    if (filters) {
      context.set_table_filters(std::move(*filters));
      RunEntry entry;
      entry.structured = run.structured.has_value();
      if (run.structured) entry.statements = *run.structured;
      entry.text = run.text ? std::string_view(*run.text) : std::string_view();
      entry.include_plan = run.include_plan;
      entry.bind_only = run.bind_only;
      co_await run_entry_point(context, sink, entry);
    } else {
      sink.error(filters.error());
    }
  }

  sink.write_done(elapsed_ms(start, clock->now()), context.versions().versions());
  co_await sink.finish();

  const bool long_script = run.text && run.text->size() >= kReleaseHeapAfterScriptBytes;
  const std::shared_ptr<engine::Engine> engine = long_script ? context.state().engine : nullptr;
  run.slots.release();
  run.context.reset();
  run.structured.reset();
  run.table_filters.clear();
  run.sink.reset();
  run.text.reset();
  if (engine) {
    auto released = co_await engine->blocking_pool().run(release_free_heap);
    (void)released;  // it cannot fail
  }
}

}  // namespace tabrix::api
