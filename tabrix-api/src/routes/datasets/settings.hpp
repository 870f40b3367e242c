#pragma once
// Three settings of a dataset, each replaced whole by one PUT (under "/v1"; a person or a service
// grant; query `OwnerQuery`). Extraction is the steps' (person, path id, query, JSON body), then
// dataset 0 is 404 "notFound" "dataset 0" with nothing read; engine refusals go through
// `api_error_from_engine`. None takes a request permit.
//
// - PUT "/datasets/{id}/display" (body `core::Display`): `require_full_dataset_edit` (edit with
//   every row visible: a caller whom row access limits is refused before anything is read); then
//   `engine::set_dataset_display`, which checks and stores the calculated fields and column
//   formats and notes the dataset on the catalog (a new `updatedAt`, one `catalogChanged`) even
//   when the display was already stored; a failed note is only the engine's warning. The cached
//   catalog is dropped and the answer is the display as stored ({} when empty).
// - PUT "/datasets/{id}/folder" (body `DatasetFolderBody`): edit on the dataset (no every-row
//   flag, no access asked on the folder); `core::check_folder_name` (400 "invalid" with its
//   sentence: null, absent and blank are the top level); `engine::set_dataset_folder`; the cached
//   catalog dropped; the answer {"datasetId", "name", "folder" (null at the top level)}.
// - PUT "/datasets/{id}/ask" (body `core::AskSettings`): edit on the dataset; the schema read
//   fresh; when the body's `fieldPolicy` differs, byte for byte, from the stored one (none stored
//   is empty), the role gate: admin or owner, else 403 "forbidden" "only the owner or an admin can
//   choose which fields Ask Quorvia withholds". `engine::set_dataset_ask` checks and stores the
//   settings and, for a caller below admin, refuses the same way a normalised policy that differs
//   from the one stored when it writes (another writer's policy is never overwritten by them).
//   The cached catalog is dropped, also when nothing was written; the answer is the Ask settings
//   as stored ({} when none).
//
// Plain functions over their arguments; any number of requests at once (the documents'
// conditional writes decide races).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
