// Any bytes as what a client sends one connection of the HTTP server, over loopback, its sending
// side ended after the last byte: the first byte says how the handler takes each request's body
// (two bits a request, in turn: left unread, read whole under 1 MiB, read whole under 8 bytes, or
// chunk by chunk), the rest is the connection's bytes. Beast's own request parser over the same
// bytes, one request after another, is the measure: the handler sees exactly the heads it parses
// (method, target, version, fields) up to the request after which the server must end the
// connection, and each body as it parses it (whole, too large, or broken off after the same
// bytes); a body left unread is thrown away and the next request read after it; a head that does
// not parse is answered 400 (431 past the head limit) and ends the connection; a body announced
// with "expect: 100-continue" is answered "100 Continue" exactly when the handler starts reading
// it, and one never asked for ends the connection after its answer. The client reads back, in
// order, every interim and final answer that this makes, and nothing else.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace {
namespace http_connection_target {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = tabrix::api::http;
using asio::ip::tcp;
using tabrix::fuzz::check;

enum class BodyMode : std::uint8_t { unread, whole, whole_small, chunks };
constexpr std::uint64_t kWholeLimit = 1U << 20U;
constexpr std::uint64_t kSmallLimit = 8;

/// What the handler made of a request's body.
struct BodyOutcome {
  enum class Kind : std::uint8_t { unread, whole, too_large, broken };
  Kind kind = Kind::unread;
  /// The body for `whole`; for chunks, what arrived before the end or the break.
  std::string bytes;
  friend bool operator==(const BodyOutcome&, const BodyOutcome&) = default;
};

struct Seen {
  http::Request head;
  BodyOutcome body;
};

/// What the handler saw of the input being run; the target runs one input at a time.
struct Run {
  std::uint8_t modes = 0;
  std::vector<Seen> seen;
};
Run current;

BodyMode mode_of(std::size_t request) {
  return static_cast<BodyMode>((current.modes >> (2 * (request % 4))) & 3);
}

class RecordingHandler final : public http::Handler {
 public:
  RecordingHandler() {
    // Backstops only: the client ends its side after its last byte, so no wait runs out.
    settings_.request_head_timeout = std::chrono::seconds(20);
    settings_.body_progress_timeout = std::chrono::seconds(20);
    settings_.keep_alive_timeout = std::chrono::seconds(20);
    settings_.write_progress_timeout = std::chrono::seconds(20);
    settings_.max_connections = 64;
  }
  const tabrix::api::ServerSettings& settings() const override { return settings_; }

  asio::awaitable<http::Response> serve(const http::Request& request, http::RequestBody& body) const override {
    const std::size_t index = current.seen.size();
    current.seen.push_back({request, {}});
    BodyOutcome outcome;
    switch (mode_of(index)) {
      case BodyMode::unread: break;
      case BodyMode::whole:
      case BodyMode::whole_small: {
        auto read = co_await body.read_whole(mode_of(index) == BodyMode::whole ? kWholeLimit : kSmallLimit);
        if (read) {
          outcome = {BodyOutcome::Kind::whole, std::move(*read)};
        } else {
          outcome.kind = read.error().status == 413 ? BodyOutcome::Kind::too_large : BodyOutcome::Kind::broken;
        }
        break;
      }
      case BodyMode::chunks:
        outcome.kind = BodyOutcome::Kind::whole;
        for (;;) {
          auto chunk = co_await body.next_chunk();
          if (!chunk) {
            outcome.kind = BodyOutcome::Kind::broken;
            break;
          }
          if (!*chunk) break;
          outcome.bytes += **chunk;
        }
        break;
    }
    current.seen[index].body = std::move(outcome);
    co_return http::text_response(200, http::kPlainText, std::to_string(index));
  }

