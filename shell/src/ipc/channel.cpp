/*
 * Ties a running command to the page that called it, by reading a channel handle from the call's
 * arguments and sending messages to that web view under the handle's id.
 */
#include "ipc/channel.hpp"

#include <utility>

#include "ipc/arg_read.hpp"
#include "shell/app_handle.hpp"
#include "ipc/command_args.hpp"
#include "shell/ipc/ipc_call.hpp"

namespace qvr::shell {

bool IpcChannel::send(std::string message) const {
  handle_->send_channel_message(webview_, id_, std::move(message));
  return true;
}

std::optional<IpcChannel> bind_channel(std::shared_ptr<AppHandle> handle, const IpcCall& call, std::string_view key) {
  const tabrix::core::json::Value* member = detail::payload_member(call.payload, key);
  // Missing, non-text and malformed handles all end as no id.
  const auto text = member == nullptr ? std::nullopt : member->if_text();
  const auto id = text ? parse_channel_handle(*text) : std::nullopt;
  if (!id) return std::nullopt;
  return IpcChannel(std::move(handle), call.webview, *id);
}

}  // namespace qvr::shell
