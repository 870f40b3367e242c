#pragma once
// A WebSocket seen message by message, whichever end opened it: the server's side of an upgraded
// HTTP connection (`accept_websocket`) or the client's side (websocket_client.hpp). A relay that
// passes messages from one socket to another works over this interface alone.
//
// Messages are text (UTF-8), binary, ping and pong, each with its payload whole, and a close with
// its code and reason. Unlike most WebSocket libraries this one shows the caller every ping and
// pong that arrives, as messages of their own, between the data messages in the order they came;
// the library still answers each ping with a pong of its own, and a close with a close.
//
// Contract:
// - One `read` and one `send` (or `close`) may run at a time, at the same time as each other; a
//   second read while one runs, or a second send, is not allowed.
// - A connection does its I/O on the executor of the socket it was made from, and is called from
//   there only (a strand where the program runs many threads). It may be dropped from anywhere: the
//   socket then closes on that executor and any read under way ends.
// - After a read gave a close, the end or a failure, every later read gives the end.
// - A data message larger than the connection's bound (`kWebSocketMessageLimit`) fails the read.
// - The connection reads on ahead of the `read` calls while less than `kWebSocketReadAhead` bytes
//   of data messages wait to be read, so a peer's messages are taken as fast as it sends them and a
//   caller that reads slowly holds back the peer once that much waits.
//   No timer runs: an idle connection stays open as long as both ends keep it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"

namespace qvr::platform {

/// The largest data message a connection takes whole.
inline constexpr std::size_t kWebSocketMessageLimit = 64U << 20U;
/// How many bytes of data messages a connection reads ahead of its `read` calls before it waits
/// for them (one message more may arrive past it).
inline constexpr std::size_t kWebSocketReadAhead = 256U << 10U;

enum class WebSocketKind : std::uint8_t {
  text,
  binary,
  ping,
  pong,
  close,
  /// A frame of no kind above; this library never reads one, but a relay drops it.
  other,
};

struct WebSocketMessage {
  WebSocketKind kind = WebSocketKind::text;
  /// The text's UTF-8, the bytes of binary, ping and pong (at most 125 for these two), a close's
  /// reason.
  std::string payload;
  /// A close's status code; none for a close without one.
  std::optional<std::uint16_t> close_code;
  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

enum class WebSocketErrorKind : std::uint8_t {
  invalidRequest,    ///< the URL or a header cannot be sent
  connectFailed,     ///< no connection (refused, not resolved, TLS not accepted)
  handshakeRefused,  ///< the server answered the opening handshake with another status
  ended,             ///< the connection ended without a close, or a close was already read
  io,                ///< the connection failed, or the peer broke the protocol
  unsendable,        ///< the message cannot go out as it is (a close, a control payload over 125 bytes)
};

struct WebSocketError {
  WebSocketErrorKind kind = WebSocketErrorKind::io;
  /// A sentence for logs ("the server refused the WebSocket handshake with status 401").
  std::string message;
  /// The status the server gave a handshake it refused (the client's end); 0 otherwise.
  unsigned status = 0;
  friend bool operator==(const WebSocketError&, const WebSocketError&) = default;
};

using WebSocketRead = std::expected<WebSocketMessage, WebSocketError>;
using WebSocketDone = std::expected<void, WebSocketError>;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  /// The next message: text, binary, ping, pong or close; an error once the connection ended or
  /// failed.
  [[nodiscard]] virtual boost::asio::awaitable<WebSocketRead> read() = 0;

  /// Sends a text, binary, ping or pong message as one frame; done once the frame is written and
  /// flushed to the connection. A close or another kind is `unsendable`, as is a ping or pong with
  /// more than 125 bytes.
  [[nodiscard]] virtual boost::asio::awaitable<WebSocketDone> send(WebSocketMessage message) = 0;

  /// Whether a message has arrived that `read` would give without waiting.
  [[nodiscard]] virtual bool has_arrived() const { return false; }

  /// While held, sent frames stay with the connection's transport rather than going out each on
  /// its own, so that a run of sends leaves in as few packets as it fills; releasing sends what is
  /// held at once. A sender holds only while it has more to send straight away, and releases
  /// before it waits for anything.
  virtual void hold_sends(bool /*held*/) {}

  /// Sends a close frame (with `code` and `reason`, or with no payload at all when `code` is none),
  /// flushes it and waits for the peer's close, then ends the connection.
  [[nodiscard]] virtual boost::asio::awaitable<WebSocketDone> close(std::optional<std::uint16_t> code = std::nullopt,
                                                                    std::string_view reason = {}) = 0;
};

/// The server's side of `socket` over which `target` and `request_fields` (the opening
/// handshake's request, already read by the HTTP server) asked for a WebSocket: the handshake is
/// checked and answered 101 with `answer_fields` added and no subprotocol. A request that is no
/// opening handshake is answered with Beast's refusal and fails with `handshakeRefused`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketError>>
accept_websocket(boost::asio::ip::tcp::socket socket, std::string_view target,
                 const std::vector<HttpHeader>& request_fields, const std::vector<HttpHeader>& answer_fields = {});

}  // namespace qvr::platform
