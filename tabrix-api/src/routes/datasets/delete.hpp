#pragma once
// DELETE "/datasets/{id}" (under "/v1"): takes a dataset out of its workspace through
// `engine::delete_dataset` (its schema and catalog entry marked deleted, its refresh job, the
// connections and summary calculations that name it, the datasets it was connected to told).
//
// It takes, in this order, the person, the path's id and `OwnerQuery`; dataset 0 is 404 "dataset
// 0" before anything is read. Then who may delete, by the caller's role in the workspace:
// - owner or admin: always, without a look at the catalog, so an id the workspace lacks gets the
//   engine's refusal (404 "not found: dataset {id}");
// - editor or manager (a member only through `tenants` counts as editor): only the dataset's
//   creator (`createdBy` of its entry in the cached catalog), who must then pass the access check
//   again naming the dataset with the every-row flag: a creator whose rows are restricted meets
//   that refusal;
// - anyone else, and an editor or manager who did not create it or names a dataset the catalog
//   lacks: 403 "forbidden" "only the owner, an admin or the dataset's creator can delete it".
// After the deletion the workspace's cached catalog is forgotten, so the next list leaves the
// dataset out; the answer is {"message":"Dataset successfully deleted!"}. A refusal changes
// nothing; the engine's refusals through `api_error_from_engine`.
//
// Plain functions; any number of requests at once (the engine's conditional writes decide races).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
