#include "tabrix-api/routes/reports/report_routes.hpp"

#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

void add_report_routes(RouteHandlers& handlers, const ApiState& state) {
  (void)handlers;
  (void)state;
}

}  // namespace tabrix::api
