/*
 * Tests the order of values in layers: compare_for_order on two values, the same on precomputed
 * sort keys, sort_rows_by_columns on whole rows, and compare_order_keys with order_keyed_rows on
 * rows that carry their keys and a position. Rows are tagged with their input position before a
 * sort, and the tags read back afterwards show the order and whether ties kept their places.
 * Random columns are checked against slow insertion sorts that use the comparison functions
 * directly.
 */
#include "tabrix-query/select/ordering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tabrix-testing/case_random.hpp"
#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

// Turns an ordering into -1, 0 or 1, so that a swapped comparison can be checked by negating the
// expected number.
int sign(std::weak_ordering c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// A value set that covers every branch of the comparison: empties, booleans, numbers and
// numeric texts, dates, texts that differ only in case, accents or white space.
std::vector<FormulaValue> sample_values() {
  // The two divisions by zero give NaN and infinity, and the bytes C3 A9 are an accented e in
  // UTF-8.
  return {blank(),          txt(""),          txt(" "),          num(0),           num(-1.5),
          num(10),          num(1e21),        num(0.0 / 0.0),    num(1.0 / 0.0),   txt("9"),
          txt("10"),        txt(" 10 "),      txt("10a"),        txt("a"),         txt("A"),
          txt(" a "),       txt("b"),         txt("\xC3\xA9"),   txt("e"),         txt("2024-01-05"),
          txt("2024-01-05T00:00:00"),         txt("Jan 5, 2024"), txt("true"),     txt("0"),
          txt("false"),     boolean(true),    boolean(false),    txt("x y"),       txt("1e3")};
}

TEST(CompareForOrder, Cases) {
  struct Case {
    FormulaValue a, b;
    int expected;
  };
  // Numbers are compared as such only if both sides can be read so: 10 against '9' is 10 > 9,
  // while '10a' against 10 compares '10a' with '10', and the longer text is greater.
  const Case cases[] = {
      {blank(), txt(""), 0},           // empties equal each other
      {blank(), num(-1e300), -1},      // and come before everything
      {txt(""), boolean(false), -1},   //
      {num(5), blank(), 1},            //
      {txt(" "), txt(""), 1},          // a text of spaces is not empty
      {num(10), txt("9"), 1},          // numbers read from texts
      {txt("10a"), num(10), 1},        // otherwise as texts
      {txt("9"), txt("10a"), 1},       //
      {boolean(false), txt("x"), -1},  // by truth: the text is true
      {boolean(false), boolean(true), -1},
      {txt("a"), txt(" A "), 0},       // trimmed and lower-cased
      {txt("A"), txt("b"), -1},
      {txt("2024-01-05"), txt("2024-01-05T00:00:00"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_for_order(c.a, c.b)), c.expected)
        << formula::formula_value_text(c.a) << " vs " << formula::formula_value_text(c.b);
    // Swapping the sides must flip the sign, and a tie must stay a tie.
    EXPECT_EQ(sign(compare_for_order(c.b, c.a)), -c.expected);
  }
}

TEST(CompareForOrder, PrecomputedKeysAnswerAsTheValues) {
  const auto values = sample_values();
  for (const auto& a : values) {
    for (const auto& b : values) {
      // Every ordered pair is tried, each value with itself included. Only agreement between the
      // two overloads is asked for, so the samples need not form a consistent order.
      EXPECT_EQ(sign(compare_for_order(formula::formula_sort_key(a), formula::formula_sort_key(b))),
                sign(compare_for_order(a, b)))
          << "'" << formula::formula_value_text(a) << "' vs '" << formula::formula_value_text(b) << "'";
    }
  }
}

// Tags each row with its input position in column 1 so that the tests can see the order.
std::vector<Row> tagged(const std::vector<FormulaValue>& column) {
  // The value to sort by is in column 0 and the tag in column 1, which tags() reads; rows laid out
  // otherwise cannot use that helper.
  std::vector<Row> rows;
  for (std::size_t i = 0; i < column.size(); ++i) rows.push_back({column[i], num(static_cast<double>(i))});
  return rows;
}

std::vector<int> tags(const std::vector<Row>& rows) {
  std::vector<int> out;
  for (const Row& r : rows) out.push_back(static_cast<int>(r[1].as_number()));
  return out;
}

TEST(SortRowsByColumns, EmptiesFirstAscendingLastDescending) {
  const std::vector<FormulaValue> column = {num(3), blank(), num(1), txt(""), num(2)};
  auto rows = tagged(column);
  const OrderKey asc[] = {{0, false}};
  sort_rows_by_columns(rows, asc);
  EXPECT_EQ(tags(rows), (std::vector<int>{1, 3, 2, 4, 0}));
  rows = tagged(column);
  const OrderKey desc[] = {{0, true}};
  sort_rows_by_columns(rows, desc);
  // Descending is not the ascending result reversed: the empties move to the end but stay 1 before
  // 3, because ties keep their input order.
  EXPECT_EQ(tags(rows), (std::vector<int>{0, 4, 2, 1, 3}));
}

TEST(SortRowsByColumns, TextsEqualOnceFoldedKeepTheirOrder) {
  auto rows = tagged({txt("b"), txt("A"), txt("a"), txt("B"), txt(" A ")});
  const OrderKey asc[] = {{0, false}};
  sort_rows_by_columns(rows, asc);
  // Folded, the column reads b, a, a, b, a, so the rows 1, 2 and 4 come first and then 0 and 3.
  EXPECT_EQ(tags(rows), (std::vector<int>{1, 2, 4, 0, 3}));
}

TEST(SortRowsByColumns, EqualRowsKeepInputOrderInBothDirectionsAtEverySize) {
  for (const std::size_t n : {2u, 19u, 20u, 21u, 41u, 300u}) {
    for (const bool descending : {false, true}) {
      std::vector<FormulaValue> column;
      // Only the values 0, 1 and 2 occur, so the larger sizes consist mostly of ties.
      for (std::size_t i = 0; i < n; ++i) column.push_back(num(static_cast<double>(i % 3)));
      auto rows = tagged(column);
      const OrderKey key[] = {{0, descending}};
      sort_rows_by_columns(rows, key);
      std::vector<int> expected;
      for (int g = 0; g < 3; ++g) {
        // Descending visits the groups as 2, 1, 0, but the positions inside a group still rise.
        // For n = 2 group 2 is empty and the expected order is 1, 0.
        const int group = descending ? 2 - g : g;
        for (std::size_t i = 0; i < n; ++i) {
          if (static_cast<int>(i % 3) == group) expected.push_back(static_cast<int>(i));
        }
      }
      EXPECT_EQ(tags(rows), expected) << n << (descending ? " desc" : " asc");
    }
  }
}

TEST(SortRowsByColumns, LaterKeysBreakTiesAndEmptyKeysLeaveRowsAlone) {
  // Two columns serve as keys here, so the tag is in column 2 and is read by hand below.
  std::vector<Row> rows = {{num(1), txt("b"), num(0)}, {num(2), txt("a"), num(1)},
                           {num(1), txt("c"), num(2)}, {num(2), txt("c"), num(3)}};
  // The first key, descending, puts the rows with 2 ahead; the second, ascending, orders 'a'
  // before 'c' among them and 'b' before 'c' among the rest, giving 1, 3, 0, 2.
  const OrderKey keys[] = {{0, true}, {1, false}};
  sort_rows_by_columns(rows, keys);
  std::vector<int> order;
  for (const Row& r : rows) order.push_back(static_cast<int>(r[2].as_number()));
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));

  const auto before = rows;
  sort_rows_by_columns(rows, {});
  EXPECT_EQ(rows, before);
}

