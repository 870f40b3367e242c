/*
 * Drives reconcile_operation with hand-made records and checks what it returns: the receipt, the
 * record to write and the one it replaces. The function takes the current record, the base (the
 * record as the user saw it), the operation and an id for an insert; a null pointer stands for a
 * record that is not there. Field versions in the current record, set against the version the user
 * started from, decide which writes are reported as overwriting. Field labels and the JSON form of
 * such receipts are checked after that.
 */
#include "tabrix-core/storage/reconcile.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core {
namespace {

// Fields 4, 5, 9 and 17 are not listed, so the cases that touch them expect labels such as "#4".
const std::vector<FieldDef> kReconcileFields{
    {1, "Region", FieldType::Text},
    {2, "Amount", FieldType::Number},
    {3, "Note", FieldType::Text},
    {2, "Shadowed", FieldType::Text},  // a later entry with the same number is never consulted
};

// Record 7 at version 5: Region written at 1, Amount at 4, Note at 2, Gone removed at 5.
const Record kCurrent{7, 5, {{1, "North"}, {2, 7}, {3, 7}}, {{1, 1}, {2, 4}, {3, 2}, {4, 5}}, false, std::nullopt};
// The same record as the user saw it at version 3.
const Record kBase{7, 3, {{1, "North"}, {2, 7}, {3, 7}, {4, "old"}}, {{1, 1}, {2, 3}, {3, 2}, {4, 3}}, false,
                   std::nullopt};
// Holds no fields. As a base it makes setting a non-null value a change, while a removal or a null
// changes nothing.
const Record kEmpty{};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Amount is NaN here and in the edit tested against it. NaN does not equal itself, so that edit is
// applied, not dropped.
const Record kNaNBase{7, 3, {{2, kNaN}}, {{2, 3}}, false, std::nullopt};

// The id is fixed to op-1, which receipt_of expects in turn. `from` is the version the user's
// edits were based on.
ResolvedOperation op(OperationTarget target, std::uint64_t from, FieldEdits edits, bool deletes = false) {
  return ResolvedOperation{"op-1", std::move(target), from, std::move(edits), deletes};
}

FieldEdit set(CellValue v) { return FieldEdit::set(std::move(v)); }
// Not the same as setting null: on an insert, set(nullptr) is stored and reported as applied,
// while a removal is reported as dropped.
const FieldEdit kRemove = FieldEdit::removal();

struct Expected {
  ReceiptStatus status;
  std::optional<std::uint64_t> record_id;
  std::uint64_t version;
  std::vector<std::string> applied, dropped, overwrote;
  bool base_unavailable = false;
  std::optional<Rejection> rejection = std::nullopt;
};

// The last two members, manifest version and commit id, are expected to be empty: reconciling
// leaves them unset, and a test that wants them fills them in itself.
Receipt receipt_of(const Expected& e) {
  return Receipt{"op-1", e.status,    e.record_id, e.version,   e.applied,   e.dropped,
                 e.overwrote, e.base_unavailable, e.rejection, std::nullopt, std::nullopt};
}

// In an update, an edit equal to the base is dropped; another is applied and gives its field the
// record's next version, 6 here. An applied field also counts as overwritten if its version in the
// current record is later than `from`: with from 3, Amount at 4 is reported and Region at 1 is
// not; with from 4, Amount is not either. If no edit is applied, the receipt is a noOp and the
// version stays 5.
TEST(ReconcileOperation, SettlesEditsAgainstStaleAndCurrentVersions) {
  const TargetRecordId by_id{7};
  struct Case {
    const char* what;
    // Null makes the operation an insert, which takes the id 40 passed by the loop and starts at
    // version 1.
    const Record* current;
    // Null beside a current record means the edits are compared with the current record, and the
    // receipt says so in base_unavailable. An insert with a null base does not set that flag.
    const Record* base;
    ResolvedOperation operation;
    Expected receipt;
    std::optional<FieldValues> fields = std::nullopt;  ///< of the written record
    // Must be given whenever `fields` is, because the loop dereferences it without a check.
    std::optional<FieldVersions> versions = std::nullopt;
  } cases[] = {
      {"edits equal to the base change nothing", &kCurrent, &kBase,
       op(by_id, 3, {{1, set("North")}, {2, set(7.0)}}),
       {ReceiptStatus::NoOp, 7, 5, {}, {"Region", "Amount"}, {}}},
      {"7 to 7.0 is no change in a number field but one in a text field", &kCurrent, &kBase,
       op(by_id, 3, {{2, set(7.0)}, {3, set(7.0)}}),
       {ReceiptStatus::Applied, 7, 6, {"Note"}, {"Amount"}, {}},
       FieldValues{{1, "North"}, {2, 7}, {3, 7.0}}, FieldVersions{{1, 1}, {2, 4}, {3, 6}, {4, 5}}},
      {"NaN never equals NaN in a number field", &kCurrent, &kNaNBase, op(by_id, 3, {{2, set(kNaN)}}),
       {ReceiptStatus::Applied, 7, 6, {"Amount"}, {}, {"Amount"}},
       FieldValues{{1, "North"}, {2, kNaN}, {3, 7}}, FieldVersions{{1, 1}, {2, 6}, {3, 2}, {4, 5}}},
      {"removing or nulling what the base lacks or holds as null changes nothing",
       &kCurrent, &kEmpty, op(by_id, 0, {{1, kRemove}, {5, set(nullptr)}}),
       {ReceiptStatus::NoOp, 7, 5, {}, {"Region", "#5"}, {}}},
      {"a field somebody wrote after the user's version is written and reported", &kCurrent, &kBase,
       op(by_id, 3, {{1, set("South")}, {2, set(9)}}),
       {ReceiptStatus::Applied, 7, 6, {"Region", "Amount"}, {}, {"Amount"}},
       FieldValues{{1, "South"}, {2, 9}, {3, 7}}, FieldVersions{{1, 6}, {2, 6}, {3, 2}, {4, 5}}},
      {"a field last written at the user's version is not reported", &kCurrent, &kCurrent,
       op(by_id, 4, {{2, set(9)}}),
       {ReceiptStatus::Applied, 7, 6, {"Amount"}, {}, {}},
       FieldValues{{1, "North"}, {2, 9}, {3, 7}}, FieldVersions{{1, 1}, {2, 6}, {3, 2}, {4, 5}}},
      {"from version 0 every written field with a version is reported", &kCurrent, &kEmpty,
       op(by_id, 0, {{1, set("North")}, {3, set(nullptr)}, {9, set(true)}}),
       {ReceiptStatus::Applied, 7, 6, {"Region", "#9"}, {"Note"}, {"Region"}},
       FieldValues{{1, "North"}, {2, 7}, {3, 7}, {9, true}}, FieldVersions{{1, 6}, {2, 4}, {3, 2}, {4, 5}, {9, 6}}},
      {"without a base the current record is compared", &kCurrent, nullptr,
       op(by_id, 3, {{1, set("North")}, {3, kRemove}}),
       {ReceiptStatus::Applied, 7, 6, {"Note"}, {"Region"}, {}, true},
       FieldValues{{1, "North"}, {2, 7}}, FieldVersions{{1, 1}, {2, 4}, {3, 6}, {4, 5}}},
      {"without a base an edit that changes nothing is a noOp that says so", &kCurrent, nullptr,
       op(by_id, 3, {{2, set(7)}}), {ReceiptStatus::NoOp, 7, 5, {}, {"Amount"}, {}, true}},
      {"a field the list lacks is labelled by number and compared as JSON", &kCurrent, &kBase,
       op(by_id, 3, {{17, set(1)}, {4, set("old")}}),
       {ReceiptStatus::Applied, 7, 6, {"#17"}, {"#4"}, {}},
       FieldValues{{1, "North"}, {2, 7}, {3, 7}, {17, 1}}, FieldVersions{{1, 1}, {2, 4}, {3, 2}, {4, 5}, {17, 6}}},
      {"removing a field the base holds takes it out and versions it", &kCurrent, &kBase,
       op(by_id, 3, {{4, kRemove}}),
       {ReceiptStatus::Applied, 7, 6, {"#4"}, {}, {"#4"}},
       FieldValues{{1, "North"}, {2, 7}, {3, 7}}, FieldVersions{{1, 1}, {2, 4}, {3, 2}, {4, 6}}},
      {"a delete keeps the fields and reports none", &kCurrent, &kBase,
       op(by_id, 3, {{1, set("South")}}, true),
       {ReceiptStatus::Applied, 7, 6, {}, {}, {}},
       kCurrent.fields, kCurrent.field_versions},
      {"an insert by key", nullptr, &kEmpty, op(TargetKey{"EU\x1F" "7"}, 0, {{1, set("EU")}, {3, set(nullptr)}}),
       {ReceiptStatus::Applied, 40, 1, {"Region", "Note"}, {}, {}},
       FieldValues{{1, "EU"}, {3, nullptr}}, FieldVersions{{1, 1}, {3, 1}}},
      {"an insert of removals only", nullptr, &kEmpty, op(TargetNeither{}, 0, {{1, kRemove}, {2, kRemove}}),
       {ReceiptStatus::Applied, 40, 1, {}, {"Region", "Amount"}, {}}, FieldValues{}, FieldVersions{}},
      {"an insert with no edits", nullptr, nullptr, op(TargetNeither{}, 0, {}),
       {ReceiptStatus::Applied, 40, 1, {}, {}, {}}, FieldValues{}, FieldVersions{}},
  };
  for (const Case& c : cases) {
    const Reconciled out = reconcile_operation(kReconcileFields, c.current, c.base, c.operation, 40);
    EXPECT_EQ(out.receipt, receipt_of(c.receipt)) << c.what;
    // An absent `fields` expects no write at all. An empty `FieldValues{}` is different: it
    // expects a written record without values, as in the insert of removals only.
    if (!c.fields) {
      EXPECT_FALSE(out.record) << c.what;
      EXPECT_FALSE(out.previous) << c.what;
      continue;
    }
    ASSERT_TRUE(out.record) << c.what;
    EXPECT_EQ(out.record->record_id, *c.receipt.record_id) << c.what;
    EXPECT_EQ(out.record->version, c.receipt.version) << c.what;
    // Compared as written, where a NaN reads as null and so equals itself.
    EXPECT_EQ(json::write_json_text(out.record->fields), json::write_json_text(*c.fields)) << c.what;
    // A removed field leaves the values but keeps a version: after its removal field 4 stands at
    // 6, so a later edit from an older version can still be reported as overwriting.
    EXPECT_EQ(out.record->field_versions, *c.versions) << c.what;
    // A delete still writes a record, with this flag set and the old fields kept.
    EXPECT_EQ(out.record->deleted, c.operation.delete_record) << c.what;
    if (c.current != nullptr) {
      // The replaced record comes back unchanged. kCurrent holds no NaN, so plain equality works
      // here.
      EXPECT_EQ(out.previous, *c.current) << c.what;
    } else {
      EXPECT_FALSE(out.previous) << c.what;
    }
  }
}

TEST(ReconcileOperation, KeysAreKeptOrTakenFromTheTarget) {
  Record keyed = kCurrent;
  keyed.key = "k";
  // Current and base are the same record and `from` is its version, so nothing is stale; the
  // written record must carry over the key it had.
  auto update = reconcile_operation(kReconcileFields, &keyed, &keyed, op(TargetKey{"k"}, 5, {{1, set("x")}}), 40);
  ASSERT_TRUE(update.record);
  EXPECT_EQ(update.record->key, "k");
  auto insert = reconcile_operation(kReconcileFields, nullptr, nullptr, op(TargetNeither{}, 0, {{1, set("x")}}), 40);
  ASSERT_TRUE(insert.record);
  EXPECT_FALSE(insert.record->key);
}

// A deleted current record is refused whatever the target, the edits or the delete flag. With no
// current record, a target by id and a delete are refused as not found; a key without a delete is
// absent here because that is an insert.
TEST(ReconcileOperation, RefusesDeletedAndMissingRecords) {
  Record deleted = kCurrent;
  deleted.deleted = true;
  struct Case {
    const char* what;
    const Record* current;
    ResolvedOperation operation;
    Rejection why;
  } cases[] = {
      {"an update of a deleted record", &deleted, op(TargetRecordId{7}, 5, {{1, set("x")}}), Rejection::deleted()},
      {"a delete of a deleted record", &deleted, op(TargetRecordId{7}, 5, {}, true), Rejection::deleted()},
      {"a deleted record found by key", &deleted, op(TargetKey{"k"}, 5, {}), Rejection::deleted()},
      {"a missing record by id", nullptr, op(TargetRecordId{8}, 0, {{1, set("x")}}), Rejection::not_found()},
      {"a delete of a missing record by key", nullptr, op(TargetKey{"k"}, 0, {}, true), Rejection::not_found()},
      {"a delete of no record", nullptr, op(TargetNeither{}, 0, {}, true), Rejection::not_found()},
  };
  for (const Case& c : cases) {
    const Reconciled out = reconcile_operation(kReconcileFields, c.current, &kEmpty, c.operation, 40);
    // The refusal names no record id and gives version 0, even where record 7 at version 5 was
    // passed in.
    EXPECT_EQ(out.receipt, receipt_of({ReceiptStatus::Rejected, std::nullopt, 0, {}, {}, {}, false, c.why}))
        << c.what;
    EXPECT_FALSE(out.record) << c.what;
    EXPECT_FALSE(out.previous) << c.what;
  }
}

TEST(FieldLabels, NameFieldsByTheirFirstDefinition) {
  // Each number gets a label in the given order, repeats included. Field 2 is Amount, not the
  // later Shadowed, and 17 has no entry, so it becomes "#17".
  const std::uint32_t numbers[] = {3, 2, 17, 3};
  EXPECT_EQ(field_labels(kReconcileFields, numbers), (std::vector<std::string>{"Note", "Amount", "#17", "Note"}));
}

TEST(ReceiptJson, WritesPresentMembersInOrder) {
  Receipt applied = receipt_of({ReceiptStatus::Applied, 7, 6, {"Region"}, {}, {"Region"}, true});
  EXPECT_EQ(json::write_json_text(applied),
            R"({"operationId":"op-1","status":"applied","recordId":7,"version":6,"appliedFields":["Region"],)"
            R"("droppedFields":[],"overwroteFields":["Region"],"baseUnavailable":true})");
  // Filling in these two only adds members at the end; the text before them stays as it was.
  applied.manifest_version = 12;
  applied.commit_id = "c-9";
  EXPECT_EQ(json::write_json_text(applied),
            R"({"operationId":"op-1","status":"applied","recordId":7,"version":6,"appliedFields":["Region"],)"
            R"("droppedFields":[],"overwroteFields":["Region"],"baseUnavailable":true,"manifestVersion":12,)"
            R"("commitId":"c-9"})");

  const Receipt refused =
      receipt_of({ReceiptStatus::Rejected, std::nullopt, 0, {}, {}, {}, false, Rejection::key_field("region")});
  const std::string text = json::write_json_text(refused);
  EXPECT_EQ(text, R"({"operationId":"op-1","status":"rejected","version":0,"appliedFields":[],"droppedFields":[],)"
                  R"("overwroteFields":[],"rejection":{"reason":"keyField","detail":"region"}})");
  auto back = json::read_json_text<Receipt>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, refused);
}

