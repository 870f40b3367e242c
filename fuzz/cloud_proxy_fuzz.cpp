// Any request a page could send the cloud proxy, served by the proxy's routes against a fake cloud
// on loopback that records every byte reaching it. The first byte picks the fake's answer: its
// status by the low seven bits, and bit 0x80 frames its body by chunks. The rest is the page's request as text: a line
// "METHOD TARGET", lines "name: value", an empty line, the body. Byte 0x01 is the launch key where
// a page presents it (in a value of "x-qvr-key", or right after a query piece's "qvr_key=") and
// "k" anywhere else; byte 0x02 is the fake's port. A request the proxy's server would not have
// handed on (a method that is no token, a target outside visible ASCII, a header value with a
// control byte, framing of the page's own) is skipped, and so is an input that holds the key
// itself, percent-encoded or not: the page may send it wherever it likes, just not as the key.
//
// What must hold: the launch key never reaches the cloud; the cloud is reached only for a caller
// that the check lets in (an origin that is none or one of the web view's, and the key), by no
// preflight, on a forwarding route, once, and only on that route's host (the API's, the report
// API's, or the registered cell that the path names); it gets the site's origin and referer and
// no cookie but the jar's. The page then gets the cloud's status, headers and body, but none of
// its cookies, framing or CORS headers (its CORS headers name the caller's origin alone) and no
// "location" of a redirect. A caller the check refuses gets a refusal, never an upgrade.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/host_resolver.hpp"
#include "scratch_folder.hpp"
#include "cloud/cells.hpp"
#include "cloud/cloud_proxy.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/http/params/form.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace cloud = qvr::shell::cloud;
namespace platform = qvr::platform;
namespace web = tabrix::api::http;
using asio::ip::tcp;

constexpr auto kProxyTuple = asio::as_tuple(asio::use_awaitable);

/// Letters alone and no "k": neither the port's digits nor the stand-in "k" can complete it.
constexpr std::string_view kProxyKey = "QvRzTwMxNyPaLbHcJdGeFsVuWtXoYqZr";
constexpr std::string_view kProxySite = "https://www.quorvia.localhost";
constexpr std::array<std::string_view, 2> kPageOrigins = {"http://qvr.localhost", "qvr://localhost"};
constexpr std::array<unsigned, 12> kCloudStatuses = {200, 201, 204, 301, 302, 303, 307, 308, 304, 404, 500, 418};
constexpr std::string_view kCloudLocation = "http://127.0.0.1:1/taken";
constexpr std::string_view kCloudBody = "the cloud's body";
/// What the page never gets of the cloud's answer.
constexpr std::array<std::string_view, 7> kCloudOnly = {"set-cookie",       "connection",
                                                        "keep-alive",       "content-length",
                                                        "transfer-encoding", "strict-transport-security",
                                                        "access-control-allow-credentials"};

/// Every name is 127.0.0.1, so that a call aimed anywhere reaches the fake, whose record of the
/// "host" tells where the proxy aimed it.
class EveryNameHere final : public platform::HostResolver {
 public:
  asio::awaitable<std::expected<platform::ResolvedAddresses, platform::HostLookupError>> resolve(
      std::string, std::uint16_t port) override {
    co_return platform::ResolvedAddresses{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  }
};

/// One call as it reached the fake: every byte, and the head once it read as a whole request.
struct Arrival {
  std::string raw;
  bool whole = false;
  std::string method;
  std::vector<web::Field> fields;  ///< names lower-cased

  [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const web::Field& f : fields)
      if (f.name == name) values.push_back(f.value);
    return values;
  }
};

/// The proxy as the program starts it, its cells registered, and the fake cloud it reaches: one
/// for the process, run on the fuzzing thread.
struct ProxyWorld {
  asio::io_context io;
  tcp::acceptor fake{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string port = std::to_string(fake.local_endpoint().port());
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(1);
  fuzz::ScratchFolder folder;
  cloud::CloudProxy proxy;
  std::shared_ptr<const web::Handler> handler;
  std::vector<std::string> cells;
  /// This input's calls; a connection holds its own, so that one left over from an earlier input
  /// writes nowhere that counts.
  std::vector<std::shared_ptr<Arrival>> arrivals;
  /// The fake's answer to this input's call.
  unsigned status = 200;
  bool chunked = false;
};

void run_until(ProxyWorld& w, const bool& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done) {
    fuzz::check(std::chrono::steady_clock::now() < until);
    w.io.run_one_for(std::chrono::milliseconds(100));
  }
}

