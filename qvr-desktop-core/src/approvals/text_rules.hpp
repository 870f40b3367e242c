#pragma once
// The rules of a connection's write-back state: the check every query text passes before it is
// kept, and the changes that save, approve and revoke texts and approve and revoke write actions.
// Nothing runs against a source database from this computer unless it was approved here, and an
// approval names the content it approved (a text's SHA-256, an action's fingerprint), so a text or
// action that changed no longer matches it.
//
// A text moves between review states thus: saved with no "review" finding (or typed), "clear" and
// approved at once; saved with one, "pendingReview" until a person approves it ("approved");
// revoked, "pendingReview" again when it has a finding other than "warn"; saved again, checked
// again ("approved" is never kept, approvals of another hash are dropped). A write action is
// pending from the moment a write run meets it unapproved until it is approved or revoked.
//
// The changes edit only the state they are handed and are meant to run inside
// `update_connection_writeback` (writeback_store.hpp), which may call them again on a fresh state;
// a refusal leaves the state as it was. Every list keeps the order of its other entries.
// `check_query_text` reads the clock and the built-in scanner rules and nothing else. Pure
// otherwise; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::desktop {

/// Characters (Unicode scalar values) of a text's trimmed name.
inline constexpr std::size_t kMaxTextNameChars = 100;
/// Parameters one text declares.
inline constexpr std::size_t kMaxTextParameters = 100;
/// Texts one connection keeps.
inline constexpr std::size_t kMaxConnectionTexts = 200;

/// Checks `input` for a source of kind `source` and builds the text to keep, the first refusal
/// winning:
/// - "invalidText": a trimmed name of 1 to 100 characters; the kind "read" or "write" exactly; at
///   most 100 parameters; each a parameter name, not declared twice (Unicode lower case), with a
///   delimiter of 1 to 3 characters when one is given and not empty;
/// - "textRefused": a statement the classifier refuses or of the wrong side (a read text takes a
///   read or a procedure call, a write text a write or a call), `detail` {reason (or null), line,
///   statementKind};
/// - "invalidText" with the binder's message: a parameter used but not declared;
/// - "textRefusedByScanner": a "refuse" finding, `detail` {findings: every finding}.
/// The text keeps the trimmed name, the statement's hash, the findings, the class word, the rules'
/// version, `now` as `updatedAt`, the input's id and `typed`; "pendingReview" with a "review"
/// finding, else "clear".
[[nodiscard]] std::expected<qvr::connect::LocalText, qvr::connect::CmdError> check_query_text(
    tabrix::core::SourceType source, const qvr::connect::TextInput& input, const tabrix::core::UtcDateTime& now);

/// Saves `input`, new (id 0: the largest id plus 1, at most 200 texts) or in place of the text with
/// its id ("textNotFound" when there is none); "invalidText" for a name another text has in any
/// ASCII case. A typed text is "clear" whatever its findings. Approvals of this id for another
/// hash go; a "clear" text left without one is approved at once. Gives the text as kept.
[[nodiscard]] std::expected<qvr::connect::LocalText, qvr::connect::CmdError> save_query_text(
    qvr::connect::ConnectionWriteback& state, tabrix::core::SourceType source, const qvr::connect::TextInput& input,
    const tabrix::core::UtcDateTime& now);

/// Approves text `text_id` as shown with `text_hash` (exactly its hash, else "textChanged"),
/// after checking it again under the current rules; it becomes "approved" with one approval.
[[nodiscard]] std::expected<void, qvr::connect::CmdError> approve_query_text(qvr::connect::ConnectionWriteback& state,
                                                                            tabrix::core::SourceType source,
                                                                            std::uint64_t text_id,
                                                                            std::string_view text_hash,
                                                                            const tabrix::core::UtcDateTime& now);

/// Takes back every approval of text `text_id`; a text with a finding other than "warn" waits for
/// review again.
void revoke_text_approval(qvr::connect::ConnectionWriteback& state, std::uint64_t text_id);

/// Approves the first pending action with exactly `action_id` and `action_hash` ("notPending"
/// when none): the pending entry becomes the action's one approval, dated `now`.
[[nodiscard]] std::expected<void, qvr::connect::CmdError> approve_write_action(
    qvr::connect::ConnectionWriteback& state, std::string_view action_id, std::string_view action_hash,
    const tabrix::core::UtcDateTime& now);

/// Forgets action `action_id` (exact bytes): its approvals, then its pending entries.
void revoke_write_action(qvr::connect::ConnectionWriteback& state, std::string_view action_id);

}  // namespace qvr::desktop
