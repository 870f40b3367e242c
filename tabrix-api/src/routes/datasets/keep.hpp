#pragma once
// PUT "/datasets/{id}/keep": marks a dataset to be kept, or clears the mark, on its catalog entry,
// through the keep mark shared with the report's keep route (routes/keep_mark.hpp).
//
// The body is `KeepBody`; edit on the dataset is needed (rows restricted by row access allowed:
// the mark changes no row). A dataset the catalog lacks or marks deleted is 404 "not found:
// dataset {id}"; the answer is {"datasetId", "keep", "keptBy", "keptAt"} as written.
//
// Plain functions; any number of requests at once (the catalog's conditional write decides races).

#include <boost/asio/awaitable.hpp>

#include "tabrix-api/http/message.hpp"
#include "routes/keep_mark.hpp"
#include "tabrix-api/routes/route_request.hpp"

namespace tabrix::api {

struct ApiState;

// The handler of PUT "/datasets/{id}/keep", `handler::put_dataset_keep` (routes/route_handlers.hpp), is
// `keep_route` for a dataset.

}  // namespace tabrix::api
