/*
 * Changes a stored query dataset on a PUT request. The request's rights are checked first, then
 * the body is merged with the stored definition into one `AskedQuery`, and comparing that with the
 * stored query picks one of two paths. If nothing that affects the result differs, only the
 * refresh rule is written and nothing runs. Otherwise the query runs under a request permit, its
 * columns must fit the dataset, and only then are rows, definition, binding, refresh job and run
 * record written, in that order. Both paths drop the workspace's cached catalog after their last
 * write.
 */
#include "routes/query/change.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/workbench_access.hpp"
#include "routes/query/checks.hpp"
#include "routes/query/definition.hpp"
#include "routes/query/query_datasets.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "query/columns.hpp"
#include "query/query_text_run.hpp"
#include "routes/query/save.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/datasets/dataset_binding.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/queries/query_dataset_changes.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace query_dataset_change {

/// The query a change asks for, each member the body's where sent, else the stored one's.
struct AskedQuery {
  std::optional<std::string> text;  ///< none: the stored text stays
  // Unlike `text`, this is filled from the stored definition when the body sends no replay, so
  // none here means the dataset has no replay binding, not that the caller left it out.
  std::optional<core::ReplayBinding> replay;
  std::vector<std::string> columns;
  std::uint32_t result_set = 0;
  core::QueryRefresh refresh;
};

/// Whether `asked` runs something other than `stored` does; the refresh rule takes no part.
bool query_changed(const AskedQuery& asked, const core::QueryDefinition& stored) {
  // Text counts only when sent and different: a body repeating the stored text and changing only
  // the refresh time gives false, so nothing runs. Columns compare as an ordered list, so the same
  // names in another order count as a change.
  return (asked.text && *asked.text != stored.text) || asked.replay != stored.replay ||
         asked.result_set != stored.result_set || asked.columns != stored.columns;
}

/// The body's rules after the caller's right, in their order, giving what the body asks for.
asio::awaitable<std::expected<AskedQuery, ApiError>> asked_query(const ApiState& state, const core::Principal& person,
                                                                 std::uint64_t workspace,
                                                                 const QueryDatasetDefinition& loaded,
                                                                 QueryDatasetBody& body) {
  const core::QueryDefinition& stored = loaded.definition;
  // Sending the storage the dataset already has is accepted, so a client may send back the whole
  // definition; only a different one is refused.
  if (body.storage && *body.storage != loaded.storage)
    co_return std::unexpected(invalid_error(std::string(kStorageCannotChange)));
  if (body.selection) co_return std::unexpected(invalid_error(std::string(kSelectionRowsFixed)));
  // The parsed rule is checked and then dropped. This happens for every storage kind, so a
  // malformed rule is refused even where the rule would not be taken over below.
  if (body.refresh)
    if (auto rule = parse_daily_refresh_at(*body.refresh); !rule) co_return std::unexpected(std::move(rule.error()));
  AskedQuery asked;
  if (!body.replay) {
    // The text of a replay dataset comes from resolving its replay query, so a body may not set it
    // by hand. A body with neither text nor replay keeps both as stored.
    if (stored.replay && body.text) co_return std::unexpected(invalid_error(std::string(kReplayTextGenerated)));
    asked.text = std::move(body.text);
    asked.replay = stored.replay;
  } else {
    if (loaded.storage != CopyMode::Live) co_return std::unexpected(invalid_error(std::string(kReplayNeedsLive)));
    if (body.text) co_return std::unexpected(invalid_error(std::string(kTextOrReplay)));
    // Workbench membership is asked for only when the body sends a replay; other changes pass
    // without this check.
    if (auto bench = require_workbench_member_of(person, workspace, WorkbenchUse::Read); !bench)
      co_return std::unexpected(std::move(bench.error()));
    auto call = co_await resolve_query_replay(state, *body.replay, workspace);
    if (!call) co_return std::unexpected(std::move(call.error()));
    // The resolved text goes through the same comparison as a typed one: resending a replay that
    // gives the stored text and binding does not run the query again.
    asked.text = std::move(call->text);
    asked.replay = std::move(call->binding);
  }
  // Presence decides, not content: an empty list that was sent replaces the stored columns, and a
  // sent result set of 0 replaces the stored number.
  asked.columns = body.columns ? std::move(*body.columns) : stored.columns;
  asked.result_set = body.result_set.value_or(stored.result_set);
  // A live dataset and a selection copy never refresh: their rule stays whatever the body sends.
  asked.refresh = body.refresh && loaded.storage == CopyMode::Copy ? std::move(*body.refresh) : stored.refresh;
  co_return asked;
}

