#pragma once
// What the report list shows of one report, read and changed on its own (under "/v1"), each route
// reading the person, the path's report id and `OwnerQuery`, acting in `request_workspace`'s
// workspace:
// - GET "/reports/{id}/meta" (a person, a service grant, a public link or an embedded report):
//   view on the report (its refusal unchanged; a link or an embed also its availability), then
//   the access caches' catalog, whose summary of the report must be there and live, else 404
//   "notFound" "report {id}". A link or an embed is answered {"ownerId", "report": {"reportId",
//   "name", "kind", "embed"}, "mode"}; anyone else {"ownerId", "report": the summary, "mode",
//   "publicBlockedBy"}.
// - PUT "/reports/{id}/meta" (body `MetaBody`): edit on the report; with a `folderId` edit on the
//   target folder, or on the top level for null (there a 403 becomes "only the owner or an admin
//   can move reports to the top level"; a folder that does not exist is "not found: folder {id}",
//   told only to those who may see every folder, before anything is written); with a `name`
//   `engine::rename_report` (a blank name "invalid: a report needs a name"; another person's live
//   edit lock "lock: {name} is editing this report", while the caller's own lock or none lets it
//   go on: the rename takes no lock); with a `folderId` `engine::move_report`. Each change drops
//   the workspace's cached catalog; a move that fails leaves the rename stored. Then the catalog
//   read afresh (a summary missing or deleted 404 "notFound" "report {id}") and view asked again
//   for the answer's mode: {"ownerId", "report": the summary, "mode"}. A body with neither member
//   changes nothing.
// A summary is shown as `shown_report_summary` shows it (routes/reports/list.hpp): below manage
// its public link in the members' form. Engine errors go through `api_error_from_engine`.
//
// Plain functions; any number of requests at once (the catalog's conditional writes and the
// report's version pointer decide races).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
