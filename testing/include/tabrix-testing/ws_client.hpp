#pragma once
// A Beast WebSocket client for the tests of a server on a loopback port, in process or a built
// program: its own io_context, driven from the test's thread, whose reads give up after a few real
// seconds so that a missing frame fails a test instead of hanging it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabrix::core::test {

/// One frame as the client saw it: a text, the server's close, or nothing within the wait.
struct Frame {
  bool closed = false;
  std::string text;
  std::uint16_t code = 0;
  std::string reason;
  bool timed_out = false;

  /// The text, "closed: reason" or "timed out": one string to compare or print.
  [[nodiscard]] std::string shown() const {
    if (timed_out) return "timed out";
    if (closed) return "closed: " + reason;
    return text;
  }
  /// Whether the frame is a message of `kind` (the one member of its JSON object).
  [[nodiscard]] bool is(std::string_view kind) const {
    return !closed && !timed_out && text.starts_with("{\"" + std::string(kind) + "\":");
  }
};

class SocketClient {
 public:
  /// The handshake for `target` with `fields`; false when the server refused it (`refusal` holds
  /// its answer).
  bool open(std::uint16_t port, const std::string& target = "/v1/ws",
            std::vector<std::pair<std::string, std::string>> fields = {}) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [fields](boost::beast::websocket::request_type& request) {
          for (const auto& [name, value] : fields) request.set(name, value);
        }));
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
    });
    boost::beast::error_code ec;
    ws_.handshake(refusal, "127.0.0.1", target, ec);
    return !ec;
  }

  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }
  void ping() { ws_.ping({}); }
  /// Writes `bytes` to the connection as they are, past the WebSocket layer: for frames that the
  /// client's own writes would not make, or only the start of one. The client's later writes
  /// continue the stream where these bytes leave it. False when the write failed.
  bool send_raw(std::string_view bytes) {
    boost::beast::error_code ec;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  /// Sends the `auth` message of `token` and answers the next frame; an `authenticated` one sets
  /// `connection_id`.
  Frame authenticate(const std::string& token) {
    send_text(R"({"auth":")" + token + "\"}");
    Frame answer = next();
    if (answer.is("authenticated")) connection_id = connection_id_of(answer.text);
    return answer;
  }

  /// The next frame, waiting at most `give_up` of real time.
  Frame next(std::chrono::milliseconds give_up = std::chrono::seconds(10)) {
    Frame out;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::error_code> result;
    ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(give_up);
    if (!result) {
      boost::beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      out.timed_out = true;
      return out;
    }
    if (*result) {
      out.closed = true;
      out.code = ws_.reason().code;
      out.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      return out;
    }
    out.text = boost::beast::buffers_to_string(buffer.data());
    return out;
  }
  /// The next frame that is not a message of `kind`, reading past those: for the messages a
  /// server sends every socket of a kind (presence lists to every follower of a report).
  Frame next_but(std::string_view kind) {
    for (;;) {
      Frame frame = next();
      if (!frame.is(kind)) return frame;
    }
  }

  /// Checks that the socket is open: an unreadable text gets its error back.
  void expect_open() {
    send_text("nope");
    const Frame answer = next();
    EXPECT_FALSE(answer.closed) << answer.reason;
    EXPECT_NE(answer.text.find("unreadable message: "), std::string::npos) << answer.text;
  }
  /// Checks that the next frame is the server's close with `reason`.
  void expect_closed(std::string_view reason) {
    const Frame closed = next();
    EXPECT_TRUE(closed.closed) << closed.text;
    EXPECT_EQ(closed.code, 4000);
    EXPECT_EQ(closed.reason, reason);
  }

  /// The connection id of an `authenticated` text.
  static std::string connection_id_of(const std::string& text) {
    const auto at = text.find("\"connectionId\":\"");
    return at == std::string::npos ? std::string() : text.substr(at + 16, 36);
  }

  boost::beast::websocket::response_type refusal;
  int pongs = 0;
  std::string connection_id;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace tabrix::core::test