// Insertion sort straight from the definition: right for any order that is consistent.
std::vector<int> reference_order(const std::vector<FormulaValue>& column, bool descending) {
  // Input positions of the rows placed so far, in sorted order; each new row moves left from the
  // end until it meets one it does not precede.
  std::vector<int> pos;
  for (std::size_t i = 0; i < column.size(); ++i) {
    std::size_t j = pos.size();
    while (j > 0) {
      std::weak_ordering c = compare_for_order(column[i], column[static_cast<std::size_t>(pos[j - 1])]);
      // Comparing 0 with the ordering swaps less and greater and leaves equivalent as it is, so
      // ties behave alike in both directions.
      if (descending) c = 0 <=> c;
      // Stopping on equality too keeps a later row behind its equals, which makes this reference
      // stable.
      if (c >= 0) break;
      --j;
    }
    pos.insert(pos.begin() + static_cast<std::ptrdiff_t>(j), static_cast<int>(i));
  }
  return pos;
}

TEST(SortRowsByColumns, MatchesTheDefinitionOnConsistentColumns) {
  core::test::CaseRandom random;
  const char* words[] = {"apple", "Apple", " pear", "\xC3\xA9t\xC3\xA9", "zoo", "Zebra", "2024-02-01", "mid"};
  for (int round = 0; round < 40; ++round) {
    // A column holds numbers or texts beside its empties, never both, because the reference is
    // only meaningful for a consistent order.
    const bool numbers = round % 2 == 0;
    std::vector<FormulaValue> column;
    const std::size_t n = 1 + random.below(120);
    for (std::size_t i = 0; i < n; ++i) {
      if (random.chance(6)) {
        column.push_back(random.chance(2) ? blank() : txt(""));
      } else if (numbers) {
        // Quarters are exact in a double, and the small range makes repeated values likely, so
        // stability is tested as well.
        column.push_back(num(static_cast<double>(random.below(40)) / 4 - 3));
      } else {
        column.push_back(txt(random.pick(words)));
      }
    }
    for (const bool descending : {false, true}) {
      auto rows = tagged(column);
      const OrderKey key[] = {{0, descending}};
      sort_rows_by_columns(rows, key);
      EXPECT_EQ(tags(rows), reference_order(column, descending)) << "round " << round;
    }
  }
}

