#pragma once
// What the WebSocket targets run their peers with: one io_context and listener on 127.0.0.1 for
// the process, a run with a deadline, and the raw socket steps of a peer that writes the fuzzed
// bytes and reads what the platform's end sent back until it ends its side.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/websocket.hpp"
#include "websocket_rules.hpp"

namespace tabrix::fuzz::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kPeerTuple = asio::as_tuple(asio::use_awaitable);

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
};

/// The process's listener, made on first use and kept for every later input.
inline Loopback& loopback() {
  static auto* one = new Loopback();
  return *one;
}

/// Runs `l` until `done` holds; a run past 30 seconds is a hang, and fails.
inline void run_until(Loopback& l, const bool& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done) {
    check(std::chrono::steady_clock::now() < until);
    l.io.run_one_for(std::chrono::milliseconds(100));
  }
  // What the input left queued (a socket's close) runs now rather than in the next input's run;
  // a context that ran out of work stays stopped until restarted.
  l.io.poll();
  l.io.restart();
}

/// Runs `peer` and `end` side by side until both have finished; the callables live until then.
inline void run_both(Loopback& l, const std::function<asio::awaitable<void>()>& peer,
                     const std::function<asio::awaitable<void>()>& end) {
  int finished = 0;
  bool done = false;
  for (const auto* task : {&peer, &end}) {
    asio::co_spawn(l.io, (*task)(), [&](const std::exception_ptr& failure) {
      if (failure) std::rethrow_exception(failure);
      done = ++finished == 2;
    });
  }
  run_until(l, done);
}

/// Appends what `socket` gives to `got` until its peer ends its side or the connection fails.
inline asio::awaitable<void> read_to_end(tcp::socket& socket, std::string& got) {
  std::array<char, 4096> piece;
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(piece), kPeerTuple);
    got.append(piece.data(), n);
    if (error) co_return;
  }
}

/// Reads into `got` until a whole HTTP head follows its first `from` bytes; where that head ends,
/// none when the connection ended first.
inline asio::awaitable<std::optional<std::size_t>> read_head(tcp::socket& socket, std::string& got,
                                                             std::size_t from = 0) {
  std::array<char, 4096> piece;
  for (;;) {
    const std::size_t end = got.find("\r\n\r\n", from);
    if (end != std::string::npos) co_return end + 4;
    auto [error, n] = co_await socket.async_read_some(asio::buffer(piece), kPeerTuple);
    got.append(piece.data(), n);
    if (error && n == 0) co_return std::nullopt;
  }
}

/// Writes `bytes`, ends the peer's side, and reads what comes until the other side ends.
inline asio::awaitable<void> send_then_read(tcp::socket& socket, std::string_view bytes, std::string& got) {
  (void)co_await asio::async_write(socket, asio::buffer(bytes), kPeerTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await read_to_end(socket, got);
}

/// A field of an HTTP head, its name lower-cased.
struct HeadField {
  std::string name;
  std::string value;
};

/// An HTTP head read strictly: a start line and "name: value" lines, each ended by CRLF, the value
/// without its surrounding spaces and tabs.
struct Head {
  std::string start;
  std::vector<HeadField> fields;
  std::size_t size = 0;  ///< of the head, its empty line included

  [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const HeadField& f : fields)
      if (f.name == name) values.push_back(f.value);
    return values;
  }
};

