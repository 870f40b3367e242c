/*
 * Runs a loopback HTTP server that relays the web view's calls to the cloud. The start loads the
 * session on the pool, builds the HTTP client around the loaded cookie jar, gathers both into one
 * shared state, then binds a port and hands the listener to the server. For each request the
 * handler picks a route by path prefix: the API, report and cell routes go to forward_to_cloud
 * with a base and a decoded rest, the socket routes to the bridge functions. A resolver wrapper
 * answers loopback names before the ordinary resolver is asked.
 */
#include "cloud/cloud_proxy.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "cloud/cloud_log.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/credential_store.hpp"
#include "platform/host_resolver.hpp"
#include "platform/random.hpp"
#include "platform/serial_context.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "cloud/bridge.hpp"
#include "cloud/forward.hpp"
#include "cloud/url.hpp"
#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-core/desktop/version_status.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell::cloud {

// Raising the program's version without changing kCloudUserAgent stops the build here.
static_assert(kCloudUserAgent.ends_with(tabrix::core::kDesktopVersion), "the user agent names the program's version");

namespace {

namespace asio = boost::asio;
namespace http = tabrix::api::http;
namespace trace = tabrix::core::trace;

// The event declares one field, so emit_values must be given exactly one value, the error text.
constexpr trace::EventDef kProxyStopped{trace::Level::Error, detail::kCloudLogTarget, "the cloud proxy stopped",
                                        detail::kCloudErrorField, __FILE__, __LINE__};

/// A route's path parameter as the handlers get it: percent-decoded, and UTF-8.
std::optional<std::string> path_parameter(std::string_view raw) {
  // The check must follow the decoding, since it concerns the decoded bytes: "%C3%A9" becomes a
  // well-formed two-byte character, while "%FF" becomes a lone byte that is not UTF-8 and gives
  // nothing.
  std::string decoded = tabrix::api::percent_decoded(raw);
  if (!tabrix::core::utf8::is_well_formed(decoded)) return std::nullopt;
  return decoded;
}

// Holds no state of a single request: serve is const and keeps what it works out in its own
// coroutine frame.
class CloudProxyHandler final : public http::Handler {
 public:
  explicit CloudProxyHandler(std::shared_ptr<const CloudProxyState> state)
      : state_(std::move(state)), settings_(tabrix::api::default_server_settings()) {}

  // The reference points into the handler, so it is good only as long as the handler lives.
  [[nodiscard]] const tabrix::api::ServerSettings& settings() const override { return settings_; }

  // The request and the body are held by reference across the waits, so the caller must keep both
  // alive until the coroutine ends. The prefixes include their closing slash: "/api" alone matches
  // none of them and ends as 404.
  asio::awaitable<http::Response> serve(const http::Request& request, http::RequestBody& body) const override {
    const std::string_view path = request.path();
    if (path.starts_with("/api/")) {
      // Skips the 5 characters of "/api/", so "/api/v1/me" gives "v1/me", with no leading slash.
      auto rest = path_parameter(path.substr(5));
      if (!rest) co_return bad_path();
      auto forwarding = forward_to_cloud(state_, request, body, state_->bases.api_base, std::move(*rest));
      co_return co_await std::move(forwarding);
    }
    if (path.starts_with("/report/")) {
      auto rest = path_parameter(path.substr(8));
      if (!rest) co_return bad_path();
      // Must come before the forwarding, because the report base is empty while the reports are
      // off. A path that does not decode is answered 400 even then.
      if (state_->reports_off) co_return not_available_answer(*state_, request);
      auto forwarding = forward_to_cloud(state_, request, body, state_->bases.report_base, std::move(*rest));
      co_return co_await std::move(forwarding);
    }
    if (path.starts_with("/cell/")) {
      const std::string_view after = path.substr(6);
      // The slash is sought in the raw path, so an encoded "%2F" stays inside the cell's segment
      // instead of ending it. For "c7/report/a/b" the slash is at 2, the cell is "c7", and the
      // rest starts at 2 + 8 = 10, giving "a/b".
      const std::size_t slash = after.find('/');
      constexpr std::string_view kReport = "/report/";
      if (slash == 0 || slash == std::string_view::npos || !after.substr(slash).starts_with(kReport))
        co_return http::empty_response(404);
      auto cell = path_parameter(after.substr(0, slash));
      auto rest = path_parameter(after.substr(slash + kReport.size()));
      if (!cell || !rest) co_return bad_path();
      if (state_->reports_off) co_return not_available_answer(*state_, request);
      // The registry is asked on every cell request, so a replaced list counts from the next call
      // on. A refusal ends the call before anything is forwarded.
      auto cell_base = resolve_cell_url(state_->cells, *cell, state_->bases.report_base);
      if (!cell_base) co_return cell_refusal_answer(*state_, request, std::move(cell_base.error()));
      auto forwarding = forward_to_cloud(state_, request, body, std::move(*cell_base), std::move(*rest));
      co_return co_await std::move(forwarding);
    }
    if (path.starts_with("/ws/")) co_return socket_route(request, path.substr(4));
    co_return http::empty_response(404);
  }

