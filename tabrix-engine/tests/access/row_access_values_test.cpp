/*
 * Checks how row access input becomes stored form: normalising a rule's values, giving ids to
 * added values, carrying renames and removals through a document, and recording how stored values
 * were typed. The tests share one four-field schema, whose field types decide the form of a value:
 * text is trimmed, a date goes to UTC, and a number in a rule stays as it came. Most calls that
 * can refuse go through one helper that turns the result or the refusal's text into a variant, so
 * one comparison covers both. Each test builds its own document by hand, so nothing carries over
 * between them.
 */
#include "tabrix-engine/access/row_access_values.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tabrix::engine {
namespace {

using core::FieldType;
using Entry = core::RowAccessEntry;
using Values = std::vector<std::string>;
using Columns = std::vector<std::string>;

// Text, number and date each have a field here, because each type has its own way of bringing a
// value to one form. The next field id is one above the highest id in use.
core::DatasetSchema values_schema() {
  core::DatasetSchema s;
  s.dataset_id = 4;
  s.name = "Sales";
  s.fields = {{1, "Region", FieldType::Text},
              {2, "Amount", FieldType::Number},
              {3, "Day", FieldType::Date},
              {4, "Note", FieldType::Text}};
  s.next_field_id = 5;
  return s;
}

// What a call gives, or its refusal's display.
template <class T>
std::variant<T, std::string> outcome(std::expected<T, EngineError> got) {
  // The error has to be handled first: dereferencing an expected that holds an error is undefined
  // behaviour.
  if (!got) return got.error().to_string();
  return std::move(*got);
}

// Keys are checked even when their lists are empty, so a misspelt name is refused rather than
// dropped as empty. A rule with no values left gives an empty optional, which is a success and not
// a refusal.
TEST(NormaliseAccessRule, ChecksKeysAndBringsFilterColumnValuesToOneForm) {
  const Columns region_amount_day = {"Region", "Amount", "Day"};
  using Result = std::variant<std::optional<Entry>, std::string>;
  struct Case {
    const char* what;
    Columns columns;
    Entry rule;
    Result expected;
  };
  // In the first case "  North " trims to "North", merges with the other "North" and sorts before
  // "South". In the number case " 5 " and "5" stay two values, and the one with the leading space
  // sorts first. In the date case 16:07:09+02:00 becomes 14:07:09Z, while "soon" is no date and is
  // kept as typed.
  const Case cases[] = {
      {"text values trimmed, sorted, once; every filter column gets a list", region_amount_day,
       {{"Region", {"South", "  North ", "North"}}},
       std::optional<Entry>{{{"Region", {"North", "South"}}, {"Amount", {}}, {"Day", {}}}}},
      {"All values alone stays", {"Region"}, {{"Region", {"*"}}}, std::optional<Entry>{{{"Region", {"*"}}}}},
      {"All values beside another value", {"Region"}, {{"Region", {"north", "*"}}},
       "invalid: user 7: 'Region' mixes All values with other values"},
      // " * " keys as "*" in a text column: stored beside "north" it would read as All values.
      {"a value that keys as All values beside another value", {"Region"}, {{"Region", {" * ", "north"}}},
       "invalid: user 7: 'Region' mixes All values with other values"},
      {"a value that keys as All values alone", {"Region"}, {{"Region", {" * "}}},
       std::optional<Entry>{{{"Region", {"*"}}}}},
      {"number values keep their spaces", {"Amount"}, {{"Amount", {"5", " 5 "}}},
       std::optional<Entry>{{{"Amount", {" 5 ", "5"}}}}},
      {"date values in their normal form", {"Day"}, {{"Day", {"2024-03-05T16:07:09+02:00", "soon"}}},
       std::optional<Entry>{{{"Day", {"2024-03-05T14:07:09Z", "soon"}}}}},
      {"a schema field that is no filter column is copied as it came", {"Region"},
       {{"Note", {" b ", "a", " b "}}, {"Region", {"x"}}},
       std::optional<Entry>{{{"Note", {" b ", "a", " b "}}, {"Region", {"x"}}}}},
      {"an empty list of a field that is no filter column is dropped", {"Region"},
       {{"Note", {}}, {"Region", {"x"}}}, std::optional<Entry>{{{"Region", {"x"}}}}},
      {"only empty lists: nothing", region_amount_day, {{"Region", {}}, {"Note", {}}}, std::optional<Entry>{}},
      {"no lists: nothing", {}, {}, std::optional<Entry>{}},
      {"an unknown key, even with empty lists", region_amount_day, {{"Nope", {}}},
       "invalid: user 7: 'Nope' is not a filter column"},
      {"names differing in case are no match", {"Region"}, {{"region", {"x"}}},
       "invalid: user 7: 'region' is not a filter column"},
      {"no filter columns: every non-empty schema field copied", {}, {{"Region", {" x "}}, {"Note", {}}},
       std::optional<Entry>{{{"Region", {" x "}}}}},
      {"a filter column the schema lacks, with values", {"Region", "Ghost"}, {{"Region", {"x"}}},
       "invalid: unknown field 'Ghost'"},
      {"a filter column the schema lacks, without values", {"Region", "Ghost"}, {{"Region", {}}},
       std::optional<Entry>{}},
  };
  const core::DatasetSchema schema = values_schema();
  // The last argument says whose rule it is. It turns up in refusals about the rule's own keys and
  // values, but not in the one for a filter column that the schema lacks.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(normalise_access_rule(schema, c.columns, c.rule, "user 7")), c.expected) << c.what;
}

// The value is the trimmed text as typed and the key is what duplicates are found by. They differ
// for a date given with an offset.
core::AddedValue added(std::uint64_t id, std::string field, std::string value, std::string key) {
  return {id, std::move(field), std::move(value), std::move(key)};
}

TEST(AssignAddedValueIds, NumbersNewValuesOnFromTheLastIdOncePerKey) {
  const core::DatasetSchema schema = values_schema();
  core::RowAccessDoc doc;
  doc.last_added_value_id = 4;
  doc.added_values = {added(4, "Region", "North", "North")};

  // Only "South", " 7 " and the date get ids, 5, 6 and 7, counting on from 4. The skipped inputs
  // use up no number, so the ids have no gaps.
  const AddedValueInput inputs[] = {
      {0, "Region", "  South "},
      {0, "Region", "South"},        // the same key again in the same request
      {3, "Region", "kept as is"},   // already numbered: left alone
      {0, "Region", "North \t"},     // already in the document
      {0, "Amount", " 7 "},
      {0, "Day", "2024-03-05T16:07:09+02:00"},
  };
  EXPECT_EQ(outcome(assign_added_value_ids(doc, schema, inputs)), (std::variant<bool, std::string>(true)));
  const std::vector<core::AddedValue> expected = {
      added(4, "Region", "North", "North"), added(5, "Region", "South", "South"), added(6, "Amount", "7", "7"),
      added(7, "Day", "2024-03-05T16:07:09+02:00", "2024-03-05T14:07:09Z")};
  EXPECT_EQ(doc.added_values, expected);
  EXPECT_EQ(doc.last_added_value_id, 7u);

  // Nothing new: false, and the counter stays.
  const AddedValueInput known[] = {{0, "Region", "South"}, {9, "Region", "x"}};
  // "South" is found by its key. The input numbered 9 is neither stored nor allowed to raise the
  // counter to 9.
  EXPECT_EQ(outcome(assign_added_value_ids(doc, schema, known)), (std::variant<bool, std::string>(false)));
  EXPECT_EQ(outcome(assign_added_value_ids(doc, schema, {})), (std::variant<bool, std::string>(false)));
  EXPECT_EQ(doc.last_added_value_id, 7u);
  EXPECT_EQ(doc.added_values, expected);
}

TEST(AssignAddedValueIds, NeverGivesAnIdTheDocumentHoldsWhenItsCounterLags) {
  const core::DatasetSchema schema = values_schema();
  core::RowAccessDoc doc;
  // The counter says 2 but the document holds id 9. Numbering goes on from the larger of the two,
  // so the new value gets 10 and the counter catches up.
  doc.last_added_value_id = 2;
  doc.added_values = {added(2, "Region", "A", "A"), added(9, "Region", "B", "B")};
  const AddedValueInput inputs[] = {{0, "Region", "C"}};
  // This only asserts that the call was not refused; the bool inside the result is not looked at.
  // The checks below show that the value was added.
  ASSERT_TRUE(assign_added_value_ids(doc, schema, inputs));
  EXPECT_EQ(doc.added_values.back(), added(10, "Region", "C", "C"));
  EXPECT_EQ(doc.last_added_value_id, 10u);
}

TEST(AssignAddedValueIds, RefusesUnknownFieldsAndBlankOrAllValuesQuotingTheValueAsSent) {
  const core::DatasetSchema schema = values_schema();
  struct Case {
    AddedValueInput input;
    std::string refusal;
  };
  const Case cases[] = {
      {{0, "region", "x"}, "invalid: unknown field 'region'"},
      {{0, "Ghost", "x"}, "invalid: unknown field 'Ghost'"},
      {{0, "Region", "  "}, "invalid: '  ' can't be added as a value"},
      {{0, "Region", ""}, "invalid: '' can't be added as a value"},
      {{0, "Region", " * "}, "invalid: ' * ' can't be added as a value"},
      {{0, "Amount", "*"}, "invalid: '*' can't be added as a value"},
      // U+FEFF is no white space to the trim, but the key loses it: the key would be "*" or empty.
      {{0, "Region", "\xEF\xBB\xBF*"}, "invalid: '\xEF\xBB\xBF*' can't be added as a value"},
      {{0, "Region", "\xEF\xBB\xBF"}, "invalid: '\xEF\xBB\xBF' can't be added as a value"},
  };
  for (const Case& c : cases) {
    // A fresh document for each case means "first" gets id 1 every time.
    core::RowAccessDoc doc;
    // The refused input sits between two good ones, which shows both that earlier additions stay
    // in the document and that the loop stops at the refusal. A caller that wants all or nothing
    // must therefore pass a copy.
    const AddedValueInput inputs[] = {{0, "Region", "first"}, c.input, {0, "Region", "never looked at"}};
    EXPECT_EQ(outcome(assign_added_value_ids(doc, schema, inputs)), (std::variant<bool, std::string>(c.refusal)))
        << c.input.value;
    // What came before the refusal is in the caller's copy only; nothing after it was looked at.
    EXPECT_EQ(doc.added_values, (std::vector{added(1, "Region", "first", "first")})) << c.input.value;
  }
  EXPECT_EQ(outcome(added_value_key(schema, "Region", "  North ")),
            (std::variant<AddedValueKey, std::string>(AddedValueKey{"North", "North"})));
}

// In user 7's Region list, "North" becomes "Nord" and merges with the "Nord" already there, and
// "South" goes, leaving one value. The same text under Team stays, since a change belongs to one
// field.
TEST(ApplyValueChanges, RenamesAndRemovalsReachEveryRuleAndTheWrittenRecordOfTheField) {
  core::RowAccessDoc doc;
  doc.users[7] = {{"Region", {"Nord", "North", "South"}}, {"Team", {"North"}}};
  doc.users[8] = {{"Team", {"x"}}};
  doc.groups[3] = {{"Region", {"South"}}};
  doc.groups[4] = {{"Region", {}}};
  // "East" is in no rule, only in this record, so its entry must be reached without help from the
  // rules.
  doc.written = {{"Region", {{"North", {"north"}}, {"South", {"South"}}, {"East", {"east"}}}},
                 {"Team", {{"North", {"North"}}}}};
  apply_value_changes(doc, "Region", {{"North", "Nord"}, {"East", "Est"}}, {"South"});

  EXPECT_EQ(doc.users[7], (Entry{{"Region", {"Nord"}}, {"Team", {"North"}}}));
  EXPECT_EQ(doc.users[8], (Entry{{"Team", {"x"}}}));
  // A list that loses its last value stays as an empty list; the field is not dropped from the
  // rule.
  EXPECT_EQ(doc.groups[3], (Entry{{"Region", {}}}));
  EXPECT_EQ(doc.groups[4], (Entry{{"Region", {}}}));
  // The spellings of a renamed value are dropped, not moved to the new name, and the field keeps
  // an empty map.
  EXPECT_EQ(doc.written, (WrittenSpellings{{"Region", {}}, {"Team", {{"North", {"North"}}}}}));
}

TEST(CollectWrittenSpellings, KeepsHowEachStoredValueWasTyped) {
  const core::DatasetSchema schema = values_schema();
  const Columns columns = {"Region", "Day"};
  // The raw maps hold the values as sent, and the maps below hold what is stored. User 7's two Day
  // texts and group 3's one all normalise to the same instant, so their spellings gather under one
  // stored value.
  const std::map<std::uint64_t, Entry> raw_users = {
      {7, {{"Day", {"2024-03-05T16:07:09+02:00", " 2024-03-05T14:07:09Z "}}, {"Region", {"  North ", "*"}}}}};
  const std::map<std::uint64_t, Entry> raw_groups = {{3, {{"Day", {" 2024-03-05T15:07:09+01:00"}}}}};
  const std::map<std::uint64_t, Entry> users = {{7, {{"Day", {"2024-03-05T14:07:09Z"}}, {"Region", {"North"}}}}};
  const std::map<std::uint64_t, Entry> groups = {{3, {{"Day", {"2024-03-05T14:07:09Z"}}, {"Region", {"*"}}}}};
  // "5 March" is carried over because its stored value is still in use. "Gone" is dropped because
  // no rule holds it any more.
  const WrittenSpellings stored = {{"Day", {{"2024-03-05T14:07:09Z", {"5 March"}}}},
                                   {"Region", {{"Gone", {"gone"}}}}};
  // All values gets no entry, although group 3 stores it.
  const WrittenSpellings expected = {
      {"Day", {{"2024-03-05T14:07:09Z", {"2024-03-05T15:07:09+01:00", "2024-03-05T16:07:09+02:00", "5 March"}}}},
      {"Region", {{"North", {"North"}}}}};
  EXPECT_EQ(collect_written_spellings(schema, columns, raw_users, raw_groups, users, groups, stored), expected);
}

}  // namespace
}  // namespace tabrix::engine
