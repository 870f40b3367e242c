/*
 * Checks helpers that work on column positions and names: which kind a column of a joined or
 * grouped row has, which columns are in use, and how names match columns or index descriptions.
 * Each test passes small hand-built inputs straight to one function and compares the whole result,
 * so order and repeats count too. No host, dataset or query run is involved, and the tests share
 * no state.
 */
#include "select/run/table_columns.hpp"

#include <gtest/gtest.h>

#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

TableInScope table(std::size_t first, std::vector<ValueKind> kinds) {
  TableInScope t;
  t.first_column = first;
  t.column_count = kinds.size();
  for (std::size_t i = 0; i < kinds.size(); ++i) t.columns.push_back({"c" + std::to_string(i), kinds[i]});
  return t;
}

TEST(CombinedColumnKind, FindsTheTableOfAPosition) {
  std::vector<TableInScope> tables;
  tables.push_back(table(0, {ValueKind::Text, ValueKind::Number, ValueKind::Date}));
  tables.push_back(table(3, {ValueKind::Boolean, ValueKind::Date}));
  // A table whose columns stop short of the next table's offset.
  tables.push_back(table(5, {ValueKind::Number}));
  // Starts at 8 though the table before it ends after position 5, so 6 and 7 belong to no table
  // and must come out as Mixed, as must 9, past the last table.
  tables.push_back(table(8, {ValueKind::Text}));
  struct Case {
    std::size_t position;
    ValueKind kind;
  };
  const Case cases[] = {{0, ValueKind::Text},  {2, ValueKind::Date},  {3, ValueKind::Boolean},
                        {4, ValueKind::Date},  {5, ValueKind::Number}, {6, ValueKind::Mixed},
                        {7, ValueKind::Mixed}, {8, ValueKind::Text},  {9, ValueKind::Mixed}};
  for (const Case& c : cases) EXPECT_EQ(combined_column_kind(tables, c.position), c.kind) << c.position;
}

TEST(GroupedColumnKind, KeysThenTotalsThenNumber) {
  const std::vector<BoundExpr> keys = {BoundExpr::column(0), BoundExpr::column(1)};
  // Column 7 is neither key, so the callback below falls to its default and gives Date.
  const BoundExpr date_column = BoundExpr::column(7);
  const TotalKindInput totals[] = {
      {"COUNT", &date_column},  // fixed: number
      {"COALESCE", &date_column},  // follows its argument
      {"COALESCE", nullptr},       // no argument: number
      {"NOSUCH", &date_column},
  };
  const auto kind = [](const BoundExpr& e) {
    switch (std::get<bound::Column>(e.node).index) {
      case 0: return ValueKind::Text;
      case 1: return ValueKind::Boolean;
      default: return ValueKind::Date;
    }
  };
  // Positions 0 and 1 are the keys, 2 to 5 the totals in order; 6 and 7 lie past both and give
  // Number. Position 5 is Date because NOSUCH takes its argument's kind, as COALESCE does.
  const ValueKind expected[] = {ValueKind::Text, ValueKind::Boolean, ValueKind::Number, ValueKind::Date,
                                ValueKind::Number, ValueKind::Date, ValueKind::Number, ValueKind::Number};
  for (std::size_t p = 0; p < std::size(expected); ++p) {
    EXPECT_EQ(grouped_column_kind(keys, totals, p, kind), expected[p]) << p;
  }
}

TEST(UsedColumnPositions, RangeAndOffset) {
  const std::uint8_t flags[] = {1, 0, 1, 1, 0, 1};
  EXPECT_EQ(used_column_positions(flags, 0, 6), (std::vector<std::size_t>{0, 2, 3, 5}));
  EXPECT_EQ(used_column_positions(flags, 1, 4), (std::vector<std::size_t>{2, 3}));
  // The last argument shifts where flags are read, not what is returned: flags 2, 3 and 4 are 1,
  // 1, 0, giving positions 0 and 1.
  EXPECT_EQ(used_column_positions(flags, 0, 3, 2), (std::vector<std::size_t>{0, 1}));
  // The range runs past the flags: only flags 4 and 5 exist from this offset, and the second is
  // set.
  EXPECT_EQ(used_column_positions(flags, 0, 9, 4), (std::vector<std::size_t>{1}));
}

TEST(ColumnNamesAt, CopiesInOrder) {
  const ScopeColumn cols[] = {{"a", ValueKind::Text}, {"b", ValueKind::Text}, {"c", ValueKind::Text}};
  const std::size_t at[] = {2, 0};
  EXPECT_EQ(column_names_at(cols, at), (std::vector<std::string>{"c", "a"}));
}

TEST(MatchTableColumns, ExactBytesFirstColumn) {
  const ScopeColumn cols[] = {{"amount", ValueKind::Number}, {"x", ValueKind::Text}, {"x", ValueKind::Text}};
  const std::string names[] = {"Amount", "x", "amount", "y"};
  // Pairs are name index, then column index. "Amount" differs in case and "y" has no column, so
  // both are left out; "x" takes column 1, the first of the two.
  EXPECT_EQ(match_table_columns(names, cols), (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {2, 0}}));
}

TEST(UnindexedFilterColumns, CoveredOnlyByNameAndSpace) {
  struct Case {
    std::vector<std::string> conditions, indexes, left;
  };
  // An index covers a column when its text starts with the name and a space, so "xy =" and a bare
  // "x" don't cover x. Only adjacent repeats collapse: x, x, y, x leaves x, y, x.
  const Case cases[] = {
      {{"x"}, {"x ="}, {}},
      {{"x"}, {"x in 3 values"}, {}},
      {{"x"}, {"xy ="}, {"x"}},
      {{"x"}, {"x"}, {"x"}},
      {{"x", "x", "y", "x"}, {}, {"x", "y", "x"}},
      {{"x", "y"}, {"y range"}, {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unindexed_filter_columns(c.conditions, c.indexes), c.left);
}

}  // namespace
}  // namespace tabrix::query
