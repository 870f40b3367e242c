#pragma once
// The decoding rules of the front-end arguments, shared by both frames: each argument of a row,
// in the row's order, read from the member of the JSON payload that bears its key. The first
// missing or mistyped one ends the call with an argument error, a JSON string in the wording of
// the desktop's argument readers: "invalid args `{key}` for command `{command}`: {reason}", the
// reason "command {command} missing required key {key}" for a missing member and otherwise the
// JSON reader's refusal. A raw byte payload fails a row's first argument as a value of the wrong
// type. Members named "app", "handle" and "window" are never read.
//
// Pure; safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/command_table.hpp"
#include "shell/ipc/ipc_call.hpp"

namespace qvr::shell {

/// Checks every argument of `row` in `payload`; the first failure's text.
[[nodiscard]] std::expected<void, std::string> check_command_args(const CommandRow& row, const IpcPayload& payload);

/// The channel number of a handle "qvr-channel:{n}" ({n} decimal, no sign, no leading zero but
/// "0"); none for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_channel_handle(std::string_view handle) noexcept;

}  // namespace qvr::shell