 private:
  tabrix::api::ServerSettings settings_;
};

struct Served {
  asio::io_context context;
  tcp::endpoint endpoint;
  std::shared_ptr<http::HttpServer> server;
  Served() {
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    endpoint = acceptor.local_endpoint();
    server = http::HttpServer::start(std::move(acceptor), std::make_shared<RecordingHandler>());
  }
};

Served& served() {
  static auto* one = new Served();
  return *one;
}

/// Sends `bytes` on one connection, ends the sending side, and gives all the server answered.
std::string exchange(std::string bytes) {
  Served& s = served();
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto socket = std::make_shared<tcp::socket>(s.context);
  std::string answered;
  bool written = false;
  bool read = false;
  asio::co_spawn(
      s.context,
      [&]() -> asio::awaitable<void> {
        auto [connect_error] = co_await socket->async_connect(s.endpoint, kTuple);
        check(!connect_error);
        asio::co_spawn(
            s.context,
            [&]() -> asio::awaitable<void> {
              co_await asio::async_write(*socket, asio::buffer(bytes), kTuple);
              boost::system::error_code ignored;
              socket->shutdown(tcp::socket::shutdown_send, ignored);
              written = true;
            },
            asio::detached);
        std::array<char, 4096> piece;
        for (;;) {
          auto [error, n] = co_await socket->async_read_some(asio::buffer(piece), kTuple);
          answered.append(piece.data(), n);
          if (error) break;
        }
        read = true;
      },
      asio::detached);
  // A server that waits on after the client's end would hang the run: a deadline far past any
  // exchange's need reports it with the input.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  s.context.restart();
  while (!written || !read) {
    check(std::chrono::steady_clock::now() < give_up);
    s.context.run_one_for(std::chrono::milliseconds(100));
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  // The server's side of the connection closes once it finds the client gone.
  s.context.poll();
  return answered;
}

// -- What Beast's parser makes of the same bytes, and what the server must then do.

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

/// One answer the client must read: its status, and its body unless it answers HEAD.
struct Answer {
  unsigned status = 0;
  std::string body;
  bool to_head = false;
};

struct Expected {
  std::vector<Seen> seen;
  std::vector<Answer> answers;
};

using Parser = bhttp::request_parser<bhttp::string_body>;

/// Feeds `parser` the bytes from `at` on until `done()` holds; at the end of the bytes the parser
/// learns that the stream ended. The error that stopped it, if any.
template <class Done>
beast::error_code feed(Parser& parser, std::string_view bytes, std::size_t& at, Done done) {
  while (!done()) {
    beast::error_code ec;
    // Beast's parser is never handed an empty buffer: inside a chunk it waits on one for ever.
    const std::size_t n =
        at == bytes.size() ? 0 : parser.put(asio::buffer(bytes.data() + at, bytes.size() - at), ec);
    at += n;
    // No progress over what is left: the parser needs bytes that the stream's end denies it.
    if (n == 0 && (!ec || ec == bhttp::error::need_more)) {
      parser.put_eof(ec);
      return ec ? ec : beast::error_code(bhttp::error::partial_message);
    }
    if (ec && ec != bhttp::error::need_more) return ec;
  }
  return {};
}

Expected expected_of(std::string_view bytes) {
  Expected out;
  std::size_t at = 0;
  for (std::size_t index = 0;; ++index) {
    // A connection whose client has ended between requests ends without a word.
    if (at == bytes.size()) break;
    Parser parser;
    parser.header_limit(http::kHeaderLimit);
    parser.body_limit(boost::none);
    if (const auto ec = feed(parser, bytes, at, [&] { return parser.is_header_done(); })) {
      out.answers.push_back({ec == bhttp::error::header_limit ? 431U : 400U, "", false});
      break;
    }
    const auto& message = parser.get();
    Seen seen;
    seen.head.method = std::string(message.method_string());
    seen.head.target = std::string(message.target());
    seen.head.version = message.version();
    for (const auto& field : message) seen.head.fields.add(field.name_string(), std::string(field.value()));
    const auto expect = seen.head.fields.first("expect");
    const bool expects_continue = expect && same_ignoring_case(*expect, "100-continue");
    const bool to_head = seen.head.method == "HEAD";

    bool continue_sent = false;
    bool broken = false;
    const auto read_body = [&](boost::optional<std::uint64_t> limit) {
      if (expects_continue) {
        continue_sent = true;
        out.answers.push_back({100, "", false});
      }
      parser.body_limit(limit);
      return feed(parser, bytes, at, [&] { return parser.is_done(); });
    };
    const BodyMode mode = mode_of(index);
    if (parser.is_done()) {
      if (mode != BodyMode::unread) seen.body.kind = BodyOutcome::Kind::whole;
    } else if (mode == BodyMode::whole || mode == BodyMode::whole_small) {
      const std::uint64_t limit = mode == BodyMode::whole ? kWholeLimit : kSmallLimit;
      if (parser.content_length() && *parser.content_length() > limit) {
        seen.body.kind = BodyOutcome::Kind::too_large;
      } else if (const auto ec = read_body(limit)) {
        broken = true;
        seen.body.kind = ec == bhttp::error::body_limit ? BodyOutcome::Kind::too_large : BodyOutcome::Kind::broken;
      } else {
        seen.body = {BodyOutcome::Kind::whole, parser.get().body()};
      }
    } else if (mode == BodyMode::chunks) {
      broken = static_cast<bool>(read_body(boost::none));
      seen.body = {broken ? BodyOutcome::Kind::broken : BodyOutcome::Kind::whole, parser.get().body()};
    }
    out.seen.push_back(std::move(seen));
    out.answers.push_back({200, to_head ? "" : std::to_string(index), to_head});

    const auto left = parser.content_length_remaining();
    const bool drainable = !broken && (!expects_continue || continue_sent) && (!left || *left <= http::kDrainLimit);
    if (!parser.keep_alive() || (!parser.is_done() && !drainable)) break;
    parser.body_limit(boost::none);
    if (feed(parser, bytes, at, [&] { return parser.is_done(); })) break;
  }
  return out;
}

/// Whether `answered` holds exactly `answers`, in order.
bool answered_as(std::string_view answered, const std::vector<Answer>& answers) {
  std::size_t at = 0;
  for (const Answer& answer : answers) {
    bhttp::response_parser<bhttp::string_body> parser;
    if (answer.to_head) parser.skip(true);
    while (!parser.is_done()) {
      beast::error_code ec;
      const std::size_t n = parser.put(asio::buffer(answered.data() + at, answered.size() - at), ec);
      at += n;
      if ((ec && ec != bhttp::error::need_more) || n == 0) return false;
    }
    if (parser.get().result_int() != answer.status || parser.get().body() != answer.body) return false;
  }
  return at == answered.size();
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(tabrix::fuzz::as_text(data + 1, size - 1));
  current = Run{data[0], {}};
  const std::string answered = exchange(bytes);
  const Expected expected = expected_of(bytes);

  check(current.seen.size() == expected.seen.size());
  for (std::size_t i = 0; i < expected.seen.size(); ++i) {
    const http::Request& got = current.seen[i].head;
    const http::Request& want = expected.seen[i].head;
    check(got.method == want.method && got.target == want.target && got.version == want.version);
    check(got.fields.size() == want.fields.size());
    check(std::equal(got.fields.begin(), got.fields.end(), want.fields.begin()));
    check(current.seen[i].body == expected.seen[i].body);
  }
  check(answered_as(answered, expected.answers));
  return 0;
}

}  // namespace http_connection_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return http_connection_target::one_input(data, size);
}
