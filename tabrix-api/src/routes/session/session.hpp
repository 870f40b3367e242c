#pragma once
// The session exchange (under "/v1"): a signed token that a browser receives once becomes the
// report-session cookie, which authenticates its later requests (credentials/request_credentials.hpp).
//
//   POST   /session  {"token","connectionId"?}: 200 {"userId","expiresAt"} (the token's user and
//                    its expiry in Unix seconds) with the cookie and "cache-control: no-store"
//   DELETE /session  204 with the clearing cookie (Max-Age=0) and "cache-control: no-store"
//
// Both are self-authenticating: the token in the body is the only proof. The exchange, in order:
// the body (415, 400, 422 as the JSON reader words them); the trust blob read again, throttled as
// every read a caller without a credential can cause (a failed read WARN `tabrix_api::routes::session`
// "trust blob read on session exchange failed", the keys held go on); the token trimmed and
// verified as a report token (401 with the token error's code and text); a token without a `jti`
// refused 401 "invalid" "invalid token: a session token needs a jti", since the one-time claim is
// keyed on it and such a token could be exchanged any number of times; the served cell (403
// "cell"); its remaining lifetime in whole seconds, none left 401 "expired" "token expired"; the
// one claim of its `jti` (state/replay_guard.hpp; a failed Redis command WARN
// `kSessionClaimRedisFailed`), a second 401 "replayed" "this token was already exchanged; fetch a new
// one" with nothing else done; then, with a `connectionId`, the socket of this process takes the
// identity (`reauth_socket`), or, when none here has that id, the bus carries `reauth` to the
// process that has it, without waiting for it. DELETE changes nothing on the server: the token
// stays valid and claimed until it expires.
//
// Handlers hold a copy of the API state; any number of exchanges run at once, and of two with one
// token exactly one succeeds.

#include <expected>
#include <string_view>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/trace.hpp"

namespace tabrix::api {

struct ApiState;

/// WARN `tabrix_api::routes::session` "redis jti claim failed; using this replica's set": error.
extern const core::trace::EventDef kSessionClaimRedisFailed;

/// Adds `cookie` as "set-cookie" and "cache-control: no-store" to `response`; a cookie text with
/// a control character other than the tab is 400 "invalid" "the token is not a valid cookie value"
/// and `response` stays as it was.
[[nodiscard]] std::expected<void, ApiError> set_session_cookie(http::Response& response, std::string_view cookie);


}  // namespace tabrix::api
