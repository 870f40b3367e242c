#pragma once
// Query texts typed into a report by its author. Such a text travels with the report, so the text a
// reader's computer would run was written by somebody else: it passes the checks of a kept query
// text (text_rules.hpp), must be one read, and runs here only once the person signed in on this
// computer approved that very text (by its hash) for that very database (by its target label).
// Approvals live in the settings' `typedTexts` list, oldest first, at most 2,000, one per person,
// hash and target; they do not expire.
//
// Targets are labels, not connection ids: two connections that reach the same server and database
// share approvals, and a connection renamed or re-added keeps them.
//
// `make_typed_text`, `typed_text_target`, `typed_text_not_approved` and
// `check_report_file_typed_texts` are pure. `approve_typed_text` edits the list under the settings
// lock and saves the settings (blocking: call it from a thread that may block);
// `is_typed_text_approved` scans under the same lock. Safe from any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::desktop {

/// The most typed-text approvals the settings keep; the oldest go first.
inline constexpr std::size_t kMaxTypedTextApprovals = 2000;

/// Checks a typed text and builds its record: the name trimmed (blank: "Typed query"; else its
/// first 100 characters), kind "read", the statement unchanged, no id, `typed` true, through
/// `check_query_text`; its review state is "clear" whatever the scanner asked, since the approval
/// here is the review. A "textRefused" keeps its code and detail but says "This query can't run
/// here: {why}. A typed query is one read: a SELECT (or WITH), or an EXEC of a procedure.", {why}
/// being "{reason} (line {line})", the reason alone, or "it isn't a read" without a reason; every
/// other refusal comes back unchanged.
[[nodiscard]] std::expected<qvr::connect::LocalText, qvr::connect::CmdError> make_typed_text(
    tabrix::core::SourceType source, std::string_view name, std::string statement,
    std::vector<tabrix::core::TextParameter> parameters);

/// What a typed text of `connection` runs against: its label (`connection_label`), or its name
/// when the label is blank.
[[nodiscard]] std::string typed_text_target(const tabrix::core::Connection& connection);

/// Approves the typed text for the current account and the connection's target: an equal earlier
/// approval goes, the new one (dated now) is appended, the oldest beyond 2,000 are dropped, and
/// the settings are saved (a failed save is logged there and stays in memory). The answer names
/// the hash, the statement kind, the parameters the statement uses, the findings and the target.
/// A text `make_typed_text` refuses changes nothing.
[[nodiscard]] std::expected<qvr::connect::TypedTextCheck, qvr::connect::CmdError> approve_typed_text(
    DesktopState& state, const tabrix::core::Connection& connection, std::string_view name, std::string statement,
    std::vector<tabrix::core::TextParameter> parameters);

/// Whether the current account approved `text_hash` (letter case ignored) for the connection's
/// target (exactly).
[[nodiscard]] bool is_typed_text_approved(const DesktopState& state, const tabrix::core::Connection& connection,
                                          std::string_view text_hash);

/// The refusal of a read whose typed text is not approved here: "typedTextNotApproved" naming the
/// target, with `detail` {textHash, statement, name, parameters, target, connectionId}, all the
/// web view needs to show the text and ask for its approval.
[[nodiscard]] qvr::connect::CmdError typed_text_not_approved(const tabrix::core::Connection& connection,
                                                             const tabrix::core::QueryText& text);

/// Whether every typed text in the report file `bytes` could run: bytes that do not begin with
/// "PK" pass unread; a package whose members declare more than 256 MiB unpacked, or more than
/// 1 GiB together, is "tooLarge" naming the member and the limit, before anything is inflated;
/// otherwise the file is opened within those limits (its errors as `command_error_from_report_file`
/// gives them) and each dataset whose query carries a typed statement, in file order, must read
/// through a connection the file names ("textRefused" "{dataset}: a typed query text needs the
/// database connection it reads.") and pass `make_typed_text` in that connection's dialect (its
/// refusal with the message "{dataset}: {message}"). The first failing dataset ends the check.
[[nodiscard]] std::expected<void, qvr::connect::CmdError> check_report_file_typed_texts(std::string_view bytes);

}  // namespace qvr::desktop
