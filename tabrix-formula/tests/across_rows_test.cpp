// The across-rows functions over lists of values, and window nodes evaluated over a scope's
// positions (once per scope and node) or, without a scope, over the one position at hand.

#include "tabrix-formula/across_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_fixture.hpp"
#include "tabrix-formula/eval.hpp"

namespace tabrix::formula {
namespace {

using test::c_field;
using test::c_num;
using test::c_window;
using test::describe_value;
using test::FakeData;
using test::FakeRow;
using test::FakeRowContext;
using test::FakeScope;

// Expected results are compared as text: each value is rendered by describe_value and the list
// joined, so one string pins a whole run of positions. The first two tests pass plain lists to the
// across-rows functions; the rest build window nodes and run them through evaluate_formula, over a
// FakeScope or without one. The scope is the shared state: it holds the current position, a count
// of evaluations and a result cache keyed by window id. Windows that meet in one scope therefore
// need different ids, and the current position must be set before a node is evaluated.
FormulaValue arn(double x) { return FormulaValue::number(x); }
FormulaValue art(std::string t) { return FormulaValue::text(std::move(t)); }

// The separator is added only once something has been written, so an empty list gives "", which is
// what the RUNNINGTOTAL case without values expects.
std::string across_rows_described(const std::vector<FormulaValue>& values) {
  std::string out;
  for (const FormulaValue& v : values) out += (out.empty() ? "" : ", ") + describe_value(v);
  return out;
}

TEST(AcrossRows, ValuesByFunction) {
  struct Case {
    std::string name;
    std::vector<FormulaValue> values;
    // Unset means list order. A list may be shorter than the values, as in the case that gives two
    // order values for three amounts.
    std::optional<std::vector<FormulaValue>> order;
    // Set only by RANK cases. Of the directions tried, only "ASC" turns the ranking round; " asc"
    // with its space and a truth value leave it descending.
    std::optional<FormulaValue> direction;
    std::string expected;
  };
  const FormulaValue blank;
  // Results are worked out in sorted order but put back at their list positions. Amounts 10, 20,
  // 30 ordered by 3, 1, 2 are added as 20, 30, 10, giving 20, 50, 60, which reads 60, 20, 50 in
  // list order. Ranks are dense: 10, 20, 20, 5 rank 2, 1, 1, 3, with no gap after the tie.
  const Case cases[] = {
      {"RUNNINGTOTAL", {arn(10), arn(20), arn(30)}, {}, {}, "number 10, number 30, number 60"},
      {"RUNNINGTOTAL", {arn(10), art("x"), arn(30)}, {}, {}, "number 10, number 10, number 40"},
      {"runningTotal", {arn(10), arn(20), arn(30)}, {{arn(3), arn(1), arn(2)}}, {}, "number 60, number 20, number 50"},
      // Empty order values come after all others; a missing one counts as empty.
      {"RUNNINGTOTAL", {arn(1), arn(2), arn(4)}, {{blank, arn(5)}}, {}, "number 3, number 2, number 7"},
      {"RUNNINGTOTAL", {}, {}, {}, ""},
      {"PREVIOUS", {art("a"), art("b"), art("c")}, {}, {}, "blank, text 'a', text 'b'"},
      {"PREVIOUS", {art("a"), art("b"), art("c")}, {{arn(2), arn(1), arn(3)}}, {}, "text 'b', blank, text 'a'"},
      // Order values that compare equal (2 and "2") keep list order among them.
      {"PREVIOUS", {art("a"), art("b"), art("c")}, {{arn(2), art("2"), arn(1)}}, {}, "text 'c', text 'a', blank"},
      {"PREVIOUS", {arn(1), blank, FormulaValue::boolean(true)}, {}, {}, "blank, number 1, blank"},
      {"PREVIOUS", {arn(7)}, {}, {}, "blank"},
      {"RANK", {arn(10), arn(20), arn(20), arn(5)}, {}, {}, "number 2, number 1, number 1, number 3"},
      {"RANK", {arn(10), arn(20), arn(20), arn(5)}, {}, art("desc"), "number 2, number 1, number 1, number 3"},
      {"RANK", {arn(10), arn(20), arn(20), arn(5)}, {}, art("ASC"), "number 2, number 3, number 3, number 1"},
      {"RANK", {arn(10), arn(20), arn(5)}, {}, art(" asc"), "number 2, number 1, number 3"},
      {"RANK", {arn(10), arn(20), arn(5)}, {}, FormulaValue::boolean(true), "number 2, number 1, number 3"},
      {"rank", {arn(10), art("n/a"), arn(5), art("10")}, {}, {}, "number 1, blank, number 2, number 1"},
      {"RANK", {arn(0), arn(-0.0), arn(-1)}, {}, {}, "number 1, number 1, number 2"},
      {"PERCENTOFTOTAL", {arn(1), arn(3)}, {}, {}, "number 25, number 75"},
      {"PERCENTOFTOTAL", {arn(0), arn(0)}, {}, {}, "blank, blank"},
      {"PERCENTOFTOTAL", {arn(5), art("x"), arn(-5)}, {}, {}, "blank, blank, blank"},
      {"LAG", {arn(1), arn(2)}, {}, {}, "blank, blank"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const FormulaValue>> order;
    // The span only views the case's own list, which outlives the call. An unset order stays unset
    // and does not become an empty list.
    if (c.order) order = std::span<const FormulaValue>(*c.order);
    EXPECT_EQ(across_rows_described(across_rows_values(c.name, c.values, order, c.direction)), c.expected)
        << c.name << " over " << across_rows_described(c.values);
  }
}

TEST(AcrossRows, ResultsEndWithTheTotalElement) {
  // The text adds nothing to the total, so the sum is 40 and the shares are 25 and 75 percent.
  // Three values give four results, the last being the total element.
  const std::vector<FormulaValue> values{arn(10), art("x"), arn(30)};
  EXPECT_EQ(across_rows_described(across_rows_results("RUNNINGTOTAL", values, std::nullopt, std::nullopt)),
            "number 10, number 10, number 40, number 40");
  // Without values the total element is still there, and a running total over nothing is 0.
  EXPECT_EQ(across_rows_described(across_rows_results("RUNNINGTOTAL", {}, std::nullopt, std::nullopt)), "number 0");
  EXPECT_EQ(across_rows_described(across_rows_results("PERCENTOFTOTAL", values, std::nullopt, std::nullopt)),
            "number 25, blank, number 75, blank");
  // The total element is named exactly; the values themselves take any letter case.
  EXPECT_EQ(across_rows_described(across_rows_results("RunningTotal", values, std::nullopt, std::nullopt)),
            "number 10, number 10, number 40, blank");
}

std::vector<FakeRow> across_rows_positions(std::initializer_list<double> amounts) {
  std::vector<FakeRow> rows;
  // The month is the row's index: rows.size() is read before the row is added, so the first row
  // gets 0.
  for (double a : amounts) rows.push_back({{"Amount", a}, {"Month", static_cast<double>(rows.size())}});
  return rows;
}

// Every position's window value, the position past the end included.
std::string across_rows_over_scope(const CompiledNode& node, FakeData& data, FakeScope& scope) {
  std::vector<FormulaValue> out;
  // The bound is inclusive on purpose: the position equal to the count reads the total element
  // that follows the positions' own results.
  for (std::uint64_t k = 0; k <= scope.position_count(); ++k) {
    scope.set_current(k);
    // The context's own row is empty, so an amount can only come from the scope's positions. A new
    // context for each position also shows that the cached results live in the scope.
    FakeRowContext context(data, {});
    context.set_scope(&scope);
    out.push_back(evaluate_formula(node, context));
  }
  return across_rows_described(out);
}

TEST(WindowNodes, OverAScopeEachPositionIsEvaluatedOnce) {
  struct Case {
    std::string function;
    bool descending;
    bool ordered;
    std::string expected;
  };
  // The amounts are 10, 20, 60 and 5, with a total of 95. With the months running backwards they
  // are added as 5, 60, 20, 10, giving 5, 65, 85, 95, so position 0 shows 95 and position 3 shows
  // 5.
  const Case cases[] = {
      {"RUNNINGTOTAL", true, false, "number 10, number 30, number 90, number 95, number 95"},
      {"RUNNINGTOTAL", true, true, "number 95, number 85, number 65, number 5, number 95"},
      {"PREVIOUS", true, false, "blank, number 10, number 20, number 60, blank"},
      {"RANK", true, false, "number 3, number 2, number 1, number 4, blank"},
      {"RANK", false, false, "number 2, number 3, number 4, number 1, blank"},
      {"PERCENTOFTOTAL", true, false,
       "number 10.526315789473683, number 21.052631578947366, number 63.157894736842103, number "
       "5.2631578947368416, blank"},
  };
  for (const Case& c : cases) {
    FakeData data;
    // The order expression runs the months backwards: 3, 2, 1, 0 for positions 0 to 3.
    std::optional<CompiledNode> order;
    if (c.ordered) {
      order = test::c_binary(BinaryOp::Subtract, c_num(3), c_field("Month", FormulaType::Number));
    }
    // Id 1 can serve for all the cases because each one has a scope, and so a cache, of its own.
    const CompiledNode node = c_window(c.function, c_field("Amount", FormulaType::Number), 1, std::move(order),
                                       c.descending);
    FakeScope scope(data, across_rows_positions({10, 20, 60, 5}));
    EXPECT_EQ(across_rows_over_scope(node, data, scope), c.expected) << c.function;
    // Five positions are read but only four evaluated: the results are kept after they are first
    // computed, and the total element needs no row. An order expression adds nothing to the count.
    EXPECT_EQ(scope.evaluations(), 4u) << c.function << ": the positions are computed once per scope";
  }
}

TEST(WindowNodes, WindowsKeepTheirOwnListsInOneScope) {
  FakeData data;
  FakeScope scope(data, across_rows_positions({1, 2, 3}));
  const CompiledNode total = c_window("RUNNINGTOTAL", c_field("Amount", FormulaType::Number), 7);
  const CompiledNode rank = c_window("RANK", c_field("Amount", FormulaType::Number), 8);
  // RUNNINGTOTAL(Amount) + RANK(Amount) at each position.
  const CompiledNode both = test::c_binary(BinaryOp::Add, c_window("RUNNINGTOTAL", c_field("Amount"), 7),
                                           c_window("RANK", c_field("Amount"), 8));
  // The running totals 1, 3, 6 and the ranks 3, 2, 1 add up to 4, 5, 7. Past the end RANK gives
  // blank, and 6 plus blank is blank.
  EXPECT_EQ(across_rows_over_scope(both, data, scope), "number 4, number 5, number 7, blank");
  // Two windows over three positions make six evaluations; neither window can use the other's
  // list.
  EXPECT_EQ(scope.evaluations(), 6u);
  EXPECT_EQ(scope.result_cache().size(), 2u);
  // A node that finds its id in the cache uses what is there.
  EXPECT_EQ(across_rows_over_scope(total, data, scope), "number 1, number 3, number 6, number 6");
  EXPECT_EQ(across_rows_over_scope(rank, data, scope), "number 3, number 2, number 1, blank");
  // The count stays at six although these two nodes were built separately: sharing ids 7 and 8 is
  // enough to find the cached lists.
  EXPECT_EQ(scope.evaluations(), 6u);
}

TEST(WindowNodes, WithoutAScopeTheOnePositionAtHand) {
  struct Case {
    std::string function;
    FormulaValue argument;
    std::string expected;
  };
  // The single value is treated as a list of one. Its share of the total is -3 / -3, so 100
  // percent, while 0 has no share because the total is 0. The text "7" counts as a number and "x"
  // adds nothing.
  const Case cases[] = {
      {"RANK", arn(5), "number 1"},
      {"RANK", art("n/a"), "blank"},
      {"RUNNINGTOTAL", art("7"), "number 7"},
      {"RUNNINGTOTAL", art("x"), "number 0"},
      {"PREVIOUS", arn(5), "blank"},
      {"PERCENTOFTOTAL", arn(0), "blank"},
      {"PERCENTOFTOTAL", arn(-3), "number 100"},
  };
  for (const Case& c : cases) {
    FakeData data;
    // The constant order expression shows that an order is accepted here too; with one position it
    // can't change the result.
    EXPECT_EQ(describe_value(evaluate_formula(c_window(c.function, test::c_value(c.argument), 3, c_num(1)),
                                              FakeRowContext(data, {}))),
              c.expected)
        << c.function;
  }
  // The argument is read in the caller's context, with its enclosing context.
  FakeData data;
  const FakeRow outer{{"Rate", 4.0}};
  const FakeRowContext enclosing(data, outer);
  // The inner row has no Rate, so the result 4 can only come from the enclosing context having
  // been passed on to the argument.
  const CompiledNode node = c_window("RUNNINGTOTAL", c_field("Rate", FormulaType::Number, ColumnSource::Enclosing), 4);
  EXPECT_EQ(describe_value(evaluate_formula(node, FakeRowContext(data, {}), &enclosing)), "number 4");
}

}  // namespace
}  // namespace tabrix::formula
