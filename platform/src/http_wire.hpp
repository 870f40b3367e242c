#pragma once
// What the HTTP client's two calls share: the URL split, the request made ready with the options
// (user agent, cookies), the connection (pins, resolver, TLS), the request written while an early
// answer is heard, and the reply's head taken into the cookie store. Internal to platform.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/continued.hpp"
#include "platform/http_client.hpp"
#include "tls_socket.hpp"

namespace qvr::platform::http_wire {

namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = TlsSocket;
/// One request's connection: plain for http, TLS for https.
using Connection = std::variant<tcp::socket, TlsStream>;

inline constexpr auto kTuple = asio::as_tuple(continued(asio::use_awaitable));
// A reply's head is a status line and a few fields; one much larger is no reply of a service here.
inline constexpr std::uint32_t kReplyHeadLimit = 64U << 10U;

[[nodiscard]] inline HttpError failure(HttpErrorKind kind, std::string message) { return {kind, std::move(message)}; }

[[nodiscard]] bool lower_equal(std::string_view a, std::string_view b) noexcept;

struct HttpTarget {
  bool tls = false;
  std::string host;       // without brackets
  std::string authority;  // as the URL writes it, for "Host"
  std::uint16_t port = 80;
  std::string path;       // with the query, "/" at least
};

/// The target of the absolute URL `url` whose scheme, in any letter case, is `plain` (port 80 by
/// default) or `secure` (TLS, port 443): its host, port and path with the query, the fragment
/// dropped. Refused: another scheme, user information, blanks or control characters, no host, a
/// port outside 1-65535.
[[nodiscard]] std::expected<HttpTarget, HttpError> split_url(std::string_view url, std::string_view plain = "http",
                                                            std::string_view secure = "https");

/// Why `name` and `value` cannot stand as a header; nothing when they can.
[[nodiscard]] std::optional<HttpError> header_refusal(std::string_view name, std::string_view value);

/// The request checked and made ready to go out: its target split from the URL, the user agent
/// and the store's cookies added as the options say.
[[nodiscard]] std::expected<HttpTarget, HttpError> prepare(HttpRequest& request, const HttpClientOptions& options);

/// A connection to the target: pinned names to 127.0.0.1, others through the options' resolver or
/// the system's; over TLS for https, the certificate verified against OpenSSL's default paths and
/// the host name.
[[nodiscard]] asio::awaitable<std::expected<Connection, HttpError>> connect(const HttpTarget& target,
                                                                            const HttpClientOptions& options);

/// Every "set-cookie" of a reply's head into the options' store, as received from the target.
void keep_cookies(const HttpClientOptions& options, const HttpTarget& target, const std::vector<HttpHeader>& headers);

/// The status a reply's head must carry: three digits that name a class of answer.
[[nodiscard]] std::optional<HttpError> status_refusal(unsigned status);

/// Why reading a reply failed, for a body bound of `limit` bytes.
[[nodiscard]] HttpError read_failure(const boost::system::error_code& ec, std::size_t limit);

/// A reply's status and header fields, as they came.
struct ReplyHead {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
};

/// Reads a reply's head through `parser` (whose body bound is `limit`) and refuses a status of no
/// class before any byte of the body is read, so that a reply is refused for its status whatever
/// its body does. The fields are taken now: those the parser adds after a chunked body are its
/// trailer, which is no header.
template <class Stream, class Parser>
asio::awaitable<std::expected<ReplyHead, HttpError>> read_reply_head(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                     Parser& parser, std::size_t limit) {
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  const auto& message = parser.get();
  // A length past the bound fails the head once it is whole, its status line read by then.
  if (ec == bhttp::error::body_limit) {
    if (auto refused = status_refusal(message.result_int())) co_return std::unexpected(std::move(*refused));
  }
  if (ec) co_return std::unexpected(read_failure(ec, limit));
  if (auto refused = status_refusal(message.result_int())) co_return std::unexpected(std::move(*refused));
  ReplyHead head;
  head.status = message.result_int();
  for (const auto& field : message) head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  co_return head;
}

[[nodiscard]] inline HttpError write_failure(const boost::system::error_code& ec) {
  return failure(HttpErrorKind::io, fmt::format("sending the request failed: {}", ec.message()));
}

template <class Stream>
void close_connection(Stream& stream) {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(stream);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class Body>
void put_fields(bhttp::request<Body>& out, const HttpRequest& request, const HttpTarget& target) {
  const auto framing = [](std::string_view name) {
    return lower_equal(name, "content-length") || lower_equal(name, "transfer-encoding");
  };
  out.method_string(request.method);
  out.target(target.path);
  out.version(11);
  bool has_host = false;
  for (const HttpHeader& h : request.headers) has_host = has_host || lower_equal(h.name, "host");
  if (!has_host) out.insert(bhttp::field::host, target.authority);
  for (const HttpHeader& h : request.headers) {
    if (!framing(h.name)) out.insert(h.name, h.value);
  }
}

// A server may answer before it has read the whole request (a refusal) and close; its answer then
// tells more than the failed write.
template <class Result, class ReadReply>
asio::awaitable<Result> reply_after_failed_write(ReadReply& read_reply, boost::system::error_code write_error) {
  Result early = co_await read_reply();
  if (early) co_return early;
  co_return std::unexpected(write_failure(write_error));
}

/// Writes the whole of `buffers` with one write of the stream after another, each taking what it
/// can. Unlike asio::async_write, which hands a stream 64 KiB at a time, a TLS stream then seals a
/// chunk's records in one go and sends them in one socket write.
template <class Stream, class Buffers>
struct WriteWholeOp {
  Stream& stream;
  boost::beast::buffers_suffix<Buffers> rest;
  std::size_t written = 0;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (started) {
      written += n;
      rest.consume(n);
      if (ec || boost::beast::buffer_bytes(rest) == 0) return self.complete(ec, written);
    }
    started = true;
    stream.async_write_some(rest, std::move(self));
  }
};

template <class Stream, class Buffers, class Token>
auto async_write_whole(Stream& stream, const Buffers& buffers, Token&& token) {
  return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      WriteWholeOp<Stream, Buffers>{stream, boost::beast::buffers_suffix<Buffers>(buffers)}, token, stream);
}

