#pragma once
// The query-dataset routes: POST "/query-datasets/{id}/refresh" (refresh.hpp) and the table that
// mounts them.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// Adds the query-dataset routes to `handlers`, each holding a copy of `state`.
void add_query_dataset_routes(RouteHandlers& handlers, const ApiState& state);

}  // namespace tabrix::api
