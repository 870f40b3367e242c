// The receipt's JSON form as the commit route answers with it and the commit path stores and reads
// it back: which members are written when, what a reader fills in, and the exact refusals.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_parsed;
using test::from_text;

// Sets only the id and the status, so the other members keep the defaults that the expected texts
// show: version 0, empty lists and no optional members.
Receipt receipt(std::string id, ReceiptStatus status) {
  Receipt r;
  r.operation_id = std::move(id);
  r.status = status;
  return r;
}

// The cases grow by copying an earlier receipt and adding members, so the difference between two
// expected texts is what the added member writes. The version and the three field lists are
// written even when zero or empty; recordId, baseUnavailable, rejection, manifestVersion and
// commitId appear only when set.
TEST(ReceiptForm, WritesPresentMembersInOrderAsTextAndValue) {
  Receipt applied = receipt("op-1", ReceiptStatus::Applied);
  applied.version = 3;

  Receipt base_missing = applied;
  // A false flag is left out of the written text, so a written `baseUnavailable` can only be true.
  base_missing.base_unavailable = true;

  Receipt row_access = receipt("op-2", ReceiptStatus::Rejected);
  // No version is set on a rejected receipt, and 0 is written for it. This rejection has no
  // detail, so its object holds the reason alone.
  row_access.rejection = Rejection::row_access();
  Receipt unknown_field = row_access;
  // Replaces the copied rejection with one that carries a detail. Together with the flag set next,
  // it fixes the order of the two members: baseUnavailable before rejection.
  unknown_field.rejection = Rejection::unknown_field("Price");
  unknown_field.base_unavailable = true;

  Receipt everything = applied;
  // The record id is written between status and version, while the manifest version and commit id
  // go to the end. Comparing whole texts catches a member that moves.
  everything.record_id = 7;
  everything.applied_fields = {"Region"};
  everything.dropped_fields = {"Note", "Amount"};
  everything.overwrote_fields = {"Region"};
  everything.manifest_version = 12;
  everything.commit_id = "c-9";

  const struct {
    Receipt value;
    std::string_view text;
  } cases[] = {
      {applied,
       R"({"operationId":"op-1","status":"applied","version":3,"appliedFields":[],"droppedFields":[],)"
       R"("overwroteFields":[]})"},
      {base_missing,
       R"({"operationId":"op-1","status":"applied","version":3,"appliedFields":[],"droppedFields":[],)"
       R"("overwroteFields":[],"baseUnavailable":true})"},
      {row_access,
       R"({"operationId":"op-2","status":"rejected","version":0,"appliedFields":[],"droppedFields":[],)"
       R"("overwroteFields":[],"rejection":{"reason":"rowAccess"}})"},
      {unknown_field,
       R"({"operationId":"op-2","status":"rejected","version":0,"appliedFields":[],"droppedFields":[],)"
       R"("overwroteFields":[],"baseUnavailable":true,"rejection":{"reason":"unknownField","detail":"Price"}})"},
      {everything,
       R"({"operationId":"op-1","status":"applied","recordId":7,"version":3,"appliedFields":["Region"],)"
       R"("droppedFields":["Note","Amount"],"overwroteFields":["Region"],"manifestVersion":12,"commitId":"c-9"})"},
  };
  // The text written directly and the compact print of the value form are held to the same string,
  // so the two writers cannot drift apart in member order or in what they leave out.
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    EXPECT_EQ(json::to_compact(json::write_json_value(c.value)), c.text);
  }
}

TEST(ReceiptForm, StatusAndRejectionValuesAreTheirWords) {
  // Written alone, outside a receipt, a status is a plain JSON string, and a rejection is an
  // object with the reason first and the detail after it.
  EXPECT_EQ(json::write_json_value(ReceiptStatus::NoOp), json::Value("noOp"));
  EXPECT_EQ(json::to_compact(Rejection::invalid_key("k1").to_json()), R"({"reason":"invalidKey","detail":"k1"})");
}

