#pragma once
// One IPC call as the transport hands it to the dispatcher, and the one way to answer it.
//
// A call owns everything it arrived with: the command name, the payload (the JSON arguments or
// the raw bytes of a file), the request headers, where it came from and its resolver. It moves
// from the transport into the dispatcher and from there into the command; nothing copies it.
//
// Exactly one answer: the resolver takes the first answer and refuses the rest. A call destroyed
// while its resolver still waits (a body that forgot, a task dropped) answers the JSON string
// "command {name}: no answer" as a failure and logs an error, so that no page ever waits for an
// answer that cannot come.
//
// Nothing here logs a payload or a header.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/config/command_permissions.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::shell {

/// How an answer reaches the page.
enum class IpcAnswerKind : std::uint8_t {
  Success,  ///< JSON text to the call's success callback
  Failure,  ///< JSON text (a `CmdError` object or a string) to its error callback
  Bytes,    ///< raw bytes to the success callback, as a binary response
};

struct IpcAnswer {
  IpcAnswerKind kind = IpcAnswerKind::Success;
  std::string body;
  friend bool operator==(const IpcAnswer&, const IpcAnswer&) = default;
};

/// Answers one call once. Move-only; a moved-from or spent resolver answers nothing.
class IpcResolver {
 public:
  using Sink = std::move_only_function<void(IpcAnswer)>;

  IpcResolver() = default;
  explicit IpcResolver(Sink sink) : sink_(std::move(sink)) {}
  IpcResolver(IpcResolver&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  IpcResolver& operator=(IpcResolver&& other) noexcept;
  IpcResolver(const IpcResolver&) = delete;
  IpcResolver& operator=(const IpcResolver&) = delete;
  ~IpcResolver() = default;

  /// Whether an answer is still owed.
  [[nodiscard]] bool pending() const noexcept { return static_cast<bool>(sink_); }
  /// Hands `answer` to the transport; false, and the answer is dropped, when one was given before.
  bool answer(IpcAnswer answer);
  bool succeed(std::string json_text) { return answer({IpcAnswerKind::Success, std::move(json_text)}); }
  bool fail(std::string json_text) { return answer({IpcAnswerKind::Failure, std::move(json_text)}); }
  bool send_bytes(std::string bytes) { return answer({IpcAnswerKind::Bytes, std::move(bytes)}); }
  /// Fails with `text` written as a JSON string.
  bool fail_with_text(std::string_view text);

 private:
  Sink sink_;
};

/// A file's bytes as the page sent them ("application/octet-stream").
struct RawBody {
  std::string bytes;
};

/// The JSON arguments (an object for every command but the three that take a file) or raw bytes.
using IpcPayload = std::variant<tabrix::core::json::Value, RawBody>;

/// The request's headers in their order, names as sent.
using IpcHeaders = std::vector<std::pair<std::string, std::string>>;

struct IpcCall {
  IpcCall() = default;
  IpcCall(IpcCall&&) noexcept = default;
  IpcCall& operator=(IpcCall&&) noexcept;
  IpcCall(const IpcCall&) = delete;
  IpcCall& operator=(const IpcCall&) = delete;
  /// Answers "command {name}: no answer" when the resolver still waits.
  ~IpcCall();

  /// Compared byte for byte with the table's names.
  std::string name;
  IpcPayload payload;
  IpcHeaders headers;
  /// The label of the calling window.
  std::string window;
  /// The label of the calling web view, which channels and answers go back to.
  std::string webview;
  /// A page of the program's own front end, or a remote one with its URL.
  CallOrigin origin;
  IpcResolver resolver;
};

/// Answers `call` with the transport's refusal of a name outside the table: the JSON string
/// "Command {name} not found".
void answer_command_not_found(IpcCall& call);

}  // namespace qvr::shell
