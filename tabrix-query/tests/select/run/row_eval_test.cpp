/*
 * Checks how query rows are evaluated, sorted and projected against bound expressions. The
 * evaluation tests compare whole results, or the error returned in their place. The sorting tests
 * run in two styles: small hand-written inputs with known answers, and random inputs whose answer
 * comes from a second route, either the full sort or a plain stable sort by `compare_for_order`.
 * In the random tests the last column holds each row's input position, so a tie put in the wrong
 * order shows up even when the keys are equal.
 */
#include "select/run/row_eval.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "select/fake_host.hpp"
#include "select/row_values.hpp"
#include "select/rows/rows.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

// The first of two failing expressions is the one reported.
TEST(EvalList, ValuesInOrderOrTheFirstError) {
  const ClockTexts clock{"2024-01-01T00:00:00", "2024-01-01T12:00:00"};
  const Row row = {num(7), txt("a")};
  std::vector<BoundExpr> exprs;
  // Column 1 is asked for before column 0, so the result has to follow the order of the
  // expressions and not that of the row.
  exprs.push_back(BoundExpr::column(1));
  exprs.push_back(BoundExpr::constant(num(1)));
  exprs.push_back(BoundExpr::column(0));
  EXPECT_EQ(eval_list(exprs, row, clock.eval_context()), (Row{txt("a"), num(1), num(7)}));
  // No expressions give an empty row, which is a success and not an error.
  EXPECT_EQ(eval_list({}, row, clock.eval_context()), Row{});

  std::vector<BoundExpr> failing;
  // A constant that evaluates well comes first, so the failure arrives with one value already
  // computed; the result is still the error alone, not a partial row.
  failing.push_back(BoundExpr::constant(num(1)));
  failing.push_back(failing_call());
  bound::Call other;
  other.name = "OTHERFN";
  failing.push_back(BoundExpr(std::move(other)));
  const auto r = eval_list(failing, row, clock.eval_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown function NOSUCHFN()");
  EXPECT_EQ(r.error().number, kQueryCannotRun);
  EXPECT_EQ(r.error().start, 0u);
  EXPECT_EQ(r.error().end, 0u);
}

TEST(EvalListOverRows, OneValuePerRow) {
  const ClockTexts clock{"2024-01-01T00:00:00", "2024-01-01T12:00:00"};
  // The last row has no columns at all. Reading column 0 of it must give blank, not an error or a
  // read past the end.
  const std::vector<Row> rows = {{num(1)}, {txt("x")}, {}};
  EXPECT_EQ(eval_list_over_rows(BoundExpr::column(0), rows, clock.eval_context()),
            (std::vector<FormulaValue>{num(1), txt("x"), blank()}));
  // With no rows the expression is never evaluated, so even a failing one succeeds with an empty
  // list; the next line gives it rows and it fails.
  EXPECT_EQ(eval_list_over_rows(failing_call(), {}, clock.eval_context()), std::vector<FormulaValue>{});
  EXPECT_FALSE(eval_list_over_rows(failing_call(), rows, clock.eval_context()));
}

std::vector<BoundOrderItem> order_by(std::size_t column, bool desc) {
  std::vector<BoundOrderItem> items;
  items.push_back({BoundExpr::column(column), desc});
  return items;
}

TEST(SortRowsByKeys, EmptiesFirstAndStable) {
  EnvFixture f;
  // Column 0 is the key and column 1 the input position, which `tags` reads back after the sort.
  const std::vector<Row> input = {{num(5), num(0)}, {blank(), num(1)}, {txt(""), num(2)}, {num(12), num(3)},
                                  {num(5), num(4)}};
  const auto tags = [](const std::vector<Row>& rows) {
    std::vector<double> out;
    for (const Row& r : rows) out.push_back(r[1].as_number());
    return out;
  };
  auto rows = input;
  ASSERT_TRUE(sort_rows_by_keys(rows, order_by(0, false), f.env()));
  // The blank (1) and the empty text (2) tie and come first in input order, then the two fives (0,
  // 4), then 12 (3).
  EXPECT_EQ(tags(rows), (std::vector<double>{1, 2, 0, 4, 3}));
  rows = input;
  ASSERT_TRUE(sort_rows_by_keys(rows, order_by(0, true), f.env()));
  // Descending order reverses the keys but not the ties: 12, then the fives as 0, 4, then the
  // empties as 1, 2. Simply reversing the ascending result would give 3, 4, 0, 2, 1 instead.
  EXPECT_EQ(tags(rows), (std::vector<double>{3, 0, 4, 1, 2}));
}

TEST(SortRowsByKeys, KeysOfASingleRowAreStillEvaluated) {
  EnvFixture f;
  std::vector<BoundOrderItem> items;
  items.push_back({failing_call(), false});
  // One row needs no comparison, so a shortcut that returned early for short inputs would hide the
  // error in the key.
  std::vector<Row> one = {{num(1)}};
  const auto r = sort_rows_by_keys(one, items, f.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown function NOSUCHFN()");
  EXPECT_EQ(one, (std::vector<Row>{{num(1)}}));
}

TEST(SortRowsByKeys, AFailingKeyLeavesTheRowsAlone) {
  EnvFixture f;
  // IF(column 0 = 2, NOSUCHFN(), column 0): fails on the second row only.
  bound::Call test;
  test.name = "IF";
  test.function = formula::find_function("IF");
  test.args.push_back(BoundExpr(bound::Binary{formula::BinaryOp::Equal, box(BoundExpr::column(0)),
                                              box(BoundExpr::constant(num(2)))}));
  test.args.push_back(failing_call());
  test.args.push_back(BoundExpr::column(0));
  std::vector<BoundOrderItem> items;
  items.push_back({BoundExpr(std::move(test)), false});
  // The input is in descending order while the sort is ascending, so any row moved before the
  // failure was noticed would show in the comparison below.
  const std::vector<Row> input = {{num(3)}, {num(2)}, {num(1)}};
  auto rows = input;
  EXPECT_FALSE(sort_rows_by_keys(rows, items, f.env()));
  EXPECT_EQ(rows, input);
}

// ORDER BY columns 0 and 1.
std::vector<BoundOrderItem> two_column_items(bool desc0, bool desc1) {
  std::vector<BoundOrderItem> items;
  items.push_back({BoundExpr::column(0), desc0});
  items.push_back({BoundExpr::column(1), desc1});
  return items;
}

// `rows` stably sorted by `compare_for_order` on their first two values themselves, each directed.
std::vector<Row> definition_sorted(std::vector<Row> rows, bool desc0, bool desc1) {
  // Descending order turns the test round to `> 0` instead of negating the result. Equal values
  // thus compare false in both directions, as a strict ordering needs and as stability relies on.
  std::ranges::stable_sort(rows, [&](const Row& a, const Row& b) {
    const auto c0 = compare_for_order(a[0], b[0]);
    if (c0 != 0) return desc0 ? c0 > 0 : c0 < 0;
    const auto c1 = compare_for_order(a[1], b[1]);
    return desc1 ? c1 > 0 : c1 < 0;
  });
  return rows;
}

TEST(SortFirstRowsByKeys, TheFirstRowsAreThoseOfTheFullSort) {
  // Numbers with many ties and blanks take the partial selection; texts mixed in take the full
  // sort. Either way the first rows must be the full stable sort's, in its order.
  EnvFixture f;
  core::test::CaseRandom random(7);
  for (int round = 0; round < 200; ++round) {
    const bool with_texts = round % 4 == 3;
    std::vector<Row> input;
    const std::size_t n = 1 + random.below(300);
    for (std::size_t i = 0; i < n; ++i) {
      // Numbers run from -5 to 14, only 20 different values for up to 300 rows, so ties are
      // frequent and the second key and the input order often decide.
      FormulaValue key = random.chance(8) ? blank() : num(static_cast<double>(random.below(20)) - 5);
      if (with_texts && random.chance(5)) key = txt(random.chance(2) ? "7" : "b");
      input.push_back(Row{std::move(key), num(static_cast<double>(random.below(3))), num(static_cast<double>(i))});
    }
    std::vector<BoundOrderItem> items;
    items.push_back({BoundExpr::column(0), random.chance(2)});
    items.push_back({BoundExpr::column(1), random.chance(2)});
    auto full = input;
    ASSERT_TRUE(sort_rows_by_keys(full, items, f.env()));
    // The count runs from 0 to n + 1, which covers asking for no rows, for all of them and for one
    // more than there are; the loop below therefore stops at the smaller of the two.
    const std::size_t first = random.below(n + 2);
    auto partial = input;
    ASSERT_TRUE(sort_first_rows_by_keys(partial, items, first, f.env()));
    ASSERT_EQ(partial.size(), full.size());
    for (std::size_t i = 0; i < std::min(first, n); ++i) ASSERT_EQ(partial[i], full[i]) << "round " << round;
    // The rows behind the first are all still there, each once.
    ASSERT_TRUE(std::ranges::is_permutation(partial, full)) << "round " << round;
  }
}

TEST(SortFirstRowsByKeys, OrdersAsTheValueComparisonDoes) {
  // Blanks, empty texts, both zeros and extreme numbers against a stable sort by
  // `compare_for_order` on the values themselves: any faster comparison the sort uses for such
  // keys must agree with it, ties (0 and −0, blank and empty text) kept in input order.
  EnvFixture f;
  const std::vector<FormulaValue> pool = {blank(), txt(""), num(0.0), num(-0.0), num(-1e-300), num(1e300),
                                          num(-1e300), num(2.5), num(-2.5), num(1)};
  core::test::CaseRandom random(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Row> input;
    const std::size_t n = 1 + random.below(60);
    for (std::size_t i = 0; i < n; ++i) {
      input.push_back(Row{pool[random.below(pool.size())], pool[random.below(pool.size())],
                          num(static_cast<double>(i))});
    }
    const bool desc0 = random.chance(2);
    const bool desc1 = random.chance(2);
    const std::vector<BoundOrderItem> items = two_column_items(desc0, desc1);
    // The expected order comes from the value comparison directly and not from
    // `sort_rows_by_keys`, so a mistake shared by the full and the partial sort would still be
    // seen.
    const auto expected = definition_sorted(input, desc0, desc1);
    const std::size_t first = random.below(n + 2);
    auto sorted = input;
    ASSERT_TRUE(sort_first_rows_by_keys(sorted, items, first, f.env()));
    for (std::size_t i = 0; i < std::min(first, n); ++i) {
      // Comparing the input position identifies the exact row, including among rows whose keys
      // tie.
      ASSERT_EQ(sorted[i][2], expected[i][2]) << "round " << round << ", row " << i;
    }
  }
}

TEST(SortFirstRowsByKeys, TextKeysOrderAsTheValueComparisonDoes) {
  // Texts equal once trimmed and case-folded, accents, numbers and dates written as texts and
  // booleans: ranked among their distinct values, they must still sort as the values compare,
  // ties in input order, for the first rows of a TOP and for the full sort alike.
  EnvFixture f;
  const std::vector<std::vector<FormulaValue>> pools = {
      {txt("b"), txt("B "), txt(" a"), txt("A"), txt("\xC3\xA9"), txt("E"), txt("e"), txt("10"), txt("9"), txt(""),
       blank(), txt("2024-01-05")},
      {txt("2024-01-05"), txt("Jan 4, 2024"), txt("2024-01-04T00:00:00"), blank()},
      {boolean(true), boolean(false), txt("")},
  };
  core::test::CaseRandom random(13);
  for (int round = 0; round < 60; ++round) {
    // The pools take turns, so a single round never mixes the values of two pools, and each pool
    // serves 20 of the 60 rounds.
    const auto& pool = pools[static_cast<std::size_t>(round) % pools.size()];
    std::vector<Row> input;
    const std::size_t n = 1 + random.below(250);
    for (std::size_t i = 0; i < n; ++i) {
      input.push_back(Row{pool[random.below(pool.size())], num(static_cast<double>(random.below(3))),
                          num(static_cast<double>(i))});
    }
    const bool desc0 = random.chance(2);
    const bool desc1 = random.chance(2);
    const std::vector<BoundOrderItem> items = two_column_items(desc0, desc1);
    const auto expected = definition_sorted(input, desc0, desc1);
    // Even rounds ask for all n rows, odd ones for a random count up to n + 1. As the pools repeat
    // every three rounds, each meets both cases: the first pool has round 0 and round 3.
    const std::size_t first = round % 2 == 0 ? n : random.below(n + 2);
    auto sorted = input;
    ASSERT_TRUE(sort_first_rows_by_keys(sorted, items, first, f.env()));
    for (std::size_t i = 0; i < std::min(first, n); ++i) {
      ASSERT_EQ(sorted[i][2], expected[i][2]) << "round " << round << ", row " << i;
    }
    // This call leaves the rows where they are and returns positions: entry i is the index in
    // `input` of the row that belongs at place i.
    const auto order = order_rows_by_keys(input, items, f.env());
    ASSERT_TRUE(order);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(input[(*order)[i]][2], expected[i][2]) << "round " << round;
  }
}

TEST(ProjectRowsInOrder, ProjectsEachRowAndListsThemInTheOrder) {
  const ClockTexts clock{"2024-01-01T00:00:00", "2024-01-01T12:00:00"};
  std::vector<BoundExpr> items;
  items.push_back(BoundExpr::column(1));
  items.push_back(BoundExpr::constant(num(9)));
  items.push_back(BoundExpr::column(0));
  std::vector<Row> rows = {{num(1), txt("a long text past the small-string size")}, {blank(), txt("b")}, {num(3), txt("")}};
  // Each entry names an input row: the result starts with row 2, then row 0, then row 1. The items
  // also swap the two columns and put a constant between them, so the rows grow from two values to
  // three while being replaced in place.
  const std::size_t order[] = {2, 0, 1};
  ASSERT_TRUE(project_rows_in_order(rows, order, items, clock.eval_context()));
  EXPECT_EQ(rows, (std::vector<Row>{{txt(""), num(9), num(3)},
                                    {txt("a long text past the small-string size"), num(9), num(1)},
                                    {txt("b"), num(9), blank()}}));

  std::vector<BoundExpr> failing;
  failing.push_back(failing_call());
  std::vector<Row> more = {{num(1)}};
  const std::size_t one[] = {0};
  // Only the error is checked here; unlike the sort test with a failing key, nothing is asserted
  // about what `more` holds afterwards.
  const auto r = project_rows_in_order(more, one, failing, clock.eval_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown function NOSUCHFN()");
}

TEST(SortRowsByKeys, StopsWhenTheRunMayNotGoOn) {
  EnvFixture f;
  f.host.cancelled = true;
  // Twice `kRowsPerRunningCheck` rows make the input long enough to reach a check made once per
  // that many rows. The cancellation is set before the sort starts, and it must come back as an
  // error, not as a sorted result.
  std::vector<Row> many(kRowsPerRunningCheck * 2, Row{num(1)});
  const auto r = sort_rows_by_keys(many, order_by(0, false), f.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().number, kScriptCancelled);
}

}  // namespace
}  // namespace tabrix::query
