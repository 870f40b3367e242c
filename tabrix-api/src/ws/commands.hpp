#pragma once
// The socket commands of an authenticated socket: subscriptions, presence, edit locks and the
// heartbeat. The session loop reads a frame, and hands every message but `auth` here, one at a
// time, in the order read.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tabrix-api/state/api_state.hpp"
#include "ws/client_msg.hpp"
#include "tabrix-api/ws/hub.hpp"

namespace tabrix::api::ws {

/// Carries out `msg` (any tag but `auth`) for `socket`; every refusal goes to the socket as an
/// `error` message, so this never fails.
[[nodiscard]] boost::asio::awaitable<void> handle_client_command(ApiState state, std::shared_ptr<WsHub> hub,
                                                                 std::shared_ptr<SocketHandle> socket, ClientMsg msg);

}  // namespace tabrix::api::ws
