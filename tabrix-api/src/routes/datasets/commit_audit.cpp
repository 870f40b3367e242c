/*
 * Judges a batch of edits after its commit by pairing `operations[i]` with `receipts[i]`, so
 * callers must pass both lists in the same order. The counter and the audit builder walk those
 * pairs separately and share `operation_kind`, which keeps their idea of insert, update and delete
 * the same. The audit builder also takes the outcome from `told_of` and the key from `row_key`.
 * Nothing is kept between calls.
 */
#include "routes/datasets/commit_audit.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tabrix-core/storage/rejection.hpp"
#include "writeback/action_script.hpp"

namespace tabrix::api {

// Named rather than anonymous: the sources of the library compile in batches.
namespace commit_audit {

using core::WriteOutcome;
using Reason = core::Rejection::Reason;

struct Told {
  WriteOutcome outcome = WriteOutcome::Ok;
  std::string message;
};

// The order of the checks matters. Any status but rejected returns the defaults, Ok with an empty
// text, so an unchanged row is Ok here while its entry later gets `affected` 0. The test for a
// missing rejection must stay ahead of the switch, which dereferences it.
Told told_of(const core::Receipt& receipt) {
  if (receipt.status != core::ReceiptStatus::Rejected) return {};
  if (!receipt.rejection) return {WriteOutcome::Error, ""};
  switch (receipt.rejection->reason()) {
    case Reason::Deleted:
    case Reason::NotFound: return {WriteOutcome::NotFound, "the row no longer exists"};
    case Reason::RowAccess: return {WriteOutcome::RowAccess, "outside your rows"};
    case Reason::InvalidValue:
    case Reason::UnknownField: return {WriteOutcome::InvalidValue, core::rejection_text(*receipt.rejection)};
    // A reason not listed above ends here as a plain error, so a new one that needs its own
    // outcome must get its own case.
    default: return {WriteOutcome::Error, core::rejection_text(*receipt.rejection)};
  }
}

core::json::Object row_key(const core::DatasetSchema& schema, const core::Operation& operation,
                           const core::Receipt& receipt) {
  // The receipt's id goes first because an insert carries none of its own. The flag travels beside
  // the number, since a bare 0 could not tell "no id" from an id.
  const std::optional<std::uint64_t> record = receipt.record_id ? receipt.record_id : operation.record_id;
  return key_values_object(schema, record.has_value(), record.value_or(0), operation.fields);
}

}  // namespace commit_audit

core::WriteOperation operation_kind(const core::Operation& operation) noexcept {
  // Deletion is tested first, otherwise a delete naming its record would count as an update, and
  // one naming nothing as an insert.
  if (operation.delete_record) return core::WriteOperation::Delete;
  if (!operation.record_id && !operation.key) return core::WriteOperation::Insert;
  return core::WriteOperation::Update;
}

core::EditCounts applied_edit_counts(std::span<const core::Operation> operations,
                                     std::span<const core::Receipt> receipts) noexcept {
  core::EditCounts counts;
  const std::size_t pairs = std::min(operations.size(), receipts.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    if (receipts[i].status != core::ReceiptStatus::Applied) continue;
    switch (operation_kind(operations[i])) {
      case core::WriteOperation::Update: ++counts.updated; break;
      case core::WriteOperation::Insert: ++counts.added; break;
      case core::WriteOperation::Delete: ++counts.deleted; break;
    }
  }
  return counts;
}

std::vector<core::WritebackAuditEntry> direct_step_audit_entries(const DirectStep& step,
                                                                 const core::DatasetSchema& schema,
                                                                 std::span<const core::Operation> operations,
                                                                 std::span<const core::Receipt> receipts) {
  const std::size_t pairs = std::min(operations.size(), receipts.size());
  std::vector<core::WritebackAuditEntry> out;
  out.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    const core::Operation& operation = operations[i];
    const core::Receipt& receipt = receipts[i];
    core::json::Object written;
    std::vector<std::string> cleared;
    for (const core::json::Member& field : operation.fields) {
      // A null means "clear this field": {"a":1,"b":null} gives `written` {"a":1} and `cleared`
      // ["b"].
      if (field.value.is_null())
        cleared.push_back(field.name.str());
      else
        written.push_back_unchecked(field.name, field.value);
    }
    commit_audit::Told told = commit_audit::told_of(receipt);
    core::WritebackAuditEntry entry;
    entry.run_id = step.run;
    entry.at = step.at;
    entry.invoker_user_id = step.user;
    entry.author_user_id = step.user;
    entry.action_name = "Direct edit";
    entry.operation = operation_kind(operation);
    entry.target = "dataset " + schema.name;
    // The index is the position in the whole batch, so with the second of three operations
    // rejected the entries still read 0, 1, 2.
    entry.row_index = static_cast<std::uint32_t>(i);
    entry.key = commit_audit::row_key(schema, operation, receipt);
    entry.old = core::json::Object{};
    entry.new_ = std::move(written);
    entry.cleared = std::move(cleared);
    entry.outcome = told.outcome;
    entry.affected = receipt.status == core::ReceiptStatus::Applied ? 1 : 0;
    entry.message = std::move(told.message);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tabrix::api
