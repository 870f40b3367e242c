#include "cloud/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace qvr::shell::cloud {

namespace {

namespace asio = boost::asio;
using platform::WebSocketKind;

/// How many turns of the executor a relay lets pass, after a message that had none behind it,
/// before it judges that no other follows straight away: a read that completed at once has its
/// handler queued behind the relay's, and the next message lands only once that ran.
constexpr int kLookAheadTurns = 2;

// Messages that came together go out together: while more wait to be relayed the destination
// holds its sends, and it lets them go before this side waits for the next read, so every send is
// on its way before a read can wait.
asio::awaitable<void> relay_messages(platform::WebSocketConnection& from, platform::WebSocketConnection& to) {
  bool holding = false;
  for (;;) {
    platform::WebSocketRead message = co_await from.read();
    if (!message || message->kind == WebSocketKind::close) break;
    if (message->kind == WebSocketKind::other) continue;
    bool more = from.has_arrived();
    for (int turn = 0; turn < kLookAheadTurns && !more; ++turn) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      more = from.has_arrived();
    }
    if (more && !holding) to.hold_sends(holding = true);
    const bool sent = (co_await to.send(std::move(*message))).has_value();
    if (!more && holding) to.hold_sends(holding = false);
    if (!sent) break;
  }
  if (holding) to.hold_sends(false);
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
