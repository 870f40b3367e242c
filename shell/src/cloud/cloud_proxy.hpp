#pragma once
// The cloud proxy: a small HTTP server on 127.0.0.1 through which the web view makes its cloud
// calls, so that the cloud session (its cookies) stays in the program while the pages run under
// the web view's own origins (forward.hpp relays each call).
//
// It starts once, after the local API, whose launch key it takes (it never opens a server state of
// its own), and it lives as long as the program runs. Its routes:
//   "/api/{*rest}"                 any method: forwarded to `apiBase`
//   "/report/{*rest}"              any method: to `reportBase`, or "not available" while the
//                                  cloud report mode is off
//   "/cell/{cell}/report/{*rest}"  any method: to a registered cell's report base (cells.hpp), or
//                                  "not available" while the mode is off
//   "/ws/report"                   GET: the bridge to `reportWs` (bridge.hpp)
//   "/ws/cell/{cell}/report"       GET: the bridge to a registered cell's socket
// Any other path is 404 with an empty body, and another method on a socket route 405. `cell` and
// `rest` are percent-decoded; one that is not UTF-8 once decoded is 400 "bad path".
//
// The cloud's addresses are built in (`default_cloud_bases`); the program never takes others
// from a setting or the environment, and only the shell's test host passes its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "shell/cloud/cloud_bases.hpp"
#include "cloud/cloud_proxy_state.hpp"

namespace qvr::platform {
class CredentialStore;
class HostResolver;
class TokenSource;
}  // namespace qvr::platform
namespace tabrix::api::http {
class Handler;
class HttpServer;
}  // namespace tabrix::api::http

namespace qvr::shell::cloud {

/// The user agent of every cloud call.
inline constexpr std::string_view kCloudUserAgent = "QuorviaDesktop/0.1.0";
/// The session file in the data folder.
inline constexpr std::string_view kCloudSessionFile = "cloud-session.bin";

/// The cloud's built-in addresses: "https://api.quorvia.invalid/api/", the report API's
/// "https://reports.quorvia.invalid/v1/" and "wss://reports.quorvia.invalid/v1/ws" (both empty
/// while `cloud_mode` is off) and the site "https://www.quorvia.invalid".
[[nodiscard]] CloudBases default_cloud_bases(std::string_view cloud_mode = kCloudMode);

/// The names the client connects to 127.0.0.1 without a lookup: the hosts of `apiBase`,
/// `reportBase` and `reportWs` that parse and are loopback names (`is_loopback_host`), as the URL
/// parser writes them, sorted by bytes and each once.
[[nodiscard]] std::vector<std::string> cloud_loopback_pins(const CloudBases& bases);

/// What the proxy starts with.
struct CloudProxyOptions {
  /// The running local API's launch key, which callers present.
  std::string launch_key;
  /// The program's data folder: the session file lives there.
  std::filesystem::path data_folder;
  /// The web view's origins.
  std::vector<std::string> allowed_origins;
  /// The cloud's addresses (`default_cloud_bases` in the program); the report bases are emptied
  /// while `cloud_mode` is off.
  CloudBases bases = default_cloud_bases();
  /// The cloud report mode (`kCloudMode` in the program).
  std::string cloud_mode = std::string(kCloudMode);
  /// Where the session file's key is kept, and what draws a new one; no store: no key, and the
  /// session lives in memory only.
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<platform::TokenSource> tokens;
  /// Where the proxy's server and its calls run, and the pool its file and key work runs on.
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::BlockingPool> pool;
  /// The cookies' expiry clock.
  std::shared_ptr<platform::Clock> clock = platform::real_clock();
  /// Where the session file's writes go.
  std::shared_ptr<platform::FileSystem> file_system = platform::real_file_system();
  /// How names that are neither pinned nor under "localhost" (which are 127.0.0.1, as for the web
  /// view, so that the cells under a loopback report host are reached too) are looked up; none:
  /// the system's resolver.
  std::shared_ptr<platform::HostResolver> resolver;
};

/// A started proxy: its state (for `App` and the commands), its port and its server.
struct CloudProxy {
  std::shared_ptr<CloudProxyState> state;
  std::uint16_t port = 0;
  /// The server; the program never stops it, but a host that lets its runtime run out of work
  /// stops it first.
  std::shared_ptr<tabrix::api::http::HttpServer> server;
};

/// Starts the proxy: the report mode and bases, the session file's key and jar (on the pool: the
/// credential store may wait on the session bus; neither fails the start), the client (the jar,
/// `kCloudUserAgent`, the pins), the state with no cells, a listener on 127.0.0.1 at a port the
/// system chooses, and its server. Fails only when the listener cannot be had, with why.
[[nodiscard]] boost::asio::awaitable<std::expected<CloudProxy, std::string>> start_cloud_proxy(
    CloudProxyOptions options);

/// The proxy's routes over `state`, as the server serves them.
[[nodiscard]] std::shared_ptr<const tabrix::api::http::Handler> make_cloud_proxy_handler(
    std::shared_ptr<const CloudProxyState> state);

/// Serves `handler` on `acceptor` (open and listening) until the server is stopped; when serving
/// cannot go on, logs ERROR `quorvia_desktop::cloud` "the cloud proxy stopped" {error} and gives
/// none. The server retries a failed accept itself, so this is the only way it stops on its own.
[[nodiscard]] std::shared_ptr<tabrix::api::http::HttpServer> run_cloud_proxy_server(
    boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const tabrix::api::http::Handler> handler);

}  // namespace qvr::shell::cloud
