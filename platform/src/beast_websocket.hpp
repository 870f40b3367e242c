#pragma once
// A Beast WebSocket stream behind `WebSocketConnection`, for either end and either transport.
// Internal to platform.
//
// Beast reads control frames inside its reads of data messages and tells of them only through its
// control callback, so the stream's read runs on its own, past the `read` calls: the callback and
// the stream's reads queue what they give in the order it came, and each `read` takes the first
// of the queue, else starts the stream's read (when none runs) and waits for it. The stream reads
// on past the message a `read` asked for while less than `kWebSocketReadAhead` bytes of data
// wait, so that a peer that sends many messages is read as fast as it sends, rather than with a
// wake-up of the reader per message.
// The read's state is shared with its completion handler, so that a connection dropped while its
// read runs leaves nothing dangling.
//
// Sends of small data messages skip Beast's write: the connection frames them itself into its
// buffered layer (`kQuickFrameBytes`), where a held run waits without an operation per message.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/continued.hpp"
#include "platform/random.hpp"
#include "platform/waker.hpp"
#include "platform/websocket.hpp"
#include "tls_socket.hpp"

namespace qvr::platform::beast_websocket {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(continued(asio::use_awaitable));

/// The TLS layer under a WebSocket: it gathers a frame's header and payload into one record, and
/// held frames into one socket write.
using TlsLayer = TlsSocket;
/// The layer over a bare socket: Beast's small reads come from one large buffer, and held frames
/// leave in one socket write.
using PlainLayer = BufferedSocket;

[[nodiscard]] inline WebSocketError failure(WebSocketErrorKind kind, std::string message, unsigned status = 0) {
  return {kind, std::move(message), status};
}

/// What a read of the stream that did not give a data message means.
[[nodiscard]] WebSocketError read_failure(const beast::error_code& ec);

/// The largest data message that `send` frames itself, straight into the layer's buffer, rather
/// than through Beast's write: a held run of small messages then costs no operation per message.
/// Larger ones go through Beast, whose writes take a bounded piece at a time.
inline constexpr std::size_t kQuickFrameBytes = tls_socket::kHeldBytes;

/// Masking keys for a client's frames, drawn from `tokens` in batches: a peer must not be able to
/// guess them, so they come from the secure source, never the seeded one.
struct MaskKeys {
  explicit MaskKeys(std::shared_ptr<TokenSource> source) : tokens(std::move(source)) {}
  std::shared_ptr<TokenSource> tokens;
  std::array<std::uint8_t, 256> pool{};
  std::size_t used = pool.size();
  /// The next key into `key`.
  void draw(unsigned char (&key)[4]);
};

/// Writes into `frame` the one final frame of a text or binary message with `payload` (at most
/// `kQuickFrameBytes`), masked with a fresh key of `keys` when given (a client's frames), as
/// RFC 6455 lays it out.
void encode_frame(std::string& frame, WebSocketKind kind, std::string_view payload, MaskKeys* keys);

template <class NextLayer>
struct SocketState {
  template <class... Args>
  explicit SocketState(Args&&... args) : ws(std::forward<Args>(args)...) {
    ws.read_message_max(kWebSocketMessageLimit);
    // Each message goes out as the one frame it came in.
    ws.auto_fragment(false);
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    // Messages are small and answered one by one; Nagle's wait for an acknowledgement would hold
    // each behind the last.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ignored);
  }
  websocket::stream<NextLayer> ws;
  beast::flat_buffer buffer;
  /// What came and no `read` took yet: pings, pongs, data messages, and last the close, the end
  /// or the failure that stopped the stream's reads.
  std::deque<WebSocketRead> arrived;
  /// The payload bytes of the data messages in `arrived`.
  std::size_t arrived_bytes = 0;
  bool reading = false;
  /// The stream gave a close, the end or a failure: it is read no more.
  bool stream_done = false;
  /// A `read` gave the close, the end or the failure.
  bool finished = false;
  /// A close is under way (the caller's, or the failure of a text that is no UTF-8): Beast takes
  /// one close per stream.
  bool closing = false;
  std::shared_ptr<Waker> wake;
  /// The keys of the client's end, whose frames are masked; none at the server's.
  std::optional<MaskKeys> mask_keys;
  /// The frame `send` makes of a small message.
  std::string frame;
};

template <class NextLayer>
class BeastConnection final : public WebSocketConnection {
 public:
  using State = SocketState<NextLayer>;

