/*
 * Decides what one resolved operation does to a record and reports it in a receipt.
 * `reconcile_operation` chooses between refusing, deleting, updating and inserting, and the helper
 * it picks builds the whole outcome. The inputs are only read: a change is made on a copy,
 * returned with the record it replaces, and storing it is left to the caller. A refusal or a no-op
 * carries no record, so there is then nothing to store.
 */
#include "tabrix-core/storage/reconcile.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// Only the words are passed to the form, so their order is what ties each one to its
// `ReceiptStatus`.
constexpr std::string_view kStatusWords[] = {"applied", "noOp", "rejected"};
constexpr json::EnumForm kStatus = json::enum_form<ReceiptStatus>(kStatusWords);

}  // namespace

const json::EnumForm& json_form(std::type_identity<ReceiptStatus>) { return kStatus; }

namespace {

constexpr FieldForm kReceiptFields[] = {
    field<&Receipt::operation_id>("operationId"),
    field<&Receipt::status>("status"),
    field<&Receipt::record_id>("recordId").skip_if_empty(),
    field<&Receipt::version>("version").defaulted(),
    field<&Receipt::applied_fields>("appliedFields").defaulted(),
    field<&Receipt::dropped_fields>("droppedFields").defaulted(),
    field<&Receipt::overwrote_fields>("overwroteFields").defaulted(),
    field<&Receipt::base_unavailable>("baseUnavailable").defaulted().skip_if_default(),
    field<&Receipt::rejection>("rejection").skip_if_empty(),
    field<&Receipt::manifest_version>("manifestVersion").skip_if_empty(),
    field<&Receipt::commit_id>("commitId").skip_if_empty(),
};
constexpr RecordForm kReceipt{"struct Receipt", kReceiptFields};

// --- Reconciliation

std::string field_label(std::span<const FieldDef> fields, std::uint32_t number) {
  for (const FieldDef& f : fields)
    if (f.field_id == number) return f.name;
  // A number the schema does not know still gets a label, such as "#7", so a receipt can name
  // every field it mentions.
  return fmt::format("#{}", number);
}

bool is_number_field(std::span<const FieldDef> fields, std::uint32_t number) {
  for (const FieldDef& f : fields)
    if (f.field_id == number) return f.type == FieldType::Number;
  return false;
}

bool equal_values(const CellValue& a, const CellValue& b, bool number_field) {
  // Both sides are compared as doubles, so a whole number 1 and a fraction 1.0 are the same value
  // and cause no new version.
  if (number_field && a.is_number() && b.is_number()) return *a.as_f64() == *b.as_f64();  // NaN never equal
  return a == b;
}

bool changes_field(const FieldEdit& edit, const CellValue* base, bool number_field) {
  // A missing cell and a null one count alike as empty: removing either changes nothing, and
  // setting a value over either is a change.
  const bool base_empty = base == nullptr || base->is_null();
  if (edit.is_removal() || edit.value->is_null()) return !base_empty;
  if (base_empty) return true;
  return !equal_values(*edit.value, *base, number_field);
}

Reconciled refuse(const ResolvedOperation& op, Rejection why) {
  Reconciled out;
  out.receipt.operation_id = op.operation_id;
  out.receipt.status = ReceiptStatus::Rejected;
  out.receipt.rejection = std::move(why);
  return out;
}

// Marks the record deleted but keeps its cells and key. Neither the version the edit started from
// nor any field edits sent along are looked at, so a delete goes through even when the record has
// moved on.
Reconciled delete_record(const Record& current, const ResolvedOperation& op) {
  Reconciled out;
  Record next = current;
  next.deleted = true;
  next.version = current.version + 1;
  out.receipt.operation_id = op.operation_id;
  out.receipt.record_id = next.record_id;
  out.receipt.version = next.version;
  out.record = std::move(next);
  out.previous = current;
  return out;
}

Reconciled insert_record(std::span<const FieldDef> fields, const ResolvedOperation& op, std::uint64_t record_id) {
  Reconciled out;
  Record next;
  next.record_id = record_id;
  next.version = 1;
  if (const auto* by_key = std::get_if<TargetKey>(&op.target)) next.key = by_key->key;
  for (const auto& [number, edit] : op.fields) {
    // A new record has nothing to clear, so a removal is reported as dropped. If every edit is a
    // removal, the record is still created, with no cells.
    if (edit.is_removal()) {
      out.receipt.dropped_fields.push_back(field_label(fields, number));
      continue;
    }
    next.fields.insert_or_assign(number, *edit.value);
    next.field_versions.insert_or_assign(number, 1);
    out.receipt.applied_fields.push_back(field_label(fields, number));
  }
  out.receipt.operation_id = op.operation_id;
  out.receipt.record_id = record_id;
  out.receipt.version = 1;
  out.record = std::move(next);
  return out;
}

Reconciled update_record(std::span<const FieldDef> fields, const Record& current, const Record* base,
                         const ResolvedOperation& op) {
  Reconciled out;
  Receipt& receipt = out.receipt;
  receipt.operation_id = op.operation_id;
  receipt.record_id = current.record_id;
  receipt.base_unavailable = base == nullptr;
  // Edits are compared with what the user saw, or with the current record when that is gone. Say
  // the base held 10 and the current record holds 12: sending 10 is dropped and the 12 stays,
  // while sending 11 is applied.
  const Record& compared = base != nullptr ? *base : current;

  std::vector<std::uint32_t> changed;
  for (const auto& [number, edit] : op.fields) {
    const auto found = compared.fields.find(number);
    const CellValue* before = found == compared.fields.end() ? nullptr : &found->second;
    if (changes_field(edit, before, is_number_field(fields, number)))
      changed.push_back(number);
    else
      receipt.dropped_fields.push_back(field_label(fields, number));
  }
  // Nothing differs, so the version stays as it is and no record is returned.
  if (changed.empty()) {
    receipt.status = ReceiptStatus::NoOp;
    receipt.version = current.version;
    return out;
  }

  Record next = current;
  next.version = current.version + 1;
  // An overwrite is reported, not prevented. For an edit made from version 3, a field last written
  // at version 5 is listed as overwritten and still takes the new value; one written at version 2
  // is not listed.
  for (std::uint32_t number : changed) {
    // Field versions are judged on the current record: the base only tells what the user saw.
    if (const auto written = current.field_versions.find(number);
        written != current.field_versions.end() && written->second > op.edited_from_version)
      receipt.overwrote_fields.push_back(field_label(fields, number));
    const FieldEdit& edit = op.fields.at(number);
    if (edit.is_removal())
      next.fields.erase(number);
    else
      next.fields.insert_or_assign(number, *edit.value);
    // A removed field gets its version too, so a later edit made from an older version is seen to
    // overwrite the removal.
    next.field_versions.insert_or_assign(number, next.version);
    receipt.applied_fields.push_back(field_label(fields, number));
  }
  receipt.version = next.version;
  out.record = std::move(next);
  out.previous = current;
  return out;
}

}  // namespace