// What a reader makes of a receipt text: the receipt written back, or the refusal.
TEST(ReceiptForm, ReadsWithDefaultsAndRefuses) {
  const json::Dialect dialect = json::document_dialect<Receipt>();
  // The shortest receipt, an id and a status, once written back: reading fills in version 0 and
  // three empty lists, and absent optional members stay absent.
  constexpr std::string_view kNoOp =
      R"({"operationId":"a","status":"noOp","version":0,"appliedFields":[],"droppedFields":[],"overwroteFields":[]})";
  // The same with status applied. It is expected both when an unknown member is skipped and when
  // the receipt comes as a two-element array.
  constexpr std::string_view kApplied =
      R"({"operationId":"a","status":"applied","version":0,"appliedFields":[],"droppedFields":[],)"
      R"("overwroteFields":[]})";
  // Builds the expected text around a rejection, with the filled-in version and lists before it.
  const auto rejected = [](std::string_view rejection) {
    return std::string(R"({"operationId":"a","status":"rejected","version":0,"appliedFields":[],)") +
           R"("droppedFields":[],"overwroteFields":[],"rejection":)" + std::string(rejection) + "}";
  };
  // Builds a short input around a rejection. The text before the rejection is 51 characters long,
  // so the rejection starts at column 52: `{}` is refused at its closing brace, column 53, and the
  // 7 in `{"reason":7}` at column 62.
  const auto with_rejection = [](std::string_view rejection) {
    return std::string(R"({"operationId":"a","status":"rejected","rejection":)") + std::string(rejection) + "}";
  };
  // Rules the cases hold: null is taken for the optional members but refused for the
  // baseUnavailable flag; a status may also be an object with the word as key and null as value;
  // an array gives the members by position and needs at least the id and the status. A detail can
  // come before its reason but is judged only with it, so a detail on `deleted` is refused at
  // column 83 in either order.
  const struct {
    std::string text;
    std::string out;
  } cases[] = {
      {R"({"operationId":"a","status":"noOp"})", std::string(kNoOp)},
      {R"({"status":"applied"})", "missing field `operationId` at line 1 column 20"},
      {R"({})", "missing field `operationId` at line 1 column 2"},
      {R"({"operationId":"a"})", "missing field `status` at line 1 column 19"},
      {R"({"operationId":"a","status":"applied","status":"noOp"})",
       "duplicate field `status` at line 1 column 46"},
      {R"({"operationId":"a","status":"applied","extra":{"x":[1,2]}})", std::string(kApplied)},
      {R"({"operationId":"a","status":"Applied"})",
       "unknown variant `Applied`, expected one of `applied`, `noOp`, `rejected` at line 1 column 37"},
      {R"({"operationId":"a","status":{"rejected":null}})",
       R"({"operationId":"a","status":"rejected","version":0,"appliedFields":[],"droppedFields":[],)"
       R"("overwroteFields":[]})"},
      {R"({"operationId":"a","status":"noOp","recordId":null,"rejection":null,"manifestVersion":null,)"
       R"("commitId":null})",
       std::string(kNoOp)},
      {R"({"operationId":"a","status":"noOp","baseUnavailable":null})",
       "invalid type: unit value, expected a boolean at line 1 column 57"},
      {R"({"operationId":"a","status":"noOp","version":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {R"({"operationId":"a","status":"noOp","version":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
      {R"(["a","applied"])", std::string(kApplied)},
      {R"(["a"])", "invalid length 1, expected struct Receipt with 11 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Receipt with 11 elements at line 1 column 2"},
      {R"("a")", "invalid type: string \"a\", expected struct Receipt at line 1 column 3"},
      // The rejection, reason and detail in either order.
      {with_rejection(R"({"detail":"k1","reason":"invalidKey"})"),
       rejected(R"({"reason":"invalidKey","detail":"k1"})")},
      {with_rejection(R"({"reason":"deleted","detail":null})"), rejected(R"({"reason":"deleted"})")},
      {with_rejection(R"({"x":1,"reason":"deleted","y":[2]})"), rejected(R"({"reason":"deleted"})")},
      {with_rejection(R"({"reason":"deleted","detail":"x"})"),
       "invalid type: string \"x\", expected unit variant Rejection::Deleted at line 1 column 83"},
      {with_rejection(R"({"detail":"x","reason":"deleted"})"),
       "invalid type: string \"x\", expected unit variant Rejection::Deleted at line 1 column 83"},
      {with_rejection(R"({"reason":"keyField"})"), "missing field `detail` at line 1 column 72"},
      {with_rejection(R"({"detail":"x"})"), "missing field `reason` at line 1 column 65"},
      {with_rejection(R"({})"), "missing field `reason` at line 1 column 53"},
      {with_rejection(R"({"reason":"invalidValue","detail":7})"),
       "invalid type: integer `7`, expected a string at line 1 column 86"},
      {with_rejection(R"({"reason":"keyField","detail":"a","detail":"b"})"),
       "duplicate field `detail` at line 1 column 93"},
      {with_rejection(R"({"reason":"keyField","detail":"a","reason":"deleted"})"),
       "duplicate field `reason` at line 1 column 93"},
      {with_rejection(R"({"reason":"keyField","reason":"deleted"})"),
       "duplicate field `reason` at line 1 column 80"},
      {with_rejection(R"({"detail":"a","detail":"b"})"), "duplicate field `detail` at line 1 column 73"},
      {with_rejection(R"({"reason":7})"), "invalid type: integer `7`, expected variant identifier at line 1 column 62"},
      {with_rejection(R"(["snapshotLocked",null])"), rejected(R"({"reason":"snapshotLocked"})")},
      {with_rejection(R"(["keyField","region"])"), rejected(R"({"reason":"keyField","detail":"region"})")},
      {with_rejection(R"(["snapshotLocked"])"),
       "invalid length 1, expected adjacently tagged enum Rejection at line 1 column 69"},
      {with_rejection(R"([])"), "invalid length 0, expected adjacently tagged enum Rejection at line 1 column 53"},
      {with_rejection(R"("deleted")"),
       "invalid type: string \"deleted\", expected adjacently tagged enum Rejection at line 1 column 60"},
      {with_rejection(R"({"reason":"Deleted"})"),
       "unknown variant `Deleted`, expected one of `generation`, `deleted`, `notFound`, `forbidden`, "
       "`rowAccess`, `invalidValue`, `unknownField`, `invalidKey`, `snapshotBlank`, `snapshotLocked`, "
       "`keyField` at line 1 column 70"},
  };
  // from_text gives one string whether the read succeeds or fails, so a single comparison covers
  // both outcomes. The input is added to the message because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(from_text<Receipt>(c.text, dialect), c.out) << c.text;
}

// From a parsed value (the API's bodies) the same receipt reads, and refusals carry no position.
TEST(ReceiptForm, ReadsFromAParsedValue) {
  const json::Dialect dialect = json::document_dialect<Receipt>();
  // The detail stands before the reason in the input, yet the reason is written first. The version
  // and the lists are filled in just as they are when reading from text.
  EXPECT_EQ(from_parsed<Receipt>(R"({"operationId":"a","status":"noOp","rejection":{"detail":"k","reason":"keyField"}})",
                                 dialect),
            R"({"operationId":"a","status":"noOp","version":0,"appliedFields":[],"droppedFields":[],)"
            R"("overwroteFields":[],"rejection":{"reason":"keyField","detail":"k"}})");
  EXPECT_EQ(from_parsed<Receipt>(R"({"operationId":"a","status":"noOp","baseUnavailable":null})", dialect),
            "invalid type: unit value, expected a boolean");
  // A receipt has 11 members, so the twelfth element is one too many. The nulls before it fill the
  // places of the record id, the rejection, the manifest version and the commit id.
  EXPECT_EQ(from_parsed<Receipt>(R"(["a","noOp",null,0,[],[],[],false,null,null,null,1])", dialect),
            "invalid length 12, expected fewer elements in array");
}

}  // namespace
}  // namespace tabrix::core
