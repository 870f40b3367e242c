/*
 * Removes the rows of one snapshot date from a dataset and answers how many went. The handler's
 * coroutine extracts the call and copies the key out of the path; the inner one checks the id and
 * the access, takes a request permit and leaves the removal to the engine. The permit comes last
 * before the engine, so refused calls use none.
 */
#include "routes/datasets/snapshot_removal.hpp"

#include <string>
#include <utility>

#include "routes/datasets/change_helpers.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/snapshots/snapshot_removal.hpp"

namespace tabrix::api {

// Named rather than anonymous: the sources of the library compile in batches.
namespace snapshot_removal_route {

namespace asio = boost::asio;

asio::awaitable<OperationAnswer> delete_dataset_snapshot(const ApiState& state, const DatasetRequest<OwnerQuery>& call,
                                                         std::string key) {
  if (auto id = check_dataset_id(call.id); !id) co_return std::unexpected(std::move(id.error()));
  if (auto allowed = co_await require_full_dataset_edit(state, call.person, call.workspace, call.id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The named local holds the permit until the coroutine ends; as a discarded temporary it would
  // be gone before the removal starts.
  auto permit = co_await take_request_permit(state, call.workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  engine::SnapshotKeys keys{std::move(key)};
  auto removed = co_await engine::remove_snapshot_dates(state.engine, call.workspace, call.id, std::move(keys),
                                                        "remove", call.person.user_id);
  if (!removed) co_return std::unexpected(api_error_from_engine(std::move(removed.error())));
  // A key that no row has is a success with the count 0, not an error.
  co_return core::json::Value(core::json::Object{{"removed", removed->rows}});
}

asio::awaitable<http::Response> route(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  std::string key(request.capture("key").value_or(""));
  // The inner coroutine borrows `state` and `*call`; both live in this frame, which stays
  // suspended until it finishes.
  co_return operation_response(co_await delete_dataset_snapshot(state, *call, std::move(key)));
}

}  // namespace snapshot_removal_route

namespace handler {

boost::asio::awaitable<http::Response> delete_dataset_snapshot(ApiState state, RouteRequest& request) {
  return snapshot_removal_route::route(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
