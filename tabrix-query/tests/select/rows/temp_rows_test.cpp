// Temp-table rows shared between copies: every copy must behave as an owned table, and the
// blocks a change does not touch must stay shared (that is what makes the copies cheap).

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "tabrix-query/select/rows/temp_rows.hpp"

namespace tabrix::query {
namespace {

Row row(double n) { return Row{FormulaValue::number(n)}; }

std::vector<double> numbers(const TempRows& rows) {
  std::vector<double> out;
  for (const Row& r : rows.to_vector()) out.push_back(r.at(0).as_number());
  return out;
}

TEST(TempRows, CopiesAreIndependentTables) {
  const std::size_t n = TempRows::kBlockRows * 2 + 3;
  TempRows original;
  for (std::size_t i = 0; i < n; ++i) original.push_back(row(static_cast<double>(i)));
  ASSERT_EQ(original.size(), n);

  TempRows copy = original;
  copy.mutable_row(5)[0] = FormulaValue::number(-5);
  copy.push_back(row(1000));
  copy.remove_positions({0, n - 1});

  EXPECT_EQ(original.size(), n);
  EXPECT_EQ(original[5][0], FormulaValue::number(5));
  EXPECT_EQ(original[n - 1][0], FormulaValue::number(static_cast<double>(n - 1)));
  EXPECT_EQ(copy.size(), n - 1);  // one appended, two removed
  EXPECT_EQ(copy[0][0], FormulaValue::number(1));
  EXPECT_EQ(copy[4][0], FormulaValue::number(-5));
  EXPECT_EQ(copy[n - 2][0], FormulaValue::number(1000));

  // Appending to a copy whose last block is shared must not show in the original either.
  TempRows second = original;
  second.push_back(row(7));
  EXPECT_EQ(original.size(), n);
  EXPECT_EQ(second.size(), n + 1);
}

TEST(TempRows, UntouchedBlocksStayShared) {
  TempRows original;
  for (std::size_t i = 0; i < TempRows::kBlockRows * 3; ++i) original.push_back(row(static_cast<double>(i)));
  TempRows copy = original;
  const std::size_t in_third = TempRows::kBlockRows * 2 + 1;
  copy.mutable_row(in_third)[0] = FormulaValue::number(-1);
  EXPECT_EQ(&copy[0], &original[0]);
  EXPECT_EQ(&copy[TempRows::kBlockRows], &original[TempRows::kBlockRows]);
  EXPECT_NE(&copy[in_third], &original[in_third]);

  copy.remove_positions({1});
  EXPECT_EQ(&copy[TempRows::kBlockRows - 1], &original[TempRows::kBlockRows]);
  EXPECT_EQ(copy.size(), TempRows::kBlockRows * 3 - 1);
}

TEST(TempRows, RemovingKeepsTheOrderAndDropsEmptiedBlocks) {
  TempRows rows(std::vector<Row>{row(0), row(1), row(2), row(3)});
  rows.push_back(row(4));
  rows.remove_positions({0, 1, 2, 3});
  EXPECT_EQ(numbers(rows), (std::vector<double>{4}));
  EXPECT_EQ(rows[0][0], FormulaValue::number(4));
  rows.remove_positions({0});
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(rows.blocks().empty());
  rows.push_back(row(9));
  EXPECT_EQ(numbers(rows), (std::vector<double>{9}));
}

}  // namespace
}  // namespace tabrix::query
