/*
 * Pins the stored JSON form of the row access document in both directions. Hand-built documents
 * are compared byte for byte with their text and read back from it, and faulty texts are compared
 * with whole error lines. The document is also written as a JSON value, which must print to the
 * same text, so the two writers cannot drift apart. A separate reader for a single starting access
 * word is checked last.
 */
#include <gtest/gtest.h>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// The shared helper fixed to this document type; it returns the error as text, which the refusal
// cases compare directly.
constexpr auto read_row_access = &test::read_error<RowAccessDoc>;

// Has eight of the document's eleven keys. startingAccess, written and updatedAt are missing
// because they are left out when empty, while the other empty lists and maps are still written. It
// serves both as expected output and as a text to read.
constexpr std::string_view kDefaultDocument =
    R"({"version":0,"enabled":false,"fieldNames":[],"users":{},"groups":{},"addedValues":[],"lastAddedValueId":0,"updatedBy":0})";

TEST(RowAccessDocJson, AbsentKeysGiveTheDefaultDocumentWrittenWithoutTheEmptyOptionalKeys) {
  // The long array shows the positional order, with startingAccess fourth, written ninth and
  // updatedAt last. Spelling out the defaults this way must give the same document as leaving them
  // out.
  const std::string_view texts[] = {"{}", "[]", " {} \n", R"({"updatedAt":null})", R"([0,false,[],{},{},{},[],0,{},0,null])",
                                    kDefaultDocument};
  for (std::string_view text : texts) {
    auto doc = json::read_json_text<RowAccessDoc>(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error().to_string();
    EXPECT_EQ(*doc, RowAccessDoc{}) << text;
  }
  EXPECT_EQ(json::write_json_text(RowAccessDoc{}), kDefaultDocument);
}

// Maps and lists behave differently here. Users are added as 42 then 7 and written as 7 then 42,
// which is number order, since text order would put "42" first. Field names and added values keep
// the order given, so value 2 stays ahead of value 1.
TEST(RowAccessDocJson, EveryMemberWrittenInOrderWithSortedKeysAndReadBack) {
  RowAccessDoc doc;
  doc.version = 18446744073709551615u;
  doc.enabled = true;
  doc.field_names = {"Region", "Area"};
  doc.starting_access = {{"Region", StartingAccess::NoAccess}, {"Area", StartingAccess::AllValues}};
  doc.users = {{42, {{"Region", {"North", "East"}}}}, {7, {{"Area", {}}}}};
  doc.groups = {{3, {{"Region", {"*"}}}}};
  // The trailing space in "north " must survive writing and reading; value and key are stored side
  // by side and neither is derived from the other here.
  doc.added_values = {{2, "Region", "north ", "NORTH"}, {1, "Area", "A1", "A1"}};
  doc.last_added_value_id = 2;
  doc.written = {{"Region", {{"7", {"x", "y"}}}}};
  doc.updated_by = 7;
  // These seconds are 2024-03-05 14:07:09 in UTC, the time at the end of the expected text.
  doc.updated_at = *UtcDateTime::from_unix_seconds(1709647629);
  const std::string_view text =
      R"({"version":18446744073709551615,"enabled":true,"fieldNames":["Region","Area"],)"
      R"("startingAccess":{"Area":"allValues","Region":"noAccess"},)"
      R"("users":{"7":{"Area":[]},"42":{"Region":["North","East"]}},"groups":{"3":{"Region":["*"]}},)"
      R"("addedValues":[{"valueId":2,"fieldName":"Region","value":"north ","key":"NORTH"},)"
      R"({"valueId":1,"fieldName":"Area","value":"A1","key":"A1"}],"lastAddedValueId":2,)"
      R"("written":{"Region":{"7":["x","y"]}},"updatedBy":7,"updatedAt":"2024-03-05T14:07:09Z"})";
  EXPECT_EQ(json::write_json_text(doc), text);
  EXPECT_EQ(json::read_json_text<RowAccessDoc>(text).value(), doc);
  // Reads once more from a parsed value, which must keep the full 64-bit version number just as
  // reading from text does.
  EXPECT_EQ(json::read_json_value<RowAccessDoc>(*json::parse_value(text)).value(), doc);

  // A field named twice for one user keeps the later list; a written set drops repeats and sorts;
  // an added value may be given as its array; the time is held in UTC.
  auto read = json::read_json_text<RowAccessDoc>(
      R"({"users":{"42":{"Region":["a"],"Region":["b"]}},"written":{"w":{"f":["y","x","y"]}},)"
      R"("addedValues":[[1,"Region","b","B"]],"updatedAt":"2024-03-05T16:07:09+02:00","extra":{"n":[1]}})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->users, (std::map<std::uint64_t, RowAccessEntry>{{42, {{"Region", {"b"}}}}}));
  EXPECT_EQ(read->added_values, (std::vector<AddedValue>{{1, "Region", "b", "B"}}));
  // 16:07:09 at +02:00 is 14:07:09 in UTC, the same moment as the one set on doc, so the offset
  // must be applied and not just dropped.
  EXPECT_EQ(read->updated_at, doc.updated_at);
  EXPECT_EQ(json::write_json_text(read->written), R"({"w":{"f":["x","y"]}})");
}

// User and group ids are object keys, so they arrive as numbers in quotes. A key that does not
// start like a number, such as "ann" or " 42", is refused at its opening quote. "-4" and "1.5" do
// read as numbers and are then refused as not being u64, at their last character.
TEST(RowAccessDocJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"users":{"ann":{}}})", "invalid value: expected key to be a number in quotes at line 1 column 11"},
      {R"({"users":{"-4":{}}})", "invalid value: integer `-4`, expected u64 at line 1 column 13"},
      {R"({"groups":{"1.5":{}}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"groups":{" 42":{}}})", "invalid value: expected key to be a number in quotes at line 1 column 12"},
      {R"({"startingAccess":{"Region":"some"}})",
       "unknown variant `some`, expected `noAccess` or `allValues` at line 1 column 34"},
      {R"({"addedValues":[[1,"Region","b"]]})",
       "invalid length 3, expected struct AddedValue with 4 elements at line 1 column 32"},
      {R"({"addedValues":[{"valueId":1,"fieldName":"Region","value":"b"}]})",
       "missing field `key` at line 1 column 62"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"updatedAt":"March"})", "input contains invalid characters at line 1 column 20"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {"[0,false,[],{},{},{},[],0,{},0,null,1]", "trailing characters at line 1 column 37"},
      {"true", "invalid type: boolean `true`, expected struct RowAccessDoc at line 1 column 4"},
      {"{} []", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_row_access(c.text), c.error) << c.text;
}