// The room reserved matches the three unchecked appends; raise the count together with any new
// key.
core::json::Value refresh_only_answer(std::uint64_t dataset) {
  core::json::Object answer;
  answer.reserve(3);
  answer.push_back_unchecked("datasetId", dataset);
  answer.push_back_unchecked("status", "ok");
  answer.push_back_unchecked("refreshed", false);
  return core::json::Value(std::move(answer));
}

// `rows` is the number stored by this run, so a live dataset, which stores none, answers 0.
core::json::Value ran_answer(std::uint64_t dataset, std::uint64_t rows) {
  core::json::Object answer;
  answer.reserve(5);
  answer.push_back_unchecked("datasetId", dataset);
  answer.push_back_unchecked("refreshed", true);
  answer.push_back_unchecked("status", "ok");
  answer.push_back_unchecked("rows", rows);
  answer.push_back_unchecked("message", "");
  return core::json::Value(std::move(answer));
}

/// The query is as stored: only the refresh rule is saved.
asio::awaitable<OperationAnswer> save_refresh_rule(const ApiState& state, std::uint64_t workspace,
                                                   std::uint64_t dataset, core::QueryRefresh refresh) {
  // The edit touches the refresh rule alone, so owner, text, columns and sources stay as they are.
  // The rule is captured by value, because the edit runs inside the engine's coroutine.
  engine::QueryDefinitionEdit rule = [refresh](core::QueryDefinition& definition) { definition.refresh = refresh; };
  auto saved = co_await engine::edit_query_definition(*state.engine, workspace, dataset, std::move(rule),
                                                      engine::sync_dataset_jobs);
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  state.access->forget_catalog(workspace);
  co_return refresh_only_answer(dataset);
}

/// A replay dataset reads the replay query its binding names: a new replay query is bound.
asio::awaitable<std::expected<void, ApiError>> bind_replay(engine::Engine& engine, std::uint64_t workspace,
                                                           std::uint64_t dataset, core::DatasetBinding binding,
                                                           std::uint64_t replay_query) {
  const core::BindingSource wanted{core::ReplaySource{replay_query}};
  // An equal source ends here without a write. With a binding on replay query 7, asking for 7
  // again changes nothing, while asking for 9 replaces the source and keeps the binding's other
  // fields.
  if (binding.source == wanted) co_return std::expected<void, ApiError>{};
  binding.source = wanted;
  auto bound = co_await engine::set_dataset_binding(engine, workspace, dataset, std::move(binding),
                                                    engine::sync_dataset_jobs);
  if (!bound) co_return std::unexpected(api_error_from_engine(std::move(bound.error())));
  co_return std::expected<void, ApiError>{};
}

