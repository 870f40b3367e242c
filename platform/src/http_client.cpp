#include "platform/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "platform/deadline.hpp"

namespace qvr::platform {

namespace {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Result = std::expected<HttpReply, HttpError>;

constexpr auto kHttpTuple = asio::as_tuple(asio::use_awaitable);
// A reply's head is a status line and a few fields; one much larger is no reply of a service here.
constexpr std::uint32_t kReplyHeadLimit = 64U << 10U;

[[nodiscard]] HttpError http_failure(HttpErrorKind kind, std::string message) { return {kind, std::move(message)}; }

[[nodiscard]] bool lower_equal(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    const auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    return low(x) == low(y);
  });
}

// RFC 9110's token characters.
[[nodiscard]] bool valid_header_name(std::string_view name) noexcept {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

[[nodiscard]] std::optional<HttpError> header_refusal(std::string_view name, std::string_view value) {
  if (!valid_header_name(name))
    return http_failure(HttpErrorKind::invalidRequest, fmt::format("the header name '{}' is not valid", name));
  if (!valid_header_value(value))
    return http_failure(HttpErrorKind::invalidRequest,
                        fmt::format("the value of the header '{}' holds a control character", name));
  return std::nullopt;
}

struct HttpTarget {
  std::string host;       // without brackets
  std::string authority;  // as the URL writes it, for "Host"
  std::uint16_t port = 80;
  std::string path;       // with the query, "/" at least
};

[[nodiscard]] std::expected<HttpTarget, HttpError> split_url(std::string_view url) {
  const auto refused = [url](std::string_view why) {
    return std::unexpected(http_failure(HttpErrorKind::invalidRequest, fmt::format("the URL '{}' {}", url, why)));
  };
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !lower_equal(url.substr(0, kScheme.size()), kScheme))
    return refused("does not start with http://");
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t path_at = rest.find_first_of("/?#");
  HttpTarget target;
  target.authority = std::string(rest.substr(0, path_at));
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (const std::size_t fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
  target.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  // The authority is sent too, as the "Host" header, so it meets the same rule as the path.
  const auto unsendable = [](unsigned char c) { return c <= 32 || c == 127; };
  if (std::ranges::any_of(target.path, unsendable) || std::ranges::any_of(target.authority, unsendable))
    return refused("holds a blank or a control character");
  std::string_view authority = target.authority;
  if (authority.find('@') != std::string_view::npos) return refused("carries user information");
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused("has an unclosed IPv6 address");
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return refused("has characters after its IPv6 address");
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (target.host.empty()) return refused("names no host");
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return refused("has no valid port");
    target.port = static_cast<std::uint16_t>(port);
  }
  return target;
}

// Whether the caller's header is one the body sets itself.
[[nodiscard]] bool framing_header(std::string_view name) noexcept {
  return lower_equal(name, "content-length") || lower_equal(name, "transfer-encoding");
}

template <class Body>
void put_fields(bhttp::request<Body>& out, const HttpRequest& request, const HttpTarget& target) {
  out.method_string(request.method);
  out.target(target.path);
  out.version(11);
  const bool has_host = std::ranges::any_of(request.headers, [](const HttpHeader& h) { return lower_equal(h.name, "host"); });
  if (!has_host) out.insert(bhttp::field::host, target.authority);
  for (const HttpHeader& h : request.headers) {
    if (!framing_header(h.name)) out.insert(h.name, h.value);
  }
}

[[nodiscard]] HttpError read_failure(const boost::system::error_code& ec, std::size_t limit) {
  if (ec == bhttp::error::body_limit)
    return http_failure(HttpErrorKind::replyTooLarge, fmt::format("the reply's body passed its limit of {} bytes", limit));
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset)
    return http_failure(HttpErrorKind::io, "the server closed the connection before its reply was complete");
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return http_failure(HttpErrorKind::malformedReply, fmt::format("the server's reply is not HTTP/1.1: {}", ec.message()));
  return http_failure(HttpErrorKind::io, fmt::format("reading the reply failed: {}", ec.message()));
}

asio::awaitable<Result> read_reply(tcp::socket& socket, boost::beast::flat_buffer& buffer, bool head_only,
                                   std::size_t limit) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kReplyHeadLimit);
  parser.body_limit(limit);
  if (head_only) parser.skip(true);
  auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kHttpTuple);
  if (ec) co_return std::unexpected(read_failure(ec, limit));
  auto message = parser.release();
  // Three digits that name no class of answer: the library takes any, the callers read classes.
  if (message.result_int() < 100 || message.result_int() > 599)
    co_return std::unexpected(http_failure(
        HttpErrorKind::malformedReply, fmt::format("the server's reply has no valid status: {:03}", message.result_int())));
  HttpReply reply;
  reply.status = message.result_int();
  for (const auto& field : message) reply.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  reply.body = std::move(message.body());
  co_return reply;
}

[[nodiscard]] HttpError write_failure(const boost::system::error_code& ec) {
  return http_failure(HttpErrorKind::io, fmt::format("sending the request failed: {}", ec.message()));
}

// A server may answer before it has read the whole request (a refusal) and close; its answer then
// tells more than the failed write.
asio::awaitable<Result> reply_after_failed_write(tcp::socket& socket, boost::beast::flat_buffer& buffer, bool head_only,
                                                 std::size_t limit, boost::system::error_code write_error) {
  Result early = co_await read_reply(socket, buffer, head_only, limit);
  if (early) co_return early;
  co_return std::unexpected(write_failure(write_error));
}

