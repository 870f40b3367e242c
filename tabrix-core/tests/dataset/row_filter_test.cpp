/*
 * Checks filter_matches, which decides whether one record passes a RowFilter, and all_of_filters,
 * which folds several filters into one. Field names in a filter are looked up in the given field
 * list to find the id and type of a cell, whose value is then compared as text. A name that the
 * list lacks makes the rule or key fail instead of being ignored. The tests share kFields and
 * build their records with record().
 */
#include "tabrix-core/dataset/row_filter.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_filter.hpp"

namespace tabrix::core {
namespace {

// Records hold values by these ids while filters use the names, so the ids in the tests below must
// agree with this list.
const std::vector<FieldDef> kFields = {
    {1, "Region", FieldType::Text},
    {2, "Amount", FieldType::Number},
    {3, "Day", FieldType::Date},
    {4, "Code", FieldType::Text},
};

Record record(FieldValues values) { return Record{1, 1, std::move(values), {}, false, std::nullopt}; }

// Texts within an entry are alternatives, entries within a rule must all hold, and one rule that
// holds is enough. Hence no rules let nothing by, while a rule without entries passes. Both sides
// are normalised for dates: 10:00+01:00 and 11:00+02:00 are both 09:00 UTC. A star is plain text
// here.
TEST(RowFilter, ValueRulesCompareCellTextsInTheFieldsType) {
  const Record north = record({{1, "North"}, {2, 5}, {3, "2024-03-01T10:00+01:00"}, {4, true}});
  struct Case {
    const char* name;
    ValueRules filter;
    bool passes;
  } cases[] = {
      {"no rules", {}, false},
      {"an empty rule", {{ValueRule{}}}, true},
      {"text allowed with spaces around it", {{{{"Region", {"  North "}}}}}, true},
      {"text in another case", {{{{"Region", {"north"}}}}}, false},
      {"number 5 as text", {{{{"Amount", {"5"}}}}}, true},
      {"number 5.0 is not the printed form", {{{{"Amount", {"5.0"}}}}}, false},
      {"date with offset brought to UTC", {{{{"Day", {"2024-03-01T09:00:00Z"}}}}}, true},
      {"allowed date text brought to UTC too", {{{{"Day", {"2024-03-01T11:00+02:00"}}}}}, true},
      {"boolean by its text", {{{{"Code", {"true"}}}}}, true},
      {"one of several allowed texts", {{{{"Region", {"South", "North"}}}}}, true},
      {"every entry of a rule must hold", {{{{"Region", {"North"}}, {"Amount", {"6"}}}}}, false},
      {"a later rule holds", {{{{"Region", {"South"}}}, {{"Amount", {"5"}}}}}, true},
      {"field names match exactly", {{{{"region", {"North"}}}}}, false},
      {"no wildcard", {{{{"Region", {"*"}}}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_matches(c.filter, kFields, north), c.passes) << c.name;
}

TEST(RowFilter, AnEntryForAFieldOutsideTheListNeverHolds) {
  const ValueRules filter{{{{"Missing", {""}}}}};
  // An empty allowed text would match an absent value, were the field known.
  EXPECT_FALSE(filter_matches(filter, kFields, record({})));
  // Same rule twice: with an empty field list Region is unknown and the row fails; with kFields
  // the absent value reads as "" and equals the allowed text.
  EXPECT_FALSE(filter_matches(ValueRules{{{{"Region", {""}}}}}, {}, record({})));
  EXPECT_TRUE(filter_matches(ValueRules{{{{"Region", {""}}}}}, kFields, record({})));
}

// A row's key is its parts' texts joined by \x1F, so North and 5 give "North\x1F5". The set also
// holds keys with an empty part, which shows that rows lacking a part fail even though their
// joined text is in the set.
TEST(RowFilter, KeySetNeedsEveryKeyPart) {
  const KeySet filter{{"Region", "Amount"}, {"North\x1F" "5", "\x1F" "5", "North\x1F"}};
  struct Case {
    const char* name;
    FieldValues values;
    bool passes;
  } cases[] = {
      {"key in the set", {{1, "North"}, {2, 5.0}}, true},
      {"key printed in the field's type", {{1, " North "}, {2, 5}}, true},
      {"key not in the set", {{1, "South"}, {2, 5}}, false},
      {"no value", {{2, 5}}, false},
      {"null", {{1, nullptr}, {2, 5}}, false},
      {"blank text", {{1, "   "}, {2, 5}}, false},
      {"empty second part", {{1, "North"}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filter_matches(filter, kFields, record(c.values)), c.passes) << c.name;

  const Record north = record({{1, "North"}, {2, 5}});
  // Were the unknown Nope taken as an empty part, the key would be "North\x1F", which is in the
  // set; the unknown name must fail the row.
  EXPECT_FALSE(filter_matches(KeySet{{"Region", "Nope"}, {"North\x1F"}}, kFields, north));
  EXPECT_FALSE(filter_matches(KeySet{{"Region"}, {"North"}}, {}, north));
  EXPECT_TRUE(filter_matches(KeySet{{"Region"}, {"North"}}, kFields, north));
  // Without key fields the key text would be empty; such a filter names no row and lets none by.
  EXPECT_FALSE(filter_matches(KeySet{{}, {""}}, kFields, north));
}

// An empty AllOf passes because nothing in it can fail, and a NoRows one level down still closes
// the row.
TEST(RowFilter, AllOfNeedsEveryFilter) {
  const Record north = record({{1, "North"}});
  const RowFilter region = ValueRules{{{{"Region", {"North"}}}}};
  EXPECT_TRUE(filter_matches(AllOf{}, kFields, north));
  EXPECT_TRUE(filter_matches(AllOf{{region, AllRows{}}}, kFields, north));
  EXPECT_FALSE(filter_matches(AllOf{{region, NoRows{}}}, kFields, north));
  EXPECT_FALSE(filter_matches(AllOf{{region, AllOf{{NoRows{}}}}}, kFields, north));
  EXPECT_TRUE(filter_matches(AllRows{}, {}, north));
  EXPECT_FALSE(filter_matches(NoRows{}, kFields, north));
}

// AllRows parts drop out, a NoRows anywhere replaces the whole, and a single remaining filter is
// returned without a wrapper. The others keep their order, with the parts of a direct AllOf
// spliced in: k and AllOf of a, b become k, a, b.
TEST(RowFilter, CombiningFilters) {
  const RowFilter k = KeySet{{"Region"}, {"North"}};
  const RowFilter a = ValueRules{{{{"Region", {"North"}}}}};
  const RowFilter b = ValueRules{{{{"Amount", {"5"}}}}};
  struct Case {
    const char* name;
    std::vector<RowFilter> in;
    RowFilter out;
  } cases[] = {
      {"nothing", {}, AllRows{}},
      {"all rows twice", {AllRows{}, AllRows{}}, AllRows{}},
      {"one filter is itself", {AllRows{}, a}, a},
      {"flattened one level", {k, AllOf{{a, b}}}, AllOf{{k, a, b}}},
      {"deeper levels kept", {k, AllOf{{a, AllOf{{b}}}}}, AllOf{{k, a, AllOf{{b}}}}},
      {"no rows wins", {a, AllRows{}, NoRows{}, b}, NoRows{}},
      {"no rows first", {NoRows{}, a}, NoRows{}},
      {"an empty AllOf adds nothing", {AllOf{}, a}, a},
  };
  // The cases are not const because each input list is moved into the call; it must not be read
  // afterwards.
  for (Case& c : cases) EXPECT_EQ(all_of_filters(std::move(c.in)), c.out) << c.name;
}

}  // namespace
}  // namespace tabrix::core