TEST(ReceiptJson, EveryRejectionReadsBackAsWrittenByItsOwnForm) {
  // The four reasons that carry a detail get different letters, so a detail that ended up under
  // another reason would show.
  const Rejection all[] = {
      Rejection::generation(),     Rejection::deleted(),        Rejection::not_found(),
      Rejection::forbidden(),      Rejection::row_access(),     Rejection::invalid_value("a"),
      Rejection::unknown_field("b"), Rejection::invalid_key("c"), Rejection::snapshot_blank(),
      Rejection::snapshot_locked(), Rejection::key_field("d"),
  };
  for (const Rejection& r : all) {
    Receipt receipt = receipt_of({ReceiptStatus::Rejected, std::nullopt, 0, {}, {}, {}, false, r});
    const json::Value written = json::write_json_value(receipt);
    // The rejection inside a receipt must equal what its own to_json gives, so the two ways of
    // writing it cannot diverge.
    EXPECT_EQ(*written.if_object()->find("rejection"), r.to_json()) << rejection_text(r);
    auto back = json::read_json_value<Receipt>(written);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->rejection, r);
  }
  auto missing_detail = json::read_json_text<Receipt>(
      R"({"operationId":"o","status":"rejected","version":0,"appliedFields":[],"droppedFields":[],)"
      R"("overwroteFields":[],"rejection":{"reason":"keyField"}})");
  ASSERT_FALSE(missing_detail);
  // The message alone carries no line or column, even though this receipt was read from text.
  EXPECT_EQ(missing_detail.error().message, "missing field `detail`");
}

}  // namespace
}  // namespace tabrix::core
