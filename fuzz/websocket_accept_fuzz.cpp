// Any request fields as the HTTP server hands an opening handshake on to the platform's server end
// (`accept_websocket`), over a real loopback connection: lines "name: value", byte 0x01 standing
// for a well-formed key. Fields the server would not have handed on (a name that is no token, a
// value with a control byte) make the input one to skip. The peer sends a masked close at once,
// ends its side and reads the answer and what follows until the server's end closes.
//
// A handshake that asks for a WebSocket as the protocol has a client ask (one host, upgrade to
// "websocket", connection "upgrade", a key that is base64 of 16 bytes, version 13) is accepted;
// one without a host, or where no upgrade, connection, key or version field could say so, is
// refused. Accepted: a 101 that upgrades to "websocket" over "upgrade" with the key's accept value,
// the caller's answer fields, no subprotocol and no extension, then the read of the peer's close
// and the close that echoes it. Refused: 400 (426 naming version 13 for another version) with the
// caller's fields and a body of its declared length, the refusal reported, and the end closed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/websocket.hpp"
#include "websocket_loopback.hpp"
#include "websocket_rules.hpp"

namespace {
namespace accept_target {

namespace asio = boost::asio;
namespace platform = qvr::platform;
namespace ws = tabrix::fuzz::ws;
using tabrix::fuzz::check;

constexpr std::string_view kGoodKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::vector<platform::HttpHeader> kAnswerFields = {{"x-frame-options", "DENY"},
                                                         {"access-control-allow-origin", "qvr://localhost"}};
constexpr unsigned char kPeerKey[4] = {0x11, 0x22, 0x33, 0x44};

/// The fields `text` describes; none when the HTTP server would not have handed them on.
std::optional<std::vector<platform::HttpHeader>> request_fields(std::string_view text) {
  std::vector<platform::HttpHeader> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (const char c : line.substr(0, colon))
      if (!ws::is_token_char(c)) return std::nullopt;
    std::string value;
    for (const char c : ws::trimmed(line.substr(colon + 1))) {
      if (c == '\x01') {
        value += kGoodKey;
      } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        return std::nullopt;
      } else {
        value += c;
      }
    }
    fields.push_back({std::string(line.substr(0, colon)), std::move(value)});
  }
  return fields;
}

struct Run {
  std::optional<platform::WebSocketError> refused;
  ws::Reads reads;
  std::string got;  ///< what the peer read
};

std::vector<std::string_view> all(const std::vector<platform::HttpHeader>& fields, std::string_view name) {
  std::vector<std::string_view> values;
  for (const platform::HttpHeader& f : fields)
    if (ws::lowered(f.name) == name) values.push_back(f.value);
  return values;
}

// The peer's connection accepted with `fields` as its handshake's, run to its end.
Run run_accept(ws::Loopback& l, const std::vector<platform::HttpHeader>& fields) {
  Run run;
  const std::string close = ws::frame_of(8, std::string("\x03\xe8", 2), kPeerKey);
  ws::run_both(
      l,
      [&]() -> asio::awaitable<void> {
        ws::tcp::socket socket(l.io);
        auto [error] = co_await socket.async_connect({asio::ip::address_v4::loopback(), l.port}, ws::kPeerTuple);
        check(!error);
        // The close goes only to an end that upgraded: an end that refused closes its socket, and
        // bytes it never read would make that a reset.
        std::size_t from = 0;
        std::optional<std::size_t> end;
        while ((end = co_await ws::read_head(socket, run.got, from)) && run.got.compare(from, 13, "HTTP/1.1 100 ") == 0)
          from = *end;
        const bool upgraded = end && run.got.compare(from, 13, "HTTP/1.1 101 ") == 0;
        co_await ws::send_then_read(socket, upgraded ? std::string_view(close) : std::string_view(), run.got);
      },
      [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await l.acceptor.async_accept(ws::kPeerTuple);
        check(!error);
        auto accepted = co_await platform::accept_websocket(std::move(socket), "/fuzz", fields, kAnswerFields);
        if (accepted) {
          co_await ws::read_all(**accepted, run.reads);
        } else {
          run.refused = accepted.error();
        }
      });

  return run;
}

}  // namespace accept_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace accept_target;
  const auto fields = request_fields(tabrix::fuzz::as_text(data, size));
  if (!fields) return 0;
  const Run run = run_accept(ws::loopback(), *fields);

  // The handshake as the protocol states it, and what no reading of the fields could accept.
  const auto once = [&](std::string_view name, auto holds) {
    const auto values = all(*fields, name);
    return values.size() == 1 && holds(values[0]);
  };
  const auto some = [&](std::string_view name, auto holds) { return std::ranges::any_of(all(*fields, name), holds); };
  const auto anything = [](std::string_view) { return true; };
  const bool strict = once("host", anything) &&
                      once("upgrade", [](std::string_view v) { return ws::token_list_has(v, "websocket") == true; }) &&
                      once("connection", [](std::string_view v) { return ws::token_list_has(v, "upgrade") == true; }) &&
                      once("sec-websocket-key", ws::is_client_key) &&
                      once("sec-websocket-version", [](std::string_view v) { return v == "13"; });
  const bool possible =
      some("host", anything) && some("upgrade", [](std::string_view v) { return ws::holds_word(v, "websocket"); }) &&
      some("connection", [](std::string_view v) { return ws::holds_word(v, "upgrade"); }) &&
      some("sec-websocket-key", anything) && some("sec-websocket-version", [](std::string_view v) { return v == "13"; });
  const bool accepted = !run.refused;
  if (strict) check(accepted);
  if (!possible) check(!accepted);

  // An interim 100 may come first, for a request that expects one.
  std::string_view got = run.got;
  if (got.starts_with("HTTP/1.1 100 ")) {
    const auto interim = ws::read_strict_head(got);
    check(interim.has_value() && interim->fields.size() <= 1);
    got.remove_prefix(interim->size);
  }
  const auto head = ws::read_strict_head(got);
  check(head.has_value());
  got.remove_prefix(head->size);
  for (const platform::HttpHeader& f : kAnswerFields) check(head->all(f.name) == std::vector<std::string_view>{f.value});
  if (accepted) {
    check(head->start.starts_with("HTTP/1.1 101 "));
    check(head->all("upgrade").size() == 1 && ws::lowered(head->all("upgrade")[0]) == "websocket");
    check(head->all("connection").size() == 1 && ws::token_list_has(head->all("connection")[0], "upgrade") == true);
    check(head->all("sec-websocket-accept") ==
          std::vector<std::string_view>{ws::accept_value(all(*fields, "sec-websocket-key").front())});
    check(head->all("sec-websocket-protocol").empty() && head->all("sec-websocket-extensions").empty());
    check(run.reads.size() == 1 && run.reads[0] && run.reads[0]->kind == platform::WebSocketKind::close &&
          run.reads[0]->close_code == 1000);
    const auto frames = ws::sent_frames(got, false);
    check(frames && frames->size() == 1 && (*frames)[0].opcode == 8 && ws::close_code_of((*frames)[0].payload) == 1000);
    return 0;
  }
  check(run.refused->kind == platform::WebSocketErrorKind::handshakeRefused);
  const bool upgrade_required = head->start.starts_with("HTTP/1.1 426 ");
  check(head->start.starts_with("HTTP/1.1 400 ") || upgrade_required);
  if (upgrade_required) check(head->all("sec-websocket-version") == std::vector<std::string_view>{"13"});
  check(head->all("content-length") == std::vector<std::string_view>{std::to_string(got.size())});
  return 0;
}
