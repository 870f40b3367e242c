#pragma once
// The handlers of the routes the API serves, each bound to the API state it works on. Every
// family of routes adds its own handlers here (one `add_*_routes` per family, in its own file);
// the server state mounts them under "/v1" beside the handlers its start options give.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// Every route handler the API has, bound to `state` (copied into each handler).
[[nodiscard]] RouteHandlers api_route_handlers(const ApiState& state);

}  // namespace tabrix::api
