#pragma once
// A report's public link as its members hand it out (under "/v1"), each route acting in the steps'
// workspace (`request_workspace`) and answering the link through `engine::public_link_view`:
// - GET "/reports/{id}/link" (view; a guest, or a caller without a role, 403 "a guest cannot hand
//   out a report's link"): `engine::ensure_link_token` at the engine's now, which writes nothing
//   while the link has a valid token; the cached catalog is dropped either way.
// - PUT "/reports/{id}/link/expiry" (manage; `ExpiryBody`): an end date not later than now is 400
//   "invalid: the end date has already passed"; then `ensure_link_token`, and the end date set
//   (none removes it) with `setBy`/`setAt` through `update_catalog` on the report's link (a link
//   removed meanwhile comes back empty, its token ""); the cached catalog dropped.
// - POST "/reports/{id}/link/reset" (manage): `engine::reset_link` with a fresh token.
// - The tracked recipients, each needing edit on the report:
//   GET "/reports/{id}/link/recipients": one catalog read; views newest first, then by tag;
//   POST ".../recipients" and PUT ".../recipients/{tag}" (`LabelBody`): `engine::save_link_recipient`;
//   a PUT tag that is not 12 URL-safe characters is 404 "notFound" "tracked link {tag}" before any
//   read; DELETE ".../recipients/{tag}": the catalog is saved (and announced) even when the tag is
//   not there, {"removed":true|false}; it never makes a link.
// A report the catalog lacks or marks deleted is 404 "not found: report {id}". Engine errors go
// through `api_error_from_engine`. Plain functions; any number of requests at once (the catalog's
// conditional writes decide races).

#include <boost/asio/awaitable.hpp>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

// The handlers of the tracked recipients' routes are `handler::get_report_link_recipients` and its
// neighbours (routes/route_handlers.hpp), defined in recipients.cpp.


}  // namespace tabrix::api
