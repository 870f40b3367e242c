/*
 * Turns a raw request into the person, workspace and id a query route works with, or into the
 * finished response that refuses it. The access step comes second because it needs the person and
 * `owner` that extraction yields.
 */
#include "routes/query/query_route_call.hpp"

#include <utility>

#include "query/workbench_access.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/http/error_response.hpp"
#include "tabrix-api/http/params/records.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

boost::asio::awaitable<std::expected<QueryRouteCall, http::Response>> query_route_call(const ApiState& state,
                                                                                     RouteRequest& request) {
  using Answer = std::expected<QueryRouteCall, http::Response>;
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return Answer(std::unexpect, std::move(call.error()));
  auto workspace = co_await authorize_query_route(state, call->person, call->query.owner);
  // Extraction's error is already a response and passes through unchanged; this one is an
  // `ApiError` and must be converted first.
  if (!workspace) co_return Answer(std::unexpect, api_error_response(std::move(workspace.error())));
  co_return Answer(QueryRouteCall{std::move(call->person), *workspace, call->id});
}

}  // namespace tabrix::api
