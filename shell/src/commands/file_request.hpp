#pragma once
// The request the file-carrying commands hand to the desktop core: the headers and the body as
// they came, moved out of the call.

#include <utility>
#include <variant>

#include "qvr-desktop-core/desktop/command_request.hpp"
#include "shell/ipc/ipc_call.hpp"

namespace qvr::shell::detail {

[[nodiscard]] inline desktop::CommandRequest file_request(IpcCall& call) {
  desktop::CommandRequest request;
  request.headers = std::move(call.headers);
  if (auto* raw = std::get_if<RawBody>(&call.payload)) {
    request.body = std::move(raw->bytes);
  } else {
    request.raw_body = false;
  }
  return request;
}

}  // namespace qvr::shell::detail
