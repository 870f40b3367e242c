#pragma once
// The replay-query routes (under "/v1"): GET "/replay-queries" lists the workspace's replay queries
// with what the caller may do with each, GET "/replay-queries/{id}" answers one document as stored,
// DELETE "/replay-queries/{id}" removes it. Replay queries are written by the Workbench's own
// statements, never by these routes.
//
// Every route takes `owner` and passes `authorize_query_route` first. Deleting needs the Workbench
// for changes (editor and above), then the replay query's owner or a workspace admin or owner; the
// list's `canDelete` tells the same rule.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
