#pragma once
// The background tasks of a `RouteWorld` (the engine event forwarder, the bus relay to the
// sockets, the trust refresh and the lock sweep) on a thread of their own, as the server runs them,
// for the tests whose sockets are to hear what the routes publish; and such a socket.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>

#include "routes/route_world.hpp"
#include "server/fan_out.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::api::test {

/// Runs the world's background tasks from its construction to its destruction.
class WorldBackground {
 public:
  explicit WorldBackground(RouteWorld& world) {
    start_background(world.state, io_.get_executor(), world.platform_clock, stop_.get_token());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WorldBackground() {
    stop_.request_stop();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  WorldBackground(const WorldBackground&) = delete;
  WorldBackground& operator=(const WorldBackground&) = delete;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::stop_source stop_;
  std::thread thread_;
};

/// Opens `client` on the world's socket route and authenticates it with the launch key as the
/// desktop person, whose credential is made never to expire: a socket keeps a credential only
/// until its expiry.
inline ::testing::AssertionResult open_launch_key_socket(RouteWorld& world, core::test::SocketClient& client) {
  core::Principal desktop = desktop_person();
  desktop.exp = kDesktopPrincipalExpiry;
  world.desktop->set_desktop_principal(desktop);
  if (!client.open(world.port(), "/v1/ws?embed=1")) return ::testing::AssertionFailure() << "the socket was refused";
  const core::test::Frame answer = client.authenticate(std::string(kLaunchKey));
  if (!answer.is("authenticated")) return ::testing::AssertionFailure() << answer.shown();
  return ::testing::AssertionSuccess();
}

}  // namespace tabrix::api::test
