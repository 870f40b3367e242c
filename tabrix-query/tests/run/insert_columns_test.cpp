/*
 * Checks the two steps that fit the values of an INSERT to the columns receiving them, without
 * running a statement. The first turns the written names, or their absence, into positions in the
 * target's column list and checks the number of values per row against them. The second converts
 * one value to the kind of its column. Both return either a result or a QueryError, and the tables
 * of cases compare that error whole, including its place where it has one.
 */
#include "run/insert_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabrix::query {
namespace insert_columns_test {

// The length is passed because the name starts with a NUL character: built from the bare literal,
// the string would end there and be empty.
const std::string kHiddenId("\0id", 3);

// #t: Region, a hidden id, Amount, and a column whose name is empty (visible all the same).
std::vector<ResultColumn> columns() {
  return {{"Region", std::nullopt, ValueKind::Text},
          {kHiddenId, std::nullopt, ValueKind::Number},
          {"Amount", std::nullopt, ValueKind::Number},
          {"", std::nullopt, ValueKind::Mixed}};
}

TEST(InsertColumns, VisiblePositionsLeaveOutOnlyNulNames) {
  // Positions index the full column list, hidden columns counted: with index 1 left out, the
  // column after it is still 2, not 1.
  EXPECT_EQ(visible_column_positions(columns()), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_TRUE(visible_column_positions({}).empty());
}

TEST(InsertColumns, MapsWrittenNamesOrEveryVisibleColumn) {
  struct Case {
    std::vector<std::string> written;
    std::size_t values;
    std::vector<std::size_t> positions;  // when it maps
    // 0 marks a case that must map; otherwise the error is compared and positions is ignored.
    std::uint32_t number;                // when it fails
    std::string message;
  };
  // Matching ignores letter case but not accents. A repeated name yields its position twice, an
  // empty name finds the column at 3, and the hidden id can't be reached even when its exact name
  // is written.
  const Case cases[] = {
      {{}, 3, {0, 2, 3}, 0, ""},
      {{"amount", "REGION"}, 2, {2, 0}, 0, ""},
      {{"Region", "region"}, 2, {0, 0}, 0, ""},
      {{""}, 1, {3}, 0, ""},
      {{}, 2, {}, 50006, "#t gets 2 values per row but 3 columns are named; they must match"},
      {{"Amount"}, 2, {}, 50006, "#t gets 2 values per row but 1 columns are named; they must match"},
      {{kHiddenId}, 1, {}, 207, "#t has no column [" + kHiddenId + "]"},
      // The first unknown name is reported; names after it are not looked up.
      {{"Region", "Nope", "Other"}, 3, {}, 207, "#t has no column [Nope]"},
      {{"Régïon"}, 1, {}, 207, "#t has no column [Régïon]"},
  };
  const std::vector<ResultColumn> table = columns();
  for (const Case& c : cases) {
    // 4 and 19 are an arbitrary place in the script, expected back unchanged in each error.
    auto mapped = map_insert_columns(table, c.written, c.values, "#t", 4, 19);
    const std::string label = c.written.empty() ? "(none)" : c.written.front();
    if (c.number == 0) {
      ASSERT_TRUE(mapped.has_value()) << label << ": " << mapped.error().message;
      EXPECT_EQ(*mapped, c.positions) << label;
    } else {
      ASSERT_FALSE(mapped.has_value()) << label;
      EXPECT_EQ(mapped.error(), QueryError::at(c.message, c.number, 4, 19)) << label;
    }
  }
}

TEST(InsertColumns, CellsTakeTheirColumnsKind) {
  const auto num = [](double x) { return FormulaValue::number(x); };
  const auto txt = [](std::string s) { return FormulaValue::text(std::move(s)); };
  struct Case {
    ValueKind kind;
    FormulaValue in;
    FormulaValue out;
    std::string problem;  // when it fails
  };
  const Case cases[] = {
      {ValueKind::Number, txt("12.5"), num(12.5), ""},
      {ValueKind::Number, txt("abc"), {}, "Row 3: 'abc' isn't a number for [Col]"},
      {ValueKind::Number, txt(""), {}, ""},
      {ValueKind::Text, num(5), txt("5"), ""},
      {ValueKind::Date, txt("2024-01-02"), txt("2024-01-02T00:00:00"), ""},
      {ValueKind::Date, num(3), {}, "Row 3: '3' isn't a date for [Col]"},
      {ValueKind::Boolean, txt("false"), FormulaValue::boolean(false), ""},
      // A column of unknown kind keeps what it gets, an empty text becoming blank.
      {ValueKind::Mixed, txt(""), {}, ""},
      {ValueKind::Mixed, num(3), num(3), ""},
      {ValueKind::Mixed, txt(" "), txt(" "), ""},
      {ValueKind::Mixed, FormulaValue::boolean(true), FormulaValue::boolean(true), ""},
  };
  for (const Case& c : cases) {
    const ResultColumn column{"Col", std::nullopt, c.kind};
    // The 3 is the row number that the messages quote as "Row 3".
    auto stored = convert_cell_for_column(c.in, column, 3);
    if (c.problem.empty()) {
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
      EXPECT_EQ(*stored, c.out) << c.problem;
    } else {
      ASSERT_FALSE(stored.has_value()) << c.problem;
      // Built with make, not at: a conversion error has no place of its own.
      EXPECT_EQ(stored.error(), QueryError::make(c.problem, 50006));
    }
  }
}

}  // namespace insert_columns_test
}  // namespace tabrix::query
