#pragma once
// POST "/datasets/{id}/copy" (under "/v1"; a person or a service grant; query `OwnerQuery`; body
// `DatasetCopyBody`): a new dataset of the same workspace holding the source's current rows and
// schema under the name the body gives.
//
// Steps, the first refusal answering:
// 1. extraction (routes/steps.hpp): person, path id, `owner`, body (so a body without `name` is refused
//    before dataset 0 is);
// 2. dataset 0: 404 "notFound" "dataset 0", nothing read;
// 3. membership of the workspace (`authorize_dataset_access` with the workspace as target);
// 4. `require_full_dataset_edit`: edit on the source with every row visible, so an editor whom row
//    access limits is refused 403 before anything of the dataset is read;
// 5. the source's schema read fresh (`engine::load_dataset_schema`): a missing dataset is 404
//    "not found: dataset {id}";
// 6. one of the workspace's request permits (429 "limit"), held until the answer is built;
// 7. `engine::copy_dataset` named as the body says, made by the acting person: its refusals (the
//    permissions dataset, a read-through source, an empty or taken name, row access on a
//    connected dataset) as 400 "invalid" through `api_error_from_engine`;
// 8. the workspace's cached catalog dropped, so the next list shows the copy;
// 9. the copy's current manifest;
// 10. the answer {"schema","generation","manifestVersion","recordCount"}: the copy's schema as
//     `schema_reply_json` gives it to the caller, then the manifest's figures.
//
// A plain function over its arguments; any number of requests at once.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
