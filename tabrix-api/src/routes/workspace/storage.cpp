/*
 * Reports how full a workspace is, splitting the work between a coroutine that gathers the numbers
 * and plain functions that shape them. `get_storage` hands `server_storage_limit` to
 * `storage_route`, which extracts the request and passes both to `summary`. The limit source is
 * asked last, after access is granted and the catalog is loaded, so a refusal or a failed load
 * ends the request without it.
 */
#include "routes/workspace/storage.hpp"

#include <utility>

#include "records/storage_state.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/storage.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

namespace storage_route_steps {

core::json::Value optional_count(std::optional<std::uint64_t> count) {
  return count ? core::json::Value(*count) : core::json::Value();
}

// The three references are held across suspensions; `storage_route` keeps what they point to in
// its own frame while it awaits this.
asio::awaitable<OperationAnswer> summary(const ApiState& state, const DatasetRequest<OwnerQuery>& call,
                                         const StorageLimitOf& limit_of) {
  auto member = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  auto catalog = co_await engine::load_catalog(*state.engine, call.workspace);
  if (!catalog) co_return std::unexpected(api_error_from_engine(std::move(catalog.error())));
  co_return storage_summary(engine::workspace_stored_bytes(*catalog), limit_of(state, call.person, call.workspace));
}

}  // namespace storage_route_steps

core::json::Value storage_summary(std::uint64_t used_bytes, std::optional<std::uint64_t> limit_bytes) {
  using storage_route_steps::optional_count;
  // Integer division drops the remainder: a limit of 1005 gives a grace of 100, and a limit below
  // 10 gives 0, which is still a number and not null.
  const std::optional<std::uint64_t> grace =
      limit_bytes ? std::optional<std::uint64_t>(*limit_bytes / 10) : std::nullopt;
  core::json::Object out;
  out.reserve(4);
  out.push_back_unchecked("usedBytes", used_bytes);
  out.push_back_unchecked("limitBytes", optional_count(limit_bytes));
  out.push_back_unchecked("graceBytes", optional_count(grace));
  out.push_back_unchecked("state", core::json::write_json_value(storage_state(used_bytes, limit_bytes)));
  return core::json::Value(std::move(out));
}

std::optional<std::uint64_t> server_storage_limit(const ApiState& state, const core::Principal& person,
                                                  std::uint64_t workspace) {
  StateDatasetServices services(state, person);
  const std::optional<engine::StorageLimitScope> scope =
      services.storage_limit_scope(request_caller_of(person, workspace), workspace);
  // A scope for tenant 7 says nothing about workspace 9, so it counts as no limit there.
  if (!scope || scope->tenant != workspace) return std::nullopt;
  return scope->limit;
}

asio::awaitable<http::Response> storage_route(ApiState state, RouteRequest& request, StorageLimitOf limit_of) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  // A failed extraction already carries the answer to send, so it bypasses `operation_response`.
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await storage_route_steps::summary(state, *call, limit_of));
}

namespace handler {

// Not a coroutine itself: `state` moves into the frame of `storage_route`, while `request` stays
// borrowed until that ends.
boost::asio::awaitable<http::Response> get_storage(ApiState state, RouteRequest& request) {
  return storage_route(std::move(state), request, &server_storage_limit);
}

}  // namespace handler

}  // namespace tabrix::api
