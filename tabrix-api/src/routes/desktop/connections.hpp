#pragma once
// The desktop connection routes: a library's source connection records and beside each its
// approvals (tabrix-engine catalog/desktop_connections.hpp keeps both).
// - GET "/desktop/connections": every record as listed by `engine::list_desktop_connections`, each
//   in the record's JSON form followed by "etag", the document's tag (`document_tag`).
// - PUT "/desktop/connections/{id}": creates the record (no "if-match") or replaces it at the tag
//   the caller read; the saved record and its tag in the "etag" header (`approvals_response`).
// - DELETE "/desktop/connections/{id}": the record and its approvals; 204, also for an id without
//   a record.
// - GET "/desktop/connections/{id}/approvals": the stored approvals with their tag, or
//   {"connectionId": id} alone and no tag when none are stored.
// - PUT "/desktop/connections/{id}/approvals": creates or replaces them as the record is, only
//   while the connection has a record (404 "not found: connection {id}").
//
// Each reads, in this order, the person, the path's `id` as text, `OwnerQuery`, for a PUT the
// "if-match" header (`if_match_value`: "*" or nothing but quotes is no condition) and then the
// body as any JSON value; it acts in `request_workspace`'s workspace, where membership is enough
// to read. A write needs the owner or an admin there (403 "forbidden" "only the owner or an admin
// changes desktop connections"): a changed host would be sent the password the desktop keeps for
// the connection. A PUT's body is refused, in this order, for a member named like a secret at any
// depth (`engine::reject_secret_keys`: 400 "invalid: a connection document never carries
// '{key}'; the keychain keeps secrets"), then when it does not read ("connection: {reason}",
// "approvals: {reason}", 400 "invalid"); a record whose ODBC connection string holds "pwd=" or
// "password=" in any ASCII case is refused with the connector's own sentence (400 "invalid: Leave
// the password out of the connection string; enter it in the sign-in step."), which never repeats
// the string. Then the engine's refusals: the id rule, a blank name, the lost tag condition (409
// "version conflict: connection {id} was changed by someone else", or "... the approvals of
// connection {id} ..."), each through `api_error_from_engine`.
//
// Plain functions; any number of requests at once (the store's conditional writes decide races:
// of two creates of one id, one succeeds and the other is the version conflict).

#include <string>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::api {

struct ApiState;

/// The tag a client sees of a stored document: its e-tag, else its version, else the empty text.
[[nodiscard]] std::string document_tag(const store::ObjectVersion& version);

/// A stored connection document as a write or a read answers it (the connection's record or its
/// approvals).
struct ApprovalsAnswer {
  std::string connection_id;
  /// The document as stored: a JSON object.
  core::json::Value document;
  store::ObjectVersion version;
};

/// The answer of one stored connection document (also the record's, whose form starts with
/// "connectionId" too; the one answer with tag): 200 JSON whose members are "connectionId" (the
/// answer's id), then the document's members in their order but its own "connectionId", written
/// once; the header "etag" holding `document_tag` between double quotes, left out when that is no
/// header value. A document that is not an object has no members to follow: 500 "internal".
[[nodiscard]] http::Response approvals_response(ApprovalsAnswer answer);


}  // namespace tabrix::api
