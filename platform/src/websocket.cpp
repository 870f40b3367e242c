/*
 * Accepts WebSocket connections on the server side and holds the frame encoding, mask key supply
 * and read error mapping for both connection layers. accept_websocket works from an HTTP request
 * that has already been read: it rebuilds the request, lets Beast answer it on the socket and
 * wraps the resulting state in a BeastConnection. encode_frame builds a complete frame in a
 * caller's buffer, drawing a key from MaskKeys when the frame has to be masked.
 */
#include "platform/websocket.hpp"

#include <cstdint>
#include <cstring>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>

#include "beast_websocket.hpp"

namespace qvr::platform {

namespace beast_websocket {

template class BeastConnection<PlainLayer>;
template class BeastConnection<TlsLayer>;

WebSocketError read_failure(const beast::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
      ec == beast::http::error::end_of_stream)
    return failure(WebSocketErrorKind::ended, "the WebSocket's connection ended without a close");
  if (ec == asio::error::operation_aborted)
    return failure(WebSocketErrorKind::ended, "the WebSocket was closed on this side");
  return failure(WebSocketErrorKind::io, "reading the WebSocket failed: " + ec.message());
}

// Each key takes the next four unused bytes, and the pool is refilled once fewer than four remain,
// so no byte serves two keys. With used at pool.size() - 4 the last key still fits; the call after
// it refills.
void MaskKeys::draw(unsigned char (&key)[4]) {
  if (used + 4 > pool.size()) {
    tokens->fill(pool);
    used = 0;
  }
  std::memcpy(key, pool.data() + used, 4);
  used += 4;
}

// The payload must fit the 16-bit length, which is not checked here. Up to 125 bytes the length
// sits in the second byte; 300 bytes (0x012c) become 126, 0x01, 0x2c, with the second byte 0xfe
// when masked. A null keys leaves the frame unmasked, as a server sends it.
void encode_frame(std::string& frame, WebSocketKind kind, std::string_view payload, MaskKeys* keys) {
  static_assert(kQuickFrameBytes <= 0xffff, "a quick frame's length fits the 16-bit form");
  frame.clear();
  // FIN and the opcode: 1 text, 2 binary.
  frame.push_back(static_cast<char>(0x80 | (kind == WebSocketKind::text ? 0x1 : 0x2)));
  const unsigned char mask_bit = keys != nullptr ? 0x80 : 0x00;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (keys == nullptr) {
    frame.append(payload);
    return;
  }
  unsigned char key[4];
  keys->draw(key);
  frame.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t at = frame.size();
  frame.resize(at + payload.size());
  char* out = frame.data() + at;
  // Eight bytes at a time: the key repeats every four, so a word of it twice lines up with every
  // offset that is a multiple of eight.
  unsigned char twice[8];
  std::memcpy(twice, key, 4);
  std::memcpy(twice + 4, key, 4);
  std::uint64_t wide = 0;
  std::memcpy(&wide, twice, 8);
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, payload.data() + i, 8);
    word ^= wide;
    std::memcpy(out + i, &word, 8);
  }
  // The index is a multiple of eight here, so the key starts afresh: of 13 bytes, the word loop
  // masks 0 to 7 and this one masks 8 to 12 with key bytes 0, 1, 2, 3, 0.
  for (; i < payload.size(); ++i) out[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
}

}  // namespace beast_websocket

asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketError>> accept_websocket(
    asio::ip::tcp::socket socket, std::string_view target, const std::vector<HttpHeader>& request_fields,
    const std::vector<HttpHeader>& answer_fields) {
  namespace bws = beast_websocket;
  namespace http = boost::beast::http;
  http::request<http::empty_body> request{http::verb::get, target, 11};
  // insert keeps repeated fields side by side, where set would leave just the last one.
  for (const HttpHeader& field : request_fields) request.insert(field.name, field.value);
  auto state = std::make_shared<bws::SocketState<bws::PlainLayer>>(std::move(socket));
  // The fields are captured by copy because the decorator runs later, while the answer is being
  // built.
  state->ws.set_option(bws::websocket::stream_base::decorator([answer_fields](bws::websocket::response_type& answer) {
    for (const HttpHeader& field : answer_fields) answer.set(field.name, field.value);
  }));
  auto [ec] = co_await state->ws.async_accept(request, bws::kTuple);
  if (ec)
    co_return std::unexpected(bws::failure(WebSocketErrorKind::handshakeRefused,
                                           "the request is no WebSocket opening handshake: " + ec.message()));
  co_return std::make_shared<bws::BeastConnection<bws::PlainLayer>>(std::move(state));
}

}  // namespace qvr::platform