asio::awaitable<Result> stream_body(tcp::socket& socket, bhttp::request<bhttp::empty_body>& head,
                                    const ChunkSource& source, boost::beast::flat_buffer& buffer, bool head_only,
                                    std::size_t limit) {
  head.chunked(true);
  bhttp::request_serializer<bhttp::empty_body> serializer(head);
  {
    auto [ec, n] = co_await bhttp::async_write_header(socket, serializer, kHttpTuple);
    if (ec) co_return co_await reply_after_failed_write(socket, buffer, head_only, limit, ec);
  }
  for (;;) {
    auto next = source();
    BodyChunk chunk = co_await std::move(next);
    if (chunk.step == BodyChunk::Step::abort) {
      // Without the last chunk the server cannot take the body for whole.
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return std::unexpected(
          http_failure(HttpErrorKind::bodyAborted, fmt::format("the request's body was aborted: {}", chunk.bytes)));
    }
    // A server that answers before the body is done (a refusal of the request) has said all it
    // will: its answer is the reply, and the rest of the body would be read by nobody.
    boost::system::error_code unread;
    if (socket.available(unread) > 0) co_return co_await read_reply(socket, buffer, head_only, limit);
    if (chunk.step == BodyChunk::Step::end) break;
    // An empty chunk would be the last one.
    if (chunk.bytes.empty()) continue;
    const auto framed = bhttp::make_chunk(asio::const_buffer(chunk.bytes.data(), chunk.bytes.size()));
    auto [ec, n] = co_await asio::async_write(socket, framed, kHttpTuple);
    if (ec) co_return co_await reply_after_failed_write(socket, buffer, head_only, limit, ec);
  }
  const auto last = bhttp::make_chunk_last();
  auto [ec, n] = co_await asio::async_write(socket, last, kHttpTuple);
  if (ec) co_return co_await reply_after_failed_write(socket, buffer, head_only, limit, ec);
  co_return co_await read_reply(socket, buffer, head_only, limit);
}

asio::awaitable<Result> exchange(HttpRequest request, std::size_t limit) {
  auto target = split_url(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code parse_ec;
  const auto address = asio::ip::make_address(target->host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(address, target->port);
  } else {
    tcp::resolver resolver(executor);
    const std::string service = std::to_string(target->port);
    auto [ec, found] = co_await resolver.async_resolve(target->host, service, kHttpTuple);
    if (ec)
      co_return std::unexpected(http_failure(HttpErrorKind::connectFailed,
                                             fmt::format("the host '{}' could not be found: {}", target->host, ec.message())));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  tcp::socket socket(executor);
  {
    auto [ec, connected] = co_await asio::async_connect(socket, endpoints, kHttpTuple);
    if (ec)
      co_return std::unexpected(
          http_failure(HttpErrorKind::connectFailed, fmt::format("the connection to {} failed: {}", target->authority, ec.message())));
  }
  const bool head_only = lower_equal(request.method, "HEAD");
  boost::beast::flat_buffer buffer;
  if (auto* source = std::get_if<ChunkSource>(&request.body)) {
    bhttp::request<bhttp::empty_body> head;
    put_fields(head, request, *target);
    co_return co_await stream_body(socket, head, *source, buffer, head_only, limit);
  }
  bhttp::request<bhttp::string_body> whole;
  put_fields(whole, request, *target);
  whole.body() = std::move(std::get<std::string>(request.body));
  whole.prepare_payload();
  {
    auto [ec, n] = co_await bhttp::async_write(socket, whole, kHttpTuple);
    if (ec) co_return co_await reply_after_failed_write(socket, buffer, head_only, limit, ec);
  }
  co_return co_await read_reply(socket, buffer, head_only, limit);
}

}  // namespace

std::string_view http_error_kind_word(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::invalidRequest: return "invalidRequest";
    case HttpErrorKind::connectFailed: return "connectFailed";
    case HttpErrorKind::io: return "io";
    case HttpErrorKind::replyTooLarge: return "replyTooLarge";
    case HttpErrorKind::malformedReply: return "malformedReply";
    case HttpErrorKind::bodyAborted: return "bodyAborted";
    case HttpErrorKind::timedOut: return "timedOut";
  }
  return "io";
}

bool valid_header_value(std::string_view value) noexcept {
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  if (failure) return *this;
  if (auto refused = header_refusal(name, value)) {
    failure = std::move(refused);
    return *this;
  }
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

HttpRequest& HttpRequest::text_body(std::string text) {
  body = std::move(text);
  return *this;
}

HttpRequest& HttpRequest::chunked_body(ChunkSource source) {
  body = std::move(source);
  return *this;
}

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (lower_equal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::shared_ptr<Clock> clock, HttpClientOptions options)
    : clock_(std::move(clock)), options_(std::move(options)) {}

asio::awaitable<std::expected<HttpReply, HttpError>> HttpClient::send(HttpRequest request, HttpCallLimits limits) const {
  if (request.failure) co_return std::unexpected(*request.failure);
  // Headers set by hand are held to the same rule as those added one by one.
  for (const HttpHeader& h : request.headers) {
    if (auto refused = header_refusal(h.name, h.value)) co_return std::unexpected(std::move(*refused));
  }
  if (!limits.time_limit) co_return co_await exchange(std::move(request), limits.max_reply_bytes);
  const auto deadline = clock_->now() + *limits.time_limit;
  auto bounded = exchange(std::move(request), limits.max_reply_bytes);
  std::optional<Result> result = co_await with_deadline(*clock_, deadline, std::move(bounded));
  if (result) co_return std::move(*result);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.time_limit).count();
  co_return std::unexpected(http_failure(HttpErrorKind::timedOut, fmt::format("no whole reply came within {} ms", ms)));
}

}  // namespace qvr::platform
