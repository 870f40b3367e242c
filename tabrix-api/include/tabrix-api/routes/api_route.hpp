#pragma once
// The one shape of an API route's handler, the row that registers it and the answer of an
// operation that returns JSON.
//
// A handler takes the API state by value: the state is a set of shared handles, and a copy in the
// coroutine's own frame lives as long as the request does, where a reference parameter would
// outlive the object it names as soon as the coroutine first suspends. Each area lists its routes
// in one table of `ApiRoute` rows and adds them with `add_api_routes`.
//
// Plain values and functions; safe on any thread.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string_view>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

struct ApiState;

/// A route's handler: the response to `request` with `state` its own copy. `request` is borrowed
/// for the whole call, as `RouteHandler` says.
using ApiRouteHandler = boost::asio::awaitable<http::Response> (*)(ApiState state, RouteRequest& request);

/// One row of an area's table of routes.
struct ApiRoute {
  Method method = Method::Get;
  std::string_view path;  ///< relative to "/v1", as in `route_table()`
  ApiRouteHandler handler = nullptr;
};

/// Adds every row of `routes` to `handlers`, each bound to a copy of `state` that every request
/// copies again. A route that `handlers` already has is a fault of the API's own tables: the
/// process stops with "GET /runs is registered twice" (method and path), so that no table hides
/// another's handler. Replacing a handler on purpose is the server state's, over the whole map.
void add_api_routes(RouteHandlers& handlers, const ApiState& state, std::span<const ApiRoute> routes);

/// What an operation that answers JSON returns: the answer's value or its refusal.
using OperationAnswer = std::expected<core::json::Value, ApiError>;

/// The value as 200 "application/json", compact and in its members' order; the refusal through
/// `api_error_response`.
[[nodiscard]] http::Response operation_response(OperationAnswer answer);

}  // namespace tabrix::api
