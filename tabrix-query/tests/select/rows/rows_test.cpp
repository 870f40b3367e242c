#include "select/rows/rows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "tabrix-query/select/rows/flat_rows.hpp"

#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

TEST(CloneRow, CopiesAreIndependent) {
  Row row = {txt("abc"), num(1), blank(), boolean(true)};
  Row copy = clone_row(row);
  EXPECT_EQ(copy, row);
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
  truncate_rows(two, 3);
  EXPECT_EQ(two.size(), 2u);
  truncate_rows(two, 0);
  EXPECT_TRUE(two.empty());
}

// Flat rows hold numbers in place as their bits and mark blanks and other values with NaNs of
// one pattern: a number of that very pattern, or of any other NaN, must come back with its bits.
TEST(FlatRows, GivesBackEveryValueWithItsBits) {
  const double tagged = std::bit_cast<double>(FlatRows::Cell::kTag | 7);
  const double tagged_blank = std::bit_cast<double>(FlatRows::Cell::kBlankBits);
  const std::vector<FormulaValue> values = {
      num(1.5), num(-0.0), num(0), num(std::numeric_limits<double>::quiet_NaN()), num(-std::numeric_limits<double>::quiet_NaN()),
      num(std::numeric_limits<double>::signaling_NaN()), num(std::numeric_limits<double>::infinity()), num(tagged),
      num(tagged_blank), blank(), txt("a"), txt(""), boolean(false)};
  const auto bits_of = [](const FormulaValue& v) { return std::bit_cast<std::uint64_t>(v.as_number()); };
  const auto expect_same = [&](const FormulaValue& got, const FormulaValue& want) {
    ASSERT_EQ(got.kind(), want.kind());
    if (want.is_number()) {
      EXPECT_EQ(bits_of(got), bits_of(want));
    } else {
      EXPECT_EQ(got, want);
    }
  };
  // Rows of two values: each value beside each, appended as values, moved in and, where both
  // are numbers, as columns of doubles; more rows than a block holds.
  FlatRows rows;
  rows.width = 2;
  std::vector<Row> want;
  for (std::size_t round = 0; round < 400; ++round) {
    for (const FormulaValue& a : values) {
      for (const FormulaValue& b : values) {
        const Row row = {a, b};
        if (a.is_number() && b.is_number() && round % 3 == 1) {
          const double xs[2] = {a.as_number(), b.as_number()};
          const double* columns[2] = {&xs[0], &xs[1]};
          rows.append_numbers(columns, 0, 1);
        } else if (round % 3 == 2) {
          Row moved = row;
          rows.append_moved(moved);
          EXPECT_TRUE(moved.empty());
        } else {
          rows.append([&](std::size_t p) -> const FormulaValue& { return row[p]; });
        }
        want.push_back(row);
      }
    }
  }
  ASSERT_EQ(rows.count, want.size());
  FormulaValue slot;
  Row loaded = {txt("x"), num(3)};
  for (std::size_t r = 0; r < want.size(); ++r) {
    for (std::size_t p = 0; p < 2; ++p) {
      expect_same(rows.value(r, p, slot), want[r][p]);
      FormulaValue into = txt("before");
      rows.value_into(r, p, into);
      expect_same(into, want[r][p]);
      // A number held in place reads as one; anything else is a blank or in the list beside.
      const FlatRows::Cell cell = rows.row(r)[p];
      EXPECT_EQ(cell.is_blank(), want[r][p].is_blank());
      if (cell.is_number()) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cell.number()), bits_of(want[r][p]));
      }
    }
    rows.load(r, loaded.data());
    expect_same(loaded[0], want[r][0]);
    expect_same(loaded[1], want[r][1]);
  }
}

// Rows that hold only some positions give back every held value, as appended each way, and a blank
// at every other position, also where the value appended there was none; rows taken from two
// parts copy a value held aside as a value.
TEST(FlatRows, HoldsOnlyThePositionsAskedFor) {
  const std::vector<Row> want = {{txt("a"), num(1), txt("b"), num(2), txt("c")},
                                 {num(3), blank(), num(4), txt("d"), num(5)}};
  const std::vector<std::uint8_t> wanted = {0, 1, 0, 1, 1};
  FlatRows rows;
  rows.hold(wanted);
  ASSERT_EQ(rows.cells(), 3u);
  for (std::size_t round = 0; round < 3000; ++round) {
    const Row& row = want[round % 2];
    if (round % 3 == 2) {
      Row moved = row;
      rows.append_moved(moved);
    } else {
      rows.append([&](std::size_t p) -> const FormulaValue& { return row[p]; });
    }
  }
  FormulaValue slot;
  for (std::size_t r = 0; r < rows.count; ++r) {
    for (std::size_t p = 0; p < 5; ++p) {
      EXPECT_EQ(rows.value(r, p, slot), wanted[p] != 0 ? want[r % 2][p] : blank()) << r << " " << p;
    }
  }
  // Columns of doubles: a held position without a column is a blank.
  FlatRows numbers;
  numbers.hold(std::vector<std::uint8_t>{0, 1, 0, 1, 1});
  const double xs[2][5] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  for (const auto& x : xs) {
    const double* columns[5] = {&x[0], nullptr, &x[2], &x[3], &x[4]};
    numbers.append_numbers(columns, 0, 1);
  }
  for (std::size_t r = 0; r < 2; ++r) {
    const Row got = {numbers.value(r, 0, slot), numbers.value(r, 1, slot), numbers.value(r, 2, slot)};
    EXPECT_EQ(got, (Row{blank(), blank(), blank()}));
    EXPECT_EQ(numbers.value(r, 3, slot), num(xs[r][3]));
    EXPECT_EQ(numbers.value(r, 4, slot), num(xs[r][4]));
  }
  // Cells taken from the held rows (part 0) and from rows holding every position (part 1).
  FlatRows second;
  second.width = 2;
  second.append([](std::size_t p) -> const FormulaValue& {
    static const Row values = {txt("x"), num(9)};
    return values[p];
  });
  FlatRows taken;
  taken.hold(std::vector<std::uint8_t>{1, 1, 1, 0, 1});
  const std::vector<FlatRows::Take> takes = {{0, 2}, {1, 0}, {2, 0}, {0, 0}};
  const std::vector<std::uint32_t> first_rows = {0, 1, 2};
  const std::vector<std::uint32_t> second_rows = {0, 0, 0};
  taken.append_taken(takes, rows, first_rows.data(), second, second_rows.data(), 3);
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(taken.value(r, 0, slot), want[r % 2][4]);
    EXPECT_EQ(taken.value(r, 1, slot), txt("x"));
    EXPECT_EQ(taken.value(r, 2, slot), blank());
    EXPECT_EQ(taken.value(r, 3, slot), blank());
    EXPECT_EQ(taken.value(r, 4, slot), want[r % 2][1]);
  }
}

}  // namespace
}  // namespace tabrix::query
