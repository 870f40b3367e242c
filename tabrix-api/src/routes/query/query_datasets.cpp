/*
 * Creates query datasets from a query text, a replay or a selection of rows. The request is
 * authorized and checked, the query runs or the sent rows are typed, and one result then feeds the
 * dataset's fields, its stored rows, its source list and the answer. The dataset must exist before
 * its rows, its job stamps and its first refresh record can be written, since these are filed
 * under its id. A replay is resolved to a query text early on, so that the run itself follows the
 * same path as a plain text.
 */
#include "routes/query/query_datasets.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/host_temps.hpp"
#include "query/replay_calls.hpp"
#include "query/run_records.hpp"
#include "query/workbench_access.hpp"
#include "routes/query/checks.hpp"
#include "routes/query/refresh.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "query/columns.hpp"
#include "query/query_text_run.hpp"
#include "routes/api_route.hpp"
#include "routes/query/save.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/queries/query_dataset_changes.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Resolves in two steps: a provisional binding carrying only what the request sent goes through
// resolve_replay_call, and the stored binding is then rebuilt from the parameters that call gives
// back, with their types and defaults filled in.
asio::awaitable<std::expected<QueryReplayCall, ApiError>> resolve_query_replay(const ApiState& state,
                                                                             const ReplayRequest& request,
                                                                             std::uint64_t workspace) {
  core::ReplayBinding asked;
  asked.replay_query_id = request.replay_query_id;
  // The type and default are left empty because the request does not carry them; the stored
  // arguments below take them from the resolved parameters, not from here.
  for (const ReplayArgRequest& arg : request.args)
    asked.args.push_back(core::ReplayArg{arg.kind, arg.name, {}, std::nullopt, arg.value, false});
  auto call = co_await resolve_replay_call(state, asked, workspace);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // The call checked that the replay query exists; its name and folder label the stored binding.
  auto replay = co_await find_replay_for_run(state, workspace, request.replay_query_id);
  // Needed although the call succeeded: the lookup is a separate awaited read and can fail by
  // itself.
  if (!replay) co_return std::unexpected(std::move(replay.error()));
  QueryReplayCall out{core::ReplayBinding{request.replay_query_id, replay->folder, replay->name, {}},
                      std::move(call->text)};
  // The stored kind follows the resolved parameter, not the kind the request sent: an open
  // parameter is kept as Input, any other as Fixed.
  for (ResolvedReplayParam& param : call->params) {
    const core::ReplayArgKind kind = param.open ? core::ReplayArgKind::Input : core::ReplayArgKind::Fixed;
    out.binding.args.push_back(core::ReplayArg{kind, std::move(param.name), std::move(param.type),
                                               std::move(param.default_text), std::move(param.value), false});
  }
  co_return out;
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace query_dataset_create {

/// A live dataset and a selection keep only the time zone of the rule sent: neither refreshes.
core::QueryRefresh kept_refresh(CopyMode mode, const core::QueryRefresh& sent) {
  // For example, a daily 07:05 rule in Europe/Berlin sent for a live dataset is stored as the
  // default rule with only Europe/Berlin set.
  if (mode == CopyMode::Copy) return sent;
  core::QueryRefresh manual;
  manual.time_zone = sent.time_zone;
  return manual;
}

/// The binding that `query_storage_mode` reads the mode back from.
core::DatasetBinding query_binding(const engine::Engine& engine, std::uint64_t workspace, CopyMode mode,
                                   const std::optional<core::ReplayBinding>& replay) {
  // The id is 0 because the dataset has none yet; create_query_dataset builds this binding before
  // the catalog draws one.
  core::DatasetBinding binding = engine::plain_dataset_binding(engine, workspace, 0);
  binding.mode = mode == CopyMode::Live ? core::BindingMode::ReadThrough : core::BindingMode::Kept;
  // A replay takes precedence over the mode when choosing the source. Without one, the QVQL source
  // is frozen exactly for a selection, which is the flag that tells a selection from a copy when
  // the schema is read back.
  if (replay)
    binding.source = core::BindingSource{core::ReplaySource{replay->replay_query_id}};
  else
    binding.source = core::BindingSource{core::QvqlSource{mode == CopyMode::Selection}};
  return binding;
}

// `rows` is passed separately from the result because a stored dataset answers the count the save
// reported, not the size of the result.
core::json::Value created_answer(std::uint64_t dataset, std::uint64_t rows, const QueryTextResult& result,
                                 CopyMode mode) {
  core::json::Array columns;
  columns.reserve(result.columns.size());
  for (const query::ResultColumn& column : result.columns) columns.push_back(core::json::write_json_value(column));
  core::json::Array sources;
  sources.reserve(result.datasets_read.size());
  for (const std::uint64_t source : result.datasets_read) sources.emplace_back(source);
  core::json::Object answer;
  // Matches the number of members appended below; keep it in step when one is added.
  answer.reserve(5);
  answer.push_back_unchecked("datasetId", dataset);
  answer.push_back_unchecked("rows", rows);
  answer.push_back_unchecked("columns", core::json::Value(std::move(columns)));
  answer.push_back_unchecked("sources", core::json::Value(std::move(sources)));
  answer.push_back_unchecked("storage", core::json::write_json_value(mode));
  return core::json::Value(std::move(answer));
}

}  // namespace query_dataset_create

// Refusals that need no query come first, and nothing is written before engine::create_dataset. An
// error after that point is answered as it is, and nothing here removes the dataset already
// created. The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<OperationAnswer> create_query_dataset(OwnerQuery query, core::Principal person, ApiState state,
                                                      QueryDatasetBody body) {
  using namespace query_dataset_create;
  auto authorized = co_await authorize_query_route(state, person, query.owner);
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  const std::uint64_t workspace = *authorized;
  if (auto saving = require_save_as_dataset(person, workspace); !saving)
    co_return std::unexpected(std::move(saving.error()));

  // A blank name is turned into a missing one first, so both get the same refusal; the trimmed
  // form is what the name check and the dataset use.
  auto named = require_name(non_blank_text(std::move(body.name)));
  if (!named) co_return std::unexpected(std::move(named.error()));
  const std::string name(core::trim_white_space(*named));

  // Blank text counts as not sent, so a replay with blank text beside it passes here, whereas the
  // change route refuses that pair.
  std::optional<std::string> text = non_blank_text(std::move(body.text));
  std::optional<core::ReplayBinding> replay;
  if (!body.replay) {
    if (!text) co_return std::unexpected(invalid_error("the query text is required"));
  } else {
    if (text) co_return std::unexpected(invalid_error("send the query text or a replay, not both"));
    if (body.selection)
      co_return std::unexpected(
          invalid_error("a replay dataset runs its replay for each reader; it keeps no selected rows"));
    // Asked only for a replay, and before it is resolved, so a caller without Workbench read
    // access learns nothing about whether the replay query exists.
    if (auto bench = require_workbench_member_of(person, workspace, WorkbenchUse::Read); !bench)
      co_return std::unexpected(std::move(bench.error()));
    auto call = co_await resolve_query_replay(state, *body.replay, workspace);
    if (!call) co_return std::unexpected(std::move(call.error()));
    replay = std::move(call->binding);
    // From here on `text` holds a value on both branches, which the later dereferences rely on.
    text = std::move(call->text);
  }

  const std::uint32_t result_set = body.result_set.value_or(1);
  // A replay forces Live over any storage the body names, so "storage" sent as a copy is
  // overridden, not refused. Without a replay, a missing storage means Copy.
  const CopyMode mode = replay ? CopyMode::Live : body.storage.value_or(CopyMode::Copy);
  const std::vector<std::string> columns = body.columns.value_or(std::vector<std::string>{});
  const core::QueryRefresh refresh = body.refresh.value_or(core::QueryRefresh{});
  // Checked for every mode, even those for which kept_refresh later drops the rule, so a bad rule
  // is refused, not quietly discarded. The zone found is unused: the run is given the zone's name.
  if (auto rule = parse_daily_refresh_at(refresh); !rule) co_return std::unexpected(std::move(rule.error()));
  // Covers rows sent for another mode; the opposite case, a selection without rows, is left to
  // require_selection_rows further down.
  if (body.selection && mode != CopyMode::Selection)
    co_return std::unexpected(invalid_error("only a selection copy sends its rows"));
  auto folder = core::check_folder_name(body.folder);
  if (!folder) co_return std::unexpected(invalid_error(std::move(folder.error())));

  // Checking the name before the run spares a query whose result could not be saved under it.
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  if (auto free = engine::check_dataset_name_free(**catalog, 0, *folder, name); !free)
    co_return std::unexpected(api_error_from_engine(std::move(free.error())));
  // Stays empty for a live dataset, which stores no rows. For the others the scope is fetched
  // before the query runs and handed to the save afterwards.
  std::optional<engine::StorageLimitScope> storage;
  if (mode != CopyMode::Live) {
    auto scope = co_await query_storage_scope(state, person, workspace);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    storage = *scope;
  }
  // Taken after the checks above, so a request they refuse never takes a permit, and held through
  // both the run and the writes.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  std::expected<QueryTextResult, ApiError> result;
  if (mode == CopyMode::Selection) {
    auto selection = require_selection_rows(std::move(body.selection));
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    // The sent rows take the place of a run; the query text is only stored beside them.
    result = check_selection_copy(run_columns(selection->columns), selection->rows);
  } else {
    // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
    QueryTextRun run = route_query_run(state, person, workspace, *text, refresh.time_zone, result_set);
    auto ran = co_await run_query_text(std::move(run));
    // A run error is passed on untouched; only a finished run is checked against the kept columns.
    result = ran ? query_columns_changed_error(std::move(*ran), columns) : std::move(ran);
  }
  if (!result) co_return std::unexpected(std::move(result.error()));

  core::QueryDefinition definition;
  definition.text = *text;
  definition.result_set = result_set;
  definition.owner_user_id = person.user_id;
  // A selection drops the sent column list: its fields come from the sent rows' own columns, and
  // there is no later run to compare with the list.
  if (mode != CopyMode::Selection) definition.columns = columns;
  definition.refresh = kept_refresh(mode, refresh);
  // Empty for a selection, whose checked result reads no datasets.
  definition.sources = result->datasets_read;
  definition.replay = replay;

  engine::Engine& engine = *state.engine;
  core::DatasetInput input;
  input.name = name;
  input.folder = *folder;
  // One field per result column in result order, so the stored rows line up with the fields by
  // position.
  for (const query::ResultColumn& column : result->columns)
    input.fields.push_back(core::FieldInput{column.name, field_kind_of_column(column.kind)});
  input.binding = query_binding(engine, workspace, mode, replay);
  // The engine checks the binding only once the catalog entry has drawn its id, and a refusal
  // there would leave that entry named; checked here first, a refused binding writes nothing. Any
  // id stands in for the one the catalog draws: the check asks only that the binding names it.
  core::DatasetSchema planned;
  planned.query_definition = definition;
  core::DatasetBinding placed = *input.binding;
  placed.dataset_id = 1;
  if (auto fits = engine::validate_dataset_source(placed.home, workspace, placed.dataset_id, planned, placed); !fits)
    co_return std::unexpected(api_error_from_engine(std::move(fits.error())));
  // Copied, not moved, because the definition's sources are needed again for the job stamps.
  input.query_definition = definition;
  auto created = co_await engine::create_dataset(engine, workspace, 0, person.user_id, std::move(input),
                                                 engine::sync_dataset_jobs);
  if (!created) co_return std::unexpected(api_error_from_engine(std::move(created.error())));
  const std::uint64_t dataset = created->dataset_id;

  std::uint64_t stored = 0;
  if (mode != CopyMode::Live) {
    auto saved = co_await save_query_result_as_dataset(state, workspace, dataset, *result, person.user_id, storage);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    stored = *saved;
  }
  // The two counts part for a live dataset: if its query gave 40 rows, the answer says 40, while
  // `stored` stays 0 and is what the refresh record gets.
  const std::uint64_t rows = mode == CopyMode::Live ? result->rows.size() : stored;

  // The stamps are built from the datasets this run read and written before the run is recorded as
  // ok, so a failure here leaves no success on record.
  auto stamps = co_await engine::query_refresh_job_entry(engine, workspace, definition.sources);
  if (!stamps) co_return std::unexpected(api_error_from_engine(std::move(stamps.error())));
  if (auto job = co_await engine::update_query_refresh_job(engine, workspace, dataset, std::move(*stamps)); !job)
    co_return std::unexpected(api_error_from_engine(std::move(job.error())));

  const core::UtcDateTime now = engine::utc_now(engine);
  auto recorded = co_await engine::record_query_ok(engine, workspace, dataset, engine::QueryRunDone{now, stored},
                                                  engine::sync_dataset_jobs);
  if (!recorded) co_return std::unexpected(api_error_from_engine(std::move(recorded.error())));
  // The cached catalog was read before the dataset existed; without this, later readers of the
  // cache could miss the new entry.
  state.access->forget_catalog(workspace);
  // Given back only once the last write is done, ahead of building the answer, which needs no
  // engine work.
  permit->release();
  co_return created_answer(dataset, rows, *result, mode);
}

// A failed extraction already carries a finished response and is returned directly; errors from
// create_query_dataset become one through operation_response.
asio::awaitable<http::Response> handler::post_query_datasets(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, QueryDatasetBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(
      co_await create_query_dataset(std::move(call->query), std::move(call->person), std::move(state),
                                    std::move(call->body)));
}


}  // namespace tabrix::api
