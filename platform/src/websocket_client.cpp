/*
 * Opens a WebSocket as a client, over plain TCP or TLS. connect_websocket checks the URL and
 * headers, has http_wire make the connection, and passes whichever stream comes back to handshake,
 * which performs the upgrade and returns a BeastConnection. Errors from the HTTP layer are
 * translated by from_http, so callers see WebSocketError alone.
 */
#include "platform/websocket_client.hpp"

#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

#include "beast_websocket.hpp"
#include "http_wire.hpp"

namespace qvr::platform {

namespace {

namespace bws = beast_websocket;
using Opened = std::expected<std::shared_ptr<WebSocketConnection>, WebSocketError>;

// Connected is the stream as it was opened and NextLayer the one the WebSocket runs on; they
// differ for plain TCP, where a socket is moved into a PlainLayer. The target is held by
// reference, so it must outlive the handshake; connect_websocket keeps it in its own frame while
// it waits.
template <class NextLayer, class Connected = NextLayer>
asio::awaitable<Opened> handshake(Connected next, const http_wire::HttpTarget& target, std::vector<HttpHeader> headers,
                                  std::shared_ptr<TokenSource> tokens) {
  auto state = std::make_shared<bws::SocketState<NextLayer>>(std::move(next));
  // The protocol requires a client to mask the frames it sends, so the state gets a source of
  // keys; accept_websocket sets none.
  state->mask_keys.emplace(std::move(tokens));
  state->ws.set_option(bws::websocket::stream_base::decorator([headers = std::move(headers)](
                                                                   bws::websocket::request_type& request) {
    for (const HttpHeader& h : headers) request.insert(h.name, h.value);
  }));
  bws::websocket::response_type answer;
  auto [ec] = co_await state->ws.async_handshake(answer, target.authority, target.path, bws::kTuple);
  // The server did answer, but not with a switch of protocols, so its status is passed on: a 401
  // reaches the caller as 401. Other errors have no status to report.
  if (ec == bws::websocket::error::upgrade_declined)
    co_return std::unexpected(bws::failure(
        WebSocketErrorKind::handshakeRefused,
        fmt::format("the server refused the WebSocket handshake with status {}", answer.result_int()),
        answer.result_int()));
  if (ec)
    co_return std::unexpected(bws::failure(WebSocketErrorKind::io,
                                           fmt::format("the WebSocket handshake with {} failed: {}", target.authority,
                                                       ec.message())));
  co_return std::make_shared<bws::BeastConnection<NextLayer>>(std::move(state));
}

// Invalid requests and failed connects keep their kind; whatever else went wrong becomes io.
[[nodiscard]] WebSocketError from_http(HttpError error) {
  const WebSocketErrorKind kind = error.kind == HttpErrorKind::invalidRequest ? WebSocketErrorKind::invalidRequest
                                  : error.kind == HttpErrorKind::connectFailed ? WebSocketErrorKind::connectFailed
                                                                               : WebSocketErrorKind::io;
  return bws::failure(kind, std::move(error.message));
}

}  // namespace

asio::awaitable<Opened> connect_websocket(std::string_view url, std::vector<HttpHeader> headers,
                                          const HttpClientOptions& options, std::shared_ptr<TokenSource> tokens) {
  auto target = http_wire::split_url(url, "ws", "wss");
  if (!target) co_return std::unexpected(from_http(std::move(target.error())));
  // Checked before connecting, so a refused header costs no network traffic. The first refusal
  // ends the call.
  for (const HttpHeader& h : headers) {
    if (auto refused = http_wire::header_refusal(h.name, h.value)) co_return std::unexpected(from_http(std::move(*refused)));
  }
  auto connection = co_await http_wire::connect(*target, options);
  if (!connection) co_return std::unexpected(from_http(std::move(connection.error())));
  if (auto* plain = std::get_if<bws::tcp::socket>(&*connection))
    co_return co_await handshake<bws::PlainLayer, bws::tcp::socket>(std::move(*plain), *target, std::move(headers),
                                                                     std::move(tokens));
  co_return co_await handshake<bws::TlsLayer>(std::move(std::get<http_wire::TlsStream>(*connection)), *target,
                                              std::move(headers), std::move(tokens));
}

}  // namespace qvr::platform
