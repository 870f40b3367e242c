/*
 * Looks up approvals in a connection's writeback state and keeps its list of actions waiting for
 * one. Both lookups pair an id with a content hash, so knowing the id alone never finds an
 * approval.
 */
#include "approvals/approval_records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "approvals/cmd_errors.hpp"

namespace qvr::desktop {

std::expected<qvr::connect::LocalText, qvr::connect::CmdError> find_approved_text(
    const qvr::connect::ConnectionWriteback& state, std::uint64_t text_id) {
  const auto text = std::ranges::find(state.texts, text_id, &qvr::connect::LocalText::id);
  if (text == state.texts.end()) {
    return std::unexpected(
        approvals_error("textNotFound", fmt::format("This connection has no query text {}.", text_id)));
  }
  // The hash compared is the text's current one. If text 7 was approved with hash A and now has
  // hash B, nothing matches and the text waits again.
  const auto approval = std::ranges::find_if(state.approved_texts, [&](const qvr::connect::ApprovedText& a) {
    return a.query_text_id == text_id && a.text_hash == text->text_hash;
  });
  // Both conditions are needed: a matching approval doesn't release a text whose review state is
  // something else.
  if (approval != state.approved_texts.end() && (text->review_state == "approved" || text->review_state == "clear")) {
    return *text;
  }
  return std::unexpected(approvals_error(
      "textPendingReview",
      fmt::format("The query text '{}' waits for approval on this computer: open the connection and approve it.",
                  text->name)));
}

bool is_action_approved(const qvr::connect::ConnectionWriteback& state, std::string_view action_id,
                        std::string_view action_hash) {
  return std::ranges::any_of(state.approved_actions, [&](const qvr::connect::ApprovedAction& a) {
    return a.action_id == action_id && a.action_hash == action_hash;
  });
}

void upsert_pending_action(qvr::connect::ConnectionWriteback& state, qvr::connect::PendingAction action) {
  auto& pending = state.pending_actions;
  const auto old = std::ranges::find(pending, action.action_id, &qvr::connect::PendingAction::action_id);
  if (old == pending.end()) {
    pending.push_back(std::move(action));
    return;
  }
  // Has to come before the assignment below, which overwrites the old entry and its time.
  if (old->action_hash == action.action_hash) action.first_seen_at = old->first_seen_at;
  *old = std::move(action);
}

}  // namespace qvr::desktop
