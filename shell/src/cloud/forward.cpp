#include "cloud/forward.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "cloud/cloud_log.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/http_client.hpp"
#include "cloud/url.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell::cloud {
namespace {

namespace asio = boost::asio;
namespace http = tabrix::api::http;
namespace trace = tabrix::core::trace;

constexpr trace::EventDef kCloudRequestFailed{trace::Level::Warn, detail::kCloudLogTarget, "cloud request failed",
                                              detail::kCloudErrorField, __FILE__, __LINE__};

constexpr std::string_view kKeyPiece = "qvr_key=";

/// The page's headers the cloud gets, besides every "x-" header but the launch key's.
constexpr std::array<std::string_view, 8> kForwardedHeaders = {
    "accept",        "accept-language", "cache-control", "content-type",
    "content-encoding", "if-match",     "if-none-match", "x-requested-with",
};

/// The cloud's headers the page never gets: the framing and the connection are the proxy's own,
/// the cookies stay in the program's jar, and CORS is answered for the page's origin alone.
constexpr std::array<std::string_view, 9> kWithheldHeaders = {
    "vary",           "set-cookie",        "connection",
    "keep-alive",     "content-length",    "transfer-encoding",
    "strict-transport-security", "access-control-allow-origin", "access-control-allow-credentials",
};

http::Response plain(std::uint16_t status, std::string_view body) {
  return http::text_response(status, http::kPlainText, std::string(body));
}

bool forwarded_header(std::string_view name) {
  if (name == "x-qvr-key") return false;
  return name.starts_with("x-") || std::ranges::find(kForwardedHeaders, name) != kForwardedHeaders.end();
}

bool withheld_header(std::string_view name) {
  return std::ranges::any_of(kWithheldHeaders,
                             [name](std::string_view withheld) { return http::equal_ignoring_ascii_case(name, withheld); });
}

/// A redirect's target stays behind as well: the page's fetch would follow it with the launch key
/// among its headers, to whatever address the cloud or a cell names, a listener of another user
/// on this machine among them. The page still gets the cloud's status and body, which it takes
/// for the refusal they are. A "location" of any other answer (a 201's) is no instruction to
/// follow and passes.
bool withheld_answer_header(unsigned status, std::string_view name) {
  if (withheld_header(name)) return true;
  return status >= 300 && status < 400 && http::equal_ignoring_ascii_case(name, "location");
}

/// The first "qvr_key=" piece of the query, as sent; none when no piece begins so.
std::optional<std::string_view> query_key(std::string_view query) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(kKeyPiece)) return piece.substr(kKeyPiece.size());
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

/// Equal over every byte, so that the time taken tells nothing of where a wrong key differs. An
/// empty key matches nothing: a state without one must not let an empty presentation in.
bool key_matches(std::string_view presented, std::string_view key) {
  return !key.empty() && presented.size() == key.size() && CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

/// Whether the page's request carries a body to stream up: one of declared non-zero length, or a
/// chunked one.
bool has_body(const http::Fields& fields) {
  if (fields.contains("transfer-encoding")) return true;
  const auto length = fields.first("content-length");
  return length && http::trim_ows(*length) != "0";
}

asio::awaitable<platform::BodyChunk> next_body_chunk(http::RequestBody* body) {
  auto chunk = co_await body->next_chunk();
  if (!chunk) co_return platform::BodyChunk::aborted(std::move(chunk.error()));
  if (!*chunk) co_return platform::BodyChunk::finished();
  co_return platform::BodyChunk::data(std::move(**chunk));
}

/// The cloud's body to the page, piece by piece: a piece that broke off ends the page's answer
/// as broken, and a page that went away ends the cloud's (dropping `from` closes its connection).
asio::awaitable<void> pump_reply(platform::BoundedReceiver<platform::HttpBodyPiece> from, http::ChunkSender to) {
  while (std::optional<platform::HttpBodyPiece> piece = co_await from.recv()) {
    if (!*piece) {
      (void)co_await http::send_download_error(to, "the cloud's answer broke off");
      co_return;
    }
    if (!co_await http::send_download_chunk(to, std::move(**piece))) co_return;
  }
}

/// `message` with every copy of `url` and of its path and query taken out: the client names the
/// URL in some of its errors, and no request URI is logged.
std::string without_url(std::string message, std::string_view url) {
  const std::size_t authority = url.find("//");
  const std::size_t path = authority == std::string_view::npos ? std::string_view::npos : url.find('/', authority + 2);
  for (std::string_view text : {url, path == std::string_view::npos ? std::string_view() : url.substr(path)}) {
    if (text.empty()) continue;
    for (std::size_t at; (at = message.find(text)) != std::string::npos;) message.replace(at, text.size(), "(the URL)");
  }
  return message;
}

}  // namespace

std::optional<std::string> request_origin(const http::Fields& fields) {
  const auto origin = fields.first("origin");
  if (!origin || !http::is_visible_ascii(*origin)) return std::nullopt;
  return std::string(*origin);
}