// Mixed kinds can form a cycle: 10 > '9' as numbers, '9' > '10a' as texts, and '10a' > 10 as texts
// again. No order is then right, so the test asks only that the sort ends and keeps the rows.
TEST(SortRowsByColumns, MixedKindsStillFinishWithEveryRow) {
  core::test::CaseRandom random;
  std::vector<FormulaValue> column;
  for (int i = 0; i < 2000; ++i) {
    switch (random.below(4)) {
      case 0: column.push_back(num(static_cast<double>(random.below(30)))); break;
      case 1: column.push_back(txt(std::to_string(random.below(30)))); break;
      case 2: column.push_back(txt(std::to_string(random.below(30)) + "a")); break;
      default: column.push_back(boolean(random.chance(2))); break;
    }
  }
  auto rows = tagged(column);
  const OrderKey key[] = {{0, false}};
  sort_rows_by_columns(rows, key);
  auto got = tags(rows);
  // With the tags sorted, the result must read 0 to 1999, which shows that no row was lost or
  // doubled.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(CompareOrderKeys, KeysThenPosition) {
  const bool flags[] = {false, true};
  struct Case {
    KeyedRow a, b;
    int expected;
  };
  // In the first case the key decides although position 7 is behind 0. In the last two the shared
  // keys tie, so the positions decide: 3 before 4, and 9 after 2.
  const Case cases[] = {
      {{{num(1), num(5)}, 7}, {{num(2), num(0)}, 0}, -1},
      {{{num(1), num(5)}, 7}, {{num(1), num(9)}, 0}, 1},   // second key descending
      {{{num(1), blank()}, 7}, {{num(1), num(9)}, 0}, 1},  // empty last when descending
      {{{txt("a"), num(5)}, 3}, {{txt("A"), num(5)}, 4}, -1},
      {{{txt("a")}, 9}, {{txt("A"), num(1)}, 2}, 1},  // only the keys both rows have count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_order_keys(c.a, c.b, flags)), c.expected) << c.a.position << " vs " << c.b.position;
    EXPECT_EQ(sign(compare_order_keys(c.b, c.a, flags)), -c.expected);
  }
}

TEST(OrderKeyedRows, FollowsCompareOrderKeysAndBreaksTiesByPosition) {
  core::test::CaseRandom random;
  const bool flags[] = {true, false};
  std::vector<KeyedRow> rows;
  // 37 and 200 have no common factor, so i * 37 % 200 takes each position from 0 to 199 once: 0,
  // 37, 74 and so on. Unique positions mean that no two rows tie completely and just one order is
  // right.
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Positions arrive shuffled: equal keys still come out by position.
    rows.push_back({{num(static_cast<double>(random.below(4))), random.chance(5) ? blank() : txt(random.chance(2) ? "x" : "Y")},
                    (i * 37) % 200});
  }
  // The result is the list of positions in sorted order, not the rows themselves.
  const auto got = order_keyed_rows(rows, flags);
  auto expected = rows;
  std::vector<KeyedRow> sorted;
  for (auto& r : expected) {
    // Finds the first placed row that r must precede; if there is none, the search gives the end
    // and r is appended.
    auto at = std::find_if(sorted.begin(), sorted.end(),
                           [&](const KeyedRow& s) { return compare_order_keys(r, s, flags) < 0; });
    sorted.insert(at, r);
  }
  std::vector<std::uint64_t> want;
  for (const auto& r : sorted) want.push_back(r.position);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tabrix::query
