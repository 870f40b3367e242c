#pragma once
// GET "/datasets/{id}/distinct" (under "/v1"; a person, a service grant, a public link, an
// embedded report or an Ask token; query `DistinctQuery`, then `ReadTargetQuery` and
// `ReplayArgsQuery`): the values of the field `field` among the rows the caller may see, as a JSON
// array of `DistinctValue` ordered by their keys' bytes, a row without a value counted under the
// empty key. In order, the first refusal answering:
// - extraction (a query without `field` is a plain-text 400), then dataset 0 is 404 "notFound"
//   "dataset 0" with nothing read;
// - a caller with an Ask claim: the dataset and the lower-cased `field` must be in the claim, else
//   404 "notFound" "dataset {id} has no field '{field}' that you can read"; membership of the
//   workspace (`workspace_target_request`); then a `field` that, lower-cased, names one of the
//   dataset's personal-data fields (`engine::personal_data_fields`, whose names are lower-cased
//   too, so that no letter case reads a withheld field) is 403 "forbidden" "'{field}' is withheld
//   from Ask as personal data";
// - view access on the dataset, the read version and the replay arguments (`resolve_dataset_read`);
// - the caller's row restriction (`lookup_item_access`);
// - the read (`open_dataset_for_route` through the caller's share, `engine::query_generation_rows`):
//   an unknown field is 400 "invalid" "unknown field '{field}'".
// No request permit is taken. Plain functions over their arguments; any number of requests at once.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
