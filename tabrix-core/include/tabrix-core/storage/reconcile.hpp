#pragma once
// Reconciliation of records: what one queued row edit does to the record it addresses.
//
// A commit drains a dataset's queued operations in queue order. For each, the commit path finds the
// record the operation addresses (the current record) and the record as it stood when the user
// began the edit (the base record), and `reconcile_operation` decides: apply the edit, find that it
// changes nothing, or refuse it. Concurrent edits are settled field by field: a field is written
// only when the user changed it relative to the base, and a field that somebody else wrote since
// the user's version is still written (the last writer wins) but reported in `overwrote_fields`.
//
// Everything here is a pure function of its arguments, safe to call from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/rejection.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/cell/value.hpp"

namespace tabrix::core {

namespace json {
struct Dialect;
struct EnumForm;
}  // namespace json

/// The edit of one field: a value to store (the JSON null is a value like any other), or removal,
/// which takes the field's value away.
struct FieldEdit {
  std::optional<CellValue> value;  ///< nothing: removal

  [[nodiscard]] static FieldEdit set(CellValue v) { return FieldEdit{std::move(v)}; }
  [[nodiscard]] static FieldEdit removal() { return FieldEdit{}; }
  [[nodiscard]] bool is_removal() const noexcept { return !value.has_value(); }
  friend bool operator==(const FieldEdit&, const FieldEdit&) = default;
};

/// The edits of an operation by field number, ascending.
using FieldEdits = std::map<std::uint32_t, FieldEdit>;

/// An operation that addresses its record by record id.
struct TargetRecordId {
  std::uint64_t record_id = 0;
  friend bool operator==(const TargetRecordId&, const TargetRecordId&) = default;
};
/// An operation that addresses its record by key (the key text of an input row).
struct TargetKey {
  std::string key;
  friend bool operator==(const TargetKey&, const TargetKey&) = default;
};
/// An operation that addresses no record: a new row without a key.
struct TargetNeither {
  friend bool operator==(const TargetNeither&, const TargetNeither&) = default;
};
/// How an operation addresses its record.
using OperationTarget = std::variant<TargetRecordId, TargetKey, TargetNeither>;

/// A queued operation with its target settled and its fields turned into numbers.
struct ResolvedOperation {
  std::string operation_id;  ///< the client's id, copied into the receipt
  OperationTarget target = TargetNeither{};
  std::uint64_t edited_from_version = 0;  ///< the record version the user's edit started from
  FieldEdits fields;
  bool delete_record = false;  ///< the operation deletes the record
  friend bool operator==(const ResolvedOperation&, const ResolvedOperation&) = default;
};

/// What became of an operation.
enum class ReceiptStatus : std::uint8_t { Applied, NoOp, Rejected };

/// The answer to one queued operation, which the client receives and the commit stores. Its JSON
/// form has the members in this order; "recordId", "rejection", "manifestVersion" and "commitId"
/// are left out when absent and "baseUnavailable" when false; the three lists are always written,
/// [] when empty. Only "operationId" and "status" are required on reading (in that order of
/// refusal); the others take the values of a fresh receipt, null reading as absent for the four
/// optional members and refused elsewhere. The array of the members in order reads too, from two
/// elements on. Refusals name a found null "unit value" (`json_dialect`).
struct Receipt {
  std::string operation_id;
  ReceiptStatus status = ReceiptStatus::Applied;
  std::optional<std::uint64_t> record_id;  ///< the record written or left unchanged; none on a refusal
  std::uint64_t version = 0;               ///< the record's version afterwards; 0 on a refusal
  std::vector<std::string> applied_fields;    ///< labels of the fields written
  std::vector<std::string> dropped_fields;    ///< labels of the edits that changed nothing
  std::vector<std::string> overwrote_fields;  ///< labels of written fields somebody else wrote since
  bool base_unavailable = false;  ///< no base record was found; the edit was compared with the current one
  std::optional<Rejection> rejection;
  std::optional<std::uint64_t> manifest_version;  ///< filled by the commit path
  std::optional<std::string> commit_id;           ///< filled by the commit path
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

/// The outcome of `reconcile_operation`.
struct Reconciled {
  Receipt receipt;
  std::optional<Record> record;    ///< the record to write; none when nothing is written
  std::optional<Record> previous;  ///< the current record as it was, when it is changed
  friend bool operator==(const Reconciled&, const Reconciled&) = default;
};

const json::EnumForm& json_form(std::type_identity<ReceiptStatus>);
const json::RecordForm& json_form(std::type_identity<Receipt>);
json::Dialect json_dialect(std::type_identity<Receipt>);

/// Decides what `operation` does to its record and returns the receipt with the records to write.
///
/// `fields` is the dataset's field list: it labels fields in receipts (the `name` of the first
/// entry with the number, else "#" and the number) and tells which fields are numbers. `current` is
/// the record the operation addresses, or null; `base` the record as it stood at the operation's
/// `edited_from_version`, or null when that version can no longer be found (then values are
/// compared with the current record and the receipt says `base_unavailable`). `next_record_id` is
/// the id an inserted record receives.
///
/// A deleted current record refuses the operation ("deleted"); no current record refuses an
/// operation by record id or a delete ("notFound") and otherwise inserts. A delete marks a copy of
/// the current record deleted, one version up, fields kept. An update writes each edit that changes
/// the base's value (numbers in a number field compared as 64-bit floats, everything else by JSON
/// equality; removing or nulling a missing or null value changes nothing) into a copy of the
/// current record one version up, with the field's version set to it; an update that changes
/// nothing is a `NoOp` that writes nothing. Never fails: a refusal is a receipt.
[[nodiscard]] Reconciled reconcile_operation(std::span<const FieldDef> fields, const Record* current,
                                             const Record* base, const ResolvedOperation& operation,
                                             std::uint64_t next_record_id);

/// The label of each field number, in the given order.
[[nodiscard]] std::vector<std::string> field_labels(std::span<const FieldDef> fields,
                                                    std::span<const std::uint32_t> field_numbers);

}  // namespace tabrix::core