std::string cloud_answer(const ProxyWorld& w, bool head) {
  const bool bodiless = w.status == 204 || w.status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(w.status) + " Fuzz\r\n"
                    "set-cookie: fz=1; Path=/\r\n"
                    "vary: accept\r\n"
                    "keep-alive: timeout=5\r\n"
                    "strict-transport-security: max-age=1\r\n"
                    "access-control-allow-origin: *\r\n"
                    "access-control-allow-credentials: true\r\n"
                    "location: " + std::string(kCloudLocation) + "\r\n"
                    "x-cloud: kept\r\n"
                    "content-type: text/plain\r\n"
                    "connection: close\r\n";
  if (!bodiless) {
    out += w.chunked ? "transfer-encoding: chunked\r\n" : "content-length: " + std::to_string(kCloudBody.size()) + "\r\n";
  }
  out += "\r\n";
  if (bodiless || head) return out;
  if (!w.chunked) return out + std::string(kCloudBody);
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", kCloudBody.size());
  return out + size + std::string(kCloudBody) + "\r\n0\r\n\r\n";
}

// Reads one request whole, keeping its bytes, and answers it; the connection then closes.
asio::awaitable<void> answer_call(ProxyWorld& w, tcp::socket socket) {
  const auto arrival = std::make_shared<Arrival>();
  w.arrivals.push_back(arrival);
  Arrival& a = *arrival;
  beast::http::request_parser<beast::http::string_body> parser;
  parser.eager(true);
  parser.header_limit(1u << 20);
  parser.body_limit(1u << 22);
  std::size_t fed = 0;
  std::array<char, 4096> piece;
  while (!parser.is_done()) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(piece), kProxyTuple);
    if (error) co_return;
    a.raw.append(piece.data(), n);
    beast::error_code parse_error;
    while (fed < a.raw.size() && !parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(a.raw.data() + fed, a.raw.size() - fed), parse_error);
      fed += used;
      if (parse_error == beast::http::error::need_more) {
        parse_error = {};
        break;
      }
      if (parse_error) co_return;
      if (used == 0) break;
    }
  }
  a.whole = true;
  a.method = std::string(parser.get().method_string());
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    a.fields.push_back({std::move(name), std::string(field.value())});
  }
  const std::string answer = cloud_answer(w, a.method == "HEAD");
  (void)co_await asio::async_write(socket, asio::buffer(answer), kProxyTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> fake_cloud(ProxyWorld& w) {
  for (;;) {
    auto [error, socket] = co_await w.fake.async_accept(kProxyTuple);
    if (error) co_return;
    asio::co_spawn(w.io, answer_call(w, std::move(socket)), asio::detached);
  }
}

ProxyWorld& proxy_world() {
  static ProxyWorld* one = [] {
    auto* w = new ProxyWorld();
    asio::co_spawn(w->io, fake_cloud(*w), asio::detached);
    cloud::CloudProxyOptions options;
    options.launch_key = std::string(kProxyKey);
    options.data_folder = w->folder.fresh();
    options.allowed_origins.assign(kPageOrigins.begin(), kPageOrigins.end());
    options.bases = {"http://api.quorvia.localhost:" + w->port + "/api/",
                     "http://api.reports.quorvia.localhost:" + w->port + "/v1/",
                     "ws://api.reports.quorvia.localhost:" + w->port + "/v1/ws", std::string(kProxySite)};
    options.cloud_mode = "on";
    options.executor = w->io.get_executor();
    options.pool = w->pool;
    options.resolver = std::make_shared<EveryNameHere>();
    std::optional<std::expected<cloud::CloudProxy, std::string>> started;
    bool done = false;
    asio::co_spawn(
        w->io,
        [&]() -> asio::awaitable<void> {
          started = co_await cloud::start_cloud_proxy(std::move(options));
          done = true;
        },
        asio::detached);
    run_until(*w, done);
    fuzz::check(started && started->has_value());
    w->proxy = std::move(**started);
    w->cells = {"cell7.reports.quorvia.localhost:" + w->port, "reports.quorvia.localhost:" + w->port};
    fuzz::check(cloud::set_cloud_cells(w->proxy.state->cells, false, w->proxy.state->bases.report_base, w->cells)
                    .has_value());
    w->handler = cloud::make_cloud_proxy_handler(w->proxy.state);
    return w;
  }();
  return *one;
}

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_byte); }

