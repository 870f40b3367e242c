#include "tabrix-api/routes/api_routes.hpp"

#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

RouteHandlers api_route_handlers(const ApiState&) {
  RouteHandlers handlers;
  return handlers;
}

}  // namespace tabrix::api
