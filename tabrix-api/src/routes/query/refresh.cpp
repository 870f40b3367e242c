/*
 * Reruns a query dataset's stored query and replaces its rows, or, depending on who asks, only
 * stores a queued or paused mark. The handler hands the extracted call to `refresh`, which picks
 * the branch; `run_query_dataset_refresh` then reads the state it will compare against before
 * `refresh_rows` runs the query. From that point a failed refresh becomes data: its status,
 * message and row count flow into the refresh state, the run record and the answer. Stored
 * documents are changed through edit callbacks that hold their own copies of the values, because
 * an edit can be applied again when another writer wins the race.
 */
#include "routes/query/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/live_query.hpp"
#include "query/workbench_access.hpp"
#include "routes/query/definition.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "query/columns.hpp"
#include "query/query_text_run.hpp"
#include "routes/query/save.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace query_refresh_route {

// The names pair by position with the values `record_refresh_run` emits: workspace, dataset, error
// text. Adding or reordering a name here means changing that call too.
constexpr std::string_view kRunLogFields[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kRunLogNotWritten{core::trace::Level::Warn,
                                                  "tabrix_api::routes::query",
                                                  "the query refresh's run log entry was not written",
                                                  kRunLogFields,
                                                  __FILE__,
                                                  __LINE__};

/// Only a copy is run again: a live dataset reads its query each time, a selection was never a
/// whole result.
std::expected<void, ApiError> check_refreshable(CopyMode storage) {
  if (storage == CopyMode::Live)
    return std::unexpected(
        invalid_error("a live dataset runs its query each time it is read, so there is nothing to refresh"));
  if (storage == CopyMode::Selection)
    return std::unexpected(invalid_error(
        "a copy of selected rows can't be refreshed: save the whole result, or whole columns, to refresh it"));
  // Any mode other than the two above passes, so a new `CopyMode` would count as refreshable until
  // it is refused here.
  return {};
}

/// What the refresh proper gave: the rows written and the datasets the query read.
struct Refreshed {
  // The count the save reports, not the size of the query's result before it was stored.
  std::uint64_t rows = 0;
  // Kept in the order the run reports, since the caller compares it element by element with the
  // definition's `sources`.
  std::vector<std::uint64_t> datasets_read;
};

/// The refresh proper: each step's refusal is the refresh's failure, never the request's.
asio::awaitable<std::expected<Refreshed, ApiError>> refresh_rows(const ApiState& state, std::uint64_t workspace,
                                                                 std::uint64_t dataset, const core::Principal& person,
                                                                 const core::QueryDefinition& definition,
                                                                 const core::DatasetSchema& schema) {
  // Asked for before the query, so a refused allowance costs no run; the scope is handed on to the
  // save at the end.
  auto storage = co_await query_storage_scope(state, person, workspace);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  QueryTextRun run = route_query_run(state, person, workspace, definition.text, definition.refresh.time_zone,
                                     definition.result_set);
  auto ran = co_await run_query_text(std::move(run));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // Two column checks follow each other: first the result is matched against the columns the
  // definition keeps, then what is left is compared with the dataset's schema. Both come before
  // the save, so a query whose columns changed leaves the stored rows as they were.
  auto kept = query_columns_changed_error(std::move(*ran), definition.columns);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (!columns_match(kept->columns, schema)) co_return std::unexpected(invalid_error(kLiveColumnsChangedText));
  auto saved =
      co_await save_query_result_as_dataset(state, workspace, dataset, *kept, person.user_id, std::move(*storage));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return Refreshed{*saved, std::move(kept->datasets_read)};
}

/// The definition's `sources` become `read`, unless the schema already lists them so.
asio::awaitable<std::expected<void, ApiError>> store_sources(engine::Engine& engine, std::uint64_t workspace,
                                                             std::uint64_t dataset, std::vector<std::uint64_t> read) {
  // The list is copied into the edit and assigned from there, not moved out: a second attempt
  // after a lost race must still find it. A schema without a query definition is left as it is and
  // counts as success.
  engine::SchemaEdit edit = [read](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
    if (schema.query_definition) schema.query_definition->sources = read;
    return {};
  };
  auto stored =
      co_await engine::update_dataset_schema(engine, workspace, dataset, std::move(edit), engine::sync_dataset_jobs);
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));
  co_return std::expected<void, ApiError>{};
}

