/*
 * Edits a connection's write-back state in memory: its texts, their approvals, and the pending and
 * approved write actions. Saving and approving a text both go through `check_query_text`, which
 * turns an input into a complete record or a refusal, and they touch the lists only once it has
 * passed. Approvals refer to a text by id and hash, so a function that changes a text also settles
 * the approvals under its id. Revoking checks nothing and reports nothing.
 */
#include "approvals/text_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "approvals/cmd_errors.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/scan/query_scan.hpp"
#include "qvr-connect/scan/scan_rules.hpp"
#include "qvr-connect/text/bound_text.hpp"
#include "qvr-connect/text/statement_class.hpp"
#include "approvals/text_check.hpp"
#include "desktop/writeback_lists.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using connect::CmdError;

namespace {

// Names are compared in lower case, so "@Day" and "@day" count as one name declared twice. The
// search through `lowered` is linear, which the limit tested first keeps to at most 100 entries.
std::expected<void, CmdError> check_text_parameters(std::span<const core::TextParameter> parameters) {
  if (parameters.size() > kMaxTextParameters)
    return std::unexpected(
        invalid_text_error(fmt::format("A query text declares at most {} parameters.", kMaxTextParameters)));
  std::vector<std::string> lowered;
  lowered.reserve(parameters.size());
  for (const core::TextParameter& parameter : parameters) {
    if (!qvr::connect::is_parameter_name(parameter.name))
      return std::unexpected(invalid_text_error(
          fmt::format("'{}' is not a parameter name (@ then letters, digits or _).", parameter.name)));
    std::string name = core::lower_case(parameter.name);
    if (std::ranges::find(lowered, name) != lowered.end())
      return std::unexpected(invalid_text_error(fmt::format("'{}' is declared twice.", parameter.name)));
    lowered.push_back(std::move(name));
    // An absent delimiter and an empty one both pass, so a given one is refused only from 4
    // characters on. Characters are counted, not bytes: three letters of two bytes each still fit.
    if (parameter.delimiter && !parameter.delimiter->empty() && core::char_count(*parameter.delimiter) > 3)
      return std::unexpected(
          invalid_text_error(fmt::format("The delimiter of {} is 1 to 3 characters.", parameter.name)));
  }
  return {};
}

// Refuses a statement the classifier refuses or one of the other side; a procedure call, whose
// effect the text does not show, stands on either side.
std::expected<void, CmdError> check_statement_side(const qvr::connect::StatementClass& verdict,
                                                   std::string_view kind) {
  using qvr::connect::StatementKind;
  // `check_query_text` has already limited `kind` to "read" or "write", so the else branch means a
  // write. The rule works both ways: a read statement in a write text is refused just as a write
  // statement in a read text is.
  const bool accepted = verdict.kind == StatementKind::Call ||
                        (kind == "read" ? verdict.kind == StatementKind::Read : verdict.kind == StatementKind::Write);
  if (accepted) return {};
  // With a reason, the message quotes it and its line; without one, the statement is merely on the
  // wrong side, and the message names its verb and the kind that was asked for.
  std::string message =
      verdict.reason.empty()
          ? fmt::format("A {} statement can't be saved as a {} text.", verdict.verb, kind)
          : fmt::format("The text can't be saved: {} (line {}).", verdict.reason, verdict.line);
  json::Object detail;
  detail.push_back_unchecked("reason", verdict.reason.empty() ? json::Value() : json::Value(verdict.reason));
  detail.push_back_unchecked("line", json::Value(static_cast<std::uint64_t>(verdict.line)));
  detail.push_back_unchecked("statementKind", json::Value(verdict.verb));
  return std::unexpected(approvals_error("textRefused", std::move(message), json::Value(std::move(detail))));
}

// Turns a kept text back into an input, so that approving can run the same check as saving. The
// hash, findings and review state are left out because the check works them out afresh.
connect::TextInput text_input_of(const connect::LocalText& text) {
  return connect::TextInput{text.id, text.name, text.kind, text.text, text.parameters, text.typed};
}

}  // namespace

