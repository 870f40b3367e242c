#include "shell/cloud/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

namespace qvr::shell::cloud {

namespace {

namespace asio = boost::asio;
using platform::WebSocketKind;

asio::awaitable<void> relay_messages(platform::WebSocketConnection& from, platform::WebSocketConnection& to) {
  for (;;) {
    platform::WebSocketRead message = co_await from.read();
    if (!message || message->kind == WebSocketKind::close) break;
    if (message->kind == WebSocketKind::other) continue;
    if (!co_await to.send(std::move(*message))) break;
  }
  // A destination that is gone already refuses the close; nothing is left to do about it.
  (void)co_await to.close();
}

}  // namespace

asio::awaitable<void> relay_browser_to_cloud(platform::WebSocketConnection& browser,
                                             platform::WebSocketConnection& cloud) {
  co_await relay_messages(browser, cloud);
}

asio::awaitable<void> relay_cloud_to_browser(platform::WebSocketConnection& cloud,
                                             platform::WebSocketConnection& browser) {
  co_await relay_messages(cloud, browser);
}

asio::awaitable<void> relay_websockets(std::shared_ptr<platform::WebSocketConnection> browser,
                                       std::shared_ptr<platform::WebSocketConnection> cloud) {
  using namespace asio::experimental::awaitable_operators;
  co_await (relay_browser_to_cloud(*browser, *cloud) && relay_cloud_to_browser(*cloud, *browser));
}

}  // namespace qvr::shell::cloud
