#pragma once
// GET "/datasets/{id}/snapshots": the snapshot dates of a dataset's current version as the reader
// may see them. A signed-in person, a service grant or a public link reads it.
//
// After extraction (the person, the path id, `OwnerQuery`) and the workspace: dataset 0 is 404
// "notFound" "dataset 0" before any read; view access to the dataset; the reader's rows
// (`lookup_item_access`); the schema read fresh; the current manifest. Without snapshot settings,
// or with a snapshot column the fields lack, no dates and `blankRows` 0. Otherwise the distinct
// values of the column among the rows of that version the reader's rows let by
// (`engine::query_generation_rows`): a reader limited to some rows counts only those, and a date
// none of whose rows it sees is not listed. The blank value's count is `blankRows`; every other
// value is one entry {key, label, count}, ascending by the key's bytes (ISO dates oldest first).
//
// The answer is `SnapshotInfo` (records/dataset_results.hpp): {"snapshotField", "snapshotFieldStamped",
// "lastImportAt", "snapshots", "blankRows"}. Engine errors through `api_error_from_engine`.
// Nothing is written. Plain functions; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

// The handler of GET "/datasets/{id}/snapshots", as the header says, is
// `handler::get_dataset_snapshots` (routes/route_handlers.hpp).


}  // namespace tabrix::api