LocalCaller check_local_caller(const CloudProxyState& state, const http::Request& request) {
  std::optional<std::string> origin = request_origin(request.fields);
  if (origin && std::ranges::find(state.allowed_origins, *origin) == state.allowed_origins.end())
    return std::unexpected(plain(403, "origin not allowed"));
  if (request.method == "OPTIONS") return origin;
  std::optional<std::string_view> presented;
  if (const auto header = request.fields.first("x-qvr-key"); header && http::is_visible_ascii(*header)) {
    presented = header;
  } else {
    presented = query_key(request.query());
  }
  if (presented && key_matches(*presented, state.launch_key)) return origin;
  return std::unexpected(with_cors(plain(401, "missing launch key"), origin));
}

http::Response with_cors(http::Response answer, const std::optional<std::string>& origin) {
  if (!origin) return answer;
  answer.fields.set("access-control-allow-origin", *origin);
  answer.fields.set("vary", "origin");
  answer.fields.set("access-control-expose-headers", "*");
  return answer;
}

http::Response not_available_answer(const CloudProxyState& state, const http::Request& request) {
  LocalCaller caller = check_local_caller(state, request);
  if (!caller) return std::move(caller.error());
  return with_cors(plain(503, kNotAvailable), *caller);
}

http::Response cell_refusal_answer(const CloudProxyState& state, const http::Request& request, CellRefusal refusal) {
  std::optional<std::string> origin = request_origin(request.fields);
  if (origin && std::ranges::find(state.allowed_origins, *origin) == state.allowed_origins.end()) origin.reset();
  return with_cors(plain(static_cast<std::uint16_t>(refusal.status), std::move(refusal.body)), origin);
}

std::string forwarded_query(std::string_view query) {
  std::string out;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty() && !piece.starts_with(kKeyPiece)) {
      if (!out.empty()) out += '&';
      out += piece;
    }
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

asio::awaitable<http::Response> forward_to_cloud(std::shared_ptr<const CloudProxyState> state,
                                                 const http::Request& request, http::RequestBody& body,
                                                 std::string base, std::string rest) {
  LocalCaller caller = check_local_caller(*state, request);
  if (!caller) co_return std::move(caller.error());
  const std::optional<std::string>& origin = *caller;
  if (request.method == "OPTIONS") {
    http::Response preflight = http::empty_response(204);
    preflight.fields.set("access-control-allow-methods", "GET, HEAD, POST, PUT, PATCH, DELETE");
    preflight.fields.set("access-control-allow-headers",
                         "content-type, x-requested-with, x-qvr-key, accept, if-match, if-none-match");
    preflight.fields.set("access-control-max-age", "600");
    co_return with_cors(std::move(preflight), origin);
  }

  auto base_url = parse_url(base);
  auto target = base_url ? resolve_url(base, rest) : std::unexpected(base_url.error());
  if (!target) co_return plain(400, "bad path");
  target->remove_fragment();
  target->remove_query();
  if (target->encoded_host() != base_url->encoded_host() || port_or_default(*target) != port_or_default(*base_url))
    co_return plain(403, "host not allowed");
  std::string url(target->buffer());
  if (const std::string query = forwarded_query(request.query()); !query.empty()) url += "?" + query;

  platform::HttpRequest call(request.method, url);
  for (const http::Field& field : request.fields)
    if (forwarded_header(field.name)) call.header(field.name, field.value);
  call.header("origin", state->bases.site_origin);
  call.header("referer", state->bases.site_origin + "/");
  if (has_body(request.fields)) call.chunked_body([page = &body] { return next_body_chunk(page); });

  auto sending = state->http_client->send_streamed(std::move(call), platform::HttpStreamLimits{});
  auto reply = co_await std::move(sending);
  if (!reply) {
    const std::string error = without_url(std::move(reply.error().message), url);
    trace::emit_if_enabled(kCloudRequestFailed, std::string_view(error));
    co_return with_cors(plain(502, "the cloud could not be reached"), origin);
  }

  http::Response answer;
  answer.status = static_cast<std::uint16_t>(reply->status);
  bool set_cookie = false;
  for (const platform::HttpHeader& header : reply->headers) {
    if (http::equal_ignoring_ascii_case(header.name, "set-cookie")) set_cookie = true;
    if (!withheld_answer_header(reply->status, header.name)) answer.fields.add(header.name, header.value);
  }
  if (set_cookie && state->session && state->cookie_jar && state->pool) {
    // The jar took the cookies before the reply came back; the file follows in the background,
    // and a save that fails leaves them in memory, as the file's own contract says. The save holds
    // the file and the jar alone: holding the state would hold the pool (through the client's
    // resolver), and a pool kept alive by its own queued job is never waited for, so that a save
    // could still run while the process exits.
    asio::post(state->pool->executor(), [session = state->session, jar = state->cookie_jar] { session->save(*jar); });
  }
  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = http::make_download_channel(executor);
  answer.stream = http::BodyStream(std::move(receiver));
  asio::co_spawn(executor, pump_reply(std::move(reply->body), std::move(sender)), asio::detached);
  co_return with_cors(std::move(answer), origin);
}

}  // namespace qvr::shell::cloud