// The dataset routes answer with the document as a value: the members of the text, in its order.
TEST(RowAccessDocJson, ValueHoldsTheMembersOfTheText) {
  const json::Value empty = json::write_json_value(RowAccessDoc{});
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(empty.if_object(), nullptr);
  // The same eight keys as the default text: the value form must leave out the empty optional
  // members too, not hold them as null.
  EXPECT_EQ(empty.if_object()->size(), 8u);
  EXPECT_EQ(json::to_compact(empty), kDefaultDocument);

  RowAccessDoc doc;
  doc.users = {{42, {{"Region", {"North"}}}}};
  doc.starting_access = {{"Region", StartingAccess::AllValues}};
  doc.written = {{"a\"b", {{"tab\there", {"\x01"}}}}};
  doc.updated_at = *UtcDateTime::from_unix_seconds(1709647629);
  const std::string_view text =
      R"({"version":0,"enabled":false,"fieldNames":[],"startingAccess":{"Region":"allValues"},)"
      R"("users":{"42":{"Region":["North"]}},"groups":{},"addedValues":[],"lastAddedValueId":0,)"
      R"("written":{"a\"b":{"tab\there":["\u0001"]}},"updatedBy":0,"updatedAt":"2024-03-05T14:07:09Z"})";
  EXPECT_EQ(json::write_json_text(doc), text);
  const json::Value value = json::write_json_value(doc);
  // The eight keys that are written even when empty, plus startingAccess, written and updatedAt,
  // all of which are set here.
  EXPECT_EQ(value.if_object()->size(), 11u);
  EXPECT_EQ(json::to_compact(value), text);
  EXPECT_EQ(json::to_compact(json::write_json_value(AddedValue{3, "Region", "north", "NORTH"})),
            R"({"valueId":3,"fieldName":"Region","value":"north","key":"NORTH"})");
}

// The engine's own word reader lists the two words after "one of", unlike the document's reader.
TEST(RowAccessDocJson, StartingAccessWordFromText) {
  // Covers both spellings of the word, the plain string and the object with null as its value,
  // with spaces allowed around them. An unknown word is reported at its end, column 7 for
  // `{"some":null}`. A second member is refused right after the first one's null, at column 17.
  const struct {
    std::string_view text;
    std::string_view out;
  } cases[] = {
      {R"("noAccess")", "noAccess"},
      {R"( {"allValues":null} )", "allValues"},
      {R"({"allValues" : null })", "allValues"},
      {R"("AllValues")", "unknown variant `AllValues`, expected one of `noAccess`, `allValues` at line 1 column 11"},
      {R"({"some":null})", "unknown variant `some`, expected one of `noAccess`, `allValues` at line 1 column 7"},
      {R"({"allValues":null,"x":1})", "expected value at line 1 column 17"},
      {R"({"allValues":1})", "invalid type: integer `1`, expected unit at line 1 column 14"},
      {"1", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_starting_access_json(c.text);
    // Turns an accepted word back into text so that results and errors share one column. The
    // comparison with NoAccess runs only after the read has succeeded; the other value is shown as
    // "allValues".
    EXPECT_EQ(r ? std::string(r == StartingAccess::NoAccess ? "noAccess" : "allValues") : r.error().to_string(), c.out)
        << c.text;
  }
}

}  // namespace
}  // namespace tabrix::core
