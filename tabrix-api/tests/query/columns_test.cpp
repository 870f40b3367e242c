// A query dataset's column checks and stored records: the projection onto saved columns, the match
// of result columns with fields, and the stored value of each kind of cell in each kind of field.
#include "query/columns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::api::query_columns_test {
namespace {

using query::FormulaValue;
using query::ResultColumn;
using query::ValueKind;

// The middle member stays empty because no check here depends on it. Text is the default kind, so
// a bare column("Day") is a text column, which the date-field case of the match test relies on.
ResultColumn column(std::string name, ValueKind kind = ValueKind::Text) { return {std::move(name), std::nullopt, kind}; }

std::vector<std::string> names_of(const QueryTextResult& result) {
  std::vector<std::string> names;
  for (const ResultColumn& c : result.columns) names.push_back(c.name);
  return names;
}

// The lowercase names let the projection test tell the result's own spelling from the saved one.
// Margin and Cost must stay absent, because the missing-name test asks for them.
QueryTextResult region_result() {
  QueryTextResult result;
  result.columns = {column("region"), column("total", ValueKind::Number), column("extra")};
  result.rows = {{FormulaValue::text("North"), FormulaValue::number(10), FormulaValue::text("x")},
                 {FormulaValue::text("South"), FormulaValue::number(20), FormulaValue::text("y")}};
  result.versions = {{4, 9}};
  return result;
}

TEST(QueryColumnsChanged, ProjectsOntoTheSavedNamesInTheirOrder) {
  struct Case {
    std::vector<std::string> saved;
    std::vector<std::string> columns;
    std::vector<std::vector<FormulaValue>> rows;
  };
  // An empty saved list means no projection. Total, Region picks positions 1 and 0 and drops
  // extra, so the row North, 10, x becomes 10, North, under the result's own lowercase names. Two
  // saved names that differ only in case both resolve to position 0, so that column and its cells
  // come out twice.
  const Case cases[] = {
      {{}, {"region", "total", "extra"}, region_result().rows},
      {{"Total", "Region"},
       {"total", "region"},
       {{FormulaValue::number(10), FormulaValue::text("North")}, {FormulaValue::number(20), FormulaValue::text("South")}}},
      {{"region", "REGION"},
       {"region", "region"},
       {{FormulaValue::text("North"), FormulaValue::text("North")}, {FormulaValue::text("South"), FormulaValue::text("South")}}},
  };
  for (const Case& c : cases) {
    auto projected = query_columns_changed_error(region_result(), c.saved);
    ASSERT_TRUE(projected) << projected.error().message;
    EXPECT_EQ(names_of(*projected), c.columns);
    EXPECT_EQ(projected->rows, c.rows);
    // Dropping or repeating columns leaves the versions as they were.
    EXPECT_EQ(projected->versions, (std::map<std::uint64_t, std::uint64_t>{{4, 9}}));
  }
}

TEST(QueryColumnsChanged, TheFirstMissingSavedNameFails) {
  // The saved order decides which name is reported. In the second list total is found, Margin
  // fails next and Cost is not mentioned, so the three lists give one message.
  const std::vector<std::vector<std::string>> cases = {{"Margin"}, {"total", "Margin", "Cost"}, {"Margin", "Cost"}};
  for (const auto& saved : cases) {
    auto projected = query_columns_changed_error(region_result(), saved);
    ASSERT_FALSE(projected);
    EXPECT_EQ(projected.error().status, 400);
    EXPECT_EQ(projected.error().code, "invalid");
    EXPECT_EQ(projected.error().message, "The query no longer returns the column Margin");
  }
}

TEST(QueryColumnsChanged, NamesCompareIgnoringAsciiCaseOnly) {
  QueryTextResult result;
  // The names are spelled as UTF-8 bytes. Their first letters share C3 and differ in 84 against
  // A4, which folding A to Z does not bring together, so the saved name counts as missing. The r
  // is no hex digit and therefore ends the escape before it.
  result.columns = {column("\xC3\x84rger")};  // Ärger
  const std::vector<std::string> saved = {"\xC3\xA4rger"};  // ärger
  auto projected = query_columns_changed_error(result, saved);
  ASSERT_FALSE(projected);
  // The message carries the saved spelling, since that is the name the caller asked for.
  EXPECT_EQ(projected.error().message, "The query no longer returns the column \xC3\xA4rger");
}

// The rest of the schema keeps its defaults, because the match is tested on field names and types
// alone.
core::DatasetSchema schema_of(std::vector<core::FieldDef> fields) {
  core::DatasetSchema schema;
  schema.fields = std::move(fields);
  return schema;
}

TEST(ColumnsMatch, SameNamesAndKindsPositionByPosition) {
  const core::DatasetSchema schema = schema_of({{1, "Region", core::FieldType::Text},
                                               {2, "Total", core::FieldType::Number},
                                               {3, "Day", core::FieldType::Date},
                                               {4, "Open", core::FieldType::Text}});
  struct Case {
    const char* what;
    std::vector<ResultColumn> columns;
    bool match;
  };
  // Unlike the projection, the match is strict about case. A text field takes text, boolean and
  // mixed columns but refuses a number column, and a date field refuses text. The swapped list has
  // acceptable names and kinds and fails on their places alone.
  const Case cases[] = {
      {"all equal, a boolean over a text field",
       {column("Region"), column("Total", ValueKind::Number), column("Day", ValueKind::Date),
        column("Open", ValueKind::Boolean)},
       true},
      {"a mixed column over a text field",
       {column("Region", ValueKind::Mixed), column("Total", ValueKind::Number), column("Day", ValueKind::Date),
        column("Open")},
       true},
      {"one name differs in case",
       {column("region"), column("Total", ValueKind::Number), column("Day", ValueKind::Date), column("Open")},
       false},
      {"a number over a text field",
       {column("Region", ValueKind::Number), column("Total", ValueKind::Number), column("Day", ValueKind::Date),
        column("Open")},
       false},
      {"a text over a date field",
       {column("Region"), column("Total", ValueKind::Number), column("Day"), column("Open")},
       false},
      {"one column fewer", {column("Region"), column("Total", ValueKind::Number), column("Day", ValueKind::Date)}, false},
      {"swapped",
       {column("Total", ValueKind::Number), column("Region"), column("Day", ValueKind::Date), column("Open")},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(columns_match(c.columns, schema), c.match) << c.what;
  // No columns against no fields is a match.
  EXPECT_TRUE(columns_match({}, schema_of({})));
}

TEST(StoredCellValue, ByCellAndFieldKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    FormulaValue cell;
    const char* in_number_field;
    const char* in_other_field;
  };
  // A finite number stays a JSON number in a number field and becomes its formula text elsewhere,
  // so 100 gives 100.0 or "100", and negative zero keeps its sign only as a number. JSON has no
  // NaN or infinity, so a number field stores null for them. Text is not converted, even "7" in a
  // number field, and empty text stays distinct from a blank.
  const Case cases[] = {
      {FormulaValue::blank(), "null", "null"},
      {FormulaValue::number(1.5), "1.5", "\"1.5\""},
      {FormulaValue::number(100), "100.0", "\"100\""},
      {FormulaValue::number(1e21), "1e+21", "\"1e+21\""},
      {FormulaValue::number(-0.0), "-0.0", "\"0\""},
      {FormulaValue::number(std::nan("")), "null", "\"NaN\""},
      {FormulaValue::number(inf), "null", "\"Infinity\""},
      {FormulaValue::number(-inf), "null", "\"-Infinity\""},
      {FormulaValue::text("7"), "\"7\"", "\"7\""},
      {FormulaValue::text(""), "\"\"", "\"\""},
      {FormulaValue::boolean(true), "\"TRUE\"", "\"TRUE\""},
      {FormulaValue::boolean(false), "\"FALSE\"", "\"FALSE\""},
  };
  for (const Case& c : cases) {
    const std::string shown = formula::formula_value_text(c.cell);
    // The second argument says whether the target is a number field.
    EXPECT_EQ(core::json::to_compact(stored_cell_value(c.cell, true)), c.in_number_field) << shown;
    EXPECT_EQ(core::json::to_compact(stored_cell_value(c.cell, false)), c.in_other_field) << shown;
  }
}

TEST(ResultRowRecord, PairsPositionsBelowTheShortestList) {
  const std::vector<ResultColumn> columns = {column("Amount", ValueKind::Number), column("Name"), column("Amount"),
                                             column("Flag", ValueKind::Boolean)};
  const std::vector<FormulaValue> cells = {FormulaValue::number(2), FormulaValue::text("a"), FormulaValue::number(3),
                                           FormulaValue::boolean(true)};
  // The third kind is Number although the third column calls itself text, so 3.0 in the full
  // record already comes from this list.
  const std::vector<core::FieldType> all = {core::FieldType::Number, core::FieldType::Text, core::FieldType::Number,
                                            core::FieldType::Text};
  struct Case {
    std::size_t columns, cells, kinds;
    const char* record;
  };
  // The shortest of the three lists sets how many pairs are made: 4 columns, 1 cell and 4 kinds
  // give one pair, and no kinds give an empty record.
  const Case cases[] = {
      // The repeated name keeps its first place and takes the later value.
      {4, 4, 4, R"({"Amount":3.0,"Name":"a","Flag":"TRUE"})"},
      {4, 1, 4, R"({"Amount":2.0})"},
      {2, 4, 4, R"({"Amount":2.0,"Name":"a"})"},
      {4, 4, 0, "{}"},
  };
  // The counts must not exceed the 4 entries of each list, because first() on a span requires that
  // many elements.
  for (const Case& c : cases) {
    const core::json::Object record = result_row_record(std::span(columns).first(c.columns),
                                                        std::span(cells).first(c.cells), std::span(all).first(c.kinds));
    EXPECT_EQ(core::json::to_compact(core::json::Value(record)), c.record);
  }
  // The kind decides, not the column's own: a number under a text kind is its text.
  const std::vector<core::FieldType> as_text(4, core::FieldType::Text);
  EXPECT_EQ(core::json::to_compact(core::json::Value(result_row_record(columns, cells, as_text))),
            R"({"Amount":"3","Name":"a","Flag":"TRUE"})");
}

}  // namespace
}  // namespace tabrix::api::query_columns_test