// Sees only the one input, not the connection's other texts, so a unique name, the number of texts
// and the choice of an id are left to `save_query_text`. An id of 0 passes through into the record
// unchanged.
std::expected<connect::LocalText, CmdError> check_query_text(core::SourceType source, const connect::TextInput& input,
                                                          const core::UtcDateTime& now) {
  // A view into `input.name`; the record gets its own copy below. A name made only of white space
  // trims to 0 characters and is refused.
  const std::string_view name = core::trim_white_space(input.name);
  const std::size_t name_chars = core::char_count(name);
  if (name_chars < 1 || name_chars > kMaxTextNameChars)
    return std::unexpected(invalid_text_error("A query text needs a name of 1 to 100 characters."));
  if (input.kind != "read" && input.kind != "write")
    return std::unexpected(invalid_text_error("A query text is a read or a write."));
  if (auto checked = check_text_parameters(input.parameters); !checked) return std::unexpected(std::move(checked.error()));

  const qvr::connect::StatementClass verdict = qvr::connect::classify_sql_statement(source, input.text);
  if (auto side = check_statement_side(verdict, input.kind); !side) return std::unexpected(std::move(side.error()));
  // The bound result is dropped: the call is made for its refusal alone.
  if (auto bound = qvr::connect::bind_text_parameters(source, input.text, input.parameters); !bound)
    return std::unexpected(invalid_text_error(bound.error()));

  const std::vector<std::string> declared = text_parameter_names(input.parameters);
  std::vector<connect::Finding> findings = qvr::connect::scan_query_text(source, input.text, input.kind, declared, {});
  // The refusal carries the whole list, not just the finding that caused it, so milder findings
  // can be shown along with it.
  if (qvr::connect::has_refusal(findings)) {
    json::Object detail;
    detail.push_back_unchecked("findings", json::write_json_value(findings));
    return std::unexpected(approvals_error("textRefusedByScanner",
                                           "The text matches a pattern that is never allowed; rewrite it.",
                                           json::Value(std::move(detail))));
  }

  connect::LocalText text;
  text.id = input.id;
  text.name = std::string(name);
  text.kind = input.kind;
  text.text = input.text;
  text.parameters = input.parameters;
  // The hash covers the statement alone, byte for byte. Renaming a text keeps its hash, while one
  // added space gives a new one, and the next save then drops the earlier approval.
  text.text_hash = qvr::platform::sha256_hex(input.text);
  // Must come before `findings` is moved into the record on the next line, or the test would look
  // at a moved-from list.
  text.review_state = has_review_finding(findings) ? "pendingReview" : "clear";
  text.findings = std::move(findings);
  text.statement_kind = verdict.verb;
  text.rules_version = qvr::connect::scan_rules().version;
  text.updated_at = now;
  text.typed = input.typed;
  return text;
}

// Each refusal comes before the first edit of `state`, which is what leaves a refused save without
// effect. Keep new checks above the first `erase_if`.
std::expected<connect::LocalText, CmdError> save_query_text(connect::ConnectionWriteback& state, core::SourceType source,
                                                         const connect::TextInput& input, const core::UtcDateTime& now) {
  auto& texts = state.texts;
  // Id 0 stands for a new text, so finding nothing is an error only for another id.
  const auto existing = std::ranges::find(texts, input.id, &connect::LocalText::id);
  if (input.id != 0 && existing == texts.end())
    return std::unexpected(
        approvals_error("textNotFound", fmt::format("This connection has no query text {}.", input.id)));
  // Skipping the text's own id lets it be saved again under its present name. Case is ignored for
  // ASCII letters only: "Sales" clashes with "SALES", but "É" doesn't clash with "é".
  const std::string_view name = core::trim_white_space(input.name);
  const bool name_taken = std::ranges::any_of(texts, [&](const connect::LocalText& other) {
    return other.id != input.id && core::equal_ignoring_ascii_case(core::trim_white_space(other.name), name);
  });
  if (name_taken)
    return std::unexpected(
        invalid_text_error(fmt::format("This connection already has a text named '{}'.", name)));

  auto checked = check_query_text(source, input, now);
  if (!checked) return std::unexpected(std::move(checked.error()));
  connect::LocalText text = std::move(*checked);
  // A typed text doesn't wait for review, but it has still been classified, bound and scanned
  // above, so a refusing finding has already stopped it. Its findings stay in the record.
  if (text.typed) text.review_state = "clear";
  if (input.id == 0) {
    // Only a new text is held to the limit: with 200 kept, saving over one of them still works,
    // while a 201st is refused.
    if (texts.size() >= kMaxConnectionTexts)
      return std::unexpected(
          invalid_text_error(fmt::format("A connection keeps at most {} query texts.", kMaxConnectionTexts)));
    // The list needn't be in order of id: kept ids 1, 4 and 2 give 5. An empty list gives 1, so 0
    // stays free to mean a new text.
    std::uint64_t largest = 0;
    for (const connect::LocalText& kept : texts) largest = std::max(largest, kept.id);
    text.id = largest + 1;
  }

  // This runs for a new id too, so an approval left under that number for other content goes as
  // well.
  std::erase_if(state.approved_texts, [&](const connect::ApprovedText& approval) {
    return approval.query_text_id == text.id && approval.text_hash != text.text_hash;
  });
  // After the erase above, an approval left under this id has the current hash, so comparing ids
  // is enough. Saving an unchanged clear text therefore keeps its approval with the old date
  // instead of adding a second one.
  const bool approved = std::ranges::any_of(
      state.approved_texts, [&](const connect::ApprovedText& approval) { return approval.query_text_id == text.id; });
  if (text.review_state == "clear" && !approved)
    state.approved_texts.push_back(connect::ApprovedText{text.id, text.text_hash, now});

  if (input.id == 0) {
    // Copied, not moved, because the same record is returned below.
    texts.push_back(text);
  } else {
    *std::ranges::find(texts, text.id, &connect::LocalText::id) = text;
  }
  return text;
}

