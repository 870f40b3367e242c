// Any bytes as a server's answer to the platform's WebSocket client (`connect_websocket`) over a
// real loopback connection, byte 0x01 standing for the "Sec-WebSocket-Accept" value that answers
// the client's key; what follows the answer's head goes on as the server's frames.
//
// The client's request must be the opening handshake exactly: "GET /fuzz HTTP/1.1", a host of the
// listener's address, upgrade and connection asking for a WebSocket, a key that is base64 of 16
// bytes, version 13, the caller's headers once each, and nothing else.
// A strict head with another status is a refusal with that status (or, where the head frames a
// body or its connection field is no list of tokens, a failure to read it); a 101 opens the
// socket when it upgrades to "websocket" over "upgrade" and carries the key's accept value, one of
// each, and fails the handshake when no upgrade, connection or accept value it holds could say
// so. An opened socket then reads the frames as the frames target holds them to be read
// (websocket_rules.hpp), and answers them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/websocket.hpp"
#include "platform/websocket_client.hpp"
#include "websocket_loopback.hpp"
#include "websocket_rules.hpp"

namespace {
namespace handshake_target {

namespace asio = boost::asio;
namespace platform = qvr::platform;
namespace ws = tabrix::fuzz::ws;
using tabrix::fuzz::check;

const std::vector<platform::HttpHeader> kCallerHeaders = {{"origin", "https://www.quorvia.localhost"},
                                                          {"cookie", "jar=1"}};

struct Run {
  std::string request;  ///< the client's head as the peer read it
  std::string answer;   ///< the input with its accept value in place
  std::string sent;     ///< what the client sent after its head
  std::optional<std::expected<void, platform::WebSocketError>> opened;
  ws::Reads reads;
};

std::string with_accept(std::string_view input, std::string_view accept) {
  std::string out;
  for (const char c : input) {
    if (c == '\x01') out += accept;
    else out += c;
  }
  return out;
}

void run_exchange(ws::Loopback& l, std::string_view input, Run& run) {
  ws::run_both(
      l,
      [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await l.acceptor.async_accept(ws::kPeerTuple);
        check(!error);
        check((co_await ws::read_head(socket, run.request)).has_value());
        const std::size_t end = run.request.find("\r\n\r\n") + 4;
        check(end == run.request.size());
        const auto head = ws::read_strict_head(run.request);
        std::string key;
        if (head && head->all("sec-websocket-key").size() == 1) key = std::string(head->all("sec-websocket-key")[0]);
        run.answer = with_accept(input, ws::accept_value(key));
        co_await ws::send_then_read(socket, run.answer, run.sent);
      },
      [&]() -> asio::awaitable<void> {
        const platform::HttpClientOptions options;
        auto opened = co_await platform::connect_websocket("ws://127.0.0.1:" + std::to_string(l.port) + "/fuzz",
                                                           kCallerHeaders, options);
        if (opened) {
          run.opened.emplace();
          co_await ws::read_all(**opened, run.reads);
        } else {
          run.opened.emplace(std::unexpected(opened.error()));
        }
      });
}

void check_request(const Run& run, std::uint16_t port) {
  const auto head = ws::read_strict_head(run.request);
  check(head && head->start == "GET /fuzz HTTP/1.1");
  std::vector<std::string> names;
  for (const ws::HeadField& f : head->fields) names.push_back(f.name);
  std::ranges::sort(names);
  check(names == std::vector<std::string>{"connection", "cookie", "host", "origin", "sec-websocket-key",
                                          "sec-websocket-version", "upgrade"});
  check(head->all("host")[0] == "127.0.0.1:" + std::to_string(port));
  check(ws::lowered(head->all("upgrade")[0]) == "websocket");
  check(ws::token_list_has(head->all("connection")[0], "upgrade") == true);
  check(ws::is_client_key(head->all("sec-websocket-key")[0]));
  check(head->all("sec-websocket-version")[0] == "13");
  check(head->all("origin")[0] == kCallerHeaders[0].value && head->all("cookie")[0] == kCallerHeaders[1].value);
}

/// The status of a start line "HTTP/1.1 DDD reason"; none for another.
std::optional<unsigned> status_of(std::string_view start) {
  if (start.size() < 13 || !start.starts_with("HTTP/1.1 ") || start[12] != ' ') return std::nullopt;
  unsigned status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (start[i] < '0' || start[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(start[i] - '0');
  }
  if (status < 100) return std::nullopt;
  for (const char c : start.substr(13))
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
  return status;
}

/// Whether exactly one field `name` is there and `holds` of it.
template <class Holds>
bool one(const ws::Head& head, std::string_view name, Holds holds) {
  const auto values = head.all(name);
  return values.size() == 1 && holds(values[0]);
}

template <class Holds>
bool any(const ws::Head& head, std::string_view name, Holds holds) {
  return std::ranges::any_of(head.all(name), holds);
}

}  // namespace handshake_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace handshake_target;
  const std::string_view input = tabrix::fuzz::as_text(data, size);
  ws::Loopback& l = ws::loopback();
  Run run;
  run_exchange(l, input, run);

