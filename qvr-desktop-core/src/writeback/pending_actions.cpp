/*
 * Turns a saved write action into a resolved step, and that step into a fingerprint and a
 * pending-approval record. Resolving comes first, because a text target holds only an id that must
 * be looked up in the connection's write-back state. Fingerprint and displayed statement are then
 * both taken from the same resolved step, so the recorded hash belongs to what the record shows.
 * Resolving can fail with a command error; building the record can't, since a statement that won't
 * build leaves its reason in the record instead.
 */
#include "writeback/pending_actions.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/write/text_checks.hpp"
#include "qvr-connect/write/approval.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "approvals/approval_records.hpp"
#include "desktop/writeback_lists.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace connect = qvr::connect;
using connect::CmdError;

namespace {

CmdError spec_error(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

/// A built statement and its placeholders, or why it cannot be built.
using BuiltStatement = std::expected<connect::WriteStatement, std::string>;

BuiltStatement table_statement(const connect::WriteStepTable& table, const WriteSpec& resolved, core::SourceType source) {
  const std::optional<connect::ObjectName> name = connect::parse_object_name(table.name);
  if (!name) return std::unexpected(std::string("The object name is malformed."));
  auto built = connect::build_write_statement(source, resolved.step.operation, *name, resolved.step.bindings);
  if (!built) return std::unexpected(std::move(built.error().message));
  return std::move(*built);
}

// The checked parameters and `binding_indexes` run in parallel: entry i of one belongs to entry i
// of the other, and that index ties a placeholder back to the binding that fills it.
BuiltStatement text_statement(const connect::WriteStepText& text, const WriteSpec& resolved, core::SourceType source) {
  auto bound = connect::check_write_bindings(source, text.text, text.parameters, resolved.step.bindings);
  if (!bound) return std::unexpected(std::move(bound.error().message));
  connect::WriteStatement out{std::move(bound->text.text), {}};
  out.parameters.reserve(bound->text.parameters.size());
  for (std::size_t i = 0; i < bound->text.parameters.size(); ++i) {
    out.parameters.push_back(connect::StatementParameter{std::move(bound->text.parameters[i].placeholder),
                                                         bound->text.parameters[i].declared.name,
                                                         bound->binding_indexes[i]});
  }
  return out;
}

// The separator goes before every part but the first, so "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::expected<WriteSpec, CmdError> resolve_write_spec(const core::WriteAction& action,
                                                      const connect::ConnectionWriteback& state) {
  WriteSpec resolved;
  resolved.action_id = action.action_id;
  resolved.step.name = action.name;
  resolved.step.operation = action.operation;
  resolved.step.keys = action.keys;
  resolved.step.bindings = action.bindings;
  // Table and procedure names are copied unchecked; a malformed table name shows up only when the
  // pending record's statement is built.
  if (const auto* table = std::get_if<core::TableTarget>(&action.target)) {
    resolved.step.target = connect::WriteStepTable{table->object.name};
  } else if (const auto* procedure = std::get_if<core::ProcedureTarget>(&action.target)) {
    resolved.step.target = connect::WriteStepProcedure{procedure->object.name};
  } else if (const auto* text = std::get_if<core::TextTarget>(&action.target)) {
    auto found = find_approved_text(state, text->query_text_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // Checked before the hash, so a read text that has also changed is reported as the wrong kind.
    if (found->kind != "write") {
      return std::unexpected(spec_error(
          "invalidText", fmt::format("'{}' is a read text; a write action needs a write text.", found->name)));
    }
    // An action saved without a hash skips this comparison and takes the text as it stands now,
    // with its current hash carried into the step.
    if (!text->text_hash.empty() && text->text_hash != found->text_hash) {
      return std::unexpected(spec_error(
          "textChanged",
          fmt::format("The text '{}' changed since the action was saved; save the action again.", found->name)));
    }
    resolved.step.target = connect::WriteStepText{std::move(found->text), std::move(found->text_hash),
                                              std::move(found->parameters), found->id};
  } else {
    return std::unexpected(spec_error("notLocal", "Not an action on a connection."));
  }
  return resolved;
}

// Only the step is hashed; `action_id` stays out, so two actions that resolve to equal steps share
// a fingerprint.
std::string write_spec_fingerprint(const WriteSpec& resolved) { return connect::write_action_fingerprint(resolved.step); }

connect::PendingAction build_pending_action(const core::WriteAction& action, const WriteSpec& resolved,
                                         core::SourceType source, std::uint64_t owner, std::uint64_t dataset_id,
                                         const core::UtcDateTime& seen_at) {
  connect::PendingAction pending;
  pending.action_id = action.action_id;
  pending.action_hash = write_spec_fingerprint(resolved);
  pending.action_name = action.name;
  pending.operation = std::string(core::write_operation_word(resolved.step.operation));
  pending.owner = owner;
  pending.dataset_id = dataset_id;
  pending.first_seen_at = seen_at;
  pending.last_seen_at = seen_at;
  BuiltStatement built;
  if (const auto* table = std::get_if<connect::WriteStepTable>(&resolved.step.target)) {
    pending.target_kind = "table";
    pending.object = table->name;
    built = table_statement(*table, resolved, source);
  } else if (const auto* procedure = std::get_if<connect::WriteStepProcedure>(&resolved.step.target)) {
    pending.target_kind = "procedure";
    pending.object = procedure->name;
    // The parameter list is left empty because the arguments are already written into the text:
    // procedure P with argument texts A and B gives "EXEC P A, B". The empty list also selects the
    // plain binding lines below.
    built = connect::WriteStatement{
        fmt::format("EXEC {} {}", procedure->name, joined(procedure_argument_texts(resolved.step.bindings), ", ")), {}};
  } else {
    // The last alternative is assumed: `std::get` throws if the target holds anything but a text.
    // A text target brings no object name, so the action's name stands in.
    pending.target_kind = "text";
    pending.object = action.name;
    built = text_statement(std::get<connect::WriteStepText>(resolved.step.target), resolved, source);
  }
  // Set before the build result is looked at, so a record whose statement failed still says what
  // the action targets.
  pending.summary = fmt::format("{} {} {}", pending.operation, pending.target_kind, pending.object);
  if (!built) {
    // The record is still returned on failure, with the reason in place of the statement and
    // `parameters` left empty.
    pending.statement = fmt::format("(can't be built: {})", built.error());
  } else {
    pending.statement = std::move(built->text);
    // Without placeholders there is nothing to pair with the bindings, so they are listed
    // directly; otherwise each line follows a placeholder of the built statement.
    pending.parameters = built->parameters.empty()
                             ? binding_lines(resolved.step.bindings)
                             : parameter_binding_lines(built->parameters, resolved.step.bindings, source);
  }
  return pending;
}

}  // namespace qvr::desktop
