/*
 * Checks the operations that change a dataset schema in place: merging or replacing columns,
 * finding, claiming and releasing filters, and retyping a field, and also the key text built from
 * an input row. Filters refer to fields by number, so most tests are about numbers: a surviving
 * field keeps its own, a new one takes a number not held, and filters on a dropped field go with
 * it. Small helpers build the schema and its filters, and several refusals are compared with a
 * copy taken beforehand to show that nothing changed.
 */
#include "tabrix-core/dataset/schema.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core {
namespace {

using enum FieldType;
using enum FilterSource;
using FieldIds = std::vector<std::uint32_t>;

// Three fields numbered 0 to 2, with the counter at 3. Numbers and positions agree here, so tests
// may use either to reach a field until they add or drop one.
DatasetSchema sales() {
  DatasetSchema s;
  s.name = "Sales";
  s.fields = {{0, "Region", Text}, {1, "Product", Text}, {2, "Amount", Number}};
  s.next_field_id = 3;
  return s;
}

// A filter on one field, with an empty field list. Case folding is derived from the type: text
// folds, numbers and dates do not. The type comes from the caller and is not looked up in a
// schema.
FilterDef single(std::uint32_t filter_id, std::uint32_t field_id, std::vector<FilterSource> sources,
                 FieldType type = Text) {
  return {filter_id, field_id, type, type == Text, {}, std::move(sources)};
}

// A filter on several fields in the given order. Its outer field is the first of them, so ids must
// not be empty. All entries are made as folded text, whatever type the schema gives the field.
FilterDef combination(std::uint32_t filter_id, const FieldIds& ids, std::vector<FilterSource> sources) {
  FilterDef f{filter_id, ids.front(), Text, true, {}, std::move(sources)};
  for (std::uint32_t id : ids) f.fields.push_back({id, Text, true});
  return f;
}

// Filter numbers in stored order, so one comparison shows both which filters remain and that their
// order held.
FieldIds filter_ids(const DatasetSchema& s) {
  FieldIds ids;
  for (const FilterDef& f : s.filters) ids.push_back(f.filter_id);
  return ids;
}

FieldIds field_ids(const DatasetSchema& s) {
  FieldIds ids;
  for (const FieldDef& f : s.fields) ids.push_back(f.field_id);
  return ids;
}

// Lookup by name makes no allowance for case or for spaces around the name.
TEST(FindField, MatchesExactlyOnly) {
  const DatasetSchema s = sales();
  // Stops the test on a null result, because the next line reads through the pointer.
  ASSERT_NE(find_field(s, "Amount"), nullptr);
  EXPECT_EQ(find_field(s, "Amount")->field_id, 2u);
  for (const char* other : {"amount", "AMOUNT", " Amount", "Amount ", ""})
    EXPECT_EQ(find_field(s, other), nullptr) << other;
}

// Amount is known and keeps number 2. Note takes 3 and the first Date takes 4; the second Date
// matches the field just appended and uses no number, so the counter ends at 5.
TEST(MergeSchemaFields, KnownColumnsStayNewOnesAreAppended) {
  DatasetSchema s = sales();
  const std::vector<ColumnSpec> columns = {
      {"Amount", Number}, {"Note", Text}, {"Date", Date}, {"Date", Date}};
  ASSERT_TRUE(merge_schema_fields(s, columns));
  EXPECT_EQ(field_ids(s), (FieldIds{0, 1, 2, 3, 4}));
  EXPECT_EQ(s.fields[3], (FieldDef{3, "Note", Text}));
  EXPECT_EQ(s.fields[4], (FieldDef{4, "Date", Date}));
  EXPECT_EQ(s.next_field_id, 5u);
}

TEST(MergeSchemaFields, TypeClashRefusesAndKeepsEarlierColumns) {
  DatasetSchema s = sales();
  // Columns are taken in order. Note is appended before Amount clashes, and Later is never
  // reached, so a type clash leaves the schema partly extended.
  const std::vector<ColumnSpec> stored = {{"Note", Text}, {"Amount", Text}, {"Later", Text}};
  EXPECT_EQ(merge_schema_fields(s, stored).error(), "field 'Amount' is Number and cannot become Text");
  EXPECT_NE(find_field(s, "Note"), nullptr);
  EXPECT_EQ(find_field(s, "Later"), nullptr);

  // A name given twice is compared with the field that its first mention appended.
  DatasetSchema t = sales();
  const std::vector<ColumnSpec> twice = {{"When", Date}, {"When", Number}};
  EXPECT_EQ(merge_schema_fields(t, twice).error(), "field 'When' is Date and cannot become Number");
  // The three original fields and the first When; the refused second mention adds nothing.
  EXPECT_EQ(t.fields.size(), 4u);
}

// Queries find "amount" as the stored "Amount", so a field of that name could never be read.
TEST(MergeSchemaFields, ANameThatDiffersOnlyInCaseRefusesWithNothingChanged) {
  DatasetSchema s = sales();
  const DatasetSchema before = s;
  // Note is valid and comes first, yet it must not be added either: the clash in letter case is
  // found before any column is appended, unlike a type clash.
  const std::vector<ColumnSpec> columns = {{"Note", Text}, {"amount", Number}};
  EXPECT_EQ(merge_schema_fields(s, columns).error(), "field 'amount' differs from field 'Amount' only in letter case");
  EXPECT_EQ(s, before);

  // A dataset stored with such fields takes them again as they are.
  s.fields.push_back({3, "amount", Number});
  s.next_field_id = 4;
  const DatasetSchema clashing = s;
  // Both names match a stored field exactly, so neither counts as new and the case rule does not
  // apply to them.
  ASSERT_TRUE(merge_schema_fields(s, std::vector<ColumnSpec>{{"amount", Number}, {"Amount", Number}}));
  EXPECT_EQ(s, clashing);
}

// A counter below a held number would give that number a second time and mix two columns.
TEST(MergeSchemaFields, NewNumbersNeverRepeatOneHeld) {
  DatasetSchema s = sales();
  s.fields.push_back({9, "Old", Text});
  // The counter is set below the held number 9 on purpose. The new field must take 10, one above
  // the highest number held, and the counter moves on to 11.
  s.next_field_id = 3;
  const std::vector<ColumnSpec> columns = {{"New", Text}};
  ASSERT_TRUE(merge_schema_fields(s, columns));
  EXPECT_EQ(find_field(s, "New")->field_id, 10u);
  EXPECT_EQ(s.next_field_id, 11u);

  DatasetSchema full = sales();
  // A counter at the largest 32-bit value means nothing is left to give, as it could not step past
  // that number.
  full.next_field_id = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(merge_schema_fields(full, columns).error(), "the dataset has no field numbers left");
  EXPECT_EQ(full.fields.size(), 3u);
  // A known column needs no new number, so merging it works even with the numbers used up.
  EXPECT_TRUE(merge_schema_fields(full, std::vector<ColumnSpec>{{"Amount", Number}}));
}

// A is dropped, B keeps number 1 and becomes a number field, and C takes 2. Filter 0 goes with A,
// and so do both combinations, since each lists field 0 in one place or the other. The result is
// the count of fields, 2.
TEST(ReplaceSchemaFields, SurvivingNamesKeepNumbersAndFiltersOnDroppedFieldsGo) {
  DatasetSchema s;
  s.fields = {{0, "A", Text}, {1, "B", Text}};
  s.next_field_id = 2;
  s.filters = {single(0, 0, {Report}), single(1, 1, {Report}), combination(2, {1, 0}, {Link}),
               combination(3, {0, 1}, {Key})};
  const FilterDef kept = s.filters[1];
  const std::vector<ColumnSpec> columns = {{"B", Number}, {"C", Date}};
  ASSERT_EQ(replace_schema_fields(s, columns), 2u);
  EXPECT_EQ(s.fields, (std::vector<FieldDef>{{1, "B", Number}, {2, "C", Date}}));
  EXPECT_EQ(s.next_field_id, 3u);
  ASSERT_EQ(s.filters.size(), 1u);
  EXPECT_EQ(s.filters[0], kept);  // its value type is not brought along with the field's
}

// Stored are C as 4 and 7, and D as 8. Each mention of a name takes its next unused stored number:
// C gets 4, D gets 8, the second C gets 7. After that nothing stored is left for either name, so
// the third C and the second D take 9 and 10.
TEST(ReplaceSchemaFields, NoTwoFieldsShareANumber) {
  DatasetSchema s;
  s.fields = {{4, "C", Text}, {7, "C", Text}, {8, "D", Text}};
  s.next_field_id = 9;
  const std::vector<ColumnSpec> columns = {{"C", Text}, {"D", Text}, {"C", Text}, {"C", Text}, {"D", Text}};
  ASSERT_EQ(replace_schema_fields(s, columns), 5u);
  EXPECT_EQ(field_ids(s), (FieldIds{4, 8, 7, 9, 10}));
  EXPECT_EQ(s.next_field_id, 11u);
}

TEST(ReplaceSchemaFields, ANewNameThatDiffersOnlyInCaseFromAKeptOneRefusesWithNothingChanged) {
  DatasetSchema s;
  s.fields = {{0, "a", Text}, {1, "B", Text}, {2, "x", Text}, {3, "X", Text}};
  s.next_field_id = 4;
  const DatasetSchema before = s;
  // The new spelling stands before the kept one in the list and is still refused, so the check
  // looks at all the kept names and not only at those already passed.
  EXPECT_EQ(replace_schema_fields(s, std::vector<ColumnSpec>{{"A", Text}, {"a", Text}}).error(),
            "field 'A' differs from field 'a' only in letter case");
  EXPECT_EQ(replace_schema_fields(s, std::vector<ColumnSpec>{{"b", Text}, {"x", Text}, {"", Text}}).error(),
            "a field needs a name");
  EXPECT_EQ(s, before);

  // Stored fields that clash may stay, and a dropped field leaves its spelling free.
  ASSERT_EQ(replace_schema_fields(s, std::vector<ColumnSpec>{{"X", Text}, {"x", Text}, {"b", Text}}), 3u);
  // The fields follow the order of the new columns. X and x keep 3 and 2, while b counts as new
  // and takes 4, because B was dropped.
  EXPECT_EQ(s.fields, (std::vector<FieldDef>{{3, "X", Text}, {2, "x", Text}, {4, "b", Text}}));
}

TEST(ReplaceSchemaFields, RefusedWithNothingChangedWhenNumbersRunOut) {
  DatasetSchema s = sales();
  s.filters = {single(0, 0, {Report})};
  // Leaves exactly one number to give. Two new columns must be refused as a whole, with the filter
  // still in place, rather than stopping after the first.
  s.next_field_id = std::numeric_limits<std::uint32_t>::max() - 1;
  const DatasetSchema before = s;
  EXPECT_EQ(replace_schema_fields(s, std::vector<ColumnSpec>{{"X", Text}, {"Y", Text}}).error(),
            "the dataset has no field numbers left");
  EXPECT_EQ(s, before);
  ASSERT_EQ(replace_schema_fields(s, std::vector<ColumnSpec>{{"X", Text}}), 1u);
  EXPECT_EQ(s.fields[0].field_id, std::numeric_limits<std::uint32_t>::max() - 1);
}

// The list of numbers is matched as a whole and in order: {0, 1} finds filter 0 and {1, 0} finds
// filter 3.
TEST(FindFilter, SingleAndCombinationNeverStandInForEachOther) {
  DatasetSchema s = sales();
  s.filters = {combination(0, {0, 1}, {Link}), single(1, 1, {Report}), single(2, 0, {Key}),
               combination(3, {1, 0}, {Link})};
  // A filter whose list holds one entry is a filter on one field.
  s.filters.push_back(combination(4, {2}, {Manual}));
  struct Case {
    FieldIds ids;
    // Optional because 0 is a real filter number and could not stand for no match.
    std::optional<std::uint32_t> filter_id;
  };
  const Case cases[] = {
      {{0}, 2}, {{1}, 1}, {{2}, 4}, {{0, 1}, 0}, {{1, 0}, 3}, {{0, 2}, {}}, {{}, {}}, {{5}, {}},
  };
  for (const Case& c : cases) {
    const FilterDef* f = find_filter(s, c.ids);
    EXPECT_EQ(f ? std::optional(f->filter_id) : std::nullopt, c.filter_id) << ::testing::PrintToString(c.ids);
  }
}

// The result tells whether the schema changed: true for a new filter or a newly added source,
// false when the source is already listed or the name is not a field. The lower-case region
// therefore adds no filter.
TEST(EnsureFieldFilter, RegistersEachSourceOnce) {
  DatasetSchema s = sales();
  EXPECT_TRUE(ensure_field_filter(s, "Region", Report));
  EXPECT_FALSE(ensure_field_filter(s, "Region", Report));
  EXPECT_TRUE(ensure_field_filter(s, "Region", Key));
  EXPECT_TRUE(ensure_field_filter(s, "Amount", Report));
  EXPECT_FALSE(ensure_field_filter(s, "region", Report));
  ASSERT_EQ(s.filters.size(), 2u);
  EXPECT_EQ(s.filters[0], single(0, 0, {Report, Key}));
  // Type and folding come from the field: Amount is a number, so its filter does not fold case.
  EXPECT_EQ(s.filters[1], (FilterDef{1, 2, Number, false, {}, {Report}}));
  EXPECT_EQ(s.next_filter_id, 2u);
}

// By default a filter with no sources blocks the request: it gains no source, and no second filter
// is made beside it.
TEST(EnsureFieldFilter, FilterWithoutSourcesIsLeftAlone) {
  DatasetSchema s = sales();
  s.filters = {single(0, 0, {})};
  s.next_filter_id = 1;
  EXPECT_FALSE(ensure_field_filter(s, "Region", Manual));
  EXPECT_EQ(s.filters, (std::vector<FilterDef>{single(0, 0, {})}));
}

// With Claim the empty filter takes the source itself instead of a new one being added, so the
// counter stays at 2. The filter on Amount was built as text and is expected back as text: adding
// a source does not correct the type of an existing filter.
TEST(EnsureFieldFilter, AFilterWithoutSourcesCanBeClaimed) {
  DatasetSchema s = sales();
  s.filters = {single(0, 0, {}), single(1, 2, {Manual})};
  s.next_filter_id = 2;
  EXPECT_TRUE(ensure_field_filter(s, "Region", Report, SourcelessFilter::Claim));
  EXPECT_FALSE(ensure_field_filter(s, "Region", Report, SourcelessFilter::Claim));
  EXPECT_TRUE(ensure_field_filter(s, "Amount", Report, SourcelessFilter::Claim));
  EXPECT_EQ(s.filters, (std::vector<FilterDef>{single(0, 0, {Report}), single(1, 2, {Manual, Report})}));
  EXPECT_EQ(s.next_filter_id, 2u);
}

TEST(EnsureFieldFilter, NewFilterNumbersNeverRepeatOneHeld) {
  DatasetSchema s = sales();
  s.filters = {single(6, 1, {Report})};
  // The counter lags behind the held number 6, so the new filter must get 7 and the counter moves
  // to 8.
  s.next_filter_id = 0;
  EXPECT_TRUE(ensure_field_filter(s, "Region", Report));
  EXPECT_EQ(filter_ids(s), (FieldIds{6, 7}));
  EXPECT_EQ(s.next_filter_id, 8u);

  // With no number left the request is answered with false, and no filter is added.
  s.next_filter_id = std::numeric_limits<std::uint32_t>::max();
  EXPECT_FALSE(ensure_field_filter(s, "Amount", Report));
  EXPECT_EQ(s.filters.size(), 2u);
}

// Amount with Region and Region with Amount are two filters, each with its own sources. The outer
// type and folding follow the first name: the first filter is an unfolded number, the second a
// folded text.
TEST(EnsureFieldsFilter, CombinationsAreOrdered) {
  DatasetSchema s = sales();
  const std::vector<std::string> amount_region = {"Amount", "Region"};
  const std::vector<std::string> region_amount = {"Region", "Amount"};
  EXPECT_TRUE(ensure_fields_filter(s, amount_region, Report));
  EXPECT_FALSE(ensure_fields_filter(s, amount_region, Report));
  EXPECT_TRUE(ensure_fields_filter(s, amount_region, Link));
  EXPECT_TRUE(ensure_fields_filter(s, region_amount, Report));
  ASSERT_EQ(s.filters.size(), 2u);
  EXPECT_EQ(s.filters[0], (FilterDef{0, 2, Number, false, {{2, Number, false}, {0, Text, true}}, {Report, Link}}));
  EXPECT_EQ(filter_key(s.filters[1]), (FieldIds{0, 2}));
  EXPECT_EQ(s.filters[1].value_type, Text);
  EXPECT_TRUE(s.filters[1].case_fold);
}

// An unknown name adds nothing, even when a known one stands before it. A single name gives a
// plain filter with an empty list, the same as asking for that one field.
TEST(EnsureFieldsFilter, FewerThanTwoNamesOrAnUnknownName) {
  DatasetSchema s = sales();
  EXPECT_FALSE(ensure_fields_filter(s, std::vector<std::string>{}, Report));
  EXPECT_FALSE(ensure_fields_filter(s, std::vector<std::string>{"Region", "Nope"}, Report));
  EXPECT_TRUE(s.filters.empty());
  EXPECT_TRUE(ensure_fields_filter(s, std::vector<std::string>{"Product"}, Report));
  EXPECT_EQ(s.filters, (std::vector<FilterDef>{single(0, 1, {Report})}));
}

// Releasing removes a source from each filter not in the wanted list, and removes the filter once
// no source remains. A filter that had no sources to begin with is kept.
TEST(ReleaseFilterSource, TakesTheSourceFromFiltersNoLongerWanted) {
  struct Case {
    const char* what;
    FilterDef filter;
    FilterSource source;
    // Field lists still in use, compared in order, so {8, 7} does not protect a filter on {7, 8}.
    std::vector<FieldIds> wanted;
    bool deleted;
    std::vector<FilterSource> sources_after;  // when kept
    bool changed;
  };
  const Case cases[] = {
      {"other sources stay", single(0, 7, {Key, Link}), Link, {}, false, {Key}, true},
      {"last source deletes", single(0, 7, {Link}), Link, {}, true, {}, true},
      {"wanted single", single(0, 7, {Manual}), Manual, {{7}}, false, {Manual}, false},
      {"wanted combination", combination(0, {7, 8}, {Link}), Link, {{8, 7}, {7, 8}}, false, {Link}, false},
      {"other order is not wanted", combination(0, {7, 8}, {Link}), Link, {{8, 7}}, true, {}, true},
      {"source not listed", single(0, 7, {Key}), Link, {}, false, {Key}, false},
      {"no sources", single(0, 7, {}), Link, {}, false, {}, false},
      // A stored list may repeat a source; keeping one copy would leave the filter claimed.
      {"repeated source goes entirely", single(0, 7, {Link, Key, Link}), Link, {}, false, {Key}, true},
      {"repeated last source deletes", single(0, 7, {Link, Link}), Link, {}, true, {}, true},
  };
  for (const Case& c : cases) {
    DatasetSchema s;
    // The filter under test sits between two others that lack the released source, so a wrong
    // removal or a changed order shows in the numbers 1, 0, 2.
    s.filters = {single(1, 1, {Report}), c.filter, single(2, 2, {Report})};
    bool changed = false;
    release_filter_source(s, c.source, c.wanted, changed);
    EXPECT_EQ(changed, c.changed) << c.what;
    if (c.deleted) {
      EXPECT_EQ(filter_ids(s), (FieldIds{1, 2})) << c.what;
    } else {
      EXPECT_EQ(filter_ids(s), (FieldIds{1, 0, 2})) << c.what;
      // The check before it does not stop the test, so the size is tested again before the second
      // filter is read.
      if (s.filters.size() == 3) {
        EXPECT_EQ(s.filters[1].sources, c.sources_after) << c.what;
      }
    }
  }
}

// The filter does not list Link, so nothing is released here, and the flag must keep the true it
// came in with. This lets a caller collect changes over several calls.
TEST(ReleaseFilterSource, LeavesTheChangedFlagSetByEarlierWork) {
  DatasetSchema s;
  s.filters = {single(0, 7, {Key})};
  bool changed = true;
  release_filter_source(s, Link, {}, changed);
  EXPECT_TRUE(changed);
}

// Returns the numbers of the changed filters. Filter 3 lists field 2 twice, and both entries
// change, but its number appears once. An unknown field gives an empty list.
TEST(MakeFieldText, ChangesEveryFilterOnTheFieldOnce) {
  DatasetSchema s = sales();
  s.filters = {single(0, 2, {Report}, Number), single(1, 0, {Report}),
               FilterDef{2, 2, Number, false, {{2, Number, false}, {0, Text, true}}, {Link}},
               FilterDef{3, 1, Text, true, {{1, Text, true}, {2, Number, false}, {2, Number, false}}, {Key}}};
  EXPECT_EQ(make_field_text(s, 2), (FieldIds{0, 2, 3}));
  EXPECT_EQ(s.fields[2].type, Text);
  EXPECT_EQ(s.filters[0], single(0, 2, {Report}));
  EXPECT_EQ(s.filters[2], (FilterDef{2, 2, Text, true, {{2, Text, true}, {0, Text, true}}, {Link}}));
  EXPECT_EQ(s.filters[3].fields[2], (FilterField{2, Text, true}));
  EXPECT_EQ(make_field_text(s, 42), FieldIds{});
}

TEST(RetypeField, FiltersFollowTheNewTypeAndFoldOnlyText) {
  // A text field becomes a number: its filters stop folding case, alone and inside a combination;
  // the other entries of the combination and other fields' filters stay as they were.
  DatasetSchema s = sales();
  s.filters = {single(0, 0, {Report}), single(1, 2, {Report}, Number),
               FilterDef{2, 2, Number, false, {{2, Number, false}, {0, Text, true}}, {Link}}};
  // In filter 2, field 0 is only the second entry, so that entry changes while the outer type,
  // which follows field 2, stays as it was.
  EXPECT_EQ(retype_field(s, 0, Number), (FieldIds{0, 2}));
  EXPECT_EQ(s.fields[0].type, Number);
  EXPECT_EQ(s.filters[0], single(0, 0, {Report}, Number));
  EXPECT_EQ(s.filters[1], single(1, 2, {Report}, Number));
  EXPECT_EQ(s.filters[2], (FilterDef{2, 2, Number, false, {{2, Number, false}, {0, Number, false}}, {Link}}));

  // Field 2 leads the combination, so this time the outer type changes along with the first entry,
  // and the entry for field 0 keeps the type from the step before.
  EXPECT_EQ(retype_field(s, 2, Date), (FieldIds{1, 2}));
  EXPECT_EQ(s.filters[1], single(1, 2, {Report}, Date));
  EXPECT_EQ(s.filters[2], (FilterDef{2, 2, Date, false, {{2, Date, false}, {0, Number, false}}, {Link}}));
}

TEST(InputRowKey, KeyTextsAndRefusals) {
  DatasetSchema s = sales();
  s.fields.push_back({3, "Code", Number});
  using json::Object;
  using json::Value;
  // The row lists its members in a different order from the keys, holds a text with spaces for a
  // text field and for a number field, and has a null.
  const Object row = {{"Amount", 7}, {"Region", " EU "}, {"Code", " 42 "}, {"Product", nullptr}};
  struct Case {
    std::vector<std::string> keys;
    std::string expected;  // a key text, or the refusal when `refused`
    bool refused = false;
  };
  // The parts follow the order of the keys and are joined by the character 0x1F. The literals are
  // split after it because a hex escape would otherwise take in the 7 or the E that follows.
  // Spaces around a text field's value are dropped, so " EU " gives EU. Null counts as missing.
  const Case cases[] = {
      {{"Region", "Amount"}, "EU\x1F" "7"},
      {{"Amount", "Region"}, "7\x1F" "EU"},
      {{"Code"}, " 42 "},  // a number field keeps a text as given
      {{}, "dataset has no key fields", true},
      {{"Region", "Nope"}, "key field 'Nope' is not in the schema", true},
      {{"Product"}, "key field 'Product' is missing", true},
      {{"Region", "region"}, "key field 'region' is not in the schema", true},
  };
  for (const Case& c : cases) {
    s.rows.input = InputKeys{c.keys, {}};
    const auto key = input_row_key(s, row);
    EXPECT_EQ(key.has_value(), !c.refused) << c.expected;
    EXPECT_EQ(key ? *key : key.error(), c.expected);
  }
  // No input settings at all is refused in the same words as an empty key list.
  s.rows.input.reset();
  EXPECT_EQ(input_row_key(s, row).error(), "dataset has no key fields");

  s.rows.input = InputKeys{{"Region"}, {}};
  // A member absent from the row gets the same refusal as one that holds null.
  EXPECT_EQ(input_row_key(s, Object{{"Amount", 7}}).error(), "key field 'Region' is missing");
}

}  // namespace
}  // namespace tabrix::core