// The new check can refuse a text that was kept earlier, for example when the scanner rules have
// changed since; the text and its approvals then stay as they were. On success `now` becomes both
// the text's update time and the approval's date.
std::expected<void, CmdError> approve_query_text(connect::ConnectionWriteback& state, core::SourceType source,
                                                 std::uint64_t text_id, std::string_view text_hash,
                                                 const core::UtcDateTime& now) {
  const auto kept = std::ranges::find(state.texts, text_id, &connect::LocalText::id);
  if (kept == state.texts.end())
    return std::unexpected(
        approvals_error("textNotFound", fmt::format("This connection has no query text {}.", text_id)));
  if (kept->text_hash != text_hash)
    return std::unexpected(approvals_error("textChanged", "The text changed since it was shown; review it again."));
  // The shown hash may be a view of the kept text, which the check's result replaces.
  std::string approved_hash(text_hash);
  auto checked = check_query_text(source, text_input_of(*kept), now);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Replaces whatever state the check chose, since a person has now decided; a text that came out
  // "clear" becomes "approved" too.
  checked->review_state = "approved";
  *kept = std::move(*checked);
  std::erase_if(state.approved_texts, [&](const connect::ApprovedText& a) { return a.query_text_id == text_id; });
  state.approved_texts.push_back(connect::ApprovedText{text_id, std::move(approved_hash), now});
  return {};
}

// The approvals go before the text is looked up, so an id without a text still loses them.
void revoke_text_approval(connect::ConnectionWriteback& state, std::uint64_t text_id) {
  std::erase_if(state.approved_texts, [&](const connect::ApprovedText& a) { return a.query_text_id == text_id; });
  const auto kept = std::ranges::find(state.texts, text_id, &connect::LocalText::id);
  if (kept == state.texts.end()) return;
  // Wider than the test used on saving, which looks for "review" alone. A text with no findings,
  // or only warnings, keeps its review state but has no approval left until it is approved or
  // saved again.
  const bool needs_review =
      std::ranges::any_of(kept->findings, [](const connect::Finding& f) { return f.severity != "warn"; });
  if (needs_review) kept->review_state = "pendingReview";
}

std::expected<void, CmdError> approve_write_action(connect::ConnectionWriteback& state, std::string_view action_id,
                                                   std::string_view action_hash, const core::UtcDateTime& now) {
  auto& pending = state.pending_actions;
  // Both id and hash must match, so an action that changed after it was shown isn't found by its
  // id alone.
  const auto shown = std::ranges::find_if(pending, [&](const connect::PendingAction& p) {
    return p.action_id == action_id && p.action_hash == action_hash;
  });
  if (shown == pending.end())
    return std::unexpected(approvals_error(
        "notPending", "That action (as it is now) hasn't been shown for approval: review it again."));
  // Taken out before the erase, which destroys the entry that `shown` points to.
  std::string summary = std::move(shown->summary);
  pending.erase(shown);
  // Earlier approvals of this action go whatever their hash. A pending entry with the same id but
  // another hash stays and can still be approved later, replacing this approval.
  std::erase_if(state.approved_actions, [&](const connect::ApprovedAction& a) { return a.action_id == action_id; });
  state.approved_actions.push_back(
      connect::ApprovedAction{std::string(action_id), std::string(action_hash), std::move(summary), now});
  return {};
}

// Matches by id alone, whatever the hash, and an unknown id changes nothing.
void revoke_write_action(connect::ConnectionWriteback& state, std::string_view action_id) {
  std::erase_if(state.approved_actions, [&](const connect::ApprovedAction& a) { return a.action_id == action_id; });
  std::erase_if(state.pending_actions, [&](const connect::PendingAction& p) { return p.action_id == action_id; });
}

}  // namespace qvr::desktop
