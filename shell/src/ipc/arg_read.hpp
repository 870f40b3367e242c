#pragma once
// Reading one front-end argument as its C++ type, with the wording of command_args.hpp. The
// frames check a call's whole argument list first (`check_command_args`), so these reads of an
// argument already checked do not fail; they still answer an argument error if one does.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/command_args.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::shell::detail {

/// The member `key` of a JSON object payload, or nullptr (raw bytes, not an object, missing).
[[nodiscard]] const tabrix::core::json::Value* payload_member(const IpcPayload& payload, std::string_view key);

/// The connection that argument `key` carries (its object's "connection" member, or the first
/// element of its array form) read as the whole stored record: the connector's read and job forms
/// keep only a connection's settings, while the secret and the approvals are looked up by its id
/// and credential.
[[nodiscard]] std::expected<tabrix::core::Connection, std::string> read_whole_connection(const IpcCall& call,
                                                                                       std::string_view key);

/// The reason a raw byte payload gives for the first argument of a JSON command.
inline constexpr std::string_view kRawBodyReason = "invalid type: bytes, expected a JSON object of arguments";

/// `member`, the argument `key` of `command`, read as T; no member is an argument error.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_arg_member(std::string_view command,
                                                            const tabrix::core::json::Value* member,
                                                            std::string_view key) {
  if (member == nullptr) return std::unexpected(command_arg_missing(command, key));
  auto read = tabrix::core::json::read_json_value<T>(*member, tabrix::core::json::document_dialect<T>());
  if (!read) return std::unexpected(command_arg_error(command, key, read.error().to_string()));
  return std::move(*read);
}

/// `key` read as T; a missing member is an argument error.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_arg(std::string_view command, const IpcPayload& payload,
                                                     std::string_view key) {
  return read_arg_member<T>(command, payload_member(payload, key), key);
}

/// `key` read as T, a missing member or null reading as none.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> read_optional_arg(std::string_view command,
                                                                             const IpcPayload& payload,
                                                                             std::string_view key) {
  const tabrix::core::json::Value* member = payload_member(payload, key);
  if (member == nullptr || member->is_null()) return std::optional<T>();
  auto read = tabrix::core::json::read_json_value<T>(*member, tabrix::core::json::document_dialect<T>());
  if (!read) return std::unexpected(command_arg_error(command, key, read.error().to_string()));
  return std::optional<T>(std::move(*read));
}

}  // namespace qvr::shell::detail

// Reads argument `key` as T into `out`, or ends the body with the argument error: in a body
// (QVR_SHELL_ARG) or a task's body (the other two), which have an `IpcCall& call`.
#define QVR_SHELL_ARG(T, out, key)                                              \
  auto out##_read = ::qvr::shell::detail::read_arg<T>(call.name, call.payload, key); \
  if (!out##_read) return ::qvr::shell::detail::text_failure(out##_read.error());   \
  T out = std::move(*out##_read)

#define QVR_SHELL_ASYNC_ARG(T, out, key)                                        \
  auto out##_read = ::qvr::shell::detail::read_arg<T>(call.name, call.payload, key); \
  if (!out##_read) co_return ::qvr::shell::detail::text_failure(out##_read.error()); \
  T out = std::move(*out##_read)

#define QVR_SHELL_ASYNC_OPTIONAL_ARG(T, out, key)                                        \
  auto out##_read = ::qvr::shell::detail::read_optional_arg<T>(call.name, call.payload, key); \
  if (!out##_read) co_return ::qvr::shell::detail::text_failure(out##_read.error());          \
  std::optional<T> out = std::move(*out##_read)