/// The next chunk of `source`, taken on whichever of the runtime's threads is free: a write over
/// TLS seals its records and makes its socket write at once, on the thread that starts it, so a
/// source run on that thread after it would only take its turn.
inline asio::awaitable<BodyChunk> take_beside(ChunkSource& source) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await source();
}

/// Writes `bytes` as one chunk of a chunked body while `source` gives the next one, so that taking
/// the body from its source and sending it (encrypting it, over TLS) overlap instead of taking
/// turns: one chunk is read ahead at most. A write that fails cancels the wait for the next chunk,
/// which nobody would send; its error comes back with whatever the source gave.
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, BodyChunk>> write_chunk_taking_next(Stream& stream,
                                                                                      const std::string& bytes,
                                                                                      ChunkSource& source) {
  const auto framed = bhttp::make_chunk(asio::const_buffer(bytes.data(), bytes.size()));
  const auto executor = co_await asio::this_coro::executor;
  auto writing = async_write_whole(stream, framed, asio::deferred);
  auto taking = asio::co_spawn(executor, take_beside(source), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(taking), std::move(writing));
  auto [order, thrown, next, write_error, written] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
  co_return std::pair{write_error, std::move(next)};
}

template <class Stream>
asio::awaitable<boost::system::error_code> seal_chunk_beside(Stream& stream, const std::string& bytes,
                                                             std::string& records) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return stream.seal(bhttp::make_chunk(asio::const_buffer(bytes.data(), bytes.size())), records);
}