/// The refresh's run record; its failure is only logged.
asio::awaitable<void> record_refresh_run(engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset,
                                         std::uint64_t user, bool ok, std::uint64_t rows, const std::string& message) {
  core::RunLog log;
  log.workspace_id = workspace;
  log.dataset_id = dataset;
  // A run record's kinds are fixed words; the query dataset's refresh is told apart by its source.
  log.kind = core::RunKind::Refresh;
  log.source = "queryDataset";
  log.user_id = user;
  log.started_at = engine::utc_now(engine);
  log.finished_at = log.started_at;
  log.outcome = ok ? core::RunOutcome::Ok : core::RunOutcome::Failed;
  // For a failed run the caller passes the count from before it, so a failed record can carry a
  // row count above 0.
  log.row_count = rows;
  log.message = message;
  auto created = co_await engine::create_run_record(engine, workspace, std::move(log));
  if (!created) core::trace::emit_if_enabled(kRunLogNotWritten, workspace, dataset, created.error().to_string());
}

// Without a count the key `rows` is left out rather than written as null, as a pause does. The
// test is for presence, so a count of 0 is still written.
core::json::Value refresh_answer(std::string_view status, std::optional<std::uint64_t> rows,
                                 const std::string& message) {
  core::json::Object answer;
  answer.reserve(3);
  answer.push_back_unchecked("status", std::string(status));
  if (rows) answer.push_back_unchecked("rows", *rows);
  answer.push_back_unchecked("message", message);
  return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> queue_refresh(const ApiState& state, std::uint64_t workspace, std::uint64_t dataset) {
  engine::Engine& engine = *state.engine;
  // Read once, outside the edit, so that repeated attempts store the same request time.
  const core::UtcDateTime now = engine::utc_now(engine);
  engine::RefreshStateEdit request = [now](core::RefreshState& refresh) { refresh.refresh_requested_at = now; };
  auto queued =
      co_await engine::update_refresh_state(engine, workspace, dataset, std::move(request), engine::sync_dataset_jobs);
  if (!queued) co_return std::unexpected(api_error_from_engine(std::move(queued.error())));
  // The count comes from the state as just stored. Queuing changes only the request time, so it is
  // still the count of the last recorded refresh.
  co_return refresh_answer("queued", queued->last_rows, std::string(kQueuedRefreshMessage));
}

// Membership is settled before the dataset is loaded, so an outsider's answer does not depend on
// whether it exists. The storage mode is checked before ownership, so an admin cannot queue a
// refresh that could not run.
asio::awaitable<OperationAnswer> refresh(ApiState state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  const core::Principal& person = call.person;
  auto member = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  auto loaded = co_await load_query_dataset_schema(state, workspace, dataset);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (auto refreshable = check_refreshable(loaded->storage); !refreshable)
    co_return std::unexpected(std::move(refreshable.error()));

  if (loaded->definition.owner_user_id == person.user_id) {
    if (auto bench = require_workbench_member(person, workspace); !bench)
      co_return std::unexpected(std::move(bench.error()));
    const bool may_save = core::can_save_as_dataset(core::RequestCredential(person), workspace);
    // A lost permission is stored as a pause instead of being answered as a refusal. This comes
    // before the permit, as no query will run.
    if (!may_save) co_return co_await pause_query_refresh(state, workspace, dataset, kOwnerLostSaveAsDataset);
    auto permit = co_await take_request_permit(state, workspace);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    // The permit is a local of this coroutine, so the run has to be awaited here: handing back an
    // unawaited run would release the permit before the query started.
    co_return co_await run_query_dataset_refresh(state, workspace, dataset, person);
  }
  if (!is_admin_or_owner(core::membership_level_of(person, workspace)))
    co_return std::unexpected(forbidden_error(std::string(kRefreshNeedsOwnerOrAdmin)));
  co_return co_await queue_refresh(state, workspace, dataset);
}

}  // namespace query_refresh_route

