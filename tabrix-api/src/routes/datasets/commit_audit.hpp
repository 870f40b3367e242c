#pragma once
// What a commit of typed edits tells about each of its operations: the kind of edit it is, and,
// when the commit is the direct step of a write-back run (a write action whose step edits the
// dataset itself), the write-back audit entry of each operation and its receipt.
//
// A direct step names no action of its own: its entries carry the action name "Direct edit", no
// action id, the acting person as both invoker and author, and what the receipt says became of
// the operation as the outcome. Rejected and unchanged operations are audited too, so the audit
// holds every row of the run's step and not only those that changed something.
//
// Pure functions of their arguments; safe on any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace tabrix::api {

/// The kind of an operation as a commit counts and audits it: delete when it deletes, insert when
/// it addresses no row (neither `recordId` nor `key`), else update.
[[nodiscard]] core::WriteOperation operation_kind(const core::Operation& operation) noexcept;

/// The applied operations by kind (`updated`, `added` for inserts, `deleted`), over the pairs of
/// operation and receipt as many as the shorter list holds; receipts not `applied` are not counted.
[[nodiscard]] core::EditCounts applied_edit_counts(std::span<const core::Operation> operations,
                                                   std::span<const core::Receipt> receipts) noexcept;

/// The direct step of run `run` (not 0) on `schema`'s dataset.
struct DirectStep {
  std::uint64_t run = 0;
  core::UtcDateTime at;   ///< the one time of every entry of the batch
  std::uint64_t user = 0; ///< the acting person: invoker and author
};

/// One audit entry per pair of operation and receipt (as many as the shorter list holds), in the
/// operations' order, `rowIndex` counting from 0. Members:
/// - `target` "dataset {name}", `actionId` "", `actionName` "Direct edit", `old` {}, `dryRun` and
///   `restricted` false, `operation` the `operation_kind`;
/// - `key`: the schema's write-back key fields (in their order) that the operation's `fields`
///   carry, with their values; when none does, {"recordId": id} with the receipt's record id, else
///   the operation's; {} when neither is known;
/// - `new` the operation's fields whose value is not null, `cleared` the names of those that are
///   null, both in the order sent;
/// - `affected` 1 for an applied receipt, else 0;
/// - `outcome` and `message`: "ok" "" when applied or unchanged; rejected as deleted or not found
///   "notFound" "the row no longer exists"; for row access "rowAccess" "outside your rows"; for an
///   invalid value or an unknown field "invalidValue" with the rejection's text; without a
///   rejection "error" ""; any other rejection "error" with its text (`core::rejection_text`).
[[nodiscard]] std::vector<core::WritebackAuditEntry> direct_step_audit_entries(
    const DirectStep& step, const core::DatasetSchema& schema, std::span<const core::Operation> operations,
    std::span<const core::Receipt> receipts);

}  // namespace tabrix::api