const json::RecordForm& json_form(std::type_identity<Receipt>) { return kReceipt; }
json::Dialect json_dialect(std::type_identity<Receipt>) { return {.found_words = json::FoundWords::UnitValue}; }

Reconciled reconcile_operation(std::span<const FieldDef> fields, const Record* current, const Record* base,
                               const ResolvedOperation& operation, std::uint64_t next_record_id) {
  if (current != nullptr) {
    // Tested before the kind of operation, so a second delete is refused as well, and an edit
    // cannot bring the record back.
    if (current->deleted) return refuse(operation, Rejection::deleted());
    if (operation.delete_record) return delete_record(*current, operation);
    return update_record(fields, *current, base, operation);
  }
  // An id must name an existing record, so it never leads to an insert. A key without a record, or
  // no target at all, does, and only then is `next_record_id` used.
  if (std::holds_alternative<TargetRecordId>(operation.target) || operation.delete_record)
    return refuse(operation, Rejection::not_found());
  return insert_record(fields, operation, next_record_id);
}

std::vector<std::string> field_labels(std::span<const FieldDef> fields, std::span<const std::uint32_t> field_numbers) {
  std::vector<std::string> labels;
  labels.reserve(field_numbers.size());
  for (std::uint32_t number : field_numbers) labels.push_back(field_label(fields, number));
  return labels;
}

}  // namespace tabrix::core
