#pragma once
// A dataset's query editors (under "/v1"): the people the Workbench lets change the dataset's
// rows, kept as `queryEditors` in its schema.
// - GET "/datasets/{id}/query-editors": {"queryEditors": [...]} as stored, for any reader of the
//   dataset (`authorize_dataset_access` at view), through the engine's schema cache.
// - PUT "/datasets/{id}/query-editors" (`QueryEditorsBody`): the list replaced whole through
//   `engine::set_query_editors` (ascending, each id once, no 0, at most 1000: 400 "invalid: a
//   dataset has at most 1000 query editors"); answers the list as stored after the change. Only
//   the workspace's owner and admins may (403 "forbidden" "only the workspace owner and admins
//   choose a dataset's query editors"), asked of the workspace before the dataset is looked at, so
//   a caller below admin meets the 403 also for a dataset that does not exist. The list already
//   stored writes nothing; 20 lost races are 409 "concurrent update: schema of dataset {id}". No
//   catalog change follows, so the catalog cache is left as it is.
//
// Both take, in this order, the person, the path's id, `OwnerQuery` and (PUT) the body; dataset 0
// is 404 "dataset 0" before anything is read; the engine's refusals (a dataset without schema:
// 404 "not found: dataset {id}") through `api_error_from_engine`.
//
// Plain functions; any number of requests at once (the schema's conditional write decides races).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