  check_request(run, l.port);
  const std::string expected_accept = ws::accept_value(ws::read_strict_head(run.request)->all("sec-websocket-key")[0]);
  const bool opened = run.opened->has_value();
  if (!opened) check(run.sent.empty());
  const auto head = ws::read_strict_head(run.answer);
  const std::optional<unsigned> status = head ? status_of(head->start) : std::nullopt;
  if (!head || !status) {
    // No strict answer: whatever the client makes of it, it never opens on less than a 101 that
    // names all three.
    if (opened) {
      const std::string answer = ws::lowered(run.answer);
      check(run.answer.starts_with("HTTP/1.1 101") && answer.find("websocket") != std::string::npos &&
            answer.find("upgrade") != std::string::npos && run.answer.find(expected_accept) != std::string::npos);
    }
    return 0;
  }
  // Fields the client's HTTP parser reads for itself (the body's framing, the connection's
  // options): a value it takes apart and cannot may fail the read where a status would be given.
  const auto list_of_tokens = [](std::string_view v) { return ws::token_list_has(v, "").has_value(); };
  const bool framed = !head->all("content-length").empty() || !head->all("transfer-encoding").empty() ||
                      !head->all("proxy-connection").empty() ||
                      !std::ranges::all_of(head->all("connection"), list_of_tokens);
  if (*status != 101) {
    check(!opened);
    const platform::WebSocketError& e = run.opened->error();
    if (!framed || e.kind != platform::WebSocketErrorKind::io)
      check(e.kind == platform::WebSocketErrorKind::handshakeRefused && e.status == *status);
    return 0;
  }
  const auto is_accept = [&](std::string_view v) { return v == expected_accept; };
  const auto upgrades = [](std::string_view v) { return ws::token_list_has(v, "websocket") == true; };
  const auto connects = [](std::string_view v) { return ws::token_list_has(v, "upgrade") == true; };
  const bool strict = one(*head, "upgrade", upgrades) && one(*head, "connection", connects) &&
                      one(*head, "sec-websocket-accept", is_accept);
  const bool possible = any(*head, "upgrade", [](std::string_view v) { return ws::holds_word(v, "websocket"); }) &&
                        any(*head, "connection", [](std::string_view v) { return ws::holds_word(v, "upgrade"); }) &&
                        any(*head, "sec-websocket-accept", is_accept);
  if (strict && !framed) check(opened);
  if (!possible) check(!opened && run.opened->error().kind == platform::WebSocketErrorKind::io);
  if (!opened) return 0;
  check(possible);
  if (framed) return 0;
  const std::string_view frames = std::string_view(run.answer).substr(head->size);
  const ws::Reading expected = ws::read_frames(frames, false, platform::kWebSocketMessageLimit);
  ws::check_reads(run.reads, expected);
  ws::check_answers(run.sent, expected, !run.reads.back(), true);
  return 0;
}
