#pragma once
// The HTTP API's routes as data: every route's method, path (relative to "/v1", under which the
// application nests them), credential policy, body limit, request limits and handler, in the order
// of registration. This table is the one place a route's path is written, and the one place that
// says which request limits a route takes (`RouteLimits`, state/limits.hpp): `api_route_handlers`
// binds each row's handler to a copy of the API state carrying the row's limits, and the route
// steps take a request permit, a commit token or byte permits only where that copy names them, at
// the point of the handler's order where it calls them (routes/steps.hpp). The router is built
// from the table with a map of handlers; a route without one still answers under its policy, with
// 501 "notImplemented", until its handler is given.
//
// Constants and a pure builder; safe on any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tabrix-api/credentials/credential_policy.hpp"
#include "tabrix-api/routes/router.hpp"
#include "tabrix-api/state/limits.hpp"

namespace tabrix::api {

struct ApiState;

/// A route's handler (routes/route_handlers.hpp): the response to `request` with `state` its own
/// copy.
using ApiRouteHandler = boost::asio::awaitable<http::Response> (*)(ApiState state, RouteRequest& request);

/// One row of the table: everything about a route but its handler's code.
struct RouteSpec {
  Method method = Method::Get;
  std::string_view path;  ///< relative to "/v1"
  const CredentialPolicy* policy = &DEFAULT_POLICY;
  /// The most bytes its body may be read whole; none: the server's ordinary limit.
  std::optional<std::uint64_t> body_limit;
  RouteLimits limits;
  /// None: the route answers 501 "notImplemented" until its handler is written.
  ApiRouteHandler handler = nullptr;
};

/// The 135 routes in the order of registration.
[[nodiscard]] std::span<const RouteSpec> route_table() noexcept;

/// A route of the table, by method and path (relative to "/v1").
using RouteKey = std::pair<Method, std::string>;
/// The handlers to mount, by route.
using RouteHandlers = std::map<RouteKey, RouteHandler>;

/// The router of every route of `table`, in table order, each with its policy and its body limit
/// (`ordinary_body_limit` where the row gives none); not yet nested under "/v1". A route that
/// `handlers` has no handler for answers, once its credential is admitted, 501 {"error":
/// "notImplemented","message":"<METHOD> /v1<path> is not available on this server yet"}. Refused:
/// a handler for a route the table does not have, or a fault that `register_route` finds (one
/// method twice on a path), which must stop the start.
[[nodiscard]] std::expected<Router, std::string> build_router(std::span<const RouteSpec> table,
                                                              const RouteHandlers& handlers,
                                                              std::uint64_t ordinary_body_limit);

/// `build_router` over `route_table()`.
[[nodiscard]] std::expected<Router, std::string> build_route_table(const RouteHandlers& handlers,
                                                                   std::uint64_t ordinary_body_limit);

}  // namespace tabrix::api
