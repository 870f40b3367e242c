#pragma once
// The first steps of the routes that show saved and replay queries: extraction (the person,
// `owner`, the path's id when the route has one), then `authorize_query_route`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// One request of a query route once the caller passed the query routes' access step.
struct QueryRouteCall {
  core::Principal person;
  std::uint64_t workspace = 0;
  std::uint64_t id = 0;  ///< the path's id; 0 for a list
};

/// The call, or the refusal that answers it. `state` is borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<QueryRouteCall, http::Response>> query_route_call(
    const ApiState& state, RouteRequest& request);

}  // namespace tabrix::api