inline bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// The head at the start of `bytes`; none when it is cut short or breaks the strict form (a bare
/// LF, a folded line, a name that is no token, a control byte in a value).
inline std::optional<Head> read_strict_head(std::string_view bytes) {
  Head head;
  std::size_t at = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(at, end - at);
    at = end + 2;
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return std::nullopt;
    if (first) {
      head.start = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (const char c : line.substr(0, colon))
      if (!is_token_char(c)) return std::nullopt;
    const std::string_view value = trimmed(line.substr(colon + 1));
    for (const char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    head.fields.push_back({lowered(line.substr(0, colon)), std::string(value)});
  }
  head.size = at;
  return head;
}

/// Whether a comma-separated list of tokens `value` names `token` (in any case); none when the
/// list is not one of plain tokens.
inline std::optional<bool> token_list_has(std::string_view value, std::string_view token) {
  bool found = false;
  bool any = false;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trimmed(value.substr(0, comma));
    if (!item.empty()) {
      for (const char c : item)
        if (!is_token_char(c)) return std::nullopt;
      any = true;
      if (lowered(item) == token) found = true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return found;
}

/// Whether `value` holds `word` anywhere, in any case: no reading of a field can find a token
/// that is not there.
inline bool holds_word(std::string_view value, std::string_view word) {
  return lowered(value).find(word) != std::string::npos;
}

/// What the platform's end read: its messages, then the close, the end or the failure.
using Reads = std::vector<qvr::platform::WebSocketRead>;

inline asio::awaitable<void> read_all(qvr::platform::WebSocketConnection& connection, Reads& reads) {
  for (;;) {
    reads.push_back(co_await connection.read());
    if (!reads.back() || reads.back()->kind == qvr::platform::WebSocketKind::close) co_return;
    check(reads.size() < 100000);
  }
}

/// The platform's end read exactly what the strict reader finds in the peer's frames.
/// With WS_FUZZ_DEBUG set, what was read and what was expected, for an input's post-mortem.
inline void debug_dump(const Reads& reads, const Reading& expected) {
  if (std::getenv("WS_FUZZ_DEBUG") == nullptr) return;
  for (const auto& r : reads) {
    if (r) {
      std::fprintf(stderr, "read kind %d, %zu bytes, code %d\n", static_cast<int>(r->kind), r->payload.size(),
                   r->close_code ? static_cast<int>(*r->close_code) : -1);
    } else {
      std::fprintf(stderr, "read error %d: %s\n", static_cast<int>(r.error().kind), r.error().message.c_str());
    }
  }
  for (const auto& m : expected.messages)
    std::fprintf(stderr, "expected kind %d, %zu bytes\n", static_cast<int>(m.kind), m.payload.size());
  std::fprintf(stderr, "expected ending %d, code %d, either %d\n", static_cast<int>(expected.ending),
               expected.code ? static_cast<int>(*expected.code) : -1, static_cast<int>(expected.either));
}

inline void check_reads(const Reads& reads, const Reading& expected) {
  using qvr::platform::WebSocketErrorKind;
  debug_dump(reads, expected);
  using qvr::platform::WebSocketKind;
  check(!reads.empty() && reads.size() >= expected.messages.size() + 1);
  for (std::size_t i = 0; i < expected.messages.size(); ++i) check(reads[i] && *reads[i] == expected.messages[i]);
  check(reads.size() == expected.messages.size() + 1);
  const qvr::platform::WebSocketRead& last = reads.back();
  switch (expected.ending) {
    case Ending::closed:
      if (expected.either && !last) {
        check(last.error().kind == WebSocketErrorKind::io);
        break;
      }
      check(last && last->kind == WebSocketKind::close && last->close_code == expected.code &&
            last->payload == expected.reason);
      break;
    case Ending::ended:
      check(!last && last.error().kind == WebSocketErrorKind::ended);
      break;
    case Ending::failed:
      check(!last && last.error().kind == WebSocketErrorKind::io);
      break;
  }
}

/// The frames the platform's end sent its peer (`sent`, after any handshake head) answer the
/// peer's frames: a pong with the payload of every ping, in order, and then the close the reading
/// calls for: the peer's code echoed (1000 for a close without one), the failure's code, or no
/// close at all when the bytes just ran out. `refused_open_code` when the end refused a close
/// whose code the protocol leaves open; `by_client` when the platform's end is the client, whose
/// frames are masked.
inline void check_answers(std::string_view sent, const Reading& expected, bool refused_open_code, bool by_client) {
  using qvr::platform::WebSocketKind;
  const auto frames = sent_frames(sent, by_client);
  check(frames.has_value());
  std::vector<std::string> pings;
  for (const auto& m : expected.messages)
    if (m.kind == WebSocketKind::ping) pings.push_back(m.payload);
  std::size_t pongs = 0;
  std::optional<std::optional<std::uint16_t>> close;
  for (const SentFrame& f : *frames) {
    check(!close);  // nothing after the close
    if (f.opcode == 10) {
      check(pongs < pings.size() && f.payload == pings[pongs]);
      ++pongs;
    } else {
      check(f.opcode == 8 && f.payload.size() <= 125 && f.payload.size() != 1);
      close = close_code_of(f.payload);
    }
  }
  check(pongs == pings.size());
  const bool failed = expected.ending == Ending::failed || (expected.either && refused_open_code);
  if (failed) {
    check(close == std::optional<std::uint16_t>(expected.ending == Ending::failed ? *expected.code : 1002));
  } else if (expected.ending == Ending::closed) {
    check(close == std::optional<std::uint16_t>(expected.code.value_or(1000)));
  } else {
    check(!close);
  }
}

}  // namespace tabrix::fuzz::ws
