// Any bytes as what a client sends on the API's WebSocket after the opening handshake. The first
// two bytes set small frame and message limits and the size of the reads the bytes come in; the
// rest is the client's frames.
// - The limits' check stops exactly before the head of the first data frame over the frame limit
//   or bringing its message over the message limit, as a plain walk over the frames finds it; when
//   the reads cut that head, what came of it in earlier reads has been handed on, and no more.
// - The bytes it hands on go to the WebSocket server's reader, set up as a socket sets it: masks,
//   lengths, fragments, control frames and close codes are the reader's to judge. Since the check
//   has stopped any frame over the limits, the reader never refuses a message for its size (it
//   would answer with a close frame of its own); every message it reads keeps within the limits,
//   a text message that the socket passes on is UTF-8, and a close the client sent has a code
//   that a close frame may carry and a reason in UTF-8.

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ws/frame_limits.hpp"
#include "websocket_rules.hpp"

namespace {

using tabrix::fuzz::check;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Limits {
  std::uint64_t frame;
  std::uint64_t message;
};

struct Breaking {
  std::size_t at;    ///< where its head begins; the size of the bytes when no frame breaks
  std::size_t head;  ///< the size of its head
};

// The first frame that breaks `limits`, walking whole frames (a head cut short by the end breaks
// nothing yet).
Breaking first_breaking_head(std::string_view bytes, Limits limits) {
  std::uint64_t message = 0;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned opcode = byte(0) & 0x0F;
    const unsigned short_length = byte(1) & 0x7F;
    const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t head = 2 + extended + ((byte(1) & 0x80) != 0 ? 4 : 0);
    if (bytes.size() - at < head) break;
    std::uint64_t length = short_length;
    if (extended != 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | byte(2 + i);
    }
    if (opcode < 8) {
      if (length > limits.frame) return {at, head};
      const std::uint64_t total = (opcode == 0 ? message : 0) + length;
      if (total > limits.message) return {at, head};
      message = total;
    }
    if (length > bytes.size() - at - head) break;
    at += head + static_cast<std::size_t>(length);
  }
  return {bytes.size(), 0};
}

// Whether a close frame may carry `code`: none below 1000, none of the protocol's that only name
// what happened without a frame (1005, 1006, 1015), none of those it has not given out (1004,
// 1016 to 2999).
bool may_be_sent(std::uint16_t code) {
  if (code < 1000 || (code >= 1016 && code <= 2999)) return false;
  return code != 1004 && code != 1005 && code != 1006 && code != 1015;
}

std::size_t admitted_in_reads(std::string_view bytes, Limits limits, std::size_t read_size) {
  tabrix::api::ws::FrameSizeCheck limit_check(limits.frame, limits.message);
  std::size_t admitted = 0;
  for (std::size_t at = 0; at < bytes.size(); at += read_size) {
    const std::string_view piece = bytes.substr(at, read_size);
    const std::size_t passed =
        limit_check.follow({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
    check(passed <= piece.size());
    admitted += passed;
    if (passed < piece.size()) {
      check(limit_check.broken());
      break;
    }
  }
  check(limit_check.broken() == (admitted < bytes.size()));
  return admitted;
}

constexpr std::string_view kHandshake =
    "GET /v1/ws HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

void read_as_the_socket_does(std::string_view bytes, Limits limits) {
  boost::asio::io_context io;
  websocket::stream<beast::test::stream> ws(io);
  beast::test::stream client(io);
  ws.next_layer().connect(client);
  ws.next_layer().append(kHandshake);
  ws.next_layer().append(bytes);
  ws.next_layer().close_remote();
  ws.read_message_max(limits.message);
  beast::error_code ec;
  ws.accept(ec);
  check(!ec);
  beast::flat_buffer buffer;
  for (;;) {
    const std::size_t size = ws.read(buffer, ec);
    if (ec) break;
    check(size == buffer.size() && size <= limits.message);
    if (ws.got_text()) {
      const std::string text = beast::buffers_to_string(buffer.data());
      if (tabrix::api::ws::is_text_message(text)) check(tabrix::fuzz::ws::is_utf8(text));
    }
    buffer.clear();
  }
  check(ec != websocket::error::message_too_big);
  if (ec == websocket::error::closed && ws.reason().code != websocket::close_code::none) {
    check(may_be_sent(ws.reason().code));
    check(tabrix::fuzz::ws::is_utf8(std::string_view(ws.reason().reason.data(), ws.reason().reason.size())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Limits about the largest control frame, so that lengths of 7 and 16 bits both reach them.
  const std::uint64_t frame_limit = std::uint64_t{data[0]} + 1;
  const Limits limits{frame_limit, frame_limit * ((data[1] & 0x03) + 1)};
  const std::size_t read_size = (data[1] >> 2) + 1;
  const std::string_view bytes = tabrix::fuzz::as_text(data + 2, size - 2);

  const Breaking breaking = first_breaking_head(bytes, limits);
  check(admitted_in_reads(bytes, limits, bytes.size() + 1) == breaking.at);
  const std::size_t admitted = admitted_in_reads(bytes, limits, read_size);
  check(admitted == breaking.at || (admitted > breaking.at && admitted < breaking.at + breaking.head));
  read_as_the_socket_does(bytes.substr(0, admitted), limits);
  return 0;
}
