#include "tabrix-api/ws/commands.hpp"

namespace tabrix::api::ws {

boost::asio::awaitable<void> handle_client_command(ApiState, std::shared_ptr<WsHub>, std::shared_ptr<SocketHandle>,
                                                   ClientMsg) {
  co_return;
}

}  // namespace tabrix::api::ws