/// The query changed: run it once and store what it gives.
asio::awaitable<OperationAnswer> run_changed_query(const ApiState& state, const core::Principal& person,
                                                   std::uint64_t workspace, std::uint64_t dataset,
                                                   const QueryDatasetDefinition& loaded, AskedQuery asked) {
  // Reached by a selection copy only when its result set, columns or text would change; a body
  // that leaves the query as stored went to `save_refresh_rule` instead.
  if (loaded.storage == CopyMode::Selection) co_return std::unexpected(invalid_error(std::string(kSelectionQueryFixed)));
  const bool live = loaded.storage == CopyMode::Live;
  std::optional<engine::StorageLimitScope> storage;
  // Only a copy writes rows, so only a copy needs the storage limit scope. It is settled before
  // the query runs, so a refusal costs no run.
  if (!live) {
    auto scope = co_await query_storage_scope(state, person, workspace);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    storage = *scope;
  }
  // Taken after the refusals that need no run, and held through the run and all writes that
  // follow.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  core::QueryDefinition next;
  // No text means another part changed, such as the result set, so the stored text runs again with
  // the new settings.
  next.text = asked.text ? std::move(*asked.text) : loaded.definition.text;
  next.result_set = asked.result_set;
  // Whoever changes the query becomes its owner: an admin editing another person's dataset takes
  // it over. The refresh-only path leaves the owner alone.
  next.owner_user_id = person.user_id;
  next.columns = std::move(asked.columns);
  next.refresh = std::move(asked.refresh);
  next.replay = std::move(asked.replay);
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  QueryTextRun run = route_query_run(state, person, workspace, next.text, next.refresh.time_zone, next.result_set);
  auto ran = co_await run_query_text(std::move(run));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // The run's result passes through this check against the wanted columns; what comes back
  // supplies the columns, rows and datasets read used below.
  auto kept = query_columns_changed_error(std::move(*ran), next.columns);
  if (!kept) co_return std::unexpected(std::move(kept.error()));

  engine::Engine& engine = *state.engine;
  auto schema = co_await engine::dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // The dataset's columns are fixed here: a changed query must give columns matching its schema,
  // or it is refused before anything is written.
  if (!columns_match(kept->columns, **schema)) co_return std::unexpected(invalid_error(std::string(kChangedColumnsDiffer)));
  const core::DatasetBinding binding = (*schema)->binding;

  std::uint64_t rows = 0;
  if (!live) {
    auto saved = co_await save_query_result_as_dataset(state, workspace, dataset, *kept, person.user_id, storage);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    rows = *saved;
  }
  // Taken once the rows are stored, so the recorded run time marks the end of the run rather than
  // its start.
  const core::UtcDateTime ran_at = engine::utc_now(engine);

  // Known only after the run, which reports the datasets it read; the refresh job below is built
  // from the same list.
  next.sources = std::move(kept->datasets_read);
  // `next` is copied into the edit, not moved, because its replay and sources are still read
  // afterwards.
  engine::QueryDefinitionEdit replace = [next](core::QueryDefinition& definition) { definition = next; };
  auto replaced = co_await engine::edit_query_definition(engine, workspace, dataset, std::move(replace),
                                                         engine::sync_dataset_jobs);
  if (!replaced) co_return std::unexpected(api_error_from_engine(std::move(replaced.error())));
  if (next.replay)
    if (auto bound = co_await bind_replay(engine, workspace, dataset, binding, next.replay->replay_query_id); !bound)
      co_return std::unexpected(std::move(bound.error()));

  auto stamps = co_await engine::query_refresh_job_entry(engine, workspace, next.sources);
  if (!stamps) co_return std::unexpected(api_error_from_engine(std::move(stamps.error())));
  if (auto job = co_await engine::update_query_refresh_job(engine, workspace, dataset, std::move(*stamps)); !job)
    co_return std::unexpected(api_error_from_engine(std::move(job.error())));
  auto recorded = co_await engine::record_query_ok(engine, workspace, dataset, engine::QueryRunDone{ran_at, rows},
                                                   engine::sync_dataset_jobs);
  if (!recorded) co_return std::unexpected(api_error_from_engine(std::move(recorded.error())));
  // Comes after the last write, so a catalog loaded from here on is read with the whole change in
  // place.
  state.access->forget_catalog(workspace);
  permit->release();
  co_return ran_answer(dataset, rows);
}

}  // namespace query_dataset_change

// The arguments are taken by value, so they live in this coroutine's frame while the helpers it
// awaits borrow them. The order of checks decides which error a caller sees: route access, then
// the dataset, then ownership, then the right to save datasets, then the body.
asio::awaitable<OperationAnswer> change_query_dataset(OwnerQuery query, core::Principal person, ApiState state,
                                                      std::uint64_t dataset, QueryDatasetBody body) {
  using namespace query_dataset_change;
  auto authorized = co_await authorize_query_route(state, person, query.owner);
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  const std::uint64_t workspace = *authorized;
  auto loaded = co_await load_query_dataset_schema(state, workspace, dataset);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!is_admin_or_owner(core::membership_level_of(person, workspace)) &&
      loaded->definition.owner_user_id != person.user_id)
    co_return std::unexpected(forbidden_error(std::string(kChangeNeedsOwnerOrAdmin)));
  // Asked even when only the refresh rule changes, and of admins as well as of the owner.
  if (auto saving = require_save_as_dataset(person, workspace); !saving)
    co_return std::unexpected(std::move(saving.error()));

  auto asked = co_await asked_query(state, person, workspace, *loaded, body);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  // The comparison needs the merged `asked`, so a body that breaks a rule is refused even if it
  // would have changed nothing.
  if (!query_changed(*asked, loaded->definition))
    co_return co_await save_refresh_rule(state, workspace, dataset, std::move(asked->refresh));
  co_return co_await run_changed_query(state, person, workspace, dataset, *loaded, std::move(*asked));
}

asio::awaitable<http::Response> handler::put_query_dataset(ApiState state, RouteRequest& request) {
  // The error of a failed extraction is already a complete response, so it is returned as it is;
  // errors of the change itself are turned into one by `operation_response`.
  auto call = co_await extract_dataset_request<OwnerQuery, QueryDatasetBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await change_query_dataset(std::move(call->query), std::move(call->person),
                                                             std::move(state), call->id, std::move(call->body)));
}


}  // namespace tabrix::api
