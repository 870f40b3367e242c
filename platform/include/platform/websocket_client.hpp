#pragma once
// The client's side of a WebSocket: "ws://" over TCP, "wss://" over TLS. The connection is made as
// the HTTP client makes one (http_client.hpp): names among the options' loopback pins go to
// 127.0.0.1 at the URL's port (80 and 443 by default) with no lookup, other names through the
// options' resolver or the system's; TLS trusts OpenSSL's default verify paths (`SSL_CERT_FILE`
// counts), sends the host as the server name and checks the certificate's names against it. The
// options' user agent and cookie store are not used: the opening handshake carries exactly its own
// headers (host, upgrade, connection, key, version 13) and the caller's, and asks for no
// subprotocol.
//
// The connection's I/O runs on the awaiting coroutine's executor (see websocket.hpp's contract).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/random.hpp"
#include "platform/websocket.hpp"

namespace qvr::platform {

/// Opens the WebSocket at `url` with `headers` added to the opening handshake. Fails with
/// `invalidRequest` for a URL that is not ws or wss or a header that cannot be sent (before any
/// connection), `connectFailed`, `handshakeRefused` with the server's status, or `io`. `options`
/// must outlive the call. The masking keys of the data messages the connection frames itself (up
/// to 16 KiB) come from `tokens`, which the connection keeps; Beast masks the larger ones and the
/// control frames with its own generator.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketError>>
connect_websocket(std::string_view url, std::vector<HttpHeader> headers, const HttpClientOptions& options,
                  std::shared_ptr<TokenSource> tokens = secure_token_source());

}  // namespace qvr::platform
