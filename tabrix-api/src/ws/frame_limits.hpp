#pragma once
// The sizes a client may send on the API's WebSocket: at most `kFrameLimit` bytes of payload in one
// frame and `kMessageLimit` in one message. Beast bounds whole messages only, and answers a message
// over its bound with a close frame of its own (1009), where a socket must end as on any failed
// read, without a close frame from the server. So the limits are checked here, on the bytes as
// they come from the connection and before Beast reads them.
//
// `FrameSizeCheck` follows the client's bytes from the first frame after the handshake on,
// reading each frame's head (RFC 6455, section 5.2: the payload length in 7, 7+16 or 7+64 bits,
// then the masking key when the mask bit is set) and skipping its payload. A data frame (opcodes
// 0 to 7) breaks the limits when its payload is over the frame limit, or when it brings its
// message over the message limit (a continuation frame, opcode 0, adds to the message under way;
// any other data frame starts one). Control frames (8 to 15) count toward no message; the
// protocol bounds them to 125 bytes, which Beast checks. Once broken, the check stays broken.
//
// `LimitedSocket` is the TCP connection under the socket's Beast stream, its reads passed through
// one `FrameSizeCheck`: a read hands on the bytes before the head of the first frame that breaks
// a limit, so that whatever came whole before it is still read, and the read after them fails
// with `websocket::error::message_too_big`. Beast then ends the stream as on any failed read of
// its connection. Writes, the closing handshake's teardown and the socket's own close go to the
// TCP socket unchanged (`beast::get_lowest_layer` reaches it).
//
// Threads: neither is safe for concurrent use; a socket's reads run one at a time on its strand.
//
// `is_text_message` is the check of a whole message that follows them, before the socket hands a
// text message on; it lives here, beside the limits, so that what judges a client's bytes can be
// reached without the socket's Beast stream.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tabrix::api::ws {

/// The most payload bytes of one frame.
inline constexpr std::uint64_t kFrameLimit = std::uint64_t{16} << 20;
/// The most payload bytes of one message, over all its frames.
inline constexpr std::uint64_t kMessageLimit = std::uint64_t{64} << 20;

/// Whether a text message as the WebSocket layer read it goes on to the message reader: whether it
/// is UTF-8, which the layer checks at a text's end only in a last frame that brings payload.
[[nodiscard]] bool is_text_message(std::string_view text) noexcept;

/// Follows a client's frames and tells the first that breaks the limits (see the header comment).
class FrameSizeCheck {
 public:
  FrameSizeCheck(std::uint64_t frame_limit, std::uint64_t message_limit) noexcept
      : frame_limit_(frame_limit), message_limit_(message_limit) {}

  /// Follows `bytes`, the next ones from the client, and gives how many of them come before the
  /// head of the first frame that breaks a limit: all of them while none does, none once the check
  /// is broken. A head that began in earlier bytes counts as beginning before `bytes`.
  [[nodiscard]] std::size_t follow(std::span<const unsigned char> bytes) noexcept;
  /// Whether a frame broke a limit.
  [[nodiscard]] bool broken() const noexcept { return broken_; }

 private:
  /// Judges the frame whose head is now whole.
  void judge_head() noexcept;

  std::uint64_t frame_limit_;
  std::uint64_t message_limit_;
  /// The bytes of the next frame's head read so far (at most 2 + 8 + 4).
  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  /// Payload bytes of the current frame still to come.
  std::uint64_t payload_left_ = 0;
  /// Payload bytes of the data message under way.
  std::uint64_t message_ = 0;
  bool broken_ = false;
};

/// A TCP connection whose reads stop before a frame over the limits (see the header comment).
class LimitedSocket {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  explicit LimitedSocket(next_layer_type socket, std::uint64_t frame_limit = kFrameLimit,
                         std::uint64_t message_limit = kMessageLimit)
      : socket_(std::move(socket)), check_(frame_limit, message_limit) {}

  [[nodiscard]] executor_type get_executor() noexcept { return socket_.get_executor(); }
  [[nodiscard]] next_layer_type& next_layer() noexcept { return socket_; }
  [[nodiscard]] const next_layer_type& next_layer() const noexcept { return socket_; }

  /// Reads what the connection has into `buffers`, handing on only the bytes before a frame that
  /// breaks the limits; the read after those fails with `websocket::error::message_too_big`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        LimitedRead<MutableBuffers>{*this, buffers}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct LimitedRead {
    LimitedSocket& stream;
    MutableBuffers buffers;
    bool refusing = false;

    template <class Self>
    void operator()(Self& self) {
      if (refusing) {
        self.complete(boost::beast::websocket::error::message_too_big, 0);
        return;
      }
      if (stream.check_.broken()) {
        // Completed from the executor, never inside the call that started the read.
        refusing = true;
        boost::asio::post(stream.socket_.get_executor(), std::move(self));
        return;
      }
      stream.socket_.async_read_some(buffers, std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec, std::size_t n) {
      if (!ec) n = stream.admit(buffers, n, ec);
      self.complete(ec, n);
    }
  };

  /// The count of the first `n` bytes read into `buffers` that may be handed on; `ec` is set when
  /// none may.
  template <class MutableBuffers>
  std::size_t admit(const MutableBuffers& buffers, std::size_t n, boost::beast::error_code& ec) {
    std::size_t admitted = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
         it != end && n > 0 && !check_.broken(); ++it) {
      const boost::asio::mutable_buffer piece(*it);
      const std::size_t size = std::min(piece.size(), n);
      admitted += check_.follow({static_cast<const unsigned char*>(piece.data()), size});
      n -= size;
    }
    if (check_.broken() && admitted == 0) ec = boost::beast::websocket::error::message_too_big;
    return admitted;
  }

  next_layer_type socket_;
  FrameSizeCheck check_;
};

/// The closing handshake's end of the connection, as for the TCP socket itself.
inline void teardown(boost::beast::role_type role, LimitedSocket& socket, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, LimitedSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tabrix::api::ws
