#pragma once
// The Query Workbench's session routes (under "/v1"): a session stands for one open Workbench tab,
// the scope of its temp tables and of the one script it may run at a time; its record lives in
// the query store (query/store.hpp).
//
//   POST   /query/sessions              open: 200 {"sessionId","expiresAt"}, life 1200 s
//   POST   /query/sessions/{id}/ping    200 {"expiresAt"}, life 1200 s again
//   POST   /query/sessions/{id}/closing 204, life cut to 120 s (a ping brings it back)
//   DELETE /query/sessions/{id}         204: the script cancelled (its outcome ignored), the
//                                       session and its temp tables removed
//   GET    /query/sessions/{id}/temps   200 {"tables":[{"name":"#…","rows","columns"}]}, by key
//   POST   /query/sessions/{id}/cancel  204 whether or not a script ran: its cancel flag set here
//                                       or, through the cancel channel, on the replica running it
// Each takes `owner` (an optional whole number; a query string that does not read is 400 as the
// query-string reader words it) and no body. "expiresAt" is RFC 3339 in UTC with "Z" and no
// fraction; members are in the order shown. Which credentials reach each route is the route
// table's (an Ask token reaches open and delete only).
//
// Every route naming a session first runs `require_query_session`; one answer, 404 "notFound" "no
// such query session; it may have expired", covers an id that is no UUID, no record, another
// workspace's or user's, an expired one and another Ask question's, so a caller cannot tell a
// foreign session from a lapsed one. A store failure is 503 "unavailable" with the Redis client's
// text. Nothing is retried.
//
// Handlers hold a copy of the API state; any number of requests run at once, for the same session
// too (a ping that looked a session up before a concurrent DELETE may still answer 200).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

inline constexpr std::string_view kNoSuchQuerySession = "no such query session; it may have expired";

/// 404 "notFound" `kNoSuchQuerySession`.
[[nodiscard]] ApiError no_such_query_session();

/// Whether `id` is a UUID in one of its standard text forms, hexadecimal digits in either case:
/// 32 digits; 36 with hyphens after digits 8, 12, 16 and 20; the hyphenated form in braces or
/// after "urn:uuid:" (any case).
[[nodiscard]] bool is_uuid_text(std::string_view id) noexcept;

/// A new session id: 16 bytes of `tokens` as a version-4 UUID, lower case with hyphens. Fails only
/// when the source gives no randomness (throws).
[[nodiscard]] std::expected<std::string, ApiError> new_session_id(qvr::platform::TokenSource& tokens);

/// The session's workspace when the session is there for `person`: the workspace that
/// `authorize_query_route` gives (its refusal as it is); then the id a UUID, a record under that
/// workspace and the id exactly as sent, its user the person's, its expiry later than the store's
/// current second and, when the person carries an Ask scope, the Ask's question the session's.
/// Otherwise `no_such_query_session()`. Changes nothing. `state` and `person` are borrowed until the
/// returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> require_query_session(
    const ApiState& state, const core::Principal& person, std::optional<std::uint64_t> owner, std::string id);


}  // namespace tabrix::api
