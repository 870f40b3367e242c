// The JSON forms of a dataset schema's fields, filters and rows policy, as its settings document
// holds them.

#include <gtest/gtest.h>

#include <span>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::expect_form;
using test::expect_reads;
// One row of a read table. A row holds the text and then either nullptr and the value that text
// must read to, or the refusal message alone, in which case the value stays at its default and
// says nothing.
template <class T>
using MemberCase = test::ReadCase<T>;

// A filter on fields 1 and 2 whose outer members repeat its first entry: field 1, Date, not
// folded. The two lists start empty in the braces and are filled after, so the expected text has
// to show both. The second entry folds case while the outer filter does not, which shows that each
// entry carries its own flag.
FilterDef composite_filter() {
  FilterDef f{3, 1, FieldType::Date, false, {}, {}};
  f.fields = {{1, FieldType::Date, false}, {2, FieldType::Text, true}};
  f.sources = {FilterSource::Key, FilterSource::SnapshotField};
  return f;
}

// Pins the member order and spelling of the written text, since the expected strings are compared
// whole and a reordered member would show up as a difference.
TEST(SchemaMembersJson, FieldAndFilterWrittenAndReadBack) {
  expect_form(FieldDef{0, "Region", FieldType::Text}, R"({"fieldId":0,"name":"Region","type":"text"})");
  // 4294967295 is the largest 32-bit number, so it must not turn negative or become a floating
  // form. In the name, the quotes are escaped while the non-ASCII letter is written as it is.
  expect_form(FieldDef{4294967295, "Ünits \"net\"", FieldType::Number},
              R"({"fieldId":4294967295,"name":"Ünits \"net\"","type":"number"})");
  expect_form(FilterField{2, FieldType::Text, true}, R"({"fieldId":2,"valueType":"text","caseFold":true})");
  // With one field and no sources, neither list is written, not even as an empty array.
  expect_form(FilterDef{1, 2, FieldType::Text, true, {}, {}},
              R"({"filterId":1,"fieldId":2,"valueType":"text","caseFold":true})");
  // Here both lists hold something, so they follow caseFold, fields before sources.
  expect_form(composite_filter(),
              R"({"filterId":3,"fieldId":1,"valueType":"date","caseFold":false,"fields":[{"fieldId":1,)"
              R"("valueType":"date","caseFold":false},{"fieldId":2,"valueType":"text","caseFold":true}],)"
              R"("sources":["key","snapshotField"]})");
  FilterDef every_source{0, 0, FieldType::Number, false, {}, {}};
  // The list names every source that has a word, and the written array keeps the order of the
  // vector rather than sorting the words.
  every_source.sources = {FilterSource::Report, FilterSource::Manual,        FilterSource::Key,   FilterSource::RowAccess,
                          FilterSource::Link,   FilterSource::SnapshotField, FilterSource::Reload};
  expect_form(every_source,
              R"({"filterId":0,"fieldId":0,"valueType":"number","caseFold":false,"sources":["report","manual",)"
              R"("key","rowAccess","link","snapshotField","reload"]})");
}

// Covers what a field accepts and the exact place where each refusal is reported.
TEST(SchemaMembersJson, FieldDefReads) {
  const FieldDef date{7, "Day", FieldType::Date};
  // The accepted rows show that member order is free, an unknown member is skipped with its whole
  // value, the type may be an object of one word holding null, and an array gives the members by
  // position. Columns count from 1 and usually point at the last character read: in the row with
  // the type "Text", the word fills columns 34 to 39, so the refusal says 39. A repeated member is
  // refused at its second name, before its value is looked at. Numbers must be whole and fit 32
  // bits, so 4294967296, -1, 1.0 and "7" all fail.
  const MemberCase<FieldDef> cases[] = {
      {R"({"name":"Day","type":"date","fieldId":7})", nullptr, date},
      {R"({"fieldId":7,"description":{"x":[1,2]},"name":"Day","type":"date"})", nullptr, date},
      {R"({"fieldId":7,"name":"Day","type":{"date":null}})", nullptr, date},
      {R"([7,"Day","date"])", nullptr, date},
      {R"({"fieldId":7,"name":"Day","type":"Text"})",
       "unknown variant `Text`, expected one of `text`, `number`, `date` at line 1 column 39"},
      {R"({"fieldId":7,"name":"Day","type":"string"})",
       "unknown variant `string`, expected one of `text`, `number`, `date` at line 1 column 41"},
      {R"({"fieldId":7,"name":"Day","type":{"date":1}})", "invalid type: integer `1`, expected unit at line 1 column 42"},
      {R"({"fieldId":7,"name":"Day","type":{"date":null,"text":null}})", "expected value at line 1 column 45"},
      {R"({"fieldId":7,"name":"Day","type":{}})", "expected value at line 1 column 35"},
      {R"({"fieldId":7,"name":"Day","type":null})", "expected value at line 1 column 34"},
      {R"({"fieldId":7,"name":"Day","type":2})", "expected value at line 1 column 34"},
      {R"({"fieldId":7,"name":"Day"})", "missing field `type` at line 1 column 26"},
      {R"({"type":"date"})", "missing field `fieldId` at line 1 column 15"},
      {R"({"fieldId":7,"name":"Day","name":"Day","type":"date"})", "duplicate field `name` at line 1 column 32"},
      {R"({"fieldId":4294967296,"name":"Day","type":"date"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"fieldId":-1,"name":"Day","type":"date"})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"fieldId":1.0,"name":"Day","type":"date"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"fieldId":"7","name":"Day","type":"date"})",
       "invalid type: string \"7\", expected u32 at line 1 column 14"},
      {R"([7,"Day"])", "invalid length 2, expected struct FieldDef with 3 elements at line 1 column 9"},
      {R"([7,"Day","date",null])", "trailing characters at line 1 column 17"},
      {R"([7,"Day","date",])", "trailing comma at line 1 column 17"},
      {"null", "invalid type: null, expected struct FieldDef at line 1 column 4"},
  };
  expect_reads<FieldDef>(cases);
}

