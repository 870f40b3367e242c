#pragma once
// The shell's part of a start, once the local API runs: the cloud proxy given the local API's
// launch key, then `App` over both, in the order the program and the test host share. The caller
// registers `App` (when its window system is ready for commands) and keeps the proxy's server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/cloud/cloud_bases.hpp"
#include "shell/state/app.hpp"

namespace qvr::platform {
class BlockingPool;
}  // namespace qvr::platform
namespace tabrix::api::http {
class HttpServer;
}  // namespace tabrix::api::http

namespace qvr::shell {

struct AppStartOptions {
  std::shared_ptr<desktop::DesktopState> desktop;
  std::shared_ptr<local_api::LocalApi> local_api;
  /// The origins of the pages, which the cloud proxy lets call it.
  std::vector<std::string> page_origins;
  /// The cloud report mode and the cloud's addresses; none: the built-in ones of that mode.
  std::string cloud_mode = std::string(cloud::kCloudMode);
  std::optional<cloud::CloudBases> cloud_bases;
  std::shared_ptr<AppHandle> handle;
  /// The system's start-at-sign-in registration (the program's: the XDG autostart entry of this
  /// executable); none leaves the choice to the settings alone.
  std::shared_ptr<StartAtSignIn> start_at_sign_in;
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::BlockingPool> pool;
};

struct StartedApp {
  std::shared_ptr<const App> app;
  /// The cloud proxy's server; a host that lets its runtime run out of work stops it first.
  std::shared_ptr<tabrix::api::http::HttpServer> cloud_proxy;
};

/// Starts the cloud proxy and builds `App` (empty sign-in slot, the program's runtime over
/// `executor` and `pool`, the credential store the data folder chooses); the proxy's error text
/// when it cannot start.
[[nodiscard]] boost::asio::awaitable<std::expected<StartedApp, std::string>> start_app(AppStartOptions options);

}  // namespace qvr::shell