/// Over TLS, three steps of a chunked body at once, each free to run on a thread of its own:
/// `bytes` sealed as one chunk into `sealing`, the records of the chunk before it (`sending`,
/// empty for the first) written to the socket, and the next chunk taken from `source`. Sealing a
/// chunk costs about as much as writing its records, so a chunk's time is the longest of the
/// three rather than the sum of the first two. A write that fails cancels the wait for the next
/// chunk; its error comes back, else the sealing's.
inline asio::awaitable<std::pair<boost::system::error_code, BodyChunk>> seal_chunk_sending_last(
    TlsStream& stream, const std::string& bytes, std::string& sealing, std::string& sending, ChunkSource& source) {
  const auto executor = co_await asio::this_coro::executor;
  auto taking = asio::co_spawn(executor, take_beside(source), asio::deferred);
  auto sealed = asio::co_spawn(executor, seal_chunk_beside(stream, bytes, sealing), asio::deferred);
  auto writing = stream.async_send_records(sending, asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(taking), std::move(sealed), std::move(writing));
  auto [order, thrown, next, seal_thrown, seal_error, write_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  if (write_error) co_return std::pair{write_error, std::move(next)};
  if (thrown) std::rethrow_exception(thrown);
  if (seal_thrown) std::rethrow_exception(seal_thrown);
  co_return std::pair{seal_error, std::move(next)};
}

/// Writes the request's head and body, then gives what `read_reply` (a callable giving an
/// `asio::awaitable<Result>`) reads. A streamed body is heard for an early answer between chunks
/// on a plain connection; over TLS the bytes waiting may be the server's own session records, so
/// an early answer is read there only once a write fails or the body is done.
template <class Result, class Stream, class ReadReply>
asio::awaitable<Result> write_request(Stream& stream, HttpRequest& request, const HttpTarget& target,
                                      ReadReply read_reply) {
  if (auto* source = std::get_if<ChunkSource>(&request.body)) {
    bhttp::request<bhttp::empty_body> head;
    put_fields(head, request, target);
    head.chunked(true);
    bhttp::request_serializer<bhttp::empty_body> serializer(head);
    {
      auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
      if (ec) co_return co_await reply_after_failed_write<Result>(read_reply, ec);
    }
    auto first = (*source)();
    BodyChunk chunk = co_await std::move(first);
    // Over TLS, one chunk's records are written while the next is sealed: two buffers in turn.
    std::array<std::string, 2> records;
    std::size_t sealing = 0;
    for (;;) {
      if (chunk.step == BodyChunk::Step::abort) {
        // Without the last chunk the server cannot take the body for whole.
        close_connection(stream);
        co_return std::unexpected(
            failure(HttpErrorKind::bodyAborted, fmt::format("the request's body was aborted: {}", chunk.bytes)));
      }
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // A server that answers before the body is done (a refusal of the request) has said all it
        // will: its answer is the reply, and the rest of the body would be read by nobody.
        boost::system::error_code unread;
        if (stream.available(unread) > 0) co_return co_await read_reply();
      }
      if (chunk.step == BodyChunk::Step::end) break;
      // An empty chunk would be the last one.
      if (chunk.bytes.empty()) {
        auto next = (*source)();
        chunk = co_await std::move(next);
        continue;
      }
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        auto [ec, next] =
            co_await seal_chunk_sending_last(stream, chunk.bytes, records[sealing], records[1 - sealing], *source);
        if (ec) co_return co_await reply_after_failed_write<Result>(read_reply, ec);
        sealing = 1 - sealing;
        chunk = std::move(next);
      } else {
        auto [ec, next] = co_await write_chunk_taking_next(stream, chunk.bytes, *source);
        if (ec) co_return co_await reply_after_failed_write<Result>(read_reply, ec);
        chunk = std::move(next);
      }
    }
    const auto last = bhttp::make_chunk_last();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The last chunk goes out with the records of the one before it.
      std::string& rest = records[1 - sealing];
      boost::system::error_code ec = stream.seal(last, rest);
      if (!ec) std::tie(ec) = co_await stream.async_send_records(rest, kTuple);
      if (ec) co_return co_await reply_after_failed_write<Result>(read_reply, ec);
    } else {
      auto [ec, n] = co_await asio::async_write(stream, last, kTuple);
      if (ec) co_return co_await reply_after_failed_write<Result>(read_reply, ec);
    }
    co_return co_await read_reply();
  }
  bhttp::request<bhttp::string_body> whole;
  put_fields(whole, request, target);
  whole.body() = std::move(std::get<std::string>(request.body));
  whole.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, whole, kTuple);
  if (ec) co_return co_await reply_after_failed_write<Result>(read_reply, ec);
  co_return co_await read_reply();
}

}  // namespace qvr::platform::http_wire
