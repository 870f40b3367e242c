#pragma once
// The two directions of the WebSocket bridge between the web view's socket and the cloud's: each
// carries every message from one socket to the other until its source closes, ends or fails, or a
// send fails, and then closes the other socket with a close frame that has no code (the source's
// code and reason are not passed on). Text goes as text, binary, ping and pong with their bytes as
// they are; a frame of any other kind is dropped. A send is complete once written and flushed, and
// only then is the next message read, so each direction holds one message at a time and a side
// that reads slowly holds back the other's reading.
//
// Because each direction closes the other's destination when it stops, one side's close ends the
// whole bridge: the browser closes, the cloud gets a close and answers it, and that answer stops
// the way back, which closes the browser's socket (answered already by its library).
//
// Neither direction reports an error; whether a bridge is logged is its owner's choice. The
// sockets' contract (platform/websocket.hpp) holds: both directions run on the sockets' executor.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "platform/websocket.hpp"

namespace qvr::shell::cloud {

/// Carries `browser`'s messages to `cloud` until the browser's side stops, then closes `cloud`.
[[nodiscard]] boost::asio::awaitable<void> relay_browser_to_cloud(platform::WebSocketConnection& browser,
                                                                  platform::WebSocketConnection& cloud);

/// Carries `cloud`'s messages to `browser` until the cloud's side stops, then closes `browser`.
[[nodiscard]] boost::asio::awaitable<void> relay_cloud_to_browser(platform::WebSocketConnection& cloud,
                                                                  platform::WebSocketConnection& browser);

/// Both directions at once, taking turns as each is woken, until both have stopped; neither ends
/// the other except through the close it sends. The sockets are held until then.
[[nodiscard]] boost::asio::awaitable<void> relay_websockets(std::shared_ptr<platform::WebSocketConnection> browser,
                                                            std::shared_ptr<platform::WebSocketConnection> cloud);

}  // namespace qvr::shell::cloud
