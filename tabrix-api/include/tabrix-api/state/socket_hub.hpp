#pragma once
// What the bus relays need of the WebSocket hub: the registry of this process's sockets, which
// hands each bus message to the sockets that follow what it concerns. Only the operations the
// relays call are here; the hub itself is `ws::WsHub` (ws/hub.hpp).
//
// The API state holds the hub, so the hub holds no state of its own: the relay passes the state it
// works over to each call (its access caches and decisions), and the re-check tasks that outlive
// a call keep a copy of it only while they run.
//
// Thread safety: an implementation is shared by the relays and every socket session, and is called
// from any thread of the runtime.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "tabrix-core/workspace/bus_msg.hpp"

namespace tabrix::api {

struct ApiState;

class SocketHub {
 public:
  virtual ~SocketHub();

  /// Tells every socket of this process to resync (it may have missed messages). Never waits.
  virtual void resync_all() = 0;
  /// Hands `msg` to the sockets that follow what it concerns. `state` is borrowed until the
  /// returned coroutine ends.
  [[nodiscard]] virtual boost::asio::awaitable<void> dispatch(const ApiState& state, const core::BusMsg& msg) = 0;
  /// Checks again, for the workspace `tenant`, each socket's access to the reports it follows.
  [[nodiscard]] virtual boost::asio::awaitable<void> recheck_reports(const ApiState& state, std::uint64_t tenant) = 0;
  /// The same for the datasets each socket follows.
  [[nodiscard]] virtual boost::asio::awaitable<void> recheck_datasets(const ApiState& state, std::uint64_t tenant) = 0;
};

}  // namespace tabrix::api
