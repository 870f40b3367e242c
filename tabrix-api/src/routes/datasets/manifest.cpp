/*
 * Describes a dataset as one reader sees it, through a chain of awaited steps in which the first
 * refusal ends the request. `describe_manifest` resolves access and read version first, because
 * the opened view, the count and the write check depend on them. `load_reader_manifest` then opens
 * the view, counts it under the reader's row rule and describes its live result. The JSON object
 * is assembled only after the last step that can refuse.
 */
#include "routes/datasets/manifest.hpp"

#include <string>
#include <utility>
#include <variant>

#include "routes/datasets/open.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/route_handlers.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/datasets/list.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_manifest_route {

core::json::Value rfc3339_value(const std::optional<core::UtcDateTime>& time) {
  if (!time) return core::json::Value();
  std::string text;
  core::write_rfc3339(text, *time);
  return core::json::Value(std::move(text));
}

/// Null unless `live` holds a stored live result.
core::json::Value live_description(const std::optional<engine::LiveResultInfo>& live) {
  // The manifest pointer is tested before its origin is read. `get_if` then yields null for any
  // other kind of origin, which also ends as JSON null.
  if (!live || !live->manifest) return core::json::Value();
  const auto* result = std::get_if<core::manifest_origin::LiveResult>(&live->manifest->origin);
  if (result == nullptr) return core::json::Value();
  core::json::Object out;
  // Five members are pushed below; keep this count in step when adding one.
  out.reserve(5);
  out.push_back_unchecked("version", live->version);
  // Decimal text keeps every digit for JSON readers that hold numbers as doubles, where
  // 9007199254740993 would turn into 9007199254740992.
  out.push_back_unchecked("runId", std::to_string(result->run_id));
  out.push_back_unchecked("createdAt", rfc3339_value(live->manifest->created_at));
  out.push_back_unchecked("expiresAt", rfc3339_value(live->manifest->expires_at));
  out.push_back_unchecked("latest", live->is_latest);
  return core::json::Value(std::move(out));
}

asio::awaitable<OperationAnswer> describe_manifest(const ApiState& state, const engine::ReadScope& scope,
                                                   const DatasetRequest<OwnerQuery, NoBody>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  const core::Principal& person = call.person;
  // The route's own record has no manifestVersion: a key of that name is not read.
  auto read = co_await resolve_dataset_read(state, person, workspace, dataset, std::nullopt, call.read_target,
                                            call.replay_args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A grant without a level counts as view, so the write check below is then asked with its edit
  // argument false.
  const core::AccessLevel mode = read->access.level.value_or(core::AccessLevel::View);
  auto schema = co_await engine::load_dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  auto rows = co_await lookup_item_access(state, person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Takes the version and replay arguments that the access step returned, not those of the call,
  // so manifest, count and live description all follow the resolved read.
  auto seen = co_await load_reader_manifest(state, scope, person, workspace, dataset, read->version, *rows, read->args);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  StateDatasetServices services(state, person);
  // The comparison relies on access levels being ordered by strength: edit and anything above it
  // pass true.
  auto checked = co_await services.check_write_actions(request_caller_of(person, workspace).credential, *schema,
                                                       workspace, dataset, mode >= core::AccessLevel::Edit);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto activity = co_await engine::load_activity(*state.engine, workspace);
  if (!activity) co_return std::unexpected(api_error_from_engine(std::move(activity.error())));
  auto shown = co_await shown_row_access(state, workspace, dataset, *rows);
  if (!shown) co_return std::unexpected(std::move(shown.error()));

  // The record covers the whole workspace; a dataset without an entry in it is no error and
  // answers null.
  const auto opened = activity->datasets.find(dataset);
  core::json::Object answer;
  answer.reserve(11);
  answer.push_back_unchecked("lastOpenedAt", opened == activity->datasets.end()
                                                 ? core::json::Value()
                                                 : rfc3339_value(opened->second));
  answer.push_back_unchecked("manifestVersion", seen->manifest->version);
  answer.push_back_unchecked("generation", static_cast<std::uint64_t>(seen->manifest->generation));
  answer.push_back_unchecked("recordCount", seen->record_count);
  // Only the schema is moved out of the check's result; `editability` is read from the same result
  // further down and is still intact.
  answer.push_back_unchecked("schema", std::move(checked->schema));
  answer.push_back_unchecked("mode", core::json::write_json_value(mode));
  answer.push_back_unchecked("rowAccess", shown->enabled);
  answer.push_back_unchecked("rowAccessLinked", shown->linked);
  answer.push_back_unchecked("rowAccessScope", shown->scope);
  answer.push_back_unchecked("live", std::move(seen->live));
  answer.push_back_unchecked("editability", core::json::write_json_value(checked->editability));
  co_return core::json::Value(std::move(answer));
}

}  // namespace dataset_manifest_route

core::json::Value live_result_json(const std::optional<engine::LiveResultInfo>& live) {
  return dataset_manifest_route::live_description(live);
}

asio::awaitable<std::expected<ReaderManifest, ApiError>> load_reader_manifest(
    const ApiState& state, const engine::ReadScope& scope, const core::Principal& person, std::uint64_t workspace,
    std::uint64_t dataset, ReadVersion version, const ItemAccess& rows, const ReplayArgs& args) {
  auto read = co_await open_dataset_for_route(read_scope_for(scope, dataset, args), version, state.engine,
                                              read_share_of(person), workspace, dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Used when the reader has no row filter, which means every row. It is a named local because
  // `rule` may refer to it across the await below, where a temporary would already be gone.
  const core::RowFilter every_row{core::AllRows{}};
  const core::RowFilter& rule = rows.filter ? *rows.filter : every_row;
  // Counts against the manifest of the view just opened, so the number and the manifest returned
  // beside it belong together.
  auto count = co_await reader_record_count(state, rule, workspace, dataset, read->view, *read->view->manifest);
  if (!count) co_return std::unexpected(std::move(count.error()));
  // Shares ownership of the manifest, which therefore stays valid after this coroutine lets go of
  // the view.
  co_return ReaderManifest{read->view->manifest, *count, dataset_manifest_route::live_description(read->live)};
}

asio::awaitable<http::Response> handler::get_dataset_manifest(ApiState state, RouteRequest& request) {
  // On failure the error is already a complete response and goes out unchanged; refusals of the
  // later steps become one through `operation_response`.
  auto call = co_await extract_dataset_request<OwnerQuery>(request, {.reads_rows = true, .headers = {}});
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await dataset_manifest_route::describe_manifest(state, request.scope, *call));
}

}  // namespace tabrix::api
