/*
 * Hands the same handler table and state to the registration function of each group of report
 * routes: changes, locks, reads, report files and sharing. A group left out of `add_report_routes`
 * is not registered by it.
 */
#include "tabrix-api/routes/reports/report_routes.hpp"

#include "tabrix-api/routes/reports/changes.hpp"
#include "tabrix-api/routes/reports/lock.hpp"
#include "tabrix-api/routes/reports/read.hpp"
#include "tabrix-api/routes/reports/report_file.hpp"
#include "tabrix-api/routes/reports/sharing.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

void add_report_routes(RouteHandlers& handlers, const ApiState& state) {
  (void)handlers;
  (void)state;
  add_report_change_routes(handlers, state);
  add_report_lock_routes(handlers, state);
  add_report_read_routes(handlers, state);
  add_report_file_routes(handlers, state);
  add_report_sharing_routes(handlers, state);
}

}  // namespace tabrix::api
