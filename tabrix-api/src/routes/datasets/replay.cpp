/*
 * Repoints a replay dataset at another replay query, or shows which columns that would give. The
 * access gates and the stored definition are checked first, then the call's replay is resolved and
 * its text is run once as the caller under a request permit. The columns of that run feed both
 * endings: a preview turns them into JSON and stops, while a change hands them to the engine with
 * a newly built definition. The run record and the write-action check follow only once the engine
 * has stored the change.
 */
#include "routes/datasets/replay.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/workbench_access.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/query/query_datasets.hpp"
#include "routes/route_handlers.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "query/columns.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/replay_source.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Keeps the order of `columns`, so a number column "total" after a text column "city" answers
// [{"name":"city","type":"text"},{"name":"total","type":"number"}]. An empty span gives an empty
// array.
core::json::Value result_columns_json(std::span<const core::ColumnSpec> columns) {
  core::json::Array out;
  out.reserve(columns.size());
  for (const auto& [name, type] : columns) {
    core::json::Object column;
    column.push_back_unchecked("name", core::json::Value(name));
    // The last branch takes whatever is neither text nor number, so a field type added later is
    // answered as "date" until it gets a branch of its own.
    const std::string_view kind = type == core::FieldType::Text     ? "text"
                                  : type == core::FieldType::Number ? "number"
                                                                    : "date";
    column.push_back_unchecked("type", core::json::Value(std::string(kind)));
    out.push_back(core::json::Value(std::move(column)));
  }
  return core::json::Value(std::move(out));
}

asio::awaitable<OperationAnswer> set_dataset_replay(const ApiState& state,
                                                    const DatasetRequest<PreviewQuery, ReplayRequest>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  if (call.person.link) co_return std::unexpected(forbidden_error("a public link can't change a dataset"));
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::Edit, true));
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Edit access to the dataset is not enough: the replay's text runs as this person, so the
  // Workbench's read gate has to pass too.
  if (auto bench = require_workbench_member_of(call.person, workspace, WorkbenchUse::Read); !bench)
    co_return std::unexpected(std::move(bench.error()));
  engine::Engine& engine = *state.engine;
  auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // The order of the two tests matters: a dataset without a query definition has no `replay` to
  // look at. Passing both also makes the dereference below valid.
  if (!schema->query_definition || !schema->query_definition->replay)
    co_return std::unexpected(invalid_error(fmt::format("dataset {} is not a replay dataset", dataset)));
  // A copy of the definition as stored before the change; its time zone drives the run, and its
  // refresh rule and result set are carried into the new definition.
  const core::QueryDefinition current = *schema->query_definition;

  auto replay = co_await resolve_query_replay(state, call.body, workspace);
  if (!replay) co_return std::unexpected(std::move(replay.error()));
  // Taken after the cheaper refusals, so a call that fails the gates or names a replay that does
  // not resolve uses no permit.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  // Result set 1 whatever the definition keeps: a replay's call has one result to learn from.
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  QueryTextRun run = route_query_run(state, call.person, workspace, replay->text, current.refresh.time_zone, 1);
  auto ran = co_await run_query_text(std::move(run));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // Name and field kind are all that is kept of each result column; the same list serves the
  // preview's answer and the stored fields.
  std::vector<core::ColumnSpec> columns;
  columns.reserve(ran->columns.size());
  for (const query::ResultColumn& column : ran->columns)
    columns.emplace_back(column.name, field_kind_of_column(column.kind));
  // The run has already happened here, so a preview reports what the query really returned and can
  // fail for the same reasons as the change up to this point.
  if (call.query.preview) {
    core::json::Object answer;
    answer.push_back_unchecked("columns", result_columns_json(columns));
    co_return core::json::Value(std::move(answer));
  }

  // Built before the binding is moved into the definition below; afterwards the folder and name
  // could no longer be read from `replay`.
  const std::string message = fmt::format(
      "Source changed: reads replay {}",
      core::format_qualified_name(replay->binding.folder ? std::optional<std::string_view>(*replay->binding.folder)
                                                         : std::nullopt,
                                  replay->binding.name));
  // Starts from an empty definition instead of a copy of `current`, so whatever is not assigned
  // here falls back to its default and does not survive the change.
  core::QueryDefinition definition;
  definition.text = replay->text;
  definition.result_set = current.result_set;
  definition.owner_user_id = call.person.user_id;
  definition.refresh = current.refresh;
  // The datasets this very run read, so the recorded sources belong to the new text and not to the
  // replaced one.
  definition.sources = ran->datasets_read;
  definition.replay = std::move(replay->binding);
  auto stored = co_await engine::set_replay_source(engine, workspace, dataset, std::move(definition),
                                                   std::move(columns), engine::sync_dataset_jobs);
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));

  // Reached only after a successful store, so a refused change leaves no "Source changed" entry.
  co_await record_source_edit(engine, call.person.user_id, workspace, dataset, "replay", message);

  StateDatasetServices services(state, call.person);
  const RequestCaller caller = request_caller_of(call.person, workspace);
  // Judges the schema the engine returned from the store, not the one loaded at the start, which
  // still describes the old replay.
  auto marked = co_await services.check_write_actions(caller.credential, *stored, workspace, dataset, true);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  permit->release();
  co_return std::move(marked->schema);
}

namespace handler {

boost::asio::awaitable<http::Response> put_dataset_replay(ApiState state, RouteRequest& request) {
  return framed_route<PreviewQuery, ReplayRequest, &set_dataset_replay>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
