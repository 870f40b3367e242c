// The percentile, the stable ordering of positions by value and the percentages of a total.

#include "tabrix-formula/ordering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::formula {
namespace {

using core::test::CaseRandom;

// Pins down percentiles, value orderings, an interruptible merge sort and shares of a total, first
// with small tables of edge cases and then, for percentiles and orderings, with random input. The
// random rounds compare the result with a second way of computing it: Python's quantiles, a stable
// sort by key, or a plain merge sort over the direct comparison. Orderings are lists of positions
// into the values, not sorted values, so ties stay visible and stability can be checked. The three
// small constants and helpers here build the numbers, texts and blanks that the tables and random
// pools are made of.
FormulaValue order_n(double x) { return FormulaValue::number(x); }
FormulaValue order_t(std::string t) { return FormulaValue::text(std::move(t)); }
// A default-constructed value is the blank one. It stands both for a missing cell in the input and
// for a result that can't be computed.
const FormulaValue order_blank;

// The rank is p times one less than the count, taken in the sorted list. For 20 and 10 at 0.9 the
// rank is 0.9, so the answer is 10 + 0.9 * 10 = 19; for 1 to 5 at 0.3 it is 1.2, giving 2 + 0.2 =
// 2.2. The lists are deliberately unsorted in places, as callers need not sort them.
TEST(PercentileOf, InterpolatesBetweenTheNeighboursOfTheRank) {
  struct Case {
    std::vector<double> numbers;
    double p;
    FormulaValue expected;
  };
  const Case cases[] = {
      {{9, 2, 4}, 0.5, order_n(4)},
      {{4, 1, 3, 2}, 0.5, order_n(2.5)},
      {{20, 10}, 0.9, order_n(19)},
      {{7}, 0.0, order_n(7)},
      {{7}, 0.3, order_n(7)},
      {{7}, 1.0, order_n(7)},
      {{}, 0.5, order_blank},
      {{5, -1, 3}, 0.0, order_n(-1)},
      {{5, -1, 3}, 1.0, order_n(5)},
      {{1, 2, 3, 4, 5}, 0.25, order_n(2)},
      {{1, 2, 3, 4, 5}, 0.3, order_n(2.2)},
      // Outside 0…1 the nearer end; NaN as 0: no rank outside the list.
      {{1, 2, 3}, -2.0, order_n(1)},
      {{1, 2, 3}, 7.0, order_n(3)},
      {{1, 2, 3}, std::numeric_limits<double>::quiet_NaN(), order_n(1)},
      {{1, 2, 3}, std::numeric_limits<double>::infinity(), order_n(3)},
  };
  for (const Case& c : cases) {
    const FormulaValue got = percentile_of(c.numbers, c.p);
    // The kind is asserted first, so the blank expected for an empty list is never read as a
    // number.
    ASSERT_EQ(got.kind(), c.expected.kind()) << "p " << c.p;
    if (got.is_number()) {
      // Interpolated results such as 2.2 may differ in their last bits, which this comparison
      // tolerates.
      EXPECT_DOUBLE_EQ(got.as_number(), c.expected.as_number()) << "p " << c.p;
    }
  }
}

// Every percentile from 1 to 99 of random lists agrees with Python's inclusive quantiles (the
// same linear interpolation, computed its own way).
TEST(PercentileOf, AgreesWithPythonsInclusiveQuantiles) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  CaseRandom random;
  std::vector<std::vector<double>> lists;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    // Two numbers at least, because many Python versions raise an error when asked for the
    // quantiles of a single one.
    std::vector<double> numbers(2 + random.below(random.chance(4) ? 500 : 12));
    for (double& x : numbers) {
      // The divisor starts at 1, so it is never zero. Subtracting 500 brings in negative numbers.
      x = static_cast<double>(random.below(2'000'000)) / static_cast<double>(1 + random.below(1000)) - 500;
    }
    std::string line;
    for (const double x : numbers) {
      char buf[40];
      // Seventeen significant digits let Python read back exactly the same double, so a difference
      // can't come from the printing.
      std::snprintf(buf, sizeof buf, "%.17g ", x);
      line += buf;
    }
    lists.push_back(std::move(numbers));
    lines.push_back(std::move(line));
  }
  // Each input line holds one list and yields one output line. Cutting into 100 groups gives 99
  // cut points, the percentiles 1 to 99, and the inclusive method takes the smallest and largest
  // number as the ends of the range.
  const auto printed = core::test::python_output(R"(
import statistics, sys
for line in open(sys.argv[1]):
    data = [float(x) for x in line.split()]
    print(' '.join(repr(q) for q in statistics.quantiles(data, n=100, method='inclusive')))
)", lines);
  ASSERT_TRUE(printed);
  std::istringstream in(*printed);
  std::size_t mismatches = 0;
  for (const std::vector<double>& numbers : lists) {
    std::string line;
    // Output lines are matched to lists by order alone, so a missing line has to end the test
    // here.
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream quantiles(line);
    for (int percent = 1; percent <= 99; ++percent) {
      double expected = 0;
      ASSERT_TRUE(quantiles >> expected);
      const FormulaValue got = percentile_of(numbers, percent / 100.0);
      ASSERT_TRUE(got.is_number());
      // The tolerance is relative for large numbers and absolute below 1: an expected 2000 allows
      // 2e-6, an expected 0.01 allows 1e-9. The count goes up only after a real difference, and
      // the first ten are printed.
      if (std::fabs(got.as_number() - expected) > 1e-9 * std::max(1.0, std::fabs(expected)) && ++mismatches <= 10) {
        ADD_FAILURE() << "percentile " << percent << " of " << numbers.size() << " numbers: ours "
                      << got.as_number() << ", python " << expected;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Positions without a value count as empty and go last in ascending order. The number 2 and the
// text "2" tie, so in that row position 2, holding 1, comes first and 0 and 1 keep their order.
TEST(OrderRowsByValue, OrdersNonEmptyValuesStablyAndEmptyOnesLast) {
  struct Case {
    const char* what;
    std::size_t n;
    std::vector<FormulaValue> values;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"no values", 3, {}, {0, 1, 2}},
      {"numbers", 3, {order_n(3), order_n(1), order_n(2)}, {1, 2, 0}},
      {"texts with a blank", 3, {order_t("b"), order_blank, order_t("a")}, {2, 0, 1}},
      {"a number equals its text", 3, {order_n(2), order_t("2"), order_n(1)}, {2, 0, 1}},
      {"positions beyond the values", 4, {order_n(5), order_n(4)}, {1, 0, 2, 3}},
      {"empty text and blank keep their positions", 5,
       {order_t(""), order_n(1), order_blank, order_n(0), order_t("")}, {3, 1, 0, 2, 4}},
      {"zero positions", 0, {order_n(1)}, {}},
      {"ties among many", 7,
       {order_n(1), order_n(0), order_n(1), order_n(0), order_n(1), order_n(0), order_n(1)},
       {1, 3, 5, 0, 2, 4, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(order_rows_by_value(c.n, c.values), c.expected) << c.what;
}

// Where the values are numbers and blanks, the comparison is a true order, and the result must be
// what a stable sort by (empty last, number) gives.
TEST(OrderRowsByValue, MatchesAStableSortWhereTheOrderIsTotal) {
  CaseRandom random;
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = random.below(300);
    std::vector<FormulaValue> values;
    // The count may fall short of n, which leaves trailing positions without a value.
    for (std::size_t i = 0, count = random.below(n + 1); i < count; ++i) {
      // Whole numbers from a small range repeat often, so the rounds exercise ties as well as
      // order.
      values.push_back(random.chance(5) ? order_blank : order_n(static_cast<double>(random.below(20))));
    }
    std::vector<std::size_t> expected(n);
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    // False sorts before true, so numbers precede empty positions. Empty ones share the key 0.0
    // and therefore keep their order. The bounds check must come first, as p may lie beyond the
    // values.
    const auto key = [&](std::size_t p) {
      const bool empty = p >= values.size() || values[p].is_empty();
      return std::pair(empty, empty ? 0.0 : values[p].as_number());
    };
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    ASSERT_EQ(order_rows_by_value(n, values), expected) << "round " << round;
  }
}

// Mixed kinds make the comparison intransitive (10 < "9" < "a" by texts, while "9" < 10 by
// numbers); the order must still hold every position once, empty values last.
TEST(OrderRowsByValue, StaysAPermutationWhenTheComparisonIsIntransitive) {
  CaseRandom random;
  const FormulaValue pool[] = {order_n(10), order_t("9"), order_t("a"), order_t("10"), order_n(9),
                               order_blank, order_t(""), FormulaValue::boolean(true), order_t("B"),
                               order_n(std::numeric_limits<double>::quiet_NaN())};
  for (int round = 0; round < 300; ++round) {
    std::vector<FormulaValue> values(random.below(200));
    for (FormulaValue& v : values) v = random.pick(pool);
    const std::vector<std::size_t> order = order_rows_by_value(values.size(), values);
    std::vector<bool> seen(values.size());
    for (const std::size_t p : order) {
      // The range is asserted before p is used as an index.
      ASSERT_LT(p, values.size());
      ASSERT_FALSE(seen[p]);
      seen[p] = true;
    }
    // Without empty values both checks below run over an empty range and pass.
    const auto first_empty = std::find_if(order.begin(), order.end(), [&](std::size_t p) { return values[p].is_empty(); });
    EXPECT_TRUE(std::all_of(first_empty, order.end(), [&](std::size_t p) { return values[p].is_empty(); }))
        << "round " << round;
    // Empty values tie with each other, so their positions must still ascend.
    EXPECT_TRUE(std::is_sorted(first_empty, order.end())) << "round " << round;
  }
}

// The order is fixed by the merge rule over `compare_formula_values` itself; the precomputed sort
// keys must not change it, even where the comparison is intransitive. The reference sorts by the
// direct comparison with the same split.
void order_reference_sort(std::vector<std::size_t>& positions, std::size_t from, std::size_t to,
                          const std::vector<FormulaValue>& values) {
  if (to - from < 2) return;
  // The split has to match that of the sort under test. With an intransitive comparison the result
  // depends on which pairs meet, so five elements must divide into two and three here as well.
  const std::size_t mid = from + (to - from) / 2;
  order_reference_sort(positions, from, mid, values);
  order_reference_sort(positions, mid, to, values);
  std::vector<std::size_t> merged;
  std::size_t l = from, r = mid;
  while (l < mid && r < to) {
    const FormulaValue& a = values[positions[l]];
    const FormulaValue& b = values[positions[r]];
    const ValueOrder order = compare_formula_values(b, a);
    // The right element goes first when it is less, when it is non-empty against an empty left one
    // it can't be compared with, or when it ties and has the smaller position. From an ascending
    // start the left half holds the smaller positions, so ties take the left.
    const bool right_first = order == ValueOrder::Less ||
                             (order == ValueOrder::NotComparable && a.is_empty() && !b.is_empty()) ||
                             (order == ValueOrder::Equal && positions[r] < positions[l]);
    merged.push_back(right_first ? positions[r++] : positions[l++]);
  }
  while (l < mid) merged.push_back(positions[l++]);
  while (r < to) merged.push_back(positions[r++]);
  std::copy(merged.begin(), merged.end(), positions.begin() + static_cast<std::ptrdiff_t>(from));
}

TEST(OrderRowsByValue, EqualsTheMergeSortByTheDirectComparison) {
  CaseRandom random;
  // The pool spells like values in several ways, such as 10, "10" and "1e1", so a sort key that
  // reads a text differently from the direct comparison has a chance to show.
  const FormulaValue pool[] = {order_n(10), order_t("9"), order_t("a"), order_t(" A"), order_t("10"), order_n(9),
                               order_blank, order_t(""), FormulaValue::boolean(true), order_t("B"),
                               FormulaValue::boolean(false), order_t("2024-01-05"), order_t("Jan 5, 2024"),
                               order_t("\u00e9"), order_t("e"), order_n(-0.0), order_t("0"), order_t("1e1")};
  for (int round = 0; round < 300; ++round) {
    std::vector<FormulaValue> values(random.below(150));
    for (FormulaValue& v : values) v = random.pick(pool);
    std::vector<std::size_t> expected(values.size());
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    order_reference_sort(expected, 0, expected.size(), values);
    ASSERT_EQ(order_rows_by_value(values.size(), values), expected) << "round " << round;
  }
}

TEST(StableMergeSort, AsksWhetherToGoOnBeforeEachLongMergeAndStopsWhenTold) {
  // Merges of `kMergeCheckedCount` positions and more are asked about: for twice that many, the
  // two halves' merges and the last one. Told to stop, the sort ends at once, the positions left a
  // permutation.
  struct Case {
    std::size_t n;
    int yes;  // the answers of true before the first false; -1: always true
    int asked;
    bool finished;
  };
  // In the last row the two halves' merges use up the two answers of true and the final merge is
  // refused, hence three questions. In the row before, the first question is refused and no other
  // follows.
  const Case cases[] = {{kMergeCheckedCount - 1, -1, 0, true},
                        {kMergeCheckedCount, -1, 1, true},
                        {2 * kMergeCheckedCount, -1, 3, true},
                        {2 * kMergeCheckedCount, 0, 1, false},
                        {2 * kMergeCheckedCount, 2, 3, false}};
  for (const Case& c : cases) {
    std::vector<std::size_t> positions(c.n);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    std::vector<std::size_t> scratch(c.n);
    int asked = 0;
    // Asking for descending order from ascending positions makes the sort move elements. The
    // second callback counts the question before answering it, so with `yes` at 2 it returns true,
    // true, false.
    const bool finished = stable_merge_sort(
        std::span<std::size_t>(positions), std::span<std::size_t>(scratch),
        [](std::size_t a, std::size_t b) { return a > b; },
        [&] { return ++asked, c.yes < 0 || asked <= c.yes; });
    EXPECT_EQ(finished, c.finished) << c.n << " " << c.yes;
    EXPECT_EQ(asked, c.asked) << c.n << " " << c.yes;
    if (finished) {
      EXPECT_TRUE(std::is_sorted(positions.rbegin(), positions.rend())) << c.n;
      continue;
    }
    // A stopped sort leaves an unspecified order, so the positions are sorted again: finding 0 to
    // n-1 shows that none was lost or doubled between the two buffers.
    std::sort(positions.begin(), positions.end());
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(positions[i], i) << c.n << " " << c.yes;
  }
}

// A share is the value over the total times 100, so 1 of 4 gives 25. Truth counts as 1 and the
// text "2" as 2. Dividing 1e308 by 1e-308 overflows to infinity, which becomes blank, and a blank
// keeps its place in the result.
TEST(PercentOfTotalValues, GivesEachShareOrBlank) {
  struct Case {
    const char* what;
    std::vector<FormulaValue> values;
    double total;
    std::vector<FormulaValue> expected;
  };
  const Case cases[] = {
      {"shares", {order_n(1), order_n(3)}, 4, {order_n(25), order_n(75)}},
      {"total zero", {order_n(1), order_n(3)}, 0, {order_blank, order_blank}},
      {"unreadable values", {order_t("x"), order_blank, order_t("")}, 4, {order_blank, order_blank, order_blank}},
      {"readable texts and truth", {order_t("2"), FormulaValue::boolean(true)}, 4, {order_n(50), order_n(25)}},
      {"not finite", {order_n(1e308)}, 1e-308, {order_blank}},
      {"negative total", {order_n(1)}, -4, {order_n(-25)}},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_of_total_values(c.values, c.total), c.expected) << c.what;
}

}  // namespace
}  // namespace tabrix::formula
