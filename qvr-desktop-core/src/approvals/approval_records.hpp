#pragma once
// A connection's approvals on this computer: which texts may be read, which actions may run, and
// the one change that records an action waiting for approval.
//
// Approvals are bound to content: a text or action matches its approval only while its hash is
// exactly the approved one, so a change after the approval needs a new one. Hashes, ids and names
// are compared as exact bytes.
//
// Nothing here keeps state, touches a file or waits; safe from any thread. The caller owns what
// it passes in; `upsert_pending_action` changes only the state it is handed, and saving that
// state (with its retries) is the caller's.

#include <cstdint>
#include <expected>
#include <string_view>

#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"

namespace qvr::desktop {

/// The text `text_id` of `state` when it may be read here: the first text with that id, if the
/// first approval of that id with the text's current hash finds it "approved" or "clear".
/// Refusals: no such text, "textNotFound" "This connection has no query text {id}."; no matching
/// approval or another review state, "textPendingReview" "The query text '{name}' waits for
/// approval on this computer: open the connection and approve it.".
[[nodiscard]] std::expected<qvr::connect::LocalText, qvr::connect::CmdError> find_approved_text(
    const qvr::connect::ConnectionWriteback& state, std::uint64_t text_id);

/// Whether an approval of `state` names exactly `action_id` with exactly `action_hash`.
[[nodiscard]] bool is_action_approved(const qvr::connect::ConnectionWriteback& state, std::string_view action_id,
                                      std::string_view action_hash);

/// Puts `action` on the pending list: in place of the first entry with its `actionId` (keeping
/// that entry's `firstSeenAt` when the hash is the same, so the user sees how long this very action
/// has waited), else at the end. No other entry moves or changes.
void upsert_pending_action(qvr::connect::ConnectionWriteback& state, qvr::connect::PendingAction action);

}  // namespace qvr::desktop
