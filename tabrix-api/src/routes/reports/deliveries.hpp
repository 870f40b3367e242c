#pragma once
// A report's deliveries and their rendered files, read by members and by download link:
// - GET "/reports/{id}/deliveries/{did}": the delivery (`engine::describe_delivery` at the
//   engine's now) for a caller with view on the report. Below edit its copies are cut, in order, to
//   those made for the caller, since each copy's download tokens open its files to whoever holds
//   them; the delivery's `status` stays the one worked out over every copy.
// - GET "/reports/{id}/deliveries/{did}/copies/{copy}/files/{format}": one copy's file for the
//   copy's reader (who needs only view) or for anyone with edit on the report.
// - GET "/deliveries/files/{token}": one file for whoever holds its token, the only credential.
//
// The signed-in routes read the person, the path ({id}, {did}, then {copy} and {format}), the
// query (`OwnerQuery`, or `DeliveryFileQuery`, whose `sheets` selects nothing), then act in
// `request_workspace`'s workspace. The file route's format must be exactly "pdf" or "xlsx": else
// 400 "invalid" "format is pdf or xlsx" before access is asked or anything read. Then view on the
// report; the delivery as the delivery route reads it ("not found: saved version {did}", "not
// found: delivery {did}"); a copy it lacks 404 "notFound" "copy {copy} of delivery {did}"; the
// copy's reader passes, anyone else needs edit on the report; then `engine::read_delivery_file`,
// whose refusals ("not found: the {format} file of copy {copy} of delivery {did}": expired, not
// listed, not stored) are mapped by `api_error_from_engine`.
//
// The token route refuses with one answer, 404 "notFound" "this download link has expired or isn't
// valid", whatever fell short, so that a link tells nobody why: a token of another form (read
// nowhere: no store read is made for it), no index document, no saved version, no delivery, copy
// or file where the index points, a file now carrying another token (re-rendered), an expired
// delivery, a file no longer stored. An index document that does not read, and every other store
// or engine failure, is mapped by `api_error_from_engine`. Using a token consumes nothing.
//
// Both file routes answer through `delivered_file_response`. Nothing here writes; any number of
// requests at once.

#include <string>
#include <string_view>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/snapshots/deliveries.hpp"

namespace tabrix::api {

struct ApiState;

/// The name a delivered file downloads under: `name` without control characters (U+0000–U+001F,
/// U+007F–U+009F) and without any of \ / : * ? " < > | ' ; , (removed, not replaced), trimmed of
/// White_Space, cut to its first 80 characters and trimmed again, "Report" when nothing is left;
/// then a space, `created`'s UTC date as "%Y-%m-%d", "." and `format`.
[[nodiscard]] std::string download_file_name(std::string_view name, const core::UtcDateTime& created,
                                             std::string_view format);

/// The answer that hands `file` to a browser as a download: 200 with its bytes unchanged,
/// "content-type" "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" for the
/// format "xlsx" and "application/pdf" for any other, "content-disposition" from
/// `http::attachment_disposition` of `download_file_name` (so a name outside ASCII is also given as
/// `filename*`), "cache-control" "private, no-store", "x-content-type-options" "nosniff" and
/// "content-security-policy" "default-src 'none'; sandbox".
[[nodiscard]] http::Response delivered_file_response(engine::DeliveryFileRead file);


}  // namespace tabrix::api
