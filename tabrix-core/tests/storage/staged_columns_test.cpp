// Marking staged columns and what publishing makes of the marks.

#include "tabrix-core/storage/staged_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// Returns a copy, because the parsed value lives only as long as this call. Text that parses to
// something other than an object gives an empty object.
json::Object object(std::string_view text) {
  const json::Value v = test::parsed(text);
  return v.if_object() ? *v.if_object() : json::Object();
}

// Pins the accepted shapes: a full date, optionally "T" with hours and minutes, then seconds, then
// a fraction, where three digits pass and four do not. Digits of the date and time are taken as
// they come, so "99:99:99" still counts as a date, but a zone offset is range checked: "-23:59"
// passes while "+24:00" and "+02:60" turn the whole text into plain text.
TEST(StagedColumns, TextsAreClassifiedByTheirShape) {
  const struct {
    std::string_view text;
    StagedText kind;
  } cases[] = {
      {"2024-05-01", StagedText::Date},
      {"2024-05-01T10:00", StagedText::Date},
      {"2024-05-01T10:00:00", StagedText::Date},
      {"2024-05-01T10:00:00.1", StagedText::Date},
      {"2024-05-01T10:00:00.123", StagedText::Date},
      {"2024-13-45", StagedText::Date},  // ranges are not checked
      {"2024-05-01T99:99:99", StagedText::Date},
      {"2024-05-01T10:00:00Z", StagedText::ZonedDate},
      {"2024-05-01T10:00Z", StagedText::ZonedDate},
      {"2024-05-01T10:00:00.123Z", StagedText::ZonedDate},
      {"2024-05-01T10:00:00+02:00", StagedText::ZonedDate},
      {"2024-05-01T10:00:00-23:59", StagedText::ZonedDate},
      {"2024-05-01Z", StagedText::Text},  // a zone needs a time
      {"2024-05-01+02:00", StagedText::Text},
      {"2024-05-01T10:00:00+24:00", StagedText::Text},
      {"2024-05-01T10:00:00+02:60", StagedText::Text},
      {"2024-05-01T10:00:00+0200", StagedText::Text},
      {"2024-05-01T10:00:00.1234", StagedText::Text},
      {"2024-05-01T10:00:00.", StagedText::Text},
      {"2024-05-01T10:00:00.1234Z", StagedText::Text},
      {"2024-05-01 10:00", StagedText::Text},
      {"2024-5-01", StagedText::Text},
      {"2024-05-01z", StagedText::Text},
      {"", StagedText::Text},
      {"North", StagedText::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_staged_text(c.text), c.kind) << c.text;
}

// Marking does two jobs in one call: it adds flags to the column list and strips from the row what
// should not be stored. The flags of a column accumulate over rows, so they are only ever compared
// here after a known starting state.
TEST(StagedColumns, RowsMarkTheirColumnsAndDropWhatIsNotStaged) {
  std::vector<ScratchColumn> columns{{"Amount", false, false, false, true}};
  // "__rowId" and "__" go because their names start with two underscores, while "_" stays as an
  // ordinary column. "Note" goes because its value is null.
  json::Object row = object(R"({"When":"2024-05-01","__rowId":7,"Amount":12,"Note":null,"_":"x",)"
                            R"("At":"2024-05-01T10:00:00+02:00","__":1})");
  // The checks below read the row and columns that this call edits in place, so a refusal has to
  // end the test here.
  ASSERT_TRUE(mark_staged_row(columns, row, 1));
  EXPECT_EQ(json::write_json_text(json::Value(std::move(row))),
            R"({"When":"2024-05-01","Amount":12,"_":"x","At":"2024-05-01T10:00:00+02:00"})");
  // "Amount" came in with texts set and gains numbers from the 12 without losing the old flag.
  // Unknown names are appended in row order.
  EXPECT_EQ(json::write_json_text(columns),
            R"([{"name":"Amount","numbers":true,"dates":false,"zonedDates":false,"texts":true},)"
            R"({"name":"When","numbers":false,"dates":true,"zonedDates":false,"texts":false},)"
            R"({"name":"_","numbers":false,"dates":false,"zonedDates":false,"texts":true},)"
            R"({"name":"At","numbers":false,"dates":false,"zonedDates":true,"texts":false}])");

  // A row of null values only registers no column.
  json::Object nulls = object(R"({"Other":null})");
  ASSERT_TRUE(mark_staged_row(columns, nulls, 2));
  EXPECT_EQ(columns.size(), 4U);
}

// The good member "Fresh" stands before the bad one in two rows and after it in the third, so a
// marker that edits as it goes would leave a trace behind.
TEST(StagedColumns, ARowWithAnotherKindOfValueIsRefusedWhole) {
  for (const auto& [row_text, message] : {
           std::pair{R"({"Fresh":"a","Flag":true})", "row 8193: 'Flag' is not a text, number or date"},
           std::pair{R"({"Fresh":1,"List":[1]})", "row 8193: 'List' is not a text, number or date"},
           std::pair{R"({"Obj":{},"Fresh":1})", "row 8193: 'Obj' is not a text, number or date"},
       }) {
    std::vector<ScratchColumn> columns{{"Amount", true, false, false, false}};
    json::Object row = object(row_text);
    const json::Object before = row;
    // The third argument is the row number quoted in the message.
    EXPECT_EQ(mark_staged_row(columns, row, 8193), std::unexpected(std::string(message))) << row_text;
    EXPECT_EQ(columns, (std::vector<ScratchColumn>{{"Amount", true, false, false, false}})) << row_text;
    EXPECT_EQ(row, before) << row_text;
  }
}

// An empty list leaves the filter on its own field id; a filled one takes over from it.
FilterDef filter(std::uint32_t id, std::uint32_t field_id, std::vector<FilterField> fields = {}) {
  FilterDef f;
  f.filter_id = id;
  f.field_id = field_id;
  f.fields = std::move(fields);
  return f;
}

DatasetSchema published_schema() {
  DatasetSchema s;
  s.fields = {{1, "Amount", FieldType::Number}, {2, "When", FieldType::Date}, {3, "Region", FieldType::Text}};
  // Retyping field 1 must therefore reach filters 10 and 11 but not 12, whose list names only
  // field 3. Retyping field 2 reaches 13 alone.
  s.filters = {
      filter(10, 1),
      filter(11, 3, {{3}, {1}}),  // refers through its list
      filter(12, 1, {{3}}),       // its own id does not count
      filter(13, 2),
  };
  return s;
}

// A published field keeps its type while the staged flags fit it and otherwise becomes text, which
// takes anything. A new column gets number or date only when its flags agree on one, and text when
// they mix.
TEST(StagedColumns, PublishingRetypesFieldsAndTypesNewOnes) {
  using C = ScratchColumn;
  // The four flags after a column name are numbers, dates, zoned dates and texts, in that order.
  struct Case {
    std::string name;
    std::vector<C> columns;
    DateTimeMode mode;
    std::vector<TypeChange> already;
    std::string decided;  // type changes, new fields, retyped filters, then the new fields' types
  };
  const auto W = DateTimeMode::WallClock;
  const auto Z = DateTimeMode::Zoned;
  // Zoned dates fit a date field only in zoned mode; under wall clock the same column turns to
  // text. A change already listed is neither repeated nor does it report its filters again, and a
  // column without flags becomes a date.
  const Case cases[] = {
      {"number field with texts", {C{"Amount", true, false, false, true}}, W, {},
       R"([[{"field":"Amount","from":"number","to":"text"}],[],[10,11],[]])"},
      {"number field with numbers only", {C{"Amount", true, false, false, false}}, W, {}, "[[],[],[],[]]"},
      {"number field with dates", {C{"Amount", false, true, false, false}}, W, {},
       R"([[{"field":"Amount","from":"number","to":"text"}],[],[10,11],[]])"},
      {"number field already changed", {C{"Amount", false, false, false, true}}, W,
       {{"Amount", FieldType::Number, FieldType::Text}},
       R"([[{"field":"Amount","from":"number","to":"text"}],[],[],[]])"},
      {"date field, zoned dates, wall clock", {C{"When", false, true, true, false}}, W, {},
       R"([[{"field":"When","from":"date","to":"text"}],[],[13],[]])"},
      {"date field, zoned dates, zoned", {C{"When", false, true, true, false}}, Z, {}, "[[],[],[],[]]"},
      {"date field with numbers", {C{"When", true, false, false, false}}, Z, {},
       R"([[{"field":"When","from":"date","to":"text"}],[],[13],[]])"},
      {"text field with anything", {C{"Region", true, true, true, true}}, W, {}, "[[],[],[],[]]"},
      {"names match exactly", {C{"amount", true, false, false, true}}, W, {},
       R"([[],["amount"],[],[["amount","text"]]])"},
      {"new: numbers only", {C{"Qty", true, false, false, false}}, W, {}, R"([[],["Qty"],[],[["Qty","number"]]])"},
      {"new: numbers and dates", {C{"Qty", true, true, false, false}}, Z, {}, R"([[],["Qty"],[],[["Qty","text"]]])"},
      {"new: dates and zoned dates, zoned", {C{"At", false, true, true, false}}, Z, {},
       R"([[],["At"],[],[["At","date"]]])"},
      {"new: dates and zoned dates, wall clock", {C{"At", false, true, true, false}}, W, {},
       R"([[],["At"],[],[["At","text"]]])"},
      {"new: texts", {C{"Note", false, true, false, true}}, Z, {}, R"([[],["Note"],[],[["Note","text"]]])"},
      {"new: no flag", {C{"Empty", false, false, false, false}}, W, {}, R"([[],["Empty"],[],[["Empty","date"]]])"},
  };
  const DatasetSchema schema = published_schema();
  for (const Case& c : cases) {
    // Deciding writes its results into the scratch, so each case starts from a fresh one while the
    // schema is shared.
    AppendScratch scratch;
    scratch.columns = c.columns;
    scratch.type_changes = c.already;
    const std::vector<NewField> added = decide_published_fields(scratch, schema.fields, schema.filters, c.mode);
    std::vector<std::pair<std::string, FieldType>> types;
    for (const NewField& f : added) types.emplace_back(f.name, f.type);
    // Joining the four results into one JSON array lets a single string state the whole outcome,
    // including lists that must stay empty.
    EXPECT_EQ("[" + json::write_json_text(scratch.type_changes) + "," + json::write_json_text(scratch.new_fields) + "," +
                  json::write_json_text(scratch.retyped_filters) + "," + json::write_json_text(types) + "]",
              c.decided)
        << c.name;
  }

  // A new field is named once however often publishing reads its column.
  AppendScratch twice;
  twice.columns = {C{"Qty", true, false, false, false}};
  // The name is already listed, as after an earlier publishing pass. The field must still be
  // returned with its type, since only the list of names is guarded against repeats.
  twice.new_fields = {"Qty"};
  EXPECT_EQ(decide_published_fields(twice, schema.fields, schema.filters, W), (std::vector<NewField>{{"Qty", FieldType::Number}}));
  EXPECT_EQ(twice.new_fields, std::vector<std::string>{"Qty"});
}

}  // namespace
}  // namespace tabrix::core
