#pragma once
// How a report is shared beyond its members (under "/v1"), each route needing the report at the
// level it names and acting in the steps' workspace (`request_workspace`):
// - PUT "/reports/{id}/public" (manage; `PublicBody`): an `expiresAt` not later than the engine's
//   now is 400 "invalid" "the end date has already passed" before anything is written; then
//   `engine::set_public_link`; the workspace's cached catalog is dropped and read again, and the
//   answer is {"ownerId","reportId","publicLink" (the stored record, token and recipients
//   included: only managers come here),"publicBlockedBy" (`core::public_blocked_by` of the fresh
//   catalog)}.
// - PUT "/reports/{id}/embed" (manage; `EmbedBody`): the origins through `core::normalize_origins`
//   (a refusal is 400 "invalid" "invalid: {text}"), then `engine::set_embed_setting` at the
//   engine's now; the cached catalog dropped; {"reportId","embed" (the setting, or null when
//   removed)}.
// - PUT "/reports/{id}/live-share/{dataset}" (edit; `LiveShareBody`): a caller acting through a
//   public link is refused 403 "a public link can't change what a report shares" before its body
//   is read; then, the first refusal answering: neither a version nor a non-blank `runId` (trimmed
//   of White_Space; it beats `version`) 400 "version or runId names the live result to share";
//   the access check; the report's current version (`engine::load_current_report`); a dataset the
//   report does not read 400 "report {id} doesn't read dataset {dataset}"; one whose schema does
//   not read through 400 "dataset {dataset} isn't read-through, so it has no live result to
//   share"; the run's version (`engine::run_live_result_version`: 410 "liveResultExpired"); that
//   version's manifest (`engine::load_current_manifest`: 410 "unavailable" when gone); then
//   `engine::share_live_result`. 204 without a body.
// Engine errors go through `api_error_from_engine`. Plain functions; any number of requests at
// once (the catalog's and the pins' conditional writes decide races).

#include <boost/asio/awaitable.hpp>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

// The handler of PUT "/reports/{id}/public" is `handler::put_report_public` (routes/route_handlers.hpp).

// The handler of PUT "/reports/{id}/embed" is `handler::put_report_embed` (routes/route_handlers.hpp).

// The handler of PUT "/reports/{id}/live-share/{dataset}" is `handler::put_report_live_share`
// (routes/route_handlers.hpp).


}  // namespace tabrix::api
