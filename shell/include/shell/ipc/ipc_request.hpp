#pragma once
// How a transport that receives IPC calls as HTTP-like requests (a POST to ".../{command}" with a
// content type, headers and a body) turns one into an `IpcCall`, and the statuses its answers
// travel with. The window's "ipc" scheme and the test host's HTTP bridge both go through here, so
// that a page meets the same limits, texts and statuses over either.
//
// Pure; safe from any thread. Nothing here logs a body or a header.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"

namespace qvr::shell {

/// The content type of a raw body, and of a byte answer.
inline constexpr std::string_view kIpcBytesType = "application/octet-stream";
/// The content type of JSON arguments and of every other answer.
inline constexpr std::string_view kIpcJsonType = "application/json";
inline constexpr std::uint64_t kIpcJsonBodyLimit = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kIpcRawBodyLimit = std::uint64_t{1} << 30;

/// A refusal before the call reaches the dispatcher: the status and the JSON text of its body.
struct IpcRefusal {
  int status = 400;
  std::string json;
};

/// Whether a request of `content_type` carries a file's raw bytes rather than JSON arguments.
[[nodiscard]] bool ipc_raw_body(std::string_view content_type) noexcept;
/// The largest body a request of `content_type` may carry.
[[nodiscard]] std::uint64_t ipc_body_limit(std::string_view content_type) noexcept;
/// The refusal of a body past `limit`: 400, "command {name}: the request is larger than {limit} bytes".
[[nodiscard]] IpcRefusal ipc_body_too_large(std::string_view name, std::uint64_t limit);
/// The refusal `status` with `text` as a JSON string.
[[nodiscard]] IpcRefusal ipc_refusal(int status, std::string_view text);

/// What a transport has read of one request.
struct IpcRequest {
  std::string name;
  std::string_view content_type;
  /// The whole body, already bounded by `ipc_body_limit`.
  std::string body;
  IpcHeaders headers;
  std::string window;
  std::string webview;
  CallOrigin origin;
};

/// The call of `request`, without a resolver: a raw body as it came, an empty JSON body as {},
/// else the parsed arguments; 400 "command {name}: the arguments are not JSON: {why}" when they
/// do not parse.
[[nodiscard]] std::expected<IpcCall, IpcRefusal> make_ipc_call(IpcRequest request);

/// The status an answer travels with: 400 for a failure, else 200.
[[nodiscard]] int ipc_answer_status(const IpcAnswer& answer) noexcept;

/// Where an answer goes, with its status.
using IpcDeliver = std::function<void(int status, IpcAnswer answer)>;

/// Gives `call` a resolver that hands its answer to `deliver` with `ipc_answer_status`, then
/// dispatches it; a name outside the table is answered with 404 and "Command {name} not found".
/// Call it where `dispatch_command` may be called (the UI thread).
void dispatch_with_status(const AppRegistry& registry, IpcCall call, IpcDeliver deliver);

}  // namespace qvr::shell
