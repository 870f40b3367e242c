#pragma once
// The report routes (under "/v1"): reading a report for a reader, its edit lock, saving and
// deleting it, its keep mark, its public link, its embedding and the live result it shares. Each
// area registers its rows through its own `add_report_*_routes`, which `add_report_routes` calls.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// Adds every mounted report route, each bound to a copy of `state`.
void add_report_routes(RouteHandlers& handlers, const ApiState& state);

}  // namespace tabrix::api
