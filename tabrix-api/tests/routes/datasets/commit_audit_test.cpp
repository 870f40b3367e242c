// A commit's direct-step audit entries: one per pair of operation and receipt, the outcome and
// message told by each receipt, the row's key by the write-back key fields or its record id, and
// the edited values split into what was written and what was cleared; the kinds a commit counts.
#include "routes/datasets/commit_audit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::commit_audit_test {
namespace {

using core::Receipt;
using core::ReceiptStatus;
using core::Rejection;

// The text must hold a JSON object: neither the parse nor `if_object` is checked before the
// dereference. The members are copied out within the same statement, before the parsed value is
// destroyed. Every operation made here carries the id "op", as every receipt of `receipt_of` does,
// so the tests below can tell pairs apart by position only.
core::Operation update_of(std::uint64_t record, std::string_view fields) {
  core::Operation op;
  op.operation_id = "op";
  op.record_id = record;
  op.fields = *core::json::parse_value(fields)->if_object();
  return op;
}

// The defaults make a receipt with neither rejection nor record id, which lets a test show what
// the audit falls back to when the receipt is silent.
Receipt receipt_of(ReceiptStatus status, std::optional<Rejection> rejection = std::nullopt,
                   std::optional<std::uint64_t> record = std::nullopt) {
  Receipt r;
  r.operation_id = "op";
  r.status = status;
  r.rejection = std::move(rejection);
  r.record_id = record;
  return r;
}

// Without key fields `writeback` stays unset, so an entry is keyed by the record id; with them the
// entry's key is drawn from the fields an operation sends.
core::DatasetSchema sales(std::vector<std::string> key_fields = {}) {
  core::DatasetSchema schema;
  schema.name = "Sales";
  if (!key_fields.empty()) schema.writeback = core::WritebackSettings{std::move(key_fields), {}};
  return schema;
}

// Run 7, second 1'900'000'000 of Unix time, which the entries print as 2030-03-17T17:46:40Z, and
// user 42, who appears as both invoker and author.
const DirectStep kStep{7, *core::UtcDateTime::from_unix_seconds(1'900'000'000), 42};

TEST(DirectStepAudit, EachReceiptTellsItsOutcomeAndMessage) {
  struct Case {
    Receipt receipt;
    const char* outcome;
    const char* message;
    std::uint64_t affected;
  };
  // Both reasons for a missing row share one outcome and one text. A bad value and an unknown
  // field share the outcome `invalidValue` and differ in the message, which is the reason, then a
  // colon and the detail when there is one. The remaining reasons, and a rejection without any
  // reason, fall to "error". Only an applied receipt counts as affected; a no-op is "ok" with 0.
  const Case cases[] = {
      {receipt_of(ReceiptStatus::Applied), "ok", "", 1},
      {receipt_of(ReceiptStatus::NoOp), "ok", "", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::deleted()), "notFound", "the row no longer exists", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::not_found()), "notFound", "the row no longer exists", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::row_access()), "rowAccess", "outside your rows", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::invalid_value("Amount")), "invalidValue",
       "invalidValue: Amount", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::unknown_field("Colour")), "invalidValue",
       "unknownField: Colour", 0},
      {receipt_of(ReceiptStatus::Rejected), "error", "", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::generation()), "error", "generation", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::key_field("Region")), "error", "keyField: Region", 0},
      {receipt_of(ReceiptStatus::Rejected, Rejection::invalid_key("input rows are addressed by key")), "error",
       "invalidKey: input rows are addressed by key", 0},
  };
  for (const Case& c : cases) {
    const std::vector<core::Operation> ops = {update_of(3, R"({"Amount":5})")};
    const auto entries = direct_step_audit_entries(kStep, sales(), ops, std::span(&c.receipt, 1));
    ASSERT_EQ(entries.size(), 1u);
    // The whole written line is compared, so the order of the members and the empty ones (`old`,
    // `cleared`, `actionId`) are held fixed too.
    const std::string written = core::json::write_json_text(entries[0]);
    const std::string expected =
        std::string(R"({"runId":7,"at":"2030-03-17T17:46:40Z","invokerUserId":42,"authorUserId":42,"actionId":"",)") +
        R"("actionName":"Direct edit","operation":"update","target":"dataset Sales","rowIndex":0,)" +
        R"("key":{"recordId":3},"old":{},"new":{"Amount":5},"cleared":[],"outcome":")" + c.outcome +
        R"(","affected":)" + std::to_string(c.affected) + R"(,"message":")" + c.message + R"(","dryRun":false})";
    EXPECT_EQ(written, expected) << c.outcome << " " << c.message;
  }
}

