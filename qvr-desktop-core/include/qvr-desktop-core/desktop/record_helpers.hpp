#pragma once
// Helpers over the desktop's records that several commands share: the lookups of a connection's
// approvals on this computer (which texts may be read, which actions may run), the one change that
// records an action waiting for approval, the summary line of a read into a dataset, and small
// pieces of the text checks, window addresses and folder listings.
//
// Approvals are bound to content: a text or action matches its approval only while its hash is
// exactly the approved one, so a change after the approval needs a new one. Hashes, ids and names
// are compared as exact bytes.
//
// Nothing here keeps state, touches a file or waits; safe from any thread. The caller owns what
// it passes in; `upsert_pending_action` changes only the state it is handed, and saving that
// state (with its retries) is the caller's.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/desktop/command_result.hpp"
#include "tabrix-core/desktop/connection_writeback.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/text/byte_encoding.hpp"

namespace qvr::desktop {

/// What a refresh read reports: its summary line, the rows the read delivered, the rows the
/// import removed from the dataset, and how the import treated the rows the dataset kept.
struct RefreshReadOutcome {
  std::string summary;
  std::uint64_t rows = 0;
  std::uint64_t removed = 0;
  tabrix::core::ReloadMode mode = tabrix::core::ReloadMode::Replace;
  friend bool operator==(const RefreshReadOutcome&, const RefreshReadOutcome&) = default;
};

/// The summary of an import into a dataset, beginning with `prefix` ("Refreshed", "Reloaded
/// everything", "Refreshed on its schedule"), by the kind of reload the import applied:
/// - replace: the prefix alone, or followed by ": every row read again" when
///   `incremental_rule` (the binding keeps an incremental rule that this read did not apply);
/// - snapshot: the prefix and " as the next snapshot";
/// - incremental: "{prefix}: reloaded {windows}: {counts}", or "{prefix}: reloaded part of the
///   data: {counts}" without windows. Windows, joined by ", ": "from {start}" or "{start} to
///   {end}" when a start is known (an end alone says nothing), each without a final "T00:00:00";
///   then "changes since {since}", its "T"s shown as spaces and cut after 16 bytes (to the
///   minute) unless that cut would split a character or the text is shorter. Counts, joined by
///   ", ": "{} removed", "{} added", then "{} deleted" and "{} with a repeated key" only when not
///   0, each by `group_thousands`.
/// The outcome's `rows`, `removed` and `mode` come along unchanged.
[[nodiscard]] RefreshReadOutcome describe_read_outcome(const tabrix::core::ImportSummary& outcome,
                                                      std::string_view prefix, bool incremental_rule);

/// The text `text_id` of `state` when it may be read here: the first text with that id, if the
/// first approval of that id with the text's current hash finds it "approved" or "clear".
/// Refusals: no such text, "textNotFound" "This connection has no query text {id}."; no matching
/// approval or another review state, "textPendingReview" "The query text '{name}' waits for
/// approval on this computer: open the connection and approve it.".
[[nodiscard]] std::expected<tabrix::core::LocalText, tabrix::core::CmdError> find_approved_text(
    const tabrix::core::ConnectionWriteback& state, std::uint64_t text_id);

/// Whether an approval of `state` names exactly `action_id` with exactly `action_hash`.
[[nodiscard]] bool is_action_approved(const tabrix::core::ConnectionWriteback& state, std::string_view action_id,
                                      std::string_view action_hash);

/// Puts `action` on the pending list: in place of the first entry with its `actionId` (keeping
/// that entry's `firstSeenAt` when the hash is the same, so the user sees how long this very action
/// has waited), else at the end. No other entry moves or changes.
void upsert_pending_action(tabrix::core::ConnectionWriteback& state, tabrix::core::PendingAction action);

/// Whether some finding has the severity "review", which keeps a text from being clear.
[[nodiscard]] bool has_review_finding(std::span<const tabrix::core::Finding> findings) noexcept;

/// "invalidText" with `message` as it is.
[[nodiscard]] tabrix::core::CmdError invalid_text_error(std::string message);

/// "invalidText" with the failure's own message (a binding or connector error).
template <class E>
  requires requires(const E& e) {
    { e.message } -> std::convertible_to<std::string>;
  }
[[nodiscard]] tabrix::core::CmdError invalid_text_error(const E& failure) {
  return invalid_text_error(std::string(failure.message));
}

/// `text` percent-encoded for a window address: the bytes of ASCII letters, digits and "-", ".",
/// "_", "~" as they are, every other byte "%" and two upper-case hexadecimal digits
/// ("C:\a b" gives "C%3A%5Ca%20b").
[[nodiscard]] inline std::string percent_encode_text(std::string_view text) {
  return tabrix::core::percent_encode(text);
}

/// The order of a folder listing: file names compared byte by byte (upper-case ASCII before
/// lower case, no locale), a name that begins another first. A strict weak order; sorting with
/// `std::stable_sort` keeps entries of equal names as listed.
[[nodiscard]] bool file_name_less(const std::filesystem::directory_entry& a,
                                  const std::filesystem::directory_entry& b);

}  // namespace qvr::desktop
