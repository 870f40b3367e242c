// CSV quoting of one cell, as a table of its edge cases.
#include "exports/csv_field.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::csv_field_test {
namespace {

using core::json::Value;

Value json(const std::string& text) { return core::test::parsed(text); }

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* value;  // JSON
    const char* csv;
  };
  const Case cases[] = {
      {"null", ""},
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("inner space")", "inner space"},
      {R"(" leading")", R"(" leading")"},
      {R"("trailing ")", R"("trailing ")"},
      {R"("\tends in a tab\t")", "\tends in a tab\t"},
      {R"("say \"hi\"")", R"("say ""hi""")"},
      {R"("a,b")", R"("a,b")"},
      {R"("line\nbreak")", "\"line\nbreak\""},
      {R"("cr\r")", "\"cr\r\""},
      {"true", "true"},
      {"12.5", "12.5"},
      {"[1,2]", R"("[1,2]")"},
      {R"({"a":"b"})", R"("{""a"":""b""}")"},
      // Left as the export writes them today (a spreadsheet may read these as formulas).
      {R"("=1+2")", "=1+2"},
      {R"("@cmd")", "@cmd"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_field(json(c.value)), c.csv) << c.value;
}

// A line gathers its cells in one text: each cell's quoting looks at that cell alone.
TEST(CsvField, AppendedCellsAreQuotedOnTheirOwn) {
  std::string line = "a,b";
  append_csv_field(line, json(R"(["x","y"])"));
  line += ',';
  append_csv_field(line, json(R"("plain")"));
  line += ',';
  append_csv_field(line, json("null"));
  line += ',';
  append_csv_field(line, json(R"(" edge")"));
  EXPECT_EQ(line, R"(a,b"[""x"",""y""]",plain,," edge")");
}

}  // namespace
}  // namespace tabrix::api::csv_field_test
