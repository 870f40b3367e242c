/*
 * Turns records of data reloads and write-back approvals into the sentences, answers and errors
 * that are shown for them. A reload's summary starts from the caller's prefix, and its mode
 * decides whether that text is kept, extended or rebuilt with windows and counts. The approval
 * checks compare hashes as well as ids, so a text or action whose hash has changed no longer
 * matches its earlier approval. Nothing here keeps state of its own: the write-back record is
 * passed in, and just the pending action update changes it.
 */
#include "qvr-desktop-core/desktop/record_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "qvr-desktop-core/desktop/display_helpers.hpp"

namespace qvr::desktop {

namespace {

using tabrix::core::CmdError;
using tabrix::core::ReloadMode;

CmdError coded_error(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

// Shortens a bound that falls on midnight to its date: "2024-03-01T00:00:00" becomes "2024-03-01".
// The time must be the very end of the text, so a bound with a fraction or an offset after it
// stays whole. The result is a view into the caller's text and must not outlive it.
std::string_view without_midnight(std::string_view bound) {
  constexpr std::string_view kMidnight = "T00:00:00";
  if (bound.ends_with(kMidnight)) bound.remove_suffix(kMidnight.size());
  return bound;
}

// Cut to the minute ("2024-03-05 10:15") only where the cut falls between characters: a since
// text of another shape is shown whole rather than broken.
std::string shown_since(std::string_view since) {
  // Ten characters of date, the "T" and five of time make 16, so "2024-03-05T10:15:30" is cut
  // before its second colon.
  constexpr std::size_t kMinute = 16;
  // The exact length is accepted first because index 16 exists only in a longer text. There, a
  // byte of the form 10xxxxxx continues a UTF-8 character, and cutting before it would split that
  // character.
  const bool cut = since.size() == kMinute ||
                   (since.size() > kMinute && (static_cast<unsigned char>(since[kMinute]) & 0xC0) != 0x80);
  if (!cut) return std::string(since);
  std::string shown(since.substr(0, kMinute));
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  return shown;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// Builds, for example, "Sales: reloaded 2024-03-01 to 2024-04-01: 120 removed, 135 added" from the
// prefix "Sales", a window with both bounds and two counts. A window and a since text can both be
// present, and are then joined with a comma.
std::string incremental_summary(const tabrix::core::ImportSummary& outcome, std::string_view prefix) {
  std::vector<std::string> windows;
  if (outcome.window_from) {
    const std::string_view from = without_midnight(*outcome.window_from);
    if (outcome.window_to) {
      windows.push_back(fmt::format("{} to {}", from, without_midnight(*outcome.window_to)));
    } else {
      windows.push_back(fmt::format("from {}", from));
    }
  }
  if (outcome.since) windows.push_back(fmt::format("changes since {}", shown_since(*outcome.since)));
  // Removed and added are listed even at zero, while the two counts below appear only when they
  // are not zero.
  std::vector<std::string> counts{group_thousands(outcome.removed) + " removed", group_thousands(outcome.added) + " added"};
  if (outcome.deleted != 0) counts.push_back(group_thousands(outcome.deleted) + " deleted");
  if (outcome.duplicate_keys != 0) counts.push_back(group_thousands(outcome.duplicate_keys) + " with a repeated key");
  if (windows.empty()) return fmt::format("{}: reloaded part of the data: {}", prefix, joined(counts));
  return fmt::format("{}: reloaded {}: {}", prefix, joined(windows), joined(counts));
}

}  // namespace

RefreshReadOutcome describe_read_outcome(const tabrix::core::ImportSummary& outcome, std::string_view prefix,
                                         bool incremental_rule) {
  // The summary starts as the bare prefix, which is also the final text of a full replacement
  // without an incremental rule.
  RefreshReadOutcome out{std::string(prefix), outcome.rows, outcome.removed, outcome.mode};
  switch (outcome.mode) {
    case ReloadMode::Replace:
      if (incremental_rule) out.summary += ": every row read again";
      break;
    case ReloadMode::Snapshot:
      out.summary += " as the next snapshot";
      break;
    case ReloadMode::Incremental:
      // Assigned rather than appended, because incremental_summary already puts the prefix in
      // front.
      out.summary = incremental_summary(outcome, prefix);
      break;
  }
  return out;
}

// Gives a copy of the text, or one of two errors that keep an unknown id ("textNotFound") apart
// from a text that still needs approval ("textPendingReview").
std::expected<tabrix::core::LocalText, CmdError> find_approved_text(const tabrix::core::ConnectionWriteback& state,
                                                                    std::uint64_t text_id) {
  const auto text = std::ranges::find(state.texts, text_id, &tabrix::core::LocalText::id);
  if (text == state.texts.end()) {
    return std::unexpected(coded_error("textNotFound", fmt::format("This connection has no query text {}.", text_id)));
  }
  // The approval has to carry the text's present hash. One given for an earlier hash is passed
  // over, even though its id matches.
  const auto approval = std::ranges::find_if(state.approved_texts, [&](const tabrix::core::ApprovedText& a) {
    return a.query_text_id == text_id && a.text_hash == text->text_hash;
  });
  // Both conditions must hold: a matching approval does not help while the review state is
  // anything but "approved" or "clear", and such a state does not help without the approval.
  if (approval != state.approved_texts.end() && (text->review_state == "approved" || text->review_state == "clear")) {
    return *text;
  }
  return std::unexpected(coded_error(
      "textPendingReview",
      fmt::format("The query text '{}' waits for approval on this computer: open the connection and approve it.",
                  text->name)));
}

bool is_action_approved(const tabrix::core::ConnectionWriteback& state, std::string_view action_id,
                        std::string_view action_hash) {
  return std::ranges::any_of(state.approved_actions, [&](const tabrix::core::ApprovedAction& a) {
    return a.action_id == action_id && a.action_hash == action_hash;
  });
}

// Replaces the entry with the same action id in place, so it keeps its position in the list, or
// appends the action when there is none.
void upsert_pending_action(tabrix::core::ConnectionWriteback& state, tabrix::core::PendingAction action) {
  auto& pending = state.pending_actions;
  const auto old = std::ranges::find(pending, action.action_id, &tabrix::core::PendingAction::action_id);
  if (old == pending.end()) {
    pending.push_back(std::move(action));
    return;
  }
  // This has to run before the assignment overwrites the old entry. An unchanged hash keeps the
  // time it was first seen; a changed one counts as new and keeps the incoming time.
  if (old->action_hash == action.action_hash) action.first_seen_at = old->first_seen_at;
  *old = std::move(action);
}

bool has_review_finding(std::span<const tabrix::core::Finding> findings) noexcept {
  return std::ranges::any_of(findings, [](const tabrix::core::Finding& f) { return f.severity == "review"; });
}

CmdError invalid_text_error(std::string message) { return coded_error("invalidText", std::move(message)); }

// Compares the last path component alone, so the folder has no influence, and upper-case ASCII
// letters sort before lower-case ones: "B.json" comes before "a.json".
bool file_name_less(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b) {
  // std::string compares its chars as unsigned bytes, which is the ordinal order wanted here.
  return a.path().filename().native() < b.path().filename().native();
}

}  // namespace qvr::desktop
