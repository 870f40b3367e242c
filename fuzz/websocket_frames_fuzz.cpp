// Any bytes as the frames a peer sends one of the platform's WebSocket ends (websocket.hpp) over a
// real loopback connection, after an opening handshake that succeeds: bit 0x01 of the first byte
// picks the end that reads them, the server's (`accept_websocket`: a client's frames, which must
// be masked) or the client's (`connect_websocket`: a server's, which must not be); the rest are
// the frames. The peer writes them, ends its side and reads what comes back until the end closes.
//
// The end must read what a strict reader of the protocol (websocket_rules.hpp) finds in the
// frames: each ping, pong and data message, text only as well-formed UTF-8, in order, then the
// close with its code and reason, the end of the connection, or a failure at the first frame that
// breaks the protocol (reserved bits or opcodes, a fragmented or long control frame, a frame
// masked the wrong way, a length not in its shortest form, a continuation out of place, a message
// over the end's bound, a text that is no UTF-8, a close of one byte, a code no close may carry, a
// reason that is no UTF-8). What it sends back must answer them: a pong for every ping, and the
// close the reading calls for (the peer's code echoed, 1002 for a broken protocol, 1007 for a
// text that is no UTF-8, 1009 for a message too large), or none when the bytes just ran out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/websocket.hpp"
#include "platform/websocket_client.hpp"
#include "websocket_loopback.hpp"
#include "websocket_rules.hpp"

namespace {
namespace frames_target {

namespace asio = boost::asio;
namespace platform = qvr::platform;
namespace ws = tabrix::fuzz::ws;
using tabrix::fuzz::check;

/// A browser's opening handshake, as the HTTP server hands its fields on.
const std::vector<platform::HttpHeader> kBrowserFields = {{"Host", "127.0.0.1"},
                                                          {"Upgrade", "websocket"},
                                                          {"Connection", "Upgrade"},
                                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                          {"Sec-WebSocket-Version", "13"}};

struct Run {
  ws::Reads reads;
  std::string sent;  ///< what the peer got, handshake head and all
};

// The server's end over an accepted socket, read to its close; the peer connects, sends the
// frames and reads the 101 answer and the rest.
void run_server_end(ws::Loopback& l, std::string_view frames, Run& run) {
  ws::run_both(
      l,
      [&]() -> asio::awaitable<void> {
        ws::tcp::socket socket(l.io);
        auto [error] = co_await socket.async_connect({asio::ip::address_v4::loopback(), l.port}, ws::kPeerTuple);
        check(!error);
        co_await ws::send_then_read(socket, frames, run.sent);
      },
      [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await l.acceptor.async_accept(ws::kPeerTuple);
        check(!error);
        auto accepted = co_await platform::accept_websocket(std::move(socket), "/fuzz", kBrowserFields);
        check(accepted.has_value());
        co_await ws::read_all(**accepted, run.reads);
      });
}

// The client's end of a connection to the peer, which answers the handshake as a server does and
// sends the frames after it.
void run_client_end(ws::Loopback& l, std::string_view frames, Run& run) {
  ws::run_both(
      l,
      [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await l.acceptor.async_accept(ws::kPeerTuple);
        check(!error);
        std::string request;
        check((co_await ws::read_head(socket, request)).has_value());
        const auto head = ws::read_strict_head(request);
        check(head && head->all("sec-websocket-key").size() == 1);
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " +
                                   ws::accept_value(head->all("sec-websocket-key")[0]) + "\r\n\r\n";
        co_await ws::send_then_read(socket, answer + std::string(frames), run.sent);
      },
      [&]() -> asio::awaitable<void> {
        const platform::HttpClientOptions options;
        auto opened = co_await platform::connect_websocket(
            "ws://127.0.0.1:" + std::to_string(l.port) + "/fuzz", {}, options);
        check(opened.has_value());
        co_await ws::read_all(**opened, run.reads);
      });
}

}  // namespace frames_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace frames_target;
  if (size < 1) return 0;
  const bool server_end = (data[0] & 0x01) == 0;
  const std::string_view frames = tabrix::fuzz::as_text(data + 1, size - 1);
  ws::Loopback& l = ws::loopback();
  Run run;
  if (server_end) {
    run_server_end(l, frames, run);
  } else {
    run_client_end(l, frames, run);
  }

  const ws::Reading expected = ws::read_frames(frames, server_end, platform::kWebSocketMessageLimit);
  ws::check_reads(run.reads, expected);
  std::string_view sent = run.sent;
  if (server_end) {
    const auto head = ws::read_strict_head(sent);
    check(head && head->start.starts_with("HTTP/1.1 101 "));
    sent.remove_prefix(head->size);
  }
  ws::check_answers(sent, expected, !run.reads.back(), !server_end);
  return 0;
}
