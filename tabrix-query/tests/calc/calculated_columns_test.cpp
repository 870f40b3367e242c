/*
 * Compiles small sets of formulas over one fixed four-column table, then checks the resulting plan
 * and the values it writes into rows. Most tests build the table with sales(), compile it, look at
 * the order, needs or readiness, and evaluate through computed(). Two kinds of index are in play:
 * order and the wanted lists count calculated fields from 0, while needs holds positions of stored
 * columns. In a row, calculated field i sits at stored_count + i, so the first one is at position
 * 4.
 */
#include "tabrix-query/calc/calculated_columns.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace tabrix::query {
namespace calculated_columns_test {

using formula::FormulaType;
using formula::FormulaValue;

// A fixed clock keeps the results independent of when the tests run. The two texts differ in their
// time part, so mixing up today and now would show.
const ClockTexts kClock{"2026-03-04T00:00:00", "2026-03-04T05:06:07"};

// Stored columns Cost, Qty, Price (numbers) and Name (text), in that order.
DatasetTableView sales(std::vector<CalculatedField> calculated, std::optional<std::string> folder = "Finance") {
  DatasetTableView view;
  view.number = 7;
  view.name = "Sales";
  view.folder = std::move(folder);
  // These positions are what the needs lists refer to: Cost 0, Qty 1, Price 2, Name 3. row_of()
  // must fill its values in the same order.
  view.stored_columns = {{"Cost", FormulaType::Number},
                         {"Qty", FormulaType::Number},
                         {"Price", FormulaType::Number},
                         {"Name", FormulaType::Text}};
  view.calculated_fields = std::move(calculated);
  return view;
}

// The type given is Blank for every field, yet the tests expect numbers and texts, so values must
// follow from the formula and not from this type.
CalculatedField calc(std::string name, std::string formula) {
  return {std::move(name), std::move(formula), FormulaType::Blank};
}

// A row with Cost 10, Qty 2, Price 3, Name "ab" and `calc_count` blanks after them.
Row row_of(std::size_t calc_count) {
  std::vector<FormulaValue> row{FormulaValue::number(10), FormulaValue::number(2), FormulaValue::number(3),
                                FormulaValue::text("ab")};
  // The added elements are default values, which the tests treat as blank. With two calculated
  // fields the row has six elements, and the fields occupy positions 4 and 5.
  row.resize(row.size() + calc_count);
  return row;
}

// Returns every calculated position, not just the wanted ones, so a test can also see which fields
// were left blank.
std::vector<FormulaValue> computed(const CalcPlan& plan, std::vector<std::size_t> wanted) {
  Row row = row_of(plan.entries.size());
  eval_calculated_columns(plan, wanted, row);
  return std::vector<FormulaValue>(row.begin() + static_cast<std::ptrdiff_t>(plan.stored_count), row.end());
}

std::vector<bool> readiness(const CalcPlan& plan) {
  std::vector<bool> ready;
  for (const CalcEntry& entry : plan.entries) ready.push_back(entry.ready());
  return ready;
}

TEST(CalculatedColumns, ATableWithoutCalculatedFieldsGivesAnEmptyPlanThatChangesNothing) {
  const CalcPlan plan = compile_calculated_columns(sales({}), kClock);
  EXPECT_TRUE(plan.entries.empty());
  EXPECT_TRUE(plan.order.empty());
  EXPECT_EQ(plan.stored_count, 4u);
  Row row = row_of(0);
  // With nothing to compute, the row must keep both its values and its length.
  eval_calculated_columns(plan, {}, row);
  EXPECT_EQ(row, row_of(0));
}

TEST(CalculatedColumns, AFieldReadingALaterFieldIsComputedAfterIt) {
  const CalcPlan plan = compile_calculated_columns(sales({calc("A", "[B] * 2"), calc("B", "[Price] + 1")}), kClock);
  EXPECT_EQ(plan.order, (std::vector<std::size_t>{1, 0}));
  // A names no stored column itself, but it needs Price (2) through B.
  EXPECT_EQ(plan.needs, (std::vector<std::vector<std::size_t>>{{2}, {2}}));
  // B is 3 + 1 = 4 and A is 4 * 2 = 8. B has a value though only A was wanted, because it comes
  // earlier in the order.
  EXPECT_EQ(computed(plan, {0}), (std::vector{FormulaValue::number(8), FormulaValue::number(4)}));
}

// Needs list stored positions in the order the walk finds them, each once, through any depth
// of calculated fields, and unusable fields keep theirs so that a scan can still load them.
TEST(CalculatedColumns, NeedsFollowCalculatedFieldsToStoredColumns) {
  const CalcPlan plan = compile_calculated_columns(
      sales({calc("A", "[Price] + [B] + [Qty]"), calc("B", "[Qty] * [Cost] + [C]"), calc("C", "[Name] & 'x'"),
             calc("Loop1", "[Loop2] + [Price]"), calc("Loop2", "[Loop1] + [Cost]"), calc("Plain", "1")}),
      kClock);
  // A field's own stored columns come before those reached through other fields: Loop1 lists Price
  // (2) ahead of Loop2's Cost (0), although its formula names Loop2 first. For A, Price and Qty
  // are followed by Cost through B and Name through C, giving 2, 1, 0, 3. The loop between Loop1
  // and Loop2 must not keep the walk from ending.
  EXPECT_EQ(plan.needs, (std::vector<std::vector<std::size_t>>{{2, 1, 0, 3}, {1, 0, 3}, {3}, {2, 0}, {0, 2}, {}}));
}

TEST(CalculatedColumns, CyclesAndWhatReadsThemStayBlankWhileOtherFieldsWork) {
  const CalcPlan plan = compile_calculated_columns(
      sales({calc("A", "[B]"), calc("B", "[A]"), calc("C", "[A] + 1"), calc("D", "[Price]"), calc("Self", "[Self] + 1")}),
      kClock);
  // C is in no cycle itself but reads A, which is, so it is not ready either. D shares the table
  // with them and is unaffected.
  EXPECT_EQ(readiness(plan), (std::vector<bool>{false, false, false, true, false}));
  // Fields that can't be ordered are left out altogether, so asking for all five below computes D
  // alone.
  EXPECT_EQ(plan.order, (std::vector<std::size_t>{3}));
  EXPECT_EQ(computed(plan, {0, 1, 2, 3, 4}),
            (std::vector{FormulaValue{}, FormulaValue{}, FormulaValue{}, FormulaValue::number(3), FormulaValue{}}));
}

TEST(CalculatedColumns, AFormulaThatDoesNotCheckLeavesOnlyItsOwnColumnBlank) {
  struct Case {
    const char* formula;
    bool ready;
  };
  // The display name is "Finance.Sales"; a qualifier matches it in any ASCII letter case only.
  const std::vector<Case> cases = {
      {"[Missing] + 1", false},
      {"[Price] +", false},
      {"NOSUCHFUNCTION([Price])", false},
      {"SUM([Price])", false},
      {"Other[Price]", false},
      {"Finance.Other[Price]", false},
      {"finance.SALES[Price] * 2", true},
      {"Finance.Sales[price] * 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const CalcPlan plan =
        compile_calculated_columns(sales({calc("Bad", c.formula), calc("Good", "[Qty] + 1")}), kClock);
    // The good field beside each formula shows that a failure does not spread to the rest of the
    // plan.
    EXPECT_EQ(readiness(plan), (std::vector<bool>{c.ready, true}));
    // A field that fails its check keeps its place in the order, unlike a field in a cycle, and
    // just leaves a blank.
    EXPECT_EQ(plan.order, (std::vector<std::size_t>{0, 1}));
    // A ready case gives 3 * 2 = 6, and the good field gives 2 + 1 = 3. The last case also writes
    // the column as [price] and still reads Price.
    EXPECT_EQ(computed(plan, {0, 1}),
              (std::vector{c.ready ? FormulaValue::number(6) : FormulaValue{}, FormulaValue::number(3)}));
  }
}

// The table name matches in another letter case here too, and 2 * 5 gives 10.
TEST(CalculatedColumns, WithoutAFolderTheNameAloneQualifies) {
  const CalcPlan plan = compile_calculated_columns(sales({calc("A", "SALES[Qty] * 5")}, std::nullopt), kClock);
  EXPECT_EQ(computed(plan, {0}), (std::vector{FormulaValue::number(10)}));
}

// A field that reads a field whose formula failed sees a blank there and still computes.
TEST(CalculatedColumns, AFieldReadingAFieldThatFailedToCheckReadsBlank) {
  const CalcPlan plan =
      compile_calculated_columns(sales({calc("Bad", "[Missing]"), calc("Uses", "[Bad] & 'z'")}), kClock);
  // Reading a failed field leaves the reader ready, whereas reading a field in a cycle does not.
  // Joining the blank with 'z' gives just "z".
  EXPECT_EQ(readiness(plan), (std::vector<bool>{false, true}));
  EXPECT_EQ(plan.order, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(computed(plan, {1}), (std::vector{FormulaValue{}, FormulaValue::text("z")}));
}

// Order here is X, Y, A, After: X and Y precede the wanted A and are computed though A does not
// read them; After follows A and is not.
TEST(CalculatedColumns, OnlyFieldsUpToTheLastWantedOneAreComputed) {
  const CalcPlan plan = compile_calculated_columns(
      sales({calc("X", "[Qty] + 100"), calc("Y", "[Name] & '!'"), calc("A", "[Price] * 2"), calc("After", "[Cost]")}),
      kClock);
  // No field reads another, so the order is that of definition. The cases below depend on it,
  // hence an assertion that ends the test.
  ASSERT_EQ(plan.order, (std::vector<std::size_t>{0, 1, 2, 3}));
  struct Case {
    std::vector<std::size_t> wanted;
    std::vector<bool> computed;
  };
  // What counts is the wanted field that comes last in the plan's order, not last in the list: {3,
  // 0} runs through After and so computes all four, while {0} stops after X. An empty list
  // computes nothing.
  const std::vector<Case> cases = {
      {{2}, {true, true, true, false}},
      {{0}, {true, false, false, false}},
      {{3, 0}, {true, true, true, true}},
      {{}, {false, false, false, false}},
  };
  // From the sample row: 2 + 100, "ab" with "!", 3 * 2, and Cost as it stands.
  const std::vector<FormulaValue> all{FormulaValue::number(102), FormulaValue::text("ab!"), FormulaValue::number(6),
                                      FormulaValue::number(10)};
  for (const Case& c : cases) {
    std::vector<FormulaValue> expected;
    for (std::size_t i = 0; i < all.size(); ++i) expected.push_back(c.computed[i] ? all[i] : FormulaValue{});
    EXPECT_EQ(computed(plan, c.wanted), expected) << ::testing::PrintToString(c.wanted);
  }
}

TEST(CalculatedColumns, AComputedValueReplacesWhatThePositionHeld) {
  const CalcPlan plan = compile_calculated_columns(sales({calc("A", "[Qty] * 3")}), kClock);
  Row row = row_of(1);
  // Position 4 is the first after the stored columns, so it belongs to A. The old value is a text,
  // so the number must replace its type as well.
  row[4] = FormulaValue::text("stale");
  eval_calculated_columns(plan, std::vector<std::size_t>{0}, row);
  EXPECT_EQ(row[4], FormulaValue::number(6));
}

TEST(CalculatedColumns, TodayAndNowAreTheClockTextsOfTheCompile) {
  const CalcPlan plan = compile_calculated_columns(sales({calc("T", "TODAY()"), calc("N", "NOW()")}), kClock);
  // Evaluation is given no clock, so both values have to come from the compile. They are texts,
  // not a separate date type.
  EXPECT_EQ(computed(plan, {0, 1}), (std::vector{FormulaValue::text(kClock.today), FormulaValue::text(kClock.now)}));
}

// Each field reads the one after it, so ordering walks the whole chain from the first field.
TEST(CalculatedColumns, ALongChainOfFieldsOrdersAndComputes) {
  constexpr std::size_t kFields = 2000;
  std::vector<CalculatedField> fields;
  // Builds F0 to F1998, each adding 1 to the next. The last field, F1999, is added after the loop
  // and reads Qty, which ends the chain.
  for (std::size_t i = 0; i + 1 < kFields; ++i)
    fields.push_back(calc("F" + std::to_string(i), "[F" + std::to_string(i + 1) + "] + 1"));
  fields.push_back(calc("F" + std::to_string(kFields - 1), "[Qty]"));
  const CalcPlan plan = compile_calculated_columns(sales(std::move(fields)), kClock);
  // The size is asserted first because front() and back() are not valid on an empty order.
  ASSERT_EQ(plan.order.size(), kFields);
  EXPECT_EQ(plan.order.front(), kFields - 1);
  EXPECT_EQ(plan.order.back(), 0u);
  // F0 reaches Qty (1) through all the other fields, and it is listed once.
  EXPECT_EQ(plan.needs.front(), (std::vector<std::size_t>{1}));
  const std::vector<FormulaValue> values = computed(plan, {0});
  // F1999 is 2, and each of the 1999 fields above it adds 1, so F0 is 2001.
  EXPECT_EQ(values.front(), FormulaValue::number(2 + static_cast<double>(kFields - 1)));
}

// The scan's row builder runs on several threads with one plan; each thread's rows must get their
// own values (run under the thread sanitizer to see races, not just wrong values).
TEST(CalculatedColumns, OnePlanComputesRowsOnSeveralThreadsAtOnce) {
  const CalcPlan plan = compile_calculated_columns(
      sales({calc("Label", "[Name] & '-' & [B]"), calc("B", "[Qty] * 2 + [Cost]")}), kClock);
  constexpr int kThreads = 4;
  constexpr int kRows = 2000;
  // Each thread counts in its own element, so the counters need no lock. A vector of bool would
  // not do, since its elements can share a byte.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads may
    // still be running.
    threads.emplace_back([&plan, &wrong, t] {
      const std::vector<std::size_t> wanted{0};
      for (int i = 0; i < kRows; ++i) {
        // Cost and Name depend on the thread and Qty on the row, so a value leaking from another
        // thread gives a different label. The two blanks at the end are for Label and B.
        Row row{FormulaValue::number(t), FormulaValue::number(i), FormulaValue::number(0),
                FormulaValue::text("t" + std::to_string(t)), FormulaValue{}, FormulaValue{}};
        eval_calculated_columns(plan, wanted, row);
        // B is Qty * 2 + Cost, so thread 3 at row 5 expects 13 and the label "t3-13". Label is
        // defined before B, so each row also relies on B being computed first.
        const std::string expected = "t" + std::to_string(t) + "-" + std::to_string(i * 2 + t);
        if (row[4] != FormulaValue::text(expected)) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace calculated_columns_test
}  // namespace tabrix::query