TEST(DirectStepAudit, TheKeyIsTheKeyFieldsSentElseTheRecordIdElseEmpty) {
  // Three key fields are asked for below: `Code` is sent as null, `Region` with a value and
  // `Absent` not at all. The key therefore holds the first two, in the schema's order and not in
  // the order sent, and leaves the third out.
  core::Operation by_key_fields = update_of(3, R"({"Amount":5,"Region":"North","Code":null})");
  core::Operation insert;
  insert.fields = *core::json::parse_value(R"({"Amount":1})")->if_object();
  const std::vector<core::Operation> ops = {by_key_fields, update_of(3, R"({"Amount":2})"), insert, insert};
  // The second receipt names record 9 where its operation names 3, which shows which of the two
  // wins. The same insert stands twice: applied, it takes record 12 from its receipt; rejected, it
  // has no record on either side and its key is empty.
  const std::vector<Receipt> receipts = {receipt_of(ReceiptStatus::Applied, std::nullopt, 3),
                                         receipt_of(ReceiptStatus::Applied, std::nullopt, 9),
                                         receipt_of(ReceiptStatus::Applied, std::nullopt, 12),
                                         receipt_of(ReceiptStatus::Rejected, Rejection::invalid_value("Amount"))};
  const auto entries = direct_step_audit_entries(kStep, sales({"Code", "Region", "Absent"}), ops, receipts);
  ASSERT_EQ(entries.size(), 4u);
  const auto key = [&](std::size_t i) { return core::json::to_compact(core::json::Value(*entries[i].key)); };
  EXPECT_EQ(key(0), R"({"Code":null,"Region":"North"})") << "the key fields in their order, as sent";
  EXPECT_EQ(key(1), R"({"recordId":9})") << "the receipt's record id before the operation's";
  EXPECT_EQ(key(2), R"({"recordId":12})") << "an insert is keyed by the record it made";
  EXPECT_EQ(key(3), "{}");
  // A null is a clearing, so `Code` moves to `cleared` and is missing from the new values, though
  // the key above still shows it.
  EXPECT_EQ(core::json::to_compact(core::json::Value(*entries[0].new_)), R"({"Amount":5,"Region":"North"})");
  EXPECT_EQ(entries[0].cleared, std::vector<std::string>{"Code"});
  EXPECT_EQ(entries[2].operation, core::WriteOperation::Insert);
  EXPECT_EQ(entries[3].row_index, 3u);
}

TEST(DirectStepAudit, PairsAsManyAsTheShorterListHolds) {
  const std::vector<core::Operation> ops = {update_of(1, "{}"), update_of(2, "{}")};
  const std::vector<Receipt> one = {receipt_of(ReceiptStatus::Applied)};
  // Tried from both sides: two operations with one receipt, then one operation with three
  // receipts, give one entry each and read past neither list.
  EXPECT_EQ(direct_step_audit_entries(kStep, sales(), ops, one).size(), 1u);
  EXPECT_EQ(direct_step_audit_entries(kStep, sales(), std::span(ops).first(1), std::vector<Receipt>(3)).size(), 1u);
  EXPECT_EQ(applied_edit_counts(ops, one), (core::EditCounts{1, 0, 0}));
}

// The delete flag decides first, even with no record or key to address a row; then a record id or
// a key makes an update; what is left is an insert.
TEST(CommitKinds, DeleteThenInsertWithoutRecordOrKeyElseUpdateAndOnlyAppliedCount) {
  core::Operation removed = update_of(1, "{}");
  removed.delete_record = true;
  core::Operation keyed;
  keyed.key = core::json::Object{{"Code", "A"}};
  core::Operation added;
  core::Operation removed_unaddressed;
  removed_unaddressed.delete_record = true;
  const std::vector<core::Operation> ops = {removed, keyed, added, removed_unaddressed, update_of(4, "{}")};
  EXPECT_EQ(operation_kind(ops[0]), core::WriteOperation::Delete);
  EXPECT_EQ(operation_kind(ops[1]), core::WriteOperation::Update);
  EXPECT_EQ(operation_kind(ops[2]), core::WriteOperation::Insert);
  EXPECT_EQ(operation_kind(ops[3]), core::WriteOperation::Delete);
  const std::vector<Receipt> receipts = {receipt_of(ReceiptStatus::Applied), receipt_of(ReceiptStatus::Applied),
                                         receipt_of(ReceiptStatus::Applied), receipt_of(ReceiptStatus::Applied),
                                         receipt_of(ReceiptStatus::NoOp)};
  // The counts stand as updated, added, deleted. The keyed edit is the one update, since the no-op
  // on record 4 is left out; otherwise the first number would be 2.
  EXPECT_EQ(applied_edit_counts(ops, receipts), (core::EditCounts{1, 1, 2}));
}

}  // namespace
}  // namespace tabrix::api::commit_audit_test
