#pragma once
// DELETE "/datasets/{id}/snapshots/{key}" (under "/v1"; a person or a service grant; query
// `OwnerQuery`; no body): removes every row of one snapshot date from a dataset's current version.
//
// Steps, the first refusal answering:
// 1. extraction (routes/steps.hpp): person, path id, query; `{key}` is taken as the router decoded it
//    and compared byte for byte with the keys of the snapshot list (GET ".../snapshots");
// 2. dataset 0: 404 "notFound" "dataset 0", nothing read;
// 3. `require_full_dataset_edit`: edit on the dataset with every row visible, so a caller whom row
//    access limits is refused before any lease is taken;
// 4. one of the workspace's request permits (429 "limit"), held until the answer is built;
// 5. `engine::remove_snapshot_dates` with the one key, the kind "remove" and the caller as `who`:
//    it takes the dataset's lease (503 "busy" with the lease path), writes the delta, history and
//    index-delta files and publishes the next version; a dataset without a snapshot column is 400
//    "invalid" "the dataset has no snapshot column".
// The answer is {"removed": rows removed}, 0 (with nothing written) when no row has the key.
// Engine refusals go through `api_error_from_engine`.
//
// A plain function over its arguments; any number of requests at once (the lease orders writers).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