  /// Over `state`, whose handshake is done.
  explicit BeastConnection(std::shared_ptr<State> state) : state_(std::move(state)) {
    state_->wake = make_waker(state_->ws.get_executor());
    State* raw = state_.get();
    // The stream owns the callback, so the raw pointer lives as long as every call of it.
    state_->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      raw->arrived.push_back(WebSocketMessage{kind == websocket::frame_type::ping ? WebSocketKind::ping : WebSocketKind::pong,
                                              std::string(payload.data(), payload.size()), std::nullopt});
      signal(*raw->wake);
    });
  }

  ~BeastConnection() override {
    asio::dispatch(state_->ws.get_executor(), [state = state_] {
      beast::error_code ignored;
      beast::get_lowest_layer(state->ws).close(ignored);
    });
  }

  BeastConnection(const BeastConnection&) = delete;
  BeastConnection& operator=(const BeastConnection&) = delete;

  asio::awaitable<WebSocketRead> read() override {
    const std::shared_ptr<State> s = state_;
    for (;;) {
      if (s->finished) co_return std::unexpected(failure(WebSocketErrorKind::ended, "the WebSocket has ended"));
      if (!s->arrived.empty()) {
        WebSocketRead result = std::move(s->arrived.front());
        s->arrived.pop_front();
        if (!result || result->kind == WebSocketKind::close) {
          s->finished = true;
        } else if (is_data(result->kind)) {
          s->arrived_bytes -= result->payload.size();
          if (!s->reading && !s->stream_done && s->arrived_bytes < kWebSocketReadAhead) start_read(s);
        }
        co_return result;
      }
      if (!s->reading && !s->stream_done) start_read(s);
      if (!co_await wait_for_signal(s->wake))
        co_return std::unexpected(failure(WebSocketErrorKind::io, "the read of the WebSocket was cancelled"));
    }
  }

  bool has_arrived() const override { return !state_->arrived.empty(); }

  void hold_sends(bool held) override {
    // Held frames wait above the socket; letting them go writes them all at once. A failed write
    // of them fails the next send, and the reads of a socket that broke.
    BufferedSocket& layer = state_->ws.next_layer();
    layer.hold_sends(held);
    if (!held && layer.has_waiting_records())
      layer.async_flush(continued([keep = state_](const beast::error_code&) {}));
  }

  asio::awaitable<WebSocketDone> send(WebSocketMessage message) override {
    const std::shared_ptr<State> s = state_;
    beast::error_code ec;
    switch (message.kind) {
      case WebSocketKind::text:
      case WebSocketKind::binary: {
        if (message.payload.size() <= kQuickFrameBytes && s->ws.is_open()) {
          encode_frame(s->frame, message.kind, message.payload, s->mask_keys ? &*s->mask_keys : nullptr);
          // The whole frame waits in the layer with what is held (Beast's own control frames
          // are whole there too, so frames never mix); it leaves now unless sends are held below
          // the bound.
          BufferedSocket& layer = s->ws.next_layer();
          ec = layer.write_now(s->frame);
          if (!ec && layer.flush_due()) {
            auto [flushed] = co_await layer.async_flush(kTuple);
            ec = flushed;
          }
          break;
        }
        s->ws.text(message.kind == WebSocketKind::text);
        auto [written, n] = co_await s->ws.async_write(asio::buffer(message.payload), kTuple);
        ec = written;
        break;
      }
      case WebSocketKind::ping:
      case WebSocketKind::pong: {
        if (message.payload.size() > websocket::ping_data::static_capacity)
          co_return std::unexpected(failure(WebSocketErrorKind::unsendable,
                                            "a ping or pong carries at most 125 bytes"));
        const websocket::ping_data data(message.payload.data(), message.payload.size());
        auto [sent] = message.kind == WebSocketKind::ping ? co_await s->ws.async_ping(data, kTuple)
                                                           : co_await s->ws.async_pong(data, kTuple);
        ec = sent;
        break;
      }
      default:
        co_return std::unexpected(failure(WebSocketErrorKind::unsendable, "only text, binary, ping and pong are sent"));
    }
    if (ec) co_return std::unexpected(failure(WebSocketErrorKind::io, "sending on the WebSocket failed: " + ec.message()));
    co_return WebSocketDone{};
  }

  asio::awaitable<WebSocketDone> close(std::optional<std::uint16_t> code, std::string_view reason) override {
    const std::shared_ptr<State> s = state_;
    websocket::close_reason why;
    if (code) {
      why.code = *code;
      why.reason.assign(reason.data(), std::min(reason.size(), std::size_t{websocket::reason_string::static_capacity}));
    }
    if (s->closing) co_return std::unexpected(failure(WebSocketErrorKind::io, "the WebSocket is closing already"));
    s->closing = true;
    auto [ec] = co_await s->ws.async_close(why, kTuple);
    if (ec) co_return std::unexpected(failure(WebSocketErrorKind::io, "closing the WebSocket failed: " + ec.message()));
    co_return WebSocketDone{};
  }

 private:
  [[nodiscard]] static bool is_data(WebSocketKind kind) noexcept {
    return kind == WebSocketKind::text || kind == WebSocketKind::binary;
  }

  static void start_read(const std::shared_ptr<State>& s) {
    s->reading = true;
    // The stream's reads follow each other, and follow the `read` that started the first.
    s->ws.async_read(s->buffer, continued([s](const beast::error_code& ec, std::size_t) {
      s->reading = false;
      if (!ec && s->ws.got_text() && !websocket::detail::check_utf8(
                                          static_cast<const char*>(s->buffer.data().data()), s->buffer.size())) {
        // Beast judges a text's UTF-8 as its bytes come, and misses a last character cut short
        // when the message's last frame is empty; the connection fails as Beast fails it for
        // any other text that is no UTF-8.
        s->buffer.consume(s->buffer.size());
        s->arrived.push_back(std::unexpected(
            failure(WebSocketErrorKind::io, "reading the WebSocket failed: a text message is not UTF-8")));
        s->stream_done = true;
        if (!s->closing) {
          s->closing = true;
          s->ws.async_close(websocket::close_code::bad_payload, continued([s](const beast::error_code&) {}));
        }
      } else if (!ec) {
        std::string payload = beast::buffers_to_string(s->buffer.data());
        s->buffer.consume(s->buffer.size());
        s->arrived_bytes += payload.size();
        s->arrived.push_back(WebSocketMessage{s->ws.got_text() ? WebSocketKind::text : WebSocketKind::binary,
                                              std::move(payload), std::nullopt});
      } else if (ec == websocket::error::closed) {
        const websocket::close_reason& why = s->ws.reason();
        std::optional<std::uint16_t> code;
        if (why.code != websocket::close_code::none) code = static_cast<std::uint16_t>(why.code);
        s->arrived.push_back(
            WebSocketMessage{WebSocketKind::close, std::string(why.reason.data(), why.reason.size()), code});
        s->stream_done = true;
      } else {
        s->arrived.push_back(std::unexpected(read_failure(ec)));
        s->stream_done = true;
      }
      if (!s->stream_done && s->arrived_bytes < kWebSocketReadAhead) start_read(s);
      signal(*s->wake);
    }));
  }

  std::shared_ptr<State> state_;
};

extern template class BeastConnection<PlainLayer>;
extern template class BeastConnection<TlsLayer>;

}  // namespace qvr::platform::beast_websocket

namespace qvr::platform {

// The WebSocket's closing handshake over a bare socket sends what waits, then ends the socket as
// Beast ends a TCP socket of its own.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, BufferedSocket& stream, TeardownHandler&& handler) {
  stream.async_flush([&stream, role, handler = std::forward<TeardownHandler>(handler)](
                         const boost::system::error_code& /*flushed*/) mutable {
    boost::beast::websocket::async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

// The WebSocket's closing handshake ends the TLS session before the socket closes.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type /*role*/, TlsSocket& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

}  // namespace qvr::platform
