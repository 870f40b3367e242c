#pragma once
// The web view's commands over a connection's write-back state on this computer: the state as it
// is, saving and approving query texts, reviewing and approving write actions, and taking
// approvals back or dropping a query text. Each is the body of its command: the
// shell reads the arguments and hands them in with the desktop state; the answer is the state (as
// saved, for the changing ones), the saved text or the review, or the command's error.
//
// The commands that save, approve or take back check, when a workspace is named, that the person acting reaches it as an
// editor or above (a guard for the user on this computer, whose identity is a local profile),
// before anything is read; without a workspace the connection is the computer's and no check is
// made. They then update through `update_connection_writeback` (writeback_store.hpp): concurrent
// changes of one connection all survive, six lost races in a row give "version". Reading the
// state needs no role.
//
// Saving and approving a text look the connection's record up first, for the database kind its
// text is checked for; the review of a write action reads the dataset through the local API, as
// every write-back does.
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

/// Nothing when `workspace_id` is none or the acting principal's membership of it is editor or
/// above; without a membership the lookup's "noLibrary"; a guest or viewer "permissionDenied".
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

/// Saves `text` for the connection (`save_query_text`, with the database kind of its record) and
/// gives the text as kept. The connection's record is looked up first: none, "connectionNotFound"
/// "That connection isn't on this computer.".
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::LocalText, qvr::connect::CmdError>>
connection_text_save(const DesktopState& state, std::optional<std::uint64_t> workspace_id, std::string connection_id,
                     qvr::connect::TextInput text);

/// Approves text `id` as shown with `text_hash` (`approve_query_text`, with the database kind of
/// the connection's record, looked up first as for the save).
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
connection_text_approve(const DesktopState& state, std::optional<std::uint64_t> workspace_id,
                        std::string connection_id, std::uint64_t id, std::string text_hash);

/// Approves the pending action `action_id` as shown with `action_hash` (`approve_write_action`).
/// No lookup comes first: a connection that is gone is the update's "connectionNotFound".
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
connection_action_approve(const DesktopState& state, std::optional<std::uint64_t> workspace_id,
                          std::string connection_id, std::string action_id, std::string action_hash);

/// What action `action_id` of dataset `dataset_id` (of `owner_id`) writes, as it is now, for the
/// person who approves it: the dataset's manifest read through the local API, the action found
/// among its write-back settings ("notFound" "The dataset has no such action."; none that reads
/// counts as none), its connection on this computer ("notLocal" "That action doesn't write through
/// a connection on this computer." for an engine action or a target without one;
/// `load_library_connection`'s errors), the statement resolved against the connection's approvals
/// (`resolve_write_spec`'s refusals) and shown as pending, seen now. An action not approved in this
/// form is filed among the connection's pending actions, where it keeps its first sighting while
/// its hash stays; an approved one writes nothing. Errors of the manifest's read and of the update
/// as they come. The answer's `workspaceId` is where the connection was found, none for the
/// computer tenant.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ActionReview, qvr::connect::CmdError>>
writeback_action_review(const DesktopState& state, std::uint64_t owner_id, std::uint64_t dataset_id,
                        std::string action_id);

}  // namespace qvr::desktop
