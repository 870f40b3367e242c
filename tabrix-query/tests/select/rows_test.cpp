/*
 * Pins down the helpers that copy, build, widen, join and cut rows, each on literal rows small
 * enough that the expected width and the place of every value can be checked by eye.
 */
#include "tabrix-query/select/rows.hpp"

#include <gtest/gtest.h>

#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

TEST(CloneRow, CopiesAreIndependent) {
  Row row = {txt("abc"), num(1), blank(), boolean(true)};
  Row copy = clone_row(row);
  EXPECT_EQ(copy, row);
  // Writes into the copy's characters instead of assigning a new value, so a copy that shared its
  // text buffer would show up in `row`.
  std::get<std::string>(copy[0].v)[0] = 'X';
  EXPECT_EQ(row[0].as_text(), "abc");
}

TEST(BlankRow, HoldsOnlyBlanks) {
  EXPECT_EQ(blank_row(3), (Row{blank(), blank(), blank()}));
  EXPECT_TRUE(blank_row(0).empty());
}

TEST(RepeatRow, Counts) {
  EXPECT_EQ(repeat_row({}, 3), (std::vector<Row>{{}, {}, {}}));
  EXPECT_TRUE(repeat_row({num(1)}, 0).empty());
  EXPECT_EQ(repeat_row({num(1), txt("a")}, 2), (std::vector<Row>{{num(1), txt("a")}, {num(1), txt("a")}}));
}

TEST(WidenRows, PlacesValuesAtTheOffset) {
  std::vector<Row> rows = {{num(1), txt("a")}, {num(2), txt("b")}};
  // Width 5 at offset 2 leaves two blanks before the two values and 5 - 2 - 2 = 1 after them.
  EXPECT_EQ(widen_rows(std::move(rows), 5, 2),
            (std::vector<Row>{{blank(), blank(), num(1), txt("a"), blank()},
                              {blank(), blank(), num(2), txt("b"), blank()}}));
  EXPECT_EQ(widen_rows({{num(1)}}, 1, 0), (std::vector<Row>{{num(1)}}));
  EXPECT_TRUE(widen_rows({}, 4, 1).empty());
}

TEST(JoinedRow, FillsTheJoinedTablesColumns) {
  const Row scope = {num(1), txt("a"), blank(), blank(), blank()};
  const Row right = {txt("x"), num(2)};
  EXPECT_EQ(joined_row(scope, right, 2), (Row{num(1), txt("a"), txt("x"), num(2), blank()}));
  // At offset 4 only one of the five columns is left, so the 2 is cut and the width stays 5.
  EXPECT_EQ(joined_row(scope, right, 4), (Row{num(1), txt("a"), blank(), blank(), txt("x")}));
  // The left row stays as it was for its next match.
  EXPECT_EQ(scope, (Row{num(1), txt("a"), blank(), blank(), blank()}));
}

TEST(TruncateRows, KeepsTheFirst) {
  std::vector<Row> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({num(i)});
  truncate_rows(ten, 3);
  EXPECT_EQ(ten, (std::vector<Row>{{num(0)}, {num(1)}, {num(2)}}));
  std::vector<Row> two = {{num(0)}, {num(1)}};
  // A limit above the size must not pad the rows.
  truncate_rows(two, 3);
  EXPECT_EQ(two.size(), 2u);
  truncate_rows(two, 0);
  EXPECT_TRUE(two.empty());
}

}  // namespace
}  // namespace tabrix::query
