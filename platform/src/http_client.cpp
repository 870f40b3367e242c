/*
 * Sends an HTTP request over a new connection and reads the reply whole into memory.
 * HttpClient::send runs exchange, under a deadline when the call has a time limit; exchange
 * prepares the request, connects with or without TLS, writes, reads, and then stores the reply's
 * cookies. Preparation comes first so that a bad URL or header is refused before a name is looked
 * up or a socket opened. Errors travel back as HttpError values, and TLS contexts are cached and
 * shared between calls.
 */
#include "platform/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "http_wire.hpp"
#include "platform/cookie_jar.hpp"
#include "platform/deadline.hpp"
#include "platform/host_resolver.hpp"
#include "platform/tls_offer.hpp"
#include "platform/tls_trust.hpp"

namespace qvr::platform {

namespace http_wire {

// Folds ASCII letters only, independent of the locale, as header names and URL schemes need. Bytes
// outside A to Z must match exactly, and strings of different length are unequal.
bool lower_equal(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    const auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    return low(x) == low(y);
  });
}

namespace {

// RFC 9110's token characters.
[[nodiscard]] bool valid_header_name(std::string_view name) noexcept {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

[[nodiscard]] bool has_header(const HttpRequest& request, std::string_view name) {
  return std::ranges::any_of(request.headers, [name](const HttpHeader& h) { return lower_equal(h.name, name); });
}

}  // namespace

// Cuts the URL from left to right: scheme, authority, path with query, then host and port out of
// the authority. `plain` and `secure` are the two scheme names accepted, and the secure one turns
// on TLS and port 443. The first rule broken ends the work with an invalidRequest error that
// quotes the URL.
std::expected<HttpTarget, HttpError> split_url(std::string_view url, std::string_view plain, std::string_view secure) {
  const auto refused = [url](std::string_view why) {
    return std::unexpected(failure(HttpErrorKind::invalidRequest, fmt::format("the URL '{}' {}", url, why)));
  };
  const auto opens_with = [url](std::string_view scheme) {
    // The length is tested first because substr throws when its start lies past the end.
    return url.size() >= scheme.size() + 3 && lower_equal(url.substr(0, scheme.size()), scheme) &&
           url.substr(scheme.size(), 3) == "://";
  };
  HttpTarget target;
  std::string_view rest;
  if (opens_with(plain)) {
    rest = url.substr(plain.size() + 3);
  } else if (opens_with(secure)) {
    rest = url.substr(secure.size() + 3);
    target.tls = true;
    target.port = 443;
  } else {
    return refused(fmt::format("does not start with {}:// or {}://", plain, secure));
  }
  // The authority ends at the first of these three marks, so a query or fragment may follow the
  // host without a slash. With none of them, the rest of the URL is the authority.
  const std::size_t path_at = rest.find_first_of("/?#");
  target.authority = std::string(rest.substr(0, path_at));
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // A fragment is for the client alone and is not sent, so it is cut off before the path is
  // stored.
  if (const std::size_t fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
  // The request line needs a path that starts with a slash: an empty one becomes "/" and "?q=1"
  // becomes "/?q=1".
  target.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  // The authority is sent too, as the "Host" header, so it meets the same rule as the path.
  const auto unsendable = [](unsigned char c) { return c <= 32 || c == 127; };
  if (std::ranges::any_of(target.path, unsendable) || std::ranges::any_of(target.authority, unsendable))
    return refused("holds a blank or a control character");
  // A view into target.authority, which must not change from here on. The authority keeps its
  // brackets and port for the Host header, while target.host loses both.
  std::string_view authority = target.authority;
  if (authority.find('@') != std::string_view::npos) return refused("carries user information");
  std::string_view port_text;
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket. What follows that bracket must be nothing or a colon.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused("has an unclosed IPv6 address");
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return refused("has characters after its IPv6 address");
    if (!after.empty()) port_text = after.substr(1);
  } else {
    // Without a colon, rfind gives npos and the whole authority becomes the host.
    const std::size_t colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (target.host.empty()) return refused("names no host");
  // An empty port text, as in "host:", is accepted and leaves target.port as it was.
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up the whole text and fit: "80x" stops before its end, 65536 is over the
    // range, 0 is refused by name, and a number too big for unsigned sets ec.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return refused("has no valid port");
    target.port = static_cast<std::uint16_t>(port);
  }
  return target;
}

namespace {

// A host name as pins compare it and as TLS names it: ASCII lower case, one trailing dot dropped.
[[nodiscard]] std::string plain_name(std::string_view host) {
  // Only one dot goes, so "a." becomes "a" while "a.." becomes "a.".
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// The scheme follows the tls flag, so a target split under another pair of scheme names is still
// handed to the cookie jar as http or https.
[[nodiscard]] CookieUrl cookie_url(const HttpTarget& target) {
  return {target.tls ? "https" : "http", plain_name(target.host), target.port, target.path};
}

// The TLS client context for the trust anchors the environment names now: OpenSSL reads
// SSL_CERT_FILE when a context takes its default paths, so one context is kept for each pair of
// names seen (a test names another bundle, and gets a context that reads it).
[[nodiscard]] std::expected<std::shared_ptr<ssl::context>, HttpError> tls_context() {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<ssl::context>> contexts;
  const auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    // An unset variable gets a marker of its own, so it does not share a context with one that is
    // set but empty.
    return value != nullptr ? std::string(value) : std::string("\x01");
  };
  auto key = std::make_pair(named("SSL_CERT_FILE"), named("SSL_CERT_DIR"));
  // Held while a context is built, so callers arriving together for the same key wait and then
  // find it instead of building another.
  std::lock_guard lock(mutex);
  if (auto found = contexts.find(key); found != contexts.end()) return found->second;
  install_openssl();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (!apply_tls_offer(context->native_handle()))
    return std::unexpected(failure(HttpErrorKind::connectFailed, fmt::format("TLS could not be set up: {}", openssl_reason())));
  if (auto applied = apply_tls_trust(context->native_handle(), SystemRoots{}); !applied)
    return std::unexpected(failure(HttpErrorKind::connectFailed, fmt::format("TLS could not be set up: {}", applied.error().reason)));
  // Stored only after both setup steps succeeded. A failure is not remembered, and the next call
  // tries again.
  contexts.emplace(std::move(key), context);
  return context;
}

[[nodiscard]] HttpError handshake_failure(TlsStream& stream, const HttpTarget& target, const boost::system::error_code& ec) {
  // A rejected certificate is asked about first, since its reason says more than the handshake's
  // general error. If the handshake broke before any certificate was checked, the result is still
  // X509_V_OK and ec's message is used.
  const long verified = SSL_get_verify_result(stream.native_handle());
  if (verified != X509_V_OK)
    return failure(HttpErrorKind::connectFailed,
                   fmt::format("the TLS connection to {} failed: the server's certificate was not accepted ({})",
                               target.authority, X509_verify_cert_error_string(verified)));
  return failure(HttpErrorKind::connectFailed,
                 fmt::format("the TLS connection to {} failed: {}", target.authority, ec.message()));
}

// Tries the sources in a fixed order and stops at the first that applies: a literal address, a
// loopback pin, the resolver from the options, then asio's own. A literal address or a pinned name
// therefore never causes a lookup, and a failure of the options' resolver does not fall through to
// asio's.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, HttpError>> endpoints_of(const HttpTarget& target,
                                                                                 const HttpClientOptions& options) {
  const auto not_found = [&target](std::string_view why) {
    return std::unexpected(
        failure(HttpErrorKind::connectFailed, fmt::format("the host '{}' could not be found: {}", target.host, why)));
  };
  boost::system::error_code parse_ec;
  const auto address = asio::ip::make_address(target.host, parse_ec);
  if (!parse_ec) co_return std::vector<tcp::endpoint>{{address, target.port}};
  const std::string name = plain_name(target.host);
  // Both sides go through plain_name, so letter case and a trailing dot make no difference. A
  // pinned host gets the IPv4 loopback address with the port from the URL.
  if (std::ranges::any_of(options.loopback_pins, [&name](const std::string& pin) { return plain_name(pin) == name; }))
    co_return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), target.port}};
  if (options.resolver) {
    auto found = co_await options.resolver->resolve(target.host, target.port);
    if (!found) co_return not_found(found.error().message);
    // Refused here so that the error says the host has no address, where an attempt to connect to
    // an empty list would report a failed connection.
    if (found->empty()) co_return not_found("it has no address");
    co_return std::move(*found);
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kTuple);
  if (ec) co_return not_found(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace

std::optional<HttpError> header_refusal(std::string_view name, std::string_view value) {
  if (!valid_header_name(name))
    return failure(HttpErrorKind::invalidRequest, fmt::format("the header name '{}' is not valid", name));
  if (!valid_header_value(value))
    return failure(HttpErrorKind::invalidRequest, fmt::format("the value of the header '{}' holds a control character", name));
  return std::nullopt;
}

// Readies the request in place and returns its target. A failure recorded while the request was
// being built comes back first, then URL errors; default headers are added after that, and the
// header check runs last so that it covers them too.
std::expected<HttpTarget, HttpError> prepare(HttpRequest& request, const HttpClientOptions& options) {
  if (request.failure) return std::unexpected(*request.failure);
  auto target = split_url(request.url);
  if (!target) return target;
  // A user agent set by the caller wins, in whatever letter case its name was written.
  if (!options.user_agent.empty() && !has_header(request, "user-agent"))
    request.headers.push_back({"user-agent", options.user_agent});
  // A caller's own cookie header is its choice, sent as it gave it.
  if (options.cookies && !has_header(request, "cookie")) {
    if (auto cookies = options.cookies->cookie_header(cookie_url(*target)))
      request.headers.push_back({"cookie", std::move(*cookies)});
  }
  // Headers set by hand, and those the options add, are held to the same rule as those added one
  // by one: no value ends a line early.
  for (const HttpHeader& h : request.headers) {
    if (auto refused = header_refusal(h.name, h.value)) return std::unexpected(std::move(*refused));
  }
  return target;
}

// Takes the target through lookup, TLS context, TCP connection and handshake. The context comes
// before the socket so that a failed TLS setup costs no connection. The result holds a plain
// socket or a TLS stream, and callers visit it to use either one.
asio::awaitable<std::expected<Connection, HttpError>> connect(const HttpTarget& target, const HttpClientOptions& options) {
  auto endpoints = co_await endpoints_of(target, options);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  std::shared_ptr<ssl::context> context;
  if (target.tls) {
    auto made = tls_context();
    if (!made) co_return std::unexpected(std::move(made.error()));
    context = std::move(*made);
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  {
    // Goes through the endpoints in order until one accepts; ec is set only when none did.
    auto [ec, connected] = co_await asio::async_connect(socket, *endpoints, kTuple);
    if (ec)
      co_return std::unexpected(failure(HttpErrorKind::connectFailed,
                                        fmt::format("the connection to {} failed: {}", target.authority, ec.message())));
  }
  if (!target.tls) co_return Connection(std::in_place_type<tcp::socket>, std::move(socket));
  // The socket moves into the stream, which is built on a context that the cache in tls_context
  // also holds and never drops.
  Connection connection(std::in_place_type<TlsStream>, std::move(socket), *context);
  auto& stream = std::get<TlsStream>(connection);
  // The name has to be set before the handshake, whose first message carries it. It is the host
  // without port or brackets, in lower case.
  if (!set_tls_server_name(stream.native_handle(), plain_name(target.host)))
    co_return std::unexpected(failure(HttpErrorKind::invalidRequest,
                                      fmt::format("the host '{}' cannot be named to a TLS server", target.host)));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return std::unexpected(handshake_failure(stream, target, ec));
  co_return connection;
}

// Collects all Set-Cookie headers and hands them to the jar in one call, with the URL they came
// from. The values are views into `headers`, which must stay unchanged until store returns.
void keep_cookies(const HttpClientOptions& options, const HttpTarget& target, const std::vector<HttpHeader>& headers) {
  if (!options.cookies) return;
  std::vector<std::string_view> values;
  for (const HttpHeader& h : headers) {
    if (lower_equal(h.name, "set-cookie")) values.emplace_back(h.value);
  }
  if (!values.empty()) options.cookies->store(values, cookie_url(target));
}

std::optional<HttpError> status_refusal(unsigned status) {
  // Three digits that name no class of answer: the library takes any, the callers read classes.
  if (status >= 100 && status <= 599) return std::nullopt;
  // The status is padded to three digits, as it stands on the wire: 7 is shown as 007.
  return failure(HttpErrorKind::malformedReply, fmt::format("the server's reply has no valid status: {:03}", status));
}

// Sorts a read error into the kinds callers tell apart. The order matters, since the body limit
// and the early end of a stream are parser errors too and must be picked out before the category
// test. `limit` serves only the message.
HttpError read_failure(const boost::system::error_code& ec, std::size_t limit) {
  if (ec == bhttp::error::body_limit)
    return failure(HttpErrorKind::replyTooLarge, fmt::format("the reply's body passed its limit of {} bytes", limit));
  // A TLS peer that closes without its close_notify has ended the stream as surely as a plain one.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
    return failure(HttpErrorKind::io, "the server closed the connection before its reply was complete");
  // Beast's HTTP errors share one category, and any of them would do to name it. Those left at
  // this point mean that the bytes did not parse as a reply.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return failure(HttpErrorKind::malformedReply, fmt::format("the server's reply is not HTTP/1.1: {}", ec.message()));
  return failure(HttpErrorKind::io, fmt::format("reading the reply failed: {}", ec.message()));
}

}  // namespace http_wire

namespace {

using namespace http_wire;
using Result = std::expected<HttpReply, HttpError>;

// Reads the head, then the body if there is one, through a single parser and buffer. The limit is
// set on the parser before reading starts, so a body that is too large stops the read instead of
// filling memory first.
template <class Stream>
asio::awaitable<Result> read_whole_reply(Stream& stream, boost::beast::flat_buffer& buffer, bool head_only,
                                         std::size_t limit) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kReplyHeadLimit);
  parser.body_limit(limit);
  // A reply to HEAD may state a body length but sends no body. Without this the parser would wait
  // for bytes that never come.
  if (head_only) parser.skip(true);
  auto head = co_await read_reply_head(stream, buffer, parser, limit);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // The parser is already done when the reply has no body, and a further read is then skipped.
  if (!parser.is_done()) {
    // Must be the same buffer the head was read with, as it may already hold the start of the
    // body.
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return std::unexpected(read_failure(ec, limit));
  }
  co_return HttpReply{head->status, std::move(head->headers), std::move(parser.get().body())};
}

