#pragma once
// What the two frames share with the command bodies: a body's result, how a result becomes the
// call's one answer, and waiting on the runtime for a synchronous command whose work is a
// coroutine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvr-connect/desktop/command_result.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::shell::detail {

/// A body's answer, or its command error.
using BodyResult = std::expected<IpcAnswer, qvr::connect::CmdError>;

/// The JSON string of `text`.
[[nodiscard]] std::string json_string_text(std::string_view text);

/// A failure answered as a JSON string (argument errors, a value the writer refused).
[[nodiscard]] inline IpcAnswer text_failure(std::string_view text) {
  return {IpcAnswerKind::Failure, json_string_text(text)};
}

/// Success with JSON null.
[[nodiscard]] inline BodyResult null_answer() { return IpcAnswer{IpcAnswerKind::Success, "null"}; }

/// Success with `value`'s JSON text.
template <class T>
[[nodiscard]] BodyResult json_answer(const T& value) {
  return IpcAnswer{IpcAnswerKind::Success, tabrix::core::json::write_json_text(value)};
}

/// Success with the text a writer that may fail gave, or its message as a JSON string.
[[nodiscard]] BodyResult written_answer(std::expected<std::string, tabrix::core::json::Error> written);

/// `items` as one compact JSON array of strings, in list order (the databases a connection
/// reaches: ["sales","hr"]).
[[nodiscard]] std::string write_string_list(const std::vector<std::string>& items);

[[nodiscard]] inline BodyResult bytes_answer(std::string bytes) {
  return IpcAnswer{IpcAnswerKind::Bytes, std::move(bytes)};
}

/// Null once `done` succeeded, else its error.
[[nodiscard]] inline BodyResult void_answer(std::expected<void, qvr::connect::CmdError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return null_answer();
}

/// The bytes as the answer, else the error.
[[nodiscard]] inline BodyResult bytes_or_error(std::expected<std::string, qvr::connect::CmdError> bytes) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return bytes_answer(std::move(*bytes));
}

/// Answers `call` with `result`: a `CmdError` as its JSON object.
void finish_call(IpcCall& call, BodyResult result);

/// Runs `work` on the runtime and blocks the calling thread, which must not be one of the
/// runtime's, until it ends.
template <class T>
[[nodiscard]] T run_and_wait(const AppRuntime& runtime, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(runtime.executor, std::move(work), boost::asio::use_future).get();
}

}  // namespace qvr::shell::detail