// The two lists of a filter may be absent, but the four members before them may not.
TEST(SchemaMembersJson, FilterDefReads) {
  // Expected for three spellings: lists absent, lists present but empty, and an array of four
  // elements. Reading therefore does not tell an absent list from an empty one.
  const FilterDef single{4, 2, FieldType::Text, true, {}, {}};
  // Differs from the plain filter only in its source, which the six-element array gives as an
  // object holding null.
  FilterDef manual = single;
  manual.sources = {FilterSource::Manual};
  // An array may stop after its fourth element, because only the lists have defaults; three
  // elements leave caseFold without a value. The refusal still speaks of 6 elements, the full
  // length. Null does not count as absent here: a list given as null is refused, and so is a null
  // caseFold. Entries inside fields have no optional members, so an object without caseFold and an
  // array of two are both refused.
  const MemberCase<FilterDef> cases[] = {
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":true})", nullptr, single},
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":true,"fields":[],"sources":[]})", nullptr, single},
      {R"([4,2,"text",true])", nullptr, single},
      {R"([4,2,"text",true,[],[{"manual":null}]])", nullptr, manual},
      {R"([4,2,"text"])", "invalid length 3, expected struct FilterDef with 6 elements at line 1 column 12"},
      {R"([4,2,"text",true,[],[],null])", "trailing characters at line 1 column 24"},
      {R"({"filterId":4,"fieldId":2,"valueType":"text"})", "missing field `caseFold` at line 1 column 45"},
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":null})",
       "invalid type: null, expected a boolean at line 1 column 60"},
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":true,"sources":null})",
       "invalid type: null, expected a sequence at line 1 column 75"},
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":true,"fields":null})",
       "invalid type: null, expected a sequence at line 1 column 74"},
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":true,"sources":["manual","Report"]})",
       "unknown variant `Report`, expected one of `report`, `manual`, `key`, `rowAccess`, `link`, `snapshotField`, "
       "`reload` at line 1 column 89"},
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":true,"fields":[{"fieldId":2,"valueType":"text"}]})",
       "missing field `caseFold` at line 1 column 103"},
      {R"({"filterId":4,"fieldId":2,"valueType":"text","caseFold":true,"fields":[[2,"text"]]})",
       "invalid length 2, expected struct FilterField with 3 elements at line 1 column 81"},
      {R"({"filterId":4,"filterId":4,"fieldId":2,"valueType":"text","caseFold":true})",
       "duplicate field `filterId` at line 1 column 24"},
  };
  expect_reads<FilterDef>(cases);
}

