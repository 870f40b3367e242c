/*
 * Builds the handler map from the route table, binding to each row that has a handler a state
 * carrying that row's limits.
 */
#include "tabrix-api/routes/api_routes.hpp"

#include <string>
#include <utility>

#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

RouteHandlers api_route_handlers(const ApiState& state) {
  RouteHandlers handlers;
  for (const RouteSpec& row : route_table()) {
    if (row.handler == nullptr) continue;
    ApiState route_state = clone_api_state(state);
    route_state.route_limits = row.limits;
    // Each call passes on a fresh clone, so the captured state stays unchanged for later requests.
    RouteHandler bound = [route_state = std::move(route_state), handler = row.handler](RouteRequest& request) {
      return handler(clone_api_state(route_state), request);
    };
    handlers.emplace(RouteKey{row.method, std::string(row.path)}, std::move(bound));
  }
  return handlers;
}

}  // namespace tabrix::api