 private:
  /// "/ws/report" and "/ws/cell/{cell}/report", `after` being what follows "/ws/".
  http::Response socket_route(const http::Request& request, std::string_view after) const {
    constexpr std::string_view kCell = "cell/";
    constexpr std::string_view kReport = "/report";
    // Stays unset for the plain report socket; a value selects the cell's bridge at the end.
    std::optional<std::string> cell;
    if (after != "report") {
      if (!after.starts_with(kCell) || !after.ends_with(kReport)) return http::empty_response(404);
      const std::string_view raw = after.substr(kCell.size(), after.size() - kCell.size() - kReport.size());
      if (raw.empty() || raw.find('/') != std::string_view::npos) return http::empty_response(404);
      cell = path_parameter(raw);
      if (!cell) return bad_path();
    }
    // The method is checked after the path, so an unknown path is 404 whatever the method, and 405
    // is kept for paths that name a socket route.
    if (request.method != "GET") return http::empty_response(405);
    return cell ? ws_cell_report_route(state_, request, *cell) : ws_report_route(state_, request);
  }

  static http::Response bad_path() { return http::text_response(400, http::kPlainText, "bad path"); }

  std::shared_ptr<const CloudProxyState> state_;
  tabrix::api::ServerSettings settings_;
};

/// Names under "localhost" are this machine (RFC 6761), as the web view's own engine takes them:
/// a registered cell such as "cell7.reports.quorvia.localhost" is reached on 127.0.0.1 like the
/// pinned bases, without asking name servers that may not know the name. Other names go on.
class LoopbackNameResolver final : public platform::HostResolver {
 public:
  // `inner` must not be null, as resolve calls it without a check.
  explicit LoopbackNameResolver(std::shared_ptr<platform::HostResolver> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::expected<platform::ResolvedAddresses, platform::HostLookupError>> resolve(
      std::string host, std::uint16_t port) override {
    if (is_loopback_host(host))
      co_return platform::ResolvedAddresses{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)};
    auto resolving = inner_->resolve(std::move(host), port);
    co_return co_await std::move(resolving);
  }

 private:
  std::shared_ptr<platform::HostResolver> inner_;
};

/// The session file's key and what it holds, as they are at the start.
struct LoadedSession {
  std::shared_ptr<const CloudSessionFile> file;
  std::shared_ptr<platform::CookieJar> jar;
};

LoadedSession load_session(const CloudProxyOptions& options, const std::filesystem::path& path) {
  std::optional<platform::SecretBytes> key;
  // Both pointers are dereferenced, so both must be set. With either missing there is no key, and
  // the file object then loads an empty jar and refuses saves.
  if (options.credentials && options.tokens) key = desktop::load_or_create_cookie_key(*options.credentials, *options.tokens);
  auto file = std::make_shared<const CloudSessionFile>(path, std::move(key), options.file_system);
  auto jar = file->load(options.clock);
  return {std::move(file), std::move(jar)};
}

}  // namespace

CloudBases default_cloud_bases(std::string_view cloud_mode) {
  CloudBases bases{"https://api.quorvia.invalid/api/", "https://reports.quorvia.invalid/v1/",
                            "wss://reports.quorvia.invalid/v1/ws", "https://www.quorvia.invalid"};
  // The API and site addresses stay as they are in either mode.
  if (is_cloud_mode_off(cloud_mode)) {
    bases.report_base.clear();
    bases.report_ws.clear();
  }
  return bases;
}

