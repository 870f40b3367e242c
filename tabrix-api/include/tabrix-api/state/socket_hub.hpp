#pragma once
// What the bus relays need of the WebSocket hub: the registry of this process's sockets, which
// hands each bus message to the sockets that follow what it concerns. Only the operations the
// relays call are here; the hub itself (its sockets, presence and cached locks) comes with the
// socket sessions, and until then the API state holds a hub without sockets.
//
// Thread safety: an implementation is shared by the relays and every socket session, and is called
// from any thread of the runtime.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "tabrix-core/workspace/bus_msg.hpp"

namespace tabrix::api {

class SocketHub {
 public:
  virtual ~SocketHub();

  /// Tells every socket of this process to resync (it may have missed messages). Never waits.
  virtual void resync_all() = 0;
  /// Hands `msg` to the sockets that follow what it concerns.
  [[nodiscard]] virtual boost::asio::awaitable<void> dispatch(const core::BusMsg& msg) = 0;
  /// Checks again, for the workspace `tenant`, each socket's access to the reports it follows.
  [[nodiscard]] virtual boost::asio::awaitable<void> recheck_reports(std::uint64_t tenant) = 0;
  /// The same for the datasets each socket follows.
  [[nodiscard]] virtual boost::asio::awaitable<void> recheck_datasets(std::uint64_t tenant) = 0;
};

/// A hub with no sockets: every operation does nothing.
[[nodiscard]] std::shared_ptr<SocketHub> new_socketless_hub();

}  // namespace tabrix::api
