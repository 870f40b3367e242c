#pragma once
// The API's WebSocket: the upgrade of GET "/v1/ws" and the two tasks of each socket.
//
// `handler::get_socket` (a self-authenticating route: the route layer never refuses it) reads 1 and
// 2, `ws_upgrade` the rest, in this order:
// 1. The query ("embed", read by the routes' query reader: given twice is 400), before anything
//    else, the handshake's own refusals included.
// 2. The opening handshake must be one (RFC 6455 over HTTP/1.1; `check_websocket_handshake`),
//    else the WebSocket server's refusal (400, or 426 for another protocol version); HTTP/2 and
//    its extended CONNECT are not served. The browser-write guard in front has already refused a
//    page of an origin the settings do not allow (403 "origin"), as for every write.
// 3. The trust blob is read again through the throttled `reload_trust_blob_on_demand`: an
//    unauthenticated upgrade must not make every request read the store. A failed read is WARN
//    `tabrix_api::ws` "trust blob read on socket auth failed" (field `error`); the keys in place
//    stay.
// 4. `embed` "1" or "true" (trimmed of white space): the socket opens with no credential and no
//    place in any user's allowance, whatever token comes with it; it authenticates by message.
// 5. Otherwise the token: the bearer token with `report_session_from_header`, else (or without
//    one) the "lle_dvicqh" cookie, verified as a report token. Verified: the user's socket place
//    (429 "limit" when none is left) and the socket opens with the credential. Missing: as no
//    token. Any other failure: its 401 and no socket.
// 6. No token: the socket opens without a credential when `report_session_from_header` is on or
//    the process has a desktop launch key; otherwise 401 "missing".
// The answer is 101 with the application's headers, and the connection goes to
// `run_socket_session` on a strand of its own.
//
// `run_socket_session`: a new connection id (a version-4 UUID, 36 lower-case characters), the
// socket's handle in the hub (with the upgrade's credential installed: `authenticated` is its
// first message), the writer, and then until the socket ends:
// - text frames, one at a time: one that is not UTF-8 fails the connection with a close of
//   status 1007, as the WebSocket layer answers it; an unreadable one gets `error` "unreadable
//   message: <reader's text>" and the socket stays open; `auth` goes to `authenticate_socket`, every other message to
//   `handle_client_command`, each awaited before the next frame is read;
// - binary frames are ignored (they move no deadline); pings are answered by the WebSocket layer;
//   a frame over `kFrameLimit` bytes or a message over `kMessageLimit` (frame_limits.hpp), a
//   close, or a read failure ends the socket, without a close frame from the server;
// - every second, on the state's clock: no credential more than `socket_auth_period` after the
//   start closes "auth timeout"; a pending refresh past its deadline closes "token refresh
//   timeout"; a credential whose `exp` is at or before the wall clock's second begins the refresh
//   (`tokenRefresh`, messages held for 30 s);
// - `close_socket` from anywhere (or the server stopping) ends it.
// At the end the handle leaves the hub, each followed report gets a presence notice without an
// entry on the bus, the place in the allowance is given back and the writer stops; a close that
// was queued is written first (waiting at most `kCloseGrace` for it to go out). Edit locks stay
// until they expire. Neither task logs.
//
// `run_socket_writer` sends the queue's items in order: a message as its JSON text, a shared text
// as it is, each as one text frame; a close request as a close frame of its status (4000 but
// for the text that is not UTF-8) with its reason, after which it stops, as it does on a failed send or once told to stop. A frame not
// sent whole within the settings' `write_progress_timeout` closes the connection.
//
// Outbound queues are unbounded: a client that does not read grows its queue (and its held
// messages) until its next frame's write times out. The upgraded connection keeps its place under
// the HTTP server's connection cap until the session ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/random.hpp"
#include "platform/unbounded.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-api/http/upgrade.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "ws/frame_limits.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "ws/socket_auth.hpp"

namespace tabrix::api::ws {

/// How long the end of a socket waits for a queued close frame to go out and be answered.
inline constexpr std::chrono::seconds kCloseGrace{5};
/// How often a socket checks its deadlines.
inline constexpr std::chrono::seconds kDeadlineTick{1};

/// The upgrade's URL query.
struct SocketQuery {
  std::optional<std::string> embed;
};
const QueryForm& query_form(std::type_identity<SocketQuery>);

/// The server's side of one socket, over a connection that holds its client to the frame and
/// message limits.
using WebSocket = boost::beast::websocket::stream<LimitedSocket>;

/// The WebSocket server's refusal of a request that is not an opening handshake; nothing for one
/// that is.
[[nodiscard]] std::optional<http::Response> check_websocket_handshake(const http::Request& request);

/// A new connection id: a random version-4 UUID from `tokens`, 8-4-4-4-12 lower-case hexadecimal
/// digits.
[[nodiscard]] std::string new_connection_id(qvr::platform::TokenSource& tokens);

/// The upgrade of `request` with its `query` read and its handshake checked, from step 3 of the
/// header on: the 101 or the refusal. Without a hub or `request.services` (the application sets
/// them) 503 "unavailable" "this server has no socket hub".
[[nodiscard]] boost::asio::awaitable<std::expected<http::Response, ApiError>> ws_upgrade(
    ApiState state, const RouteRequest& request, const SocketQuery& query);

/// One socket from its handshake to its end. Runs on the executor of `connection.socket`, which
/// must be a strand (every task of the socket shares it).
[[nodiscard]] boost::asio::awaitable<void> run_socket_session(http::UpgradedConnection connection,
                                                              SocketContext context,
                                                              std::optional<core::Principal> credential,
                                                              PermitSlot permit);

/// The writer of `socket` over `queue` until a close is sent, a send fails or `stop`; on the
/// socket's strand. A frame that takes longer than `write_timeout` to go out closes the socket's
/// transport. Dropping the queue on return discards what is left.
[[nodiscard]] boost::asio::awaitable<void> run_socket_writer(WebSocket& socket,
                                                             qvr::platform::UnboundedReceiver<OutboundItem> queue,
                                                             std::stop_token stop,
                                                             std::chrono::milliseconds write_timeout);


}  // namespace tabrix::api::ws