// Runs one request from start to end on its own connection, which closes when this coroutine's
// frame is destroyed. `options` is held by reference and must outlive the call.
asio::awaitable<Result> exchange(HttpRequest request, std::size_t limit, const HttpClientOptions& options) {
  auto target = prepare(request, options);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto connection = co_await connect(*target, options);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const bool head_only = lower_equal(request.method, "HEAD");
  boost::beast::flat_buffer buffer;
  // The generic lambda is compiled once for the plain socket and once for the TLS stream, so the
  // writing and reading code is shared. The reading step is passed to write_request as a callable,
  // not run beforehand.
  Result reply = co_await std::visit(
      [&](auto& stream) {
        return write_request<Result>(stream, request, *target,
                                     [&] { return read_whole_reply(stream, buffer, head_only, limit); });
      },
      *connection);
  // Runs only for a reply that was read whole; cookies from one that broke off in its body are not
  // stored.
  if (reply) keep_cookies(options, *target, reply->headers);
  co_return reply;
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
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "io";
}

bool valid_header_value(std::string_view value) noexcept {
  // A tab is allowed, while CR, LF, NUL and 127 are not. Taking the byte as unsigned lets those
  // from 128 up pass, which a signed char would turn negative and so below 32.
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

// Keeps the first refusal in `failure` rather than returning it, so that calls can be chained;
// prepare reports it when the request is sent. Once it is set, further headers are ignored.
HttpRequest& HttpRequest::header(std::string name, std::string value) {
  if (failure) return *this;
  if (auto refused = http_wire::header_refusal(name, value)) {
    failure = std::move(refused);
    return *this;
  }
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// Shares the `body` field with chunked_body, so whichever of the two is called last decides what
// is sent.
HttpRequest& HttpRequest::text_body(std::string text) {
  body = std::move(text);
  return *this;
}

HttpRequest& HttpRequest::chunked_body(ChunkSource source) {
  body = std::move(source);
  return *this;
}

// Returns the first match, ignoring case, as a view that is valid while the reply's headers live
// unchanged. For a header that may repeat, such as Set-Cookie, walk `headers` instead.
std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (http_wire::lower_equal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::shared_ptr<Clock> clock, HttpClientOptions options)
    : clock_(std::move(clock)), options_(std::move(options)) {}

// Without a time limit this simply waits for exchange. With one, the deadline is fixed before any
// work starts, so lookup, connection, handshake, writing and reading all draw on the same time.
// The client must outlive the call, because exchange refers to its options_.
asio::awaitable<std::expected<HttpReply, HttpError>> HttpClient::send(HttpRequest request, HttpCallLimits limits) const {
  if (!limits.time_limit) co_return co_await exchange(std::move(request), limits.max_reply_bytes, options_);
  const auto deadline = clock_->now() + *limits.time_limit;
  // Creating the awaitable does not start it; the exchange begins when with_deadline awaits it.
  auto bounded = exchange(std::move(request), limits.max_reply_bytes, options_);
  std::optional<Result> result = co_await with_deadline(*clock_, deadline, std::move(bounded));
  // An empty optional means that the deadline came first. An error from the exchange itself is a
  // result like any other and goes back unchanged.
  if (result) co_return std::move(*result);
  // The cast cuts fractions off, so a limit of 1500 microseconds is shown as 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.time_limit).count();
  co_return std::unexpected(failure(HttpErrorKind::timedOut, fmt::format("no whole reply came within {} ms", ms)));
}

}  // namespace qvr::platform
