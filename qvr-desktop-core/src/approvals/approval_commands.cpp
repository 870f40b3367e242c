/*
 * Answers the commands on a connection's writeback state: reading it, revoking a text approval,
 * deleting a local text and revoking a write action. The three changing commands wrap their edit
 * as a WritebackChange and send it down one shared path, which checks the account's role and then
 * hands the change to the store. The status goes straight to the store's load.
 */
#include "qvr-desktop-core/approvals/approval_commands.hpp"

#include <utility>

#include "approvals/cmd_errors.hpp"
#include "approvals/text_rules.hpp"
#include "approvals/writeback_store.hpp"
#include "connections/library_connections.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
using connect::CmdError;
using connect::ConnectionWriteback;

namespace {

using WritebackAnswer = std::expected<ConnectionWriteback, CmdError>;

// Boost awaitables start only when awaited, so the role check runs then and not when the command
// is called. The id and the change are taken by value to live in the coroutine, but `state` is a
// reference and must outlive the wait.
boost::asio::awaitable<WritebackAnswer> checked_writeback_update(const DesktopState& state,
                                                                 std::optional<std::uint64_t> workspace_id,
                                                                 std::string connection_id, WritebackChange change) {
  if (auto allowed = check_writeback_access(state, workspace_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The shared pointer stays in the coroutine's frame, so the engine can't go away while the
  // update is waiting on it.
  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  auto updating = update_connection_writeback(*engine, workspace_id, std::move(connection_id), std::move(change));
  co_return co_await std::move(updating);
}

// The changes of these commands never refuse: nothing to take back is a state saved unchanged.
template <class Edit>
WritebackChange never_refusing(Edit edit) {
  // Fits an edit that returns nothing to the store's change type. The edit is called and not used
  // up, so the same change can be applied more than once.
  return [edit = std::move(edit)](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    edit(s);
    return {};
  };
}

}  // namespace

// Without a workspace id there is no membership to look up and the change is allowed. Otherwise
// the account must be a member with at least the Editor role, which relies on the roles being
// ordered by rank. A missing membership and a lower role give the same refusal.
std::expected<void, CmdError> check_writeback_access(const DesktopState& state,
                                                     std::optional<std::uint64_t> workspace_id) {
  if (!workspace_id) return {};
  auto membership = state.find_workspace_membership(*workspace_id);
  if (membership && membership->role >= core::AccountRole::Editor) return {};
  return std::unexpected(approvals_error("permissionDenied", std::string(kViewerCannotApprove)));
}

boost::asio::awaitable<WritebackAnswer> connection_writeback_status(const DesktopState& state,
                                                           std::optional<std::uint64_t> workspace_id,
                                                           std::string connection_id) {
  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  auto loading = load_connection_writeback(engine->store(), workspace_id, std::move(connection_id));
  co_return co_await std::move(loading);
}

// Not a coroutine itself: it moves its arguments into the shared coroutine and returns that, so
// nothing here refers to a local that is gone when the caller awaits.
boost::asio::awaitable<WritebackAnswer> connection_text_revoke(const DesktopState& state,
                                                               std::optional<std::uint64_t> workspace_id,
                                                               std::string connection_id, std::uint64_t id) {
  return checked_writeback_update(state, workspace_id, std::move(connection_id),
                                  never_refusing([id](ConnectionWriteback& s) { revoke_text_approval(s, id); }));
}

boost::asio::awaitable<WritebackAnswer> connection_text_delete(const DesktopState& state,
                                                               std::optional<std::uint64_t> workspace_id,
                                                               std::string connection_id, std::uint64_t id) {
  return checked_writeback_update(state, workspace_id, std::move(connection_id),
                                  never_refusing([id](ConnectionWriteback& s) { delete_local_text(s, id); }));
}

boost::asio::awaitable<WritebackAnswer> connection_action_revoke(const DesktopState& state,
                                                                 std::optional<std::uint64_t> workspace_id,
                                                                 std::string connection_id, std::string action_id) {
  // The change runs after this function has returned, so the lambda owns the action id.
  return checked_writeback_update(
      state, workspace_id, std::move(connection_id),
      never_refusing([action_id = std::move(action_id)](ConnectionWriteback& s) { revoke_write_action(s, action_id); }));
}

}  // namespace qvr::desktop
