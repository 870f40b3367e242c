/*
 * Reads, saves and tries out the rules that decide which rows a reader sees. The three operations
 * start with the same admin check and answer its refusal unchanged. Reading and saving end in the
 * same response shape, and a save also drops the cached rules of the dataset. Counting stores
 * nothing: it builds a trial document from the request body, resolves it to a row filter and
 * applies that filter to one opened version of the dataset.
 */
#include "routes/datasets/row_access.hpp"

#include <utility>

#include "routes/datasets/open.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/row_access_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/datasets/list.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/access/row_access_rules.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, ApiError>> authorize_row_access_admin(const ApiState& state,
                                                                          const core::Principal& person,
                                                                          std::uint64_t workspace,
                                                                          std::uint64_t dataset) {
  if (auto id = check_dataset_id(dataset); !id) co_return id;
  // Asks with the workspace as target, not the dataset, because the role in the workspace is what
  // decides below.
  auto access = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Membership alone does not pass; the role found by the access check must be admin or owner.
  co_return require_role(*access, &is_admin_or_owner, kRowAccessAdminsOnly);
}

core::json::Value row_access_response(std::uint64_t dataset, const core::RowAccessDoc& document) {
  core::json::Value answer = core::json::write_json_value(document);
  // "datasetId" is not part of the document itself, so it is added to the JSON form here for both
  // GET and PUT.
  if (core::json::Object* members = answer.if_object()) members->insert("datasetId", core::json::Value(dataset));
  return answer;
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace row_access_routes {

asio::awaitable<OperationAnswer> get_row_access(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto allowed = co_await authorize_row_access_admin(state, call.person, workspace, dataset); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  engine::Engine& engine = *state.engine;
  // Only whether the dataset is there: a dataset that never was has no empty document either.
  if (auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset); !schema)
    co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // This read fails with a store error, unlike the schema load above, so it is wrapped as an
  // engine error before it can become an API error.
  auto read = co_await engine::read_row_access_doc(engine.store(), workspace, dataset);
  if (!read) co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(read.error()))));
  co_return row_access_response(dataset, read->doc);
}

asio::awaitable<OperationAnswer> put_row_access(const ApiState& state,
                                                const DatasetRequest<OwnerQuery, engine::RowAccessInput>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto allowed = co_await authorize_row_access_admin(state, call.person, workspace, dataset); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The call is borrowed as const, so the body is copied to have something that can be moved into
  // the save.
  engine::RowAccessInput input = call.body;
  auto saved = co_await engine::save_row_access(*state.engine, workspace, dataset, std::move(input),
                                                call.person.user_id, engine::sync_dataset_jobs);
  // Returning here skips the cache drop below: a refused save changed nothing, so the cached rules
  // still match the stored document.
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  // The cached rules would go on judging readers by the old document until they went stale.
  state.access->forget_row_rules(workspace, dataset);
  co_return row_access_response(dataset, *saved);
}

asio::awaitable<OperationAnswer> count_row_access(const ApiState& state, const engine::ReadScope& scope,
                                                  const DatasetRequest<OwnerQuery, RowCountBody>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto allowed = co_await authorize_row_access_admin(state, call.person, workspace, dataset); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Held in this coroutine's frame until it ends, so it covers the schema load, the opening of the
  // dataset and the counting.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto schema = co_await engine::load_dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // The schema gives the trial its fields; the field names, starting access and rule come from the
  // body, so the stored document has no influence on the count.
  auto trial = engine::row_access_trial(*schema, call.body.field_names, call.body.starting_access, call.body.rule);
  if (!trial) co_return std::unexpected(api_error_from_engine(std::move(trial.error())));
  // From here on the rule is a plain row filter. User 0 and an empty group list are used because
  // the trial is not tied to a real reader.
  const core::RowFilter rule = core::resolve_row_access(*trial, std::uint64_t{0}, {});
  // Opens the data as the calling admin; the tried rule plays no part in this step and is applied
  // only by the count below.
  auto read = co_await open_dataset_for_route(scope, std::nullopt, state.engine, read_share_of(call.person), workspace,
                                              dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Both numbers from the one opened version: a commit landing meanwhile is in neither.
  const core::DatasetManifest& manifest = *read->view->manifest;
  // Gets the view and its own manifest together, so the filter is counted against the version
  // whose record count is answered as the total. `manifest` refers into `read`, which has to stay
  // alive across this wait.
  auto count = co_await reader_record_count(state, rule, workspace, dataset, read->view, manifest);
  if (!count) co_return std::unexpected(std::move(count.error()));
  core::json::Object answer;
  answer.reserve(2);
  // With 10 rows in the version and 3 let through by the rule, the answer is {"count": 3, "total":
  // 10}.
  answer.push_back_unchecked("count", *count);
  answer.push_back_unchecked("total", manifest.record_count);
  co_return core::json::Value(std::move(answer));
}

// Does the extraction and the response itself because the count needs the request's read scope,
// which the operations handed to `framed_route` do not receive. `state` and `call` live in this
// frame, so the references passed on stay valid until the count has ended.
asio::awaitable<http::Response> count_route(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, RowCountBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await count_row_access(state, request.scope, *call));
}

}  // namespace row_access_routes

namespace handler {

boost::asio::awaitable<http::Response> get_dataset_row_access(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &row_access_routes::get_row_access>(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_dataset_row_access(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, engine::RowAccessInput, &row_access_routes::put_row_access>(
      std::move(state), request);
}

// Not a coroutine itself: it moves `state` into the frame of `count_route` and returns that
// awaitable, while `request` is only borrowed and must outlive it.
boost::asio::awaitable<http::Response> post_dataset_row_access_count(ApiState state, RouteRequest& request) {
  return row_access_routes::count_route(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
