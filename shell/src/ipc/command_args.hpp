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
#include "qvr-connect/desktop/source_read.hpp"
#include "qvr-desktop-core/desktop/background_settings.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/value.hpp"
#include "shell/ipc/ipc_call.hpp"

namespace qvr::shell {

/// The text of an argument that failed for `reason`: "invalid args `<key>` for command
/// `<command>`: <reason>".
[[nodiscard]] std::string command_arg_error(std::string_view command, std::string_view key, std::string_view reason);
/// The text of an argument missing from `args`.
[[nodiscard]] std::string command_arg_missing(std::string_view command, std::string_view key);

// Typed command arguments out of `args`, a command's parsed JSON arguments (an object): the value
// of one key of it, read as the record with the record's own reading settings, failing with the
// texts above.

/// The `change` argument of `background_settings_set`.
[[nodiscard]] std::expected<desktop::BackgroundSettingsChange, std::string> read_background_settings_change_arg(
    const tabrix::core::json::Value& args);
/// The `identity` argument of `identity_set`.
[[nodiscard]] std::expected<tabrix::core::Identity, std::string> read_identity_arg(
    const tabrix::core::json::Value& args);
/// The `job` argument of `import_run`.
[[nodiscard]] std::expected<connect::ImportJob, std::string> read_import_job_arg(const tabrix::core::json::Value& args);
/// The `read` argument of `query_read`.
[[nodiscard]] std::expected<connect::QueryRead, std::string> read_query_read_arg(const tabrix::core::json::Value& args);

/// Checks every argument of `row` in `payload`; the first failure's text.
[[nodiscard]] std::expected<void, std::string> check_command_args(const CommandRow& row, const IpcPayload& payload);

/// The channel number of a handle "qvr-channel:{n}" ({n} decimal, no sign, no leading zero but
/// "0"); none for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_channel_handle(std::string_view handle) noexcept;

}  // namespace qvr::shell
