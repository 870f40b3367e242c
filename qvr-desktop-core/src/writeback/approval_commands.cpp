/*
 * Lets a user see, save, approve and take back what a connection may write, and review a dataset's
 * action before approving it. The save, approve, revoke and delete commands pass
 * check_writeback_access first and then hand an edit to the store's update functions, so the rules
 * of an approval live in the edit and not here. Saving or approving a text also needs the
 * connection's database kind, which is looked up before the edit runs. The review starts from the
 * dataset's manifest instead, follows the action to its connection, and files it as pending unless
 * it is already approved. The first step that refuses supplies the CmdError.
 */
#include "qvr-desktop-core/writeback/approval_commands.hpp"

#include <algorithm>
#include <utility>

#include "approvals/approval_records.hpp"
#include "approvals/cmd_errors.hpp"
#include "approvals/text_rules.hpp"
#include "approvals/writeback_store.hpp"
#include "connections/library_connections.hpp"
#include "desktop/state_time.hpp"
#include "qvr-connect/api/api_paths.hpp"
#include "tabrix-engine/engine.hpp"
#include "writeback/local_api_send.hpp"
#include "writeback/pending_actions.hpp"
#include "writeback/writeback_plan.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
using connect::CmdError;
using connect::ConnectionWriteback;

namespace {

using WritebackAnswer = std::expected<ConnectionWriteback, CmdError>;

// A coroutine, so the access check runs when the result is awaited and not at the call, and a
// refusal ends it before the update is started. It keeps only a reference to `state`, which must
// outlive the await, while it owns its other arguments.
boost::asio::awaitable<WritebackAnswer> checked_writeback_update(const DesktopState& state,
                                                                 std::optional<std::uint64_t> workspace_id,
                                                                 std::string connection_id, WritebackChange change) {
  if (auto allowed = check_writeback_access(state, workspace_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The shared pointer stays in the coroutine's frame, so the engine lives across the await even
  // if the host lets go of it meanwhile; the update itself receives a plain reference.
  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  auto updating = update_connection_writeback(*engine, workspace_id, std::move(connection_id), std::move(change));
  co_return co_await std::move(updating);
}

// The access check, then the database kind of the connection's record, which a text is checked
// for.
boost::asio::awaitable<std::expected<core::SourceType, CmdError>> checked_connection_kind(
    const DesktopState& state, std::optional<std::uint64_t> workspace_id, std::string connection_id) {
  // Asked before the lookup, so a viewer is told "permissionDenied" whether or not the connection
  // exists.
  if (auto allowed = check_writeback_access(state, workspace_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  auto finding = find_library_connection(engine->store(), workspace_id, std::move(connection_id));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return found->stored.connection.settings.source_type;
}

// The changes of these commands never refuse: nothing to take back is a state saved unchanged.
template <class Edit>
WritebackChange never_refusing(Edit edit) {
  // Gives an edit that returns nothing the shape WritebackChange asks for and reports success once
  // it has run. An edit that can fail must not pass through here, since its result would be
  // dropped.
  return [edit = std::move(edit)](ConnectionWriteback& s) -> std::expected<void, CmdError> {
    edit(s);
    return {};
  };
}

}  // namespace

// Without a workspace id there is no role to look up, and access is granted. With one, a failed
// membership lookup is returned as it came, so an unknown membership never counts as permission.
std::expected<void, CmdError> check_writeback_access(const DesktopState& state,
                                                     std::optional<std::uint64_t> workspace_id) {
  if (!workspace_id) return {};
  auto membership = state.find_workspace_membership(*workspace_id);
  if (!membership) return std::unexpected(std::move(membership.error()));
  // Relies on the order of the enumerators: Editor and whatever ranks above it pass, what ranks
  // below is refused. A role added to AccountRole has to be placed with this test in mind.
  if (membership->role >= core::AccountRole::Editor) return {};
  return std::unexpected(approvals_error("permissionDenied", std::string(kViewerCannotApprove)));
}

// Goes to the store without check_writeback_access, unlike the save, approve, revoke and delete
// commands. The answer has the type the approve and revoke commands give, so a caller can handle
// both alike.
boost::asio::awaitable<WritebackAnswer> connection_writeback_status(const DesktopState& state,
                                                           std::optional<std::uint64_t> workspace_id,
                                                           std::string connection_id) {
  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  auto loading = load_connection_writeback(engine->store(), workspace_id, std::move(connection_id));
  co_return co_await std::move(loading);
}

// Not a coroutine itself: it passes on the awaitable of checked_writeback_update, whose frame owns
// the moved arguments. The id is captured by value because the edit runs after this function has
// returned.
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
  return checked_writeback_update(
      state, workspace_id, std::move(connection_id),
      never_refusing([action_id = std::move(action_id)](ConnectionWriteback& s) { revoke_write_action(s, action_id); }));
}

boost::asio::awaitable<std::expected<connect::LocalText, CmdError>> connection_text_save(
    const DesktopState& state, std::optional<std::uint64_t> workspace_id, std::string connection_id,
    connect::TextInput text) {
  // The connection id is copied here because the update below still needs it; moving it at this
  // point would leave the update without a connection to look for.
  auto checking = checked_connection_kind(state, workspace_id, connection_id);
  auto kind = co_await std::move(checking);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  const core::UtcDateTime now = state_wall_now(state);
  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  // This edit captures by reference, unlike those of the approvals. That holds because `kind`,
  // `text` and `now` sit in this coroutine's frame until the await below has finished, so the
  // awaitable must not leave this function unawaited. The `_with` variant also hands back what the
  // edit returned, here the saved text.
  auto updating = update_connection_writeback_with(
      *engine, workspace_id, std::move(connection_id),
      [&](ConnectionWriteback& s) { return save_query_text(s, *kind, text, now); });
  auto saved = co_await std::move(updating);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::move(saved->result);
}

boost::asio::awaitable<WritebackAnswer> connection_text_approve(const DesktopState& state,
                                                                std::optional<std::uint64_t> workspace_id,
                                                                std::string connection_id, std::uint64_t id,
                                                                std::string text_hash) {
  auto checking = checked_connection_kind(state, workspace_id, connection_id);
  auto kind = co_await std::move(checking);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  const core::UtcDateTime now = state_wall_now(state);
  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  // The kind found above travels into the edit by value, so approve_query_text judges the text for
  // the database it would run on. Its refusal comes back through the update as this command's
  // error.
  auto updating = update_connection_writeback(
      *engine, workspace_id, std::move(connection_id),
      [source = *kind, id, text_hash = std::move(text_hash), now](ConnectionWriteback& s) {
        return approve_query_text(s, source, id, text_hash, now);
      });
  co_return co_await std::move(updating);
}

boost::asio::awaitable<WritebackAnswer> connection_action_approve(const DesktopState& state,
                                                                  std::optional<std::uint64_t> workspace_id,
                                                                  std::string connection_id, std::string action_id,
                                                                  std::string action_hash) {
  // Runs at the call, since this function is no coroutine: the approval carries the time the
  // command was issued, not the time the store gets to the edit.
  const core::UtcDateTime now = state_wall_now(state);
  return checked_writeback_update(
      state, workspace_id, std::move(connection_id),
      [action_id = std::move(action_id), action_hash = std::move(action_hash), now](ConnectionWriteback& s) {
        return approve_write_action(s, action_id, action_hash, now);
      });
}

// Three lookups build on each other: the manifest gives the action, the action's target gives the
// connection, and the connection's scope gives the approvals. None can start before the one ahead
// of it has answered.
boost::asio::awaitable<std::expected<connect::ActionReview, CmdError>> writeback_action_review(
    const DesktopState& state, std::uint64_t owner_id, std::uint64_t dataset_id, std::string action_id) {
  const connect::ApiClient client = state.local_api_client();
  auto reading = send_local_api_request(
      connect::local_api_request(client, "GET", connect::api_paths::dataset_manifest(dataset_id, owner_id)), client);
  auto manifest = co_await std::move(reading);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  const core::WritebackSettings settings = manifest_writeback(*manifest);
  const auto named = std::find_if(settings.actions.begin(), settings.actions.end(),
                                  [&](const core::WriteAction& a) { return a.action_id == action_id; });
  if (named == settings.actions.end())
    co_return std::unexpected(approvals_error("notFound", "The dataset has no such action."));
  // Refers into `settings`, which therefore has to stay in this frame until the review is built.
  const core::WriteAction& action = *named;
  // An empty key stands for a target that is no connection on this computer, and the review ends
  // before the library is searched.
  std::string connection_id = plan_connection_key(action.target);
  if (connection_id.empty()) {
    co_return std::unexpected(
        approvals_error("notLocal", "That action doesn't write through a connection on this computer."));
  }

  const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
  auto finding = load_library_connection(engine->store(), owner_id, connection_id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Read under the scope the connection was found in, not under owner_id. The pending action is
  // filed under the same scope below, so the approval test and the filing concern one record.
  auto loading = load_connection_writeback(engine->store(), found->scope, connection_id);
  auto approvals = co_await std::move(loading);
  if (!approvals) co_return std::unexpected(std::move(approvals.error()));
  auto resolved = resolve_write_spec(action, *approvals);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  const core::Connection& connection = found->stored.connection;
  // The approval is asked for with the fingerprint of the resolved spec, not with the id alone, so
  // the answer is about what would run. The connection id is copied into the review because the
  // update below moves it away.
  connect::ActionReview review{connection_id, connection.name, found->scope,
                               is_action_approved(*approvals, action.action_id, write_spec_fingerprint(*resolved)),
                               build_pending_action(action, *resolved, connection.settings.source_type, owner_id,
                                                    dataset_id, state_wall_now(state))};
  // An approved action is returned without another write to the record. Any other is returned only
  // after it was filed, so a failed filing gives an error and not a review of an action that isn't
  // waiting anywhere.
  if (review.approved) co_return review;
  // The edit takes its own copy of the action, because `review` is still returned after the update
  // is done.
  auto updating = update_connection_writeback(
      *engine, found->scope, std::move(connection_id),
      [pending = review.action](ConnectionWriteback& s) -> std::expected<void, CmdError> {
        upsert_pending_action(s, pending);
        return {};
      });
  auto filed = co_await std::move(updating);
  if (!filed) co_return std::unexpected(std::move(filed.error()));
  co_return review;
}

}  // namespace qvr::desktop