// Shows which absent parts are left out and which are written as null.
TEST(SchemaMembersJson, RowsPolicyWrittenAndReadBack) {
  // Absent input and snapshot leave no trace, while the date mode is written even at its default.
  expect_form(RowsPolicy{}, R"({"dateTimeMode":"wallClock"})");
  expect_form(RowsPolicy{InputKeys{{"Region", "Day"}, "Sales"}, std::nullopt, DateTimeMode::Zoned},
              R"({"input":{"keyFields":["Region","Day"],"sourceDatasetName":"Sales"},"dateTimeMode":"zoned"})");
  // An input that is present but empty is still written, so that it reads back as present and not
  // as absent.
  expect_form(RowsPolicy{InputKeys{{}, ""}, std::nullopt, DateTimeMode::WallClock},
              R"({"input":{"keyFields":[],"sourceDatasetName":""},"dateTimeMode":"wallClock"})");
  // Default snapshot settings write their three plain members and leave out only the retention.
  expect_form(RowsPolicy{std::nullopt, SnapshotSettings{}, DateTimeMode::WallClock},
              R"({"snapshot":{"field":"","stamped":false,"lockOlder":false},"dateTimeMode":"wallClock"})");
  // Inside a retention the rule changes: thenKeep and dropOlderThan are unset here and are written
  // as null, unlike the unset parts of the policy around it.
  SnapshotSettings kept{"SnapshotDate", true, true, SnapshotRetention{Span{30, SpanUnit::Days}, {}, {}}};
  expect_form(RowsPolicy{std::nullopt, kept, DateTimeMode::Zoned},
              R"({"snapshot":{"field":"SnapshotDate","stamped":true,"lockOlder":true,"retention":{"keepAll":)"
              R"({"count":30,"unit":"days"},"thenKeep":null,"dropOlderThan":null}},"dateTimeMode":"zoned"})");
}

// All three members of a policy are optional, so the shortest accepted texts are an empty object
// and an empty array.
TEST(SchemaMembersJson, RowsPolicyReads) {
  const RowsPolicy none{};
  const RowsPolicy zoned{std::nullopt, std::nullopt, DateTimeMode::Zoned};
  const RowsPolicy keyed{InputKeys{{"a", "b"}, "S"}, std::nullopt, DateTimeMode::WallClock};
  // The snapshot is present with default members, which must stay distinct from a policy without a
  // snapshot.
  const RowsPolicy empty_snapshot{std::nullopt, SnapshotSettings{}, DateTimeMode::WallClock};
  const RowsPolicy dated{std::nullopt, SnapshotSettings{"D", true, false, std::nullopt}, DateTimeMode::WallClock};
  // Null means none for input, snapshot and retention, but it is refused for dateTimeMode, for
  // texts, for flags and for keyFields. A snapshot array may stop early, as ["D",true] does,
  // because its members have defaults; input needs both of its members in either form.
  const MemberCase<RowsPolicy> cases[] = {
      {"{}", nullptr, none},
      {"[]", nullptr, none},
      {"[null]", nullptr, none},
      {"[null,null]", nullptr, none},
      {R"({"input":null,"snapshot":null})", nullptr, none},
      {R"([null,null,"zoned"])", nullptr, zoned},
      {R"({"dateTimeMode":{"zoned":null}})", nullptr, zoned},
      {R"({"input":[["a","b"],"S"]})", nullptr, keyed},
      {R"({"input":{"sourceDatasetName":"S","keyFields":["a","b"],"note":1}})", nullptr, keyed},
      {R"({"snapshot":{}})", nullptr, empty_snapshot},
      {R"({"snapshot":[]})", nullptr, empty_snapshot},
      {R"({"snapshot":{"field":"","retention":null}})", nullptr, empty_snapshot},
      {R"({"snapshot":{"colour":"red","field":"D","stamped":true}})", nullptr, dated},
      {R"({"snapshot":["D",true]})", nullptr, dated},
      {R"([null,null,"zoned",null])", "trailing characters at line 1 column 20"},
      {"null", "invalid type: null, expected struct RowsPolicy at line 1 column 4"},
      {R"({"dateTimeMode":"Zoned"})", "unknown variant `Zoned`, expected `wallClock` or `zoned` at line 1 column 23"},
      {R"({"dateTimeMode":null})", "expected value at line 1 column 17"},
      {R"({"dateTimeMode":"zoned","dateTimeMode":"zoned"})", "duplicate field `dateTimeMode` at line 1 column 38"},
      {R"({"input":{"keyFields":["a"]}})", "missing field `sourceDatasetName` at line 1 column 28"},
      {R"({"input":{"sourceDatasetName":"S"}})", "missing field `keyFields` at line 1 column 34"},
      {R"({"input":[["a"]]})", "invalid length 1, expected struct InputKeys with 2 elements at line 1 column 16"},
      {R"({"input":{"keyFields":null,"sourceDatasetName":"S"}})",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"input":{"keyFields":["a",1],"sourceDatasetName":"S"}})",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"input":{"keyFields":[],"sourceDatasetName":null}})",
       "invalid type: null, expected a string at line 1 column 49"},
      {R"({"input":{"keyFields":[],"keyFields":[]}})", "duplicate field `keyFields` at line 1 column 36"},
      {R"({"snapshot":{"field":null}})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"snapshot":{"field":1}})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"snapshot":{"stamped":null}})", "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"snapshot":{"lockOlder":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {R"({"snapshot":{"field":"D","field":"D"}})", "duplicate field `field` at line 1 column 32"},
  };
  expect_reads<RowsPolicy>(cases);
}

}  // namespace
}  // namespace tabrix::core
