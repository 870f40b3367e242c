// Stored records and index-delta entries as their document readers take them back: cells held as
// written, maps keyed by field number, the defaults of absent keys, and the refusals with their
// positions, also when the record stands inside a delta entry.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// The record read from `text`, written back compactly; or the refusal as printed.
std::string record(std::string_view text) {
  // Both outcomes end up as one string, so a table needs a single result column, and a text
  // accepted where a refusal is expected shows up as a mismatch that prints the accepted record.
  auto r = json::read_json_text<Record>(text);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

// Columns count from 1. In the "fields" cases the first key's opening quote is character 37 and
// its first digit would be character 38. The key "x" is refused at the quote, since no number
// starts there, while "-1" is read to its end at column 39 and only then refused as outside the
// range of u32.
TEST(StoredRecordRead, CellsAndFieldVersionsAsStored) {
  // One row per text. The result is compared as text, so an expected record has to follow the
  // writer: members in its fixed order and map keys sorted as numbers, which puts "10" after "2"
  // where text order would put it before.
  struct Case {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      // Empty maps: no values, not deleted, no key (neither of which is written back).
      {R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{}})",
       R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{}})"},
      // A cell keeps null, and a nested object keeps its keys in the order written.
      {R"({"recordId":1,"version":1,"fields":{"4":[1,{"b":1,"a":2.0}],"3":null},"fieldVersions":{}})",
       R"({"recordId":1,"version":1,"fields":{"3":null,"4":[1,{"b":1,"a":2.0}]},"fieldVersions":{}})"},
      // Field numbers in numeric order; a repeated number keeps its later value.
      {R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{"2":5,"10":6,"1":7}})",
       R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{"1":7,"2":5,"10":6}})"},
      {R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{"1":5,"1":7}})",
       R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{"1":7}})"},
      {R"({"recordId":1,"version":1,"fields":{"0":1,"4294967295":2},"fieldVersions":{}})",
       R"({"recordId":1,"version":1,"fields":{"0":1,"4294967295":2},"fieldVersions":{}})"},

      {R"({"recordId":1,"version":1,"fields":{"x":1},"fieldVersions":{}})",
       "invalid value: expected key to be a number in quotes at line 1 column 37"},
      {R"({"recordId":1,"version":1,"fields":{"-1":1},"fieldVersions":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"recordId":1,"version":1,"fields":{"1 ":1},"fieldVersions":{}})", "expected `\"` at line 1 column 39"},
      {R"({"recordId":1,"version":1,"fields":{"1.5":1},"fieldVersions":{}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{"1":-5}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 61"},
      {R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{},"deleted":null})",
       "invalid type: null, expected a boolean at line 1 column 71"},
      {R"({"fieldVersions":{},"fields":{}})", "missing field `recordId` at line 1 column 32"},
      {R"({"recordId":1,"fieldVersions":{}})", "missing field `version` at line 1 column 33"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the input is printed because the rows
  // have no names.
  for (const auto& c : cases) EXPECT_EQ(record(c.text), c.result) << c.text;
}

TEST(StoredRecordRead, DeltaEntryPassesTheRecordsRefusalUp) {
  // In the array form the position alone picks the member: 1 is the recordId, 2 the version, then
  // the fields, their versions, the deleted flag and the optional key. Reordering the record's
  // members would change what this text means.
  auto entry = parse_document<DeltaEntry>(R"({"operationId":"op","record":[1,2,{"1":"a"},{"1":2},true,null]})");
  // The result may be dereferenced only when it holds an entry, so a refusal has to end the test
  // here, with its text in the output.
  ASSERT_TRUE(entry) << entry.error().to_string();
  // The quoted map keys "1" come back as the number 1, and the null in last place as an empty
  // optional.
  EXPECT_EQ(*entry, (DeltaEntry{"op", Record{1, 2, {{1, "a"}}, {{1, 2}}, true, std::nullopt}}));

  // Columns count from the start of the whole entry, not of the record: the null record fills
  // columns 30 to 33 and is refused at 33. Four elements are enough for a record, because the last
  // two have defaults, so that case gets as far as the stray x at column 43. With two elements the
  // third is required and missing, hence length 2.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"operationId":"op","record":{"recordId":1,"version":2,"fields":{"1":"a"},"fieldVersions":{"1":2},"deleted":null}})",
       "invalid type: null, expected a boolean at line 1 column 112"},
      {R"({"operationId":"op","record":{"recordId":1,"version":2,"fields":{"a":1},"fieldVersions":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 66"},
      {R"({"operationId":"op","record":[1,2]})", "invalid length 2, expected struct Record with 6 elements at line 1 column 34"},
      {R"({"operationId":"op","record":null})", "invalid type: null, expected struct Record at line 1 column 33"},
      {R"({"operationId":"op","record":[1,2,{},{}]} x)", "trailing characters at line 1 column 43"},
  };
  for (const auto& c : cases) {
    auto r = parse_document<DeltaEntry>(c.text);
    // A result that holds an entry has no error to ask for, so this check must come before the
    // next line. When it fails it ends the test, and later rows are not tried.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(StoredRecordRead, IndexDeltaEntryDocuments) {
  // The object form may leave out filterId, oldKey and newKey, but the array form may not:
  // [1,null,2] is refused with length 3, at the place of oldKey, although an object without that
  // key reads well. When several required keys are absent, the first in member order is named, so
  // {"recordId":2} reports fieldId and not label.
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads as `entry`
    // The initializer lets the rows that expect a refusal leave this column out.
    IndexDeltaEntry entry{};
  } cases[] = {
      {R"({"fieldId":1,"recordId":2,"label":""})", "", {1, std::nullopt, 2, std::nullopt, std::nullopt, ""}},
      {R"({"fieldId":1,"filterId":null,"recordId":2,"oldKey":null,"newKey":null,"label":"l"})", "",
       {1, std::nullopt, 2, std::nullopt, std::nullopt, "l"}},
      {R"([1,null,2,null,"k","l"])", "", {1, std::nullopt, 2, std::nullopt, "k", "l"}},
      {R"([1,4294967295,18446744073709551615,"o","n",""])", "", {1, 4294967295u, 18446744073709551615u, "o", "n", ""}},
      {R"({"fieldId":1,"recordId":2})", "missing field `label` at line 1 column 26"},
      {R"({"recordId":2})", "missing field `fieldId` at line 1 column 14"},
      {R"({"fieldId":1,"label":"l"})", "missing field `recordId` at line 1 column 25"},
      {R"([1,null,2])", "invalid length 3, expected struct IndexDeltaEntry with 6 elements at line 1 column 10"},
      {R"({"fieldId":1,"recordId":2,"label":null})", "invalid type: null, expected a string at line 1 column 38"},
      {R"({"fieldId":1,"recordId":2,"label":"","label":""})", "duplicate field `label` at line 1 column 44"},
      {R"({"fieldId":4294967296,"recordId":2,"label":""})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"("entry")", "invalid type: string \"entry\", expected struct IndexDeltaEntry at line 1 column 7"},
  };
  // Each row takes one of two paths, comparing either the whole entry or the printed refusal, and
  // both assert the outcome before they touch the value or the error.
  for (const auto& c : cases) {
    auto r = parse_document<IndexDeltaEntry>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.entry) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tabrix::core
