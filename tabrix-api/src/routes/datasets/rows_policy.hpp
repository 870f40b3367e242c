#pragma once
// PUT "/datasets/{id}/rows-policy" (under "/v1"; a person or a service grant; body
// `core::RowsPolicyInput`; query `PreviewQuery`): changes a dataset's rows policy, or previews
// what the body's snapshot retention rule would remove today.
//
// Steps, the first refusal answering:
// 1. extraction (routes/steps.hpp): person, path id, query, body;
// 2. dataset 0: 404 "notFound" "dataset 0", nothing read;
// 3. `require_full_dataset_edit`: edit on the dataset with every row visible, so an editor whom
//    row access limits is refused before the dataset is read;
// 4. with `preview` (no permit, nothing written):
//    - a body without `snapshot.retention`: 400 "invalid" "preview needs a snapshot.retention rule";
//    - a rule `core::check_retention` refuses: 400 "invalid" with its sentence;
//    - `engine::plan_snapshot_retention` of that rule for today (the engine clock's UTC date), over
//      the snapshot column the stored schema already has (a body naming another column changes
//      nothing: without one stored, 400 "invalid" "a retention rule needs a snapshot column"): the
//      plan the maintenance pass's retention job removes by, so the preview promises what the job
//      does. Answered as {"keep","remove","removedRows","savedVersionsHolding"};
// 5. otherwise one of the workspace's request permits (429 "limit"), held until the answer is
//    built; `engine::set_rows_policy` with the body as sent; the answer {"schema": the schema as
//    `schema_reply_json` gives it, "rewritten": rows the date-time rewrite converted, or null}.
// Engine refusals go through `api_error_from_engine`.
//
// A plain function over its arguments; any number of requests at once.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
