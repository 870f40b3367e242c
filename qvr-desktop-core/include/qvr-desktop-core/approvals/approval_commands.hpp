#pragma once
// The web view's commands over a connection's write-back state on this computer: the state as it
// is, and taking approvals back or dropping a query text. Each is the body of its command: the
// shell reads the arguments and hands them in with the desktop state; the answer is the state (as
// saved, for the changing ones) or the command's error.
//
// The changing commands check, when a workspace is named, that the person acting reaches it as an
// editor or above (a guard for the user on this computer, whose identity is a local profile),
// before anything is read; without a workspace the connection is the computer's and no check is
// made. They then update through `update_connection_writeback` (writeback_store.hpp): concurrent
// changes of one connection all survive, six lost races in a row give "version". Reading the
// state needs no role.
//
// Coroutines that borrow the state until they end; any number may run at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"

namespace qvr::desktop {

/// The refusal of a change by someone who is no editor of the named workspace.
inline constexpr std::string_view kViewerCannotApprove =
    "A viewer seat cannot approve write-back on a library's connection.";

/// "permissionDenied" unless `workspace_id` is none or the acting principal's membership of it is
/// editor or above.
[[nodiscard]] std::expected<void, qvr::connect::CmdError> check_writeback_access(
    const DesktopState& state, std::optional<std::uint64_t> workspace_id);

/// The stored state of the connection (four empty lists when none is stored), or the load's error.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
connection_writeback_status(const DesktopState& state, std::optional<std::uint64_t> workspace_id,
                            std::string connection_id);

/// Takes back every approval of text `id` (`revoke_text_approval`).
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
connection_text_revoke(const DesktopState& state, std::optional<std::uint64_t> workspace_id,
                       std::string connection_id, std::uint64_t id);

/// Drops text `id` and its approvals (`delete_local_text`).
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
connection_text_delete(const DesktopState& state, std::optional<std::uint64_t> workspace_id,
                       std::string connection_id, std::uint64_t id);

/// Forgets action `action_id`: its approvals and pending entries (`revoke_write_action`).
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
connection_action_revoke(const DesktopState& state, std::optional<std::uint64_t> workspace_id,
                         std::string connection_id, std::string action_id);

}  // namespace qvr::desktop
