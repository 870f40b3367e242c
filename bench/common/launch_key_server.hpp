#pragma once
// The API benchmarks' HTTP side: a state's whole application behind the API's server on a free
// loopback port, on a thread of its own, asked with a fresh launch key for the person at this
// computer, as the desktop serves it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "http_bench_support.hpp"
#include "platform/random.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::bench {

class LaunchKeyServer {
 public:
  /// Gives `state` a desktop whose launch key acts as `person` and serves its application; the
  /// text of what failed otherwise.
  static std::expected<std::unique_ptr<LaunchKeyServer>, std::string> start(api::ApiState& state,
                                                                             core::Principal person) {
    auto key = api::make_launch_key(*qvr::platform::secure_token_source());
    if (!key) return std::unexpected(key.error());
    auto desktop = std::make_shared<api::DesktopState>();
    desktop->set_launch_key(*key);
    desktop->set_desktop_principal(std::move(person));
    state.desktop = desktop;
    auto app = api::build_app({state.settings, desktop, api::api_route_handlers(state), state.trust});
    if (!app) return std::unexpected(app.error());
    return std::unique_ptr<LaunchKeyServer>(new LaunchKeyServer(std::move(*key), *app));
  }

  ~LaunchKeyServer() {
    server_->stop();
    thread_.join();
  }
  LaunchKeyServer(const LaunchKeyServer&) = delete;
  LaunchKeyServer& operator=(const LaunchKeyServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return server_->port(); }
  [[nodiscard]] const std::string& key() const noexcept { return key_; }

 private:
  LaunchKeyServer(std::string key, std::shared_ptr<const api::App> app)
      : key_(std::move(key)),
        server_(api::http::HttpServer::start(tcp::acceptor(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
                                             std::move(app))),
        thread_([this] { io_.run(); }) {}

  std::string key_;
  boost::asio::io_context io_;
  std::shared_ptr<api::http::HttpServer> server_;
  std::thread thread_;
};

}  // namespace tabrix::bench