// The dataset is loaded and checked again although `refresh` did so: this function can be called
// on its own, and the dataset may have changed while the caller waited for a permit. `state` and
// `person` are taken by value, so the coroutine keeps its own copies across its suspensions.
asio::awaitable<OperationAnswer> run_query_dataset_refresh(ApiState state, std::uint64_t workspace,
                                                           std::uint64_t dataset, core::Principal person) {
  using namespace query_refresh_route;
  engine::Engine& engine = *state.engine;
  auto loaded = co_await load_query_dataset_schema(state, workspace, dataset);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (auto refreshable = check_refreshable(loaded->storage); !refreshable)
    co_return std::unexpected(std::move(refreshable.error()));
  const core::QueryDefinition& definition = loaded->definition;
  auto schema = co_await engine::dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // Read before the run because a failed refresh reports the row count found here.
  auto before = co_await engine::read_refresh_doc(engine, workspace, dataset);
  if (!before) co_return std::unexpected(api_error_from_engine(std::move(before.error())));
  // Taken before the query on purpose. A source that changes while the query runs keeps its older
  // stamp in the job, so the change still shows as new; stamps read afterwards could hide a change
  // the stored rows lack.
  auto stamps = co_await engine::query_refresh_job_entry(engine, workspace, definition.sources);
  if (!stamps) co_return std::unexpected(api_error_from_engine(std::move(stamps.error())));

  // From here an error no longer ends the request: it is kept in `refreshed` and recorded below.
  auto refreshed = co_await refresh_rows(state, workspace, dataset, person, definition, **schema);
  const core::UtcDateTime ended_at = engine::utc_now(engine);
  const bool ok = refreshed.has_value();
  // With 120 rows on record, a failed query stores and answers 120; a good run that wrote 95 rows
  // gives 95.
  const std::uint64_t rows = ok ? refreshed->rows : before->last_rows;
  std::string message = ok ? std::string() : refreshed.error().message;  // not const: see pause_query_refresh

  if (ok) {
    const std::vector<std::uint64_t>& read = refreshed->datasets_read;
    // The comparison is by order as well, so {3, 5} against {5, 3} rewrites the schema, while an
    // equal list saves that write.
    if (read != definition.sources) {
      if (auto stored = co_await store_sources(engine, workspace, dataset, read); !stored)
        co_return std::unexpected(std::move(stored.error()));
    }
    // Sources the definition did not name have no stamp from before the run, so theirs are read
    // now. With stored sources {3, 5} and a run that read {3, 8}, only 8 is looked up, and 3 keeps
    // its earlier stamp.
    std::vector<std::uint64_t> unstamped;
    for (const std::uint64_t source : read)
      if (!stamps->contains(source)) unstamped.push_back(source);
    if (!unstamped.empty()) {
      auto added = co_await engine::query_refresh_job_entry(engine, workspace, unstamped);
      if (!added) co_return std::unexpected(api_error_from_engine(std::move(added.error())));
      stamps->merge(*added);
    }
  }
  // Done after a failed run too, then with just the stamps read before the query.
  if (auto job = co_await engine::update_query_refresh_job(engine, workspace, dataset, *stamps); !job)
    co_return std::unexpected(api_error_from_engine(std::move(job.error())));

  const core::RefreshStatus status = ok ? core::RefreshStatus::Ok : core::RefreshStatus::Failed;
  engine::RefreshStateEdit record = [ended_at, status, rows, message](core::RefreshState& refresh) {
    refresh.last_run_at = ended_at;
    refresh.last_status = status;
    refresh.last_message = message;
    refresh.last_rows = rows;
    // Cleared whatever the outcome, so a failed run also uses up a queued request instead of
    // leaving it pending.
    refresh.refresh_requested_at.reset();
  };
  auto recorded =
      co_await engine::update_refresh_state(engine, workspace, dataset, std::move(record), engine::sync_dataset_jobs);
  if (!recorded) co_return std::unexpected(api_error_from_engine(std::move(recorded.error())));

  co_await record_refresh_run(engine, workspace, dataset, person.user_id, ok, rows, message);
  // Forgotten after the writes above; dropped earlier, the catalog could be cached again from the
  // state before them.
  state.access->forget_catalog(workspace);
  co_return refresh_answer(ok ? "ok" : "failed", rows, message);
}

asio::awaitable<OperationAnswer> pause_query_refresh(const ApiState& state, std::uint64_t workspace,
                                                     std::uint64_t dataset, std::string_view reason) {
  // Not const: g++ 12 destroys a coroutine's const local that a lambda copies twice.
  std::string message = fmt::format("Refresh paused: {}", reason);
  // Only the status and message change: the last run's time and row count stay, and so does a
  // pending request. The text is copied because the answer below uses it as well.
  engine::RefreshStateEdit pause = [message](core::RefreshState& refresh) {
    refresh.last_status = core::RefreshStatus::Paused;
    refresh.last_message = message;
  };
  auto paused = co_await engine::update_refresh_state(*state.engine, workspace, dataset, std::move(pause),
                                                      engine::sync_dataset_jobs);
  if (!paused) co_return std::unexpected(api_error_from_engine(std::move(paused.error())));
  state.access->forget_catalog(workspace);
  co_return query_refresh_route::refresh_answer("paused", std::nullopt, message);
}

asio::awaitable<http::Response> handler::post_query_dataset_refresh(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  // `refresh` takes the call by reference; `call` lives in this coroutine's frame until the
  // awaited answer is there.
  co_return operation_response(co_await query_refresh_route::refresh(std::move(state), *call));
}

}  // namespace tabrix::api
