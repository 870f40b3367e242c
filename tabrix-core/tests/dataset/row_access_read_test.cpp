/*
 * Checks how loosely or strictly the row access document is read, using texts that differ from the
 * written form. Accepted texts are compared with documents built by hand, one of which is then
 * written out to show the order its keys take. Refused texts are compared with their full error
 * line, position included.
 */
#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/dataset/row_access.hpp"

namespace tabrix::core {
namespace {

using test::read_error;

// The stored document's reading rules beyond those of row_access_json_test: short arrays, map
// keys and their order, repeated keys, and where null is refused.
TEST(RowAccessDocRead, ShortArraysMapOrderAndRepeatedKeys) {
  // Expected from `[3,true]`: the two elements fill version and enabled, and the nine members
  // after them keep their defaults.
  RowAccessDoc short_form;
  short_form.version = 3;
  short_form.enabled = true;

  RowAccessDoc ordered;
  // The ids show number order, since as text "100" would come before "20" and "3". The second
  // "Region" list replaces `["x"]` instead of adding to it, and keeps its own order and its
  // repeated "b".
  ordered.users = {{3, {}}, {20, {{"Region", {"b", "a", "b"}}}}, {100, {}}};
  // The same input `["b","a","b"]` becomes a, b here, because written holds a set where users hold
  // a list.
  ordered.written = {{"Region", {{"7", {"a", "b"}}}}};

  RowAccessDoc starting;
  // Region appears twice in the text, first as noAccess and then as allValues, and the later one
  // stands. Area uses the object spelling of the word.
  starting.starting_access = {{"Area", StartingAccess::AllValues}, {"Region", StartingAccess::AllValues}};

  const test::ReadCase<RowAccessDoc> cases[] = {
      {"[3,true]", nullptr, short_form},
      {R"({"users":{"20":{"Region":["x"],"Region":["b","a","b"]},"3":{},"100":{}},"written":{"Region":{"7":["b","a","b"]}}})",
       nullptr, ordered},
      {R"({"startingAccess":{"Region":"noAccess","Area":{"allValues":null},"Region":"allValues"}})", nullptr, starting},
      {R"({"updatedAt":null,"updatedBy":0})", nullptr, {}},
  };
  test::expect_reads<RowAccessDoc>(cases);
  EXPECT_EQ(json::write_json_text(ordered),
            R"({"version":0,"enabled":false,"fieldNames":[],"users":{"3":{},"20":{"Region":["b","a","b"]},"100":{}},)"
            R"("groups":{},"addedValues":[],"lastAddedValueId":0,"written":{"Region":{"7":["a","b"]}},"updatedBy":0})");
}

// Shows where a quoted id stops being a number. "07" fails at the digit after the leading zero,
// column 13, and "4a" fails at the letter, where the closing quote was expected, while "+4" is
// refused at its opening quote. Null is refused for the lists and maps tried here, although
// updatedAt takes it, and a twelfth array element is refused even when it is null.
TEST(RowAccessDocRead, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"fieldNames":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"users":null})", "invalid type: null, expected a map at line 1 column 13"},
      {R"({"users":{"07":{}}})", "invalid number at line 1 column 13"},
      {R"({"users":{"+4":{}}})", "invalid value: expected key to be a number in quotes at line 1 column 11"},
      {R"({"users":{"4a":{}}})", "expected `\"` at line 1 column 13"},
      {R"({"users":{"4":[]}})", "invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"users":{"4":{"Region":"a"}}})", "invalid type: string \"a\", expected a sequence at line 1 column 27"},
      {R"({"written":{"Region":{"7":"a"}}})", "invalid type: string \"a\", expected a sequence at line 1 column 29"},
      {R"({"startingAccess":{"Region":"AllValues"}})",
       "unknown variant `AllValues`, expected `noAccess` or `allValues` at line 1 column 39"},
      {R"({"startingAccess":null})", "invalid type: null, expected a map at line 1 column 22"},
      {R"({"addedValues":[{"fieldName":"Region","value":"b"}]})", "missing field `valueId` at line 1 column 50"},
      {R"({"addedValues":[{"valueId":1,"fieldName":"Region","value":5,"key":"5"}]})",
       "invalid type: integer `5`, expected a string at line 1 column 59"},
      {R"({"addedValues":null})", "invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"version":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 14"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {"[0,false,[],{},{},{},[],0,{},0,null,null]", "trailing characters at line 1 column 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RowAccessDoc>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tabrix::core
