#include "shell/ipc/channel.hpp"

#include <utility>

#include "shell/app_handle.hpp"

namespace qvr::shell {

bool IpcChannel::send(std::string message) const {
  handle_->send_channel_message(webview_, id_, std::move(message));
  return true;
}

}  // namespace qvr::shell