std::vector<std::string> cloud_loopback_pins(const CloudBases& bases) {
  std::vector<std::string> pins;
  for (const std::string* base : {&bases.api_base, &bases.report_base, &bases.report_ws}) {
    auto url = parse_url(*base);
    // A base without a usable host is passed over, not reported as an error.
    if (!url || !url->has_authority() || url->encoded_host().empty()) continue;
    std::string host(url->encoded_host());
    if (is_loopback_host(host)) pins.push_back(std::move(host));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: a.localhost,
  // b.localhost, a.localhost would otherwise keep all three.
  std::ranges::sort(pins);
  pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
  return pins;
}

// The options are taken by value so that the coroutine's frame owns them across the wait. The pool
// must be set, since it is used without a check.
asio::awaitable<std::expected<CloudProxy, std::string>> start_cloud_proxy(CloudProxyOptions options) {
  const bool reports_off = is_cloud_mode_off(options.cloud_mode);
  CloudBases bases = std::move(options.bases);
  // The caller's bases may still carry report addresses, whatever the mode says. Emptying them
  // before the pins are worked out also keeps the report hosts out of the pins.
  if (reports_off) {
    bases.report_base.clear();
    bases.report_ws.clear();
  }
  const std::filesystem::path session_path = options.data_folder / kCloudSessionFile;
  // The task borrows the options and the path from this frame, so nothing that load_session reads
  // may be moved out before the wait below ends. The bases already moved are not among them.
  auto loading = options.pool->run([&options, &session_path] { return load_session(options, session_path); });
  auto loaded = co_await std::move(loading);
  // The key and the file never fail the start: without them the session lives in memory.
  LoadedSession session = loaded ? std::move(*loaded)
                                 : LoadedSession{std::make_shared<const CloudSessionFile>(
                                                     session_path, std::nullopt, options.file_system),
                                                 std::make_shared<platform::CookieJar>(options.clock)};

  platform::HttpClientOptions client;
  client.user_agent = std::string(kCloudUserAgent);
  // Must be read before the bases are moved into the state.
  client.loopback_pins = cloud_loopback_pins(bases);
  client.resolver = std::make_shared<LoopbackNameResolver>(
      options.resolver ? std::move(options.resolver) : platform::system_host_resolver(options.pool));
  // Copied here and moved into the state later, so the client and the session's saves work on one
  // and the same jar.
  client.cookies = session.jar;

  // The handler gets this state as const, while the returned CloudProxy keeps the mutable pointer,
  // through which the cells can be replaced later. The registry starts empty, so cell calls are
  // refused until then.
  auto state = std::make_shared<CloudProxyState>();
  state->bases = std::move(bases);
  state->launch_key = std::move(options.launch_key);
  state->allowed_origins = std::move(options.allowed_origins);
  state->session = std::move(session.file);
  state->cookie_jar = std::move(session.jar);
  state->http_client = std::make_shared<const platform::HttpClient>(options.clock, std::move(client));
  state->pool = options.pool;
  state->reports_off = reports_off;
  state->bridges = std::make_shared<platform::SerialContext>();

  // Everything the proxy's connections start (their reads and writes, the cloud's calls, the
  // bridges' strands) is posted as a continuation of the work that gave it, so that a body's piece
  // or a socket's message goes on on the thread that has it: posted as new work, each step woke
  // another of the runtime's threads, and those hand-offs cost more than the steps themselves.
  asio::ip::tcp::acceptor acceptor(
      asio::any_io_executor(asio::prefer(options.executor, asio::execution::relationship.continuation)));
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is known only after the bind.
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  // Each step runs only if those before it succeeded, so `ec` still holds the first failure for
  // the message.
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Read before the acceptor is moved into the server. This call can set `ec` too, which is why
  // the check follows it.
  const std::uint16_t port = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) co_return std::unexpected("the cloud proxy could not listen on 127.0.0.1: " + ec.message());

  // The listener is already open, so early connections wait in its backlog. The state is copied
  // here because the result needs it as well.
  auto server = run_cloud_proxy_server(std::move(acceptor), make_cloud_proxy_handler(state));
  // The cause has been logged by run_cloud_proxy_server, so the error carries a fixed text.
  if (!server) co_return std::unexpected(std::string("the cloud proxy could not serve"));
  co_return CloudProxy{std::move(state), port, std::move(server)};
}

std::shared_ptr<const http::Handler> make_cloud_proxy_handler(std::shared_ptr<const CloudProxyState> state) {
  return std::make_shared<const CloudProxyHandler>(std::move(state));
}

// Turns a closed listener or a standard exception from the server's start into one log record and
// a null result, so callers must test the pointer.
std::shared_ptr<http::HttpServer> run_cloud_proxy_server(asio::ip::tcp::acceptor acceptor,
                                                         std::shared_ptr<const http::Handler> handler) {
  std::string error;
  if (!acceptor.is_open()) {
    error = "the listener is not open";
  } else {
    try {
      return http::HttpServer::start(std::move(acceptor), std::move(handler));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Reached only on failure, since a started server has returned from inside the try block.
  trace::emit_values(kProxyStopped, std::string_view(error));
  return nullptr;
}

}  // namespace qvr::shell::cloud
