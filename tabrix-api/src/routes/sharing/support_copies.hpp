#pragma once
// POST "/support-copies" (under "/v1"; a person or a service grant acting as a person; body
// `SupportCopyBody`; no query): a copy of one report of another workspace, with the rows of its
// datasets that the caller may see, made in the workspace a signed one-use grant names for a
// support ticket. The workspaces are the grant's and the body's, never `owner`.
//
// Steps, the first refusal answering:
// 1. extraction: the person (`acting_person`), then the JSON body (415, 400, 422, 413);
// 2. the trust blob read afresh, what it changed published on the bus (a failed read: WARN
//    "trust blob read for a support copy grant failed", the keys in place stay), so that a key or
//    a revocation published a moment ago counts; then the grant checked
//    (`check_support_copy_grant`): expired, 403 "grantExpired" "the support copy grant has
//    expired; ask for a new one"; any other refusal 403 "grant" "the support copy grant was
//    refused: {sentence}";
// 3. the grant's user is the caller, else 403 "grant" "the support copy grant was issued to
//    another user";
// 4. the grant's source workspace and report are the body's, else 403 "grant" "the support copy
//    grant is for another report";
// 5. one of the source workspace's request permits (429 "limit"), held until the answer is built;
// 6. view on the report in the source workspace (`authorize_dataset_access`), its refusal as it is;
// 7. the report's current version (`engine::load_current_report`): gone, 404 "not found: report
//    {id}";
// 8. the grant claimed once (`ReplayGuard::claim`, for the seconds until its `exp`, at least 1;
//    Redis first, WARN "redis jti claim failed; using this replica's set" and this process's set
//    when Redis fails): already claimed, 403 "grantReplayed" "this support copy grant was already
//    used; ask for a new one". So a request refused in steps 2 to 7 leaves the grant unused, and
//    one refused after this step has used it;
// 9. the report's datasets in its manifest's order: each the caller may not view (a 403 or 404
//    refusal) is left out, another refusal answers; each one kept with the rows the caller sees of
//    it (`lookup_item_access`), whose refusal answers;
// 10. the definition's summary calculations (each element's unsigned `summaryCalcId`, in order)
//     that the source's catalog lists and whose every dataset the caller may view; any refusal of
//     one leaves that calculation out, unreported;
// 11. `engine::make_support_copy` into the grant's target workspace for its ticket, under the
//     engine's row limit, in the request's read scope; its refusals through `api_error_from_engine`;
// 12. the target's cached catalog dropped; the answer {"reportId","datasetCount","rowCount"}.
//
// A plain function over its arguments; any number of requests at once; two requests with one
// grant, on any replicas sharing Redis, make one copy.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