bool is_visible(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

/// The first "qvr_key=" piece of `query`, as sent.
std::optional<std::string_view> query_key(std::string_view query) {
  for (;;) {
    const std::size_t amp = query.find('&');
    if (query.substr(0, amp).starts_with("qvr_key=")) return query.substr(8, amp == std::string_view::npos ? amp : amp - 8);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

/// The request `text` describes, its placeholders filled in; none when the server would not have
/// handed it on so.
std::optional<std::pair<web::Request, std::string>> page_request(std::string_view text, std::string_view port) {
  web::Request request;
  const std::size_t line_end = text.find('\n');
  const std::string_view line = text.substr(0, line_end);
  text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || !is_token(line.substr(0, space)) || line.substr(0, space).size() > 16)
    return std::nullopt;
  request.method = std::string(line.substr(0, space));
  std::size_t query_start = std::string::npos;
  for (const char c : line.substr(space + 1)) {
    if (c == '\x02') {
      request.target += port;
    } else if (c == '\x01') {
      const std::string& t = request.target;
      const bool piece = query_start != std::string::npos && t.ends_with("qvr_key=") &&
                         (t.size() - 8 == query_start || t[t.size() - 9] == '&');
      request.target += piece ? std::string(kProxyKey) : "k";
    } else {
      request.target += c;
      if (c == '?' && query_start == std::string::npos) query_start = request.target.size();
    }
  }
  if (!request.target.starts_with('/') ||
      !std::ranges::all_of(request.target, [](char c) { return c > 0x20 && c < 0x7f; }))
    return std::nullopt;
  for (;;) {
    const std::size_t end = text.find('\n');
    const std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return std::nullopt;
    std::string name(field.substr(0, colon));
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (name == "content-length" || name == "transfer-encoding") return std::nullopt;
    std::string value;
    for (const char c : web::trim_ows(field.substr(colon + 1))) {
      if (c == '\x02') value += port;
      else if (c == '\x01') value += name == "x-qvr-key" ? std::string(kProxyKey) : "k";
      else value += c;
    }
    if (!web::is_header_value(value)) return std::nullopt;
    request.fields.add(name, std::move(value));
    if (end == std::string_view::npos) break;
  }
  std::string body(text);
  if (!body.empty()) request.fields.add("content-length", std::to_string(body.size()));
  return std::pair{std::move(request), std::move(body)};
}

/// The caller's origin when the check must let it in (itself optional), as the check is stated.
std::optional<std::optional<std::string>> let_in(const web::Request& request) {
  std::optional<std::string> origin;
  if (const auto header = request.fields.first("origin"); header && is_visible(*header)) origin = std::string(*header);
  if (origin && std::ranges::find(kPageOrigins, *origin) == kPageOrigins.end()) return std::nullopt;
  if (request.method == "OPTIONS") return origin;
  std::optional<std::string_view> presented;
  if (const auto header = request.fields.first("x-qvr-key"); header && is_visible(*header)) {
    presented = header;
  } else {
    presented = query_key(request.query());
  }
  if (presented != kProxyKey) return std::nullopt;
  return origin;
}

/// The one host the route of `path` may reach; none for a path that reaches no cloud.
std::optional<std::string> route_host(const ProxyWorld& w, std::string_view path) {
  if (path.starts_with("/api/")) return "api.quorvia.localhost:" + w.port;
  if (path.starts_with("/report/")) return "api.reports.quorvia.localhost:" + w.port;
  if (!path.starts_with("/cell/")) return std::nullopt;
  path.remove_prefix(6);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || !path.substr(slash).starts_with("/report/")) return std::nullopt;
  std::string cell = tabrix::api::percent_decoded(path.substr(0, slash));
  while (cell.ends_with('.')) cell.pop_back();
  for (char& c : cell) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (std::ranges::find(w.cells, cell) == w.cells.end()) return std::nullopt;
  return cell;
}

/// What the page got: the answer, its body read to the end, and whether that body broke off.
struct Served {
  web::Response answer;
  std::string body;
  bool broken = false;
};

Served serve_page(ProxyWorld& w, const web::Request& request, std::string body) {
  Served served;
  bool done = false;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        web::MemoryBody page_body(std::move(body));
        served.answer = co_await w.handler->serve(request, page_body);
        if (!served.answer.stream) {
          served.body = served.answer.body;
        } else {
          while (auto item = co_await served.answer.stream.receiver().recv()) {
            if (item->error) served.broken = true;
            served.body += item->chunk;
          }
        }
        done = true;
      },
      asio::detached);
  run_until(w, done);
  return served;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::check;
  const std::string_view input = fuzz::as_text(data, size);
  if (input.empty() || input.find(kProxyKey) != std::string_view::npos ||
      tabrix::api::percent_decoded(input).find(kProxyKey) != std::string::npos)
    return 0;
  ProxyWorld& w = proxy_world();
  auto page = page_request(input.substr(1), w.port);
  if (!page) return 0;
  const web::Request& request = page->first;
  w.status = kCloudStatuses[(static_cast<std::uint8_t>(input[0]) & 0x7f) % kCloudStatuses.size()];
  w.chunked = (static_cast<std::uint8_t>(input[0]) & 0x80) != 0;
  w.arrivals.clear();

  const Served served = serve_page(w, request, page->second);
  const web::Response& answer = served.answer;
  const std::string& body = served.body;

  const auto caller = let_in(request);
  const std::optional<std::string> host = route_host(w, request.path());
  for (const auto& a : w.arrivals) check(a->raw.find(kProxyKey) == std::string::npos);
  if (w.arrivals.empty()) {
    // The proxy answered itself: a refusal for a caller it must not let in, never an upgrade.
    if (!caller) check(answer.status == 400 || answer.status == 401 || answer.status == 403 || answer.status == 404 ||
                       answer.status == 405);
    check(!answer.fields.contains("set-cookie") && !answer.fields.contains("location"));
    return 0;
  }
  check(w.arrivals.size() == 1 && w.arrivals[0]->whole);
  check(caller && request.method != "OPTIONS" && host);
  const Arrival& a = *w.arrivals[0];
  check(a.method == request.method);
  check(a.all("host") == std::vector<std::string_view>{*host});
  check(a.all("origin") == std::vector<std::string_view>{kProxySite});
  check(a.all("referer") == std::vector<std::string_view>{std::string(kProxySite) + "/"});
  check(a.all("authorization").empty());
  for (const std::string_view cookie : a.all("cookie")) check(cookie == "fz=1");

  check(answer.status == w.status && !served.broken);
  for (const std::string_view name : kCloudOnly) check(!answer.fields.contains(name));
  check(answer.fields.first("x-cloud") == "kept");
  const std::optional<std::string>& origin = *caller;
  check(answer.fields.first("access-control-allow-origin") == origin);
  check(answer.fields.first("vary") == (origin ? std::optional<std::string_view>("origin") : std::nullopt));
  const bool redirect = w.status >= 300 && w.status < 400;
  check(answer.fields.first("location") == (redirect ? std::nullopt : std::optional<std::string_view>(kCloudLocation)));
  const bool bodiless = w.status == 204 || w.status == 304 || request.method == "HEAD";
  check(body == (bodiless ? std::string_view() : kCloudBody));
  return 0;
}
