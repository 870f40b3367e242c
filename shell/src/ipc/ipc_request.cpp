/*
 * Builds a call from a request and delivers its answer with an HTTP status. The content type
 * decides both the size limit and whether the body stays bytes or is parsed as JSON.
 */
#include "shell/ipc/ipc_request.hpp"

#include <fmt/format.h>

#include <utility>

#include "shell/ipc/dispatch.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::shell {

namespace json = tabrix::core::json;

// Compares only the start, so a content type with parameters after it still counts as raw.
bool ipc_raw_body(std::string_view content_type) noexcept { return content_type.starts_with(kIpcBytesType); }

std::uint64_t ipc_body_limit(std::string_view content_type) noexcept {
  return ipc_raw_body(content_type) ? kIpcRawBodyLimit : kIpcJsonBodyLimit;
}

IpcRefusal ipc_refusal(int status, std::string_view text) {
  IpcRefusal refusal{status, {}};
  json::write_string(refusal.json, text);
  return refusal;
}

IpcRefusal ipc_body_too_large(std::string_view name, std::uint64_t limit) {
  return ipc_refusal(400, fmt::format("command {}: the request is larger than {} bytes", name, limit));
}

std::expected<IpcCall, IpcRefusal> make_ipc_call(IpcRequest request) {
  IpcCall call;
  call.name = std::move(request.name);
  call.window = std::move(request.window);
  call.webview = std::move(request.webview);
  call.origin = std::move(request.origin);
  call.headers = std::move(request.headers);
  if (ipc_raw_body(request.content_type)) {
    call.payload = RawBody{std::move(request.body)};
  } else if (request.body.empty()) {
    // An empty body becomes an empty object, so commands without arguments need no body and others
    // report the missing key.
    call.payload = json::Value(json::Object{});
  } else {
    auto parsed = json::parse_buffered_value(request.body);
    if (!parsed)
      return std::unexpected(ipc_refusal(
          400, fmt::format("command {}: the arguments are not JSON: {}", call.name, parsed.error().to_string())));
    call.payload = std::move(*parsed);
  }
  return call;
}

int ipc_answer_status(const IpcAnswer& answer) noexcept { return answer.kind == IpcAnswerKind::Failure ? 400 : 200; }

void dispatch_with_status(const AppRegistry& registry, IpcCall call, IpcDeliver deliver) {
  call.resolver = IpcResolver([deliver](IpcAnswer answer) {
    // Read before the answer is moved into `deliver`.
    const int status = ipc_answer_status(answer);
    deliver(status, std::move(answer));
  });
  // `deliver` was copied into the first resolver, not moved, because an unknown command still
  // needs it for the 404 below.
  if (dispatch_command(registry, std::move(call))) return;
  // The call is untouched when the name is outside the table; its old resolver is dropped unused.
  call.resolver = IpcResolver([deliver = std::move(deliver)](IpcAnswer answer) { deliver(404, std::move(answer)); });
  answer_command_not_found(call);
}

}  // namespace qvr::shell
