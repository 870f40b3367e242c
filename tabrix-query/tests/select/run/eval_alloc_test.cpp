// Evaluation runs once per row of every scan and join: for numbers and booleans it must not touch
// the heap. The test program counts its allocations (heap_count.hpp).

#include <gtest/gtest.h>

#include "tabrix-testing/heap_count.hpp"
#include "select/select_test_support.hpp"

namespace tabrix::query {
namespace {

// Reads the allocation counter right before and right after one evaluation and expects no change.
// Binding and the making of the context come before the first reading, so what they allocate does
// not count.
TEST(EvalQueryExprAllocations, NumbersAndBooleansAllocateNothing) {
  const std::string_view texts[] = {
      "[n] * 2 + [m] > 3 AND NOT [b]",
      "ABS([n] - 10) BETWEEN 0 AND 10 OR [m] IN (1, 2, 3)",
      "IF([n] > 0, [m], 0) + COALESCE([z], [n]) + ABS([n] / 3)",
      "CASE([n] = 1, 10, [n] = 4, 40, 0) + SWITCH([m], 1, 2, 3) - IFNULL([z], 7)",
      "[z] IS NULL AND [n] <> [m]",
  };
  test::EnvFixture fx;
  QueryEnv env = fx.env();
  std::vector<TableInScope> tables;
  tables.push_back(test::scope_table("t", {{"n", ValueKind::Number},
                                           {"m", ValueKind::Number},
                                           {"b", ValueKind::Boolean},
                                           {"z", ValueKind::Mixed}}));
  // With these values the fourth text runs past its first choices: CASE takes its second branch,
  // SWITCH its default and IFNULL its fallback, giving 40 + 3 - 7 = 36.
  Row row{test::num(4), test::num(2), test::yes(false), FormulaValue::blank()};
  for (std::string_view text : texts) {
    auto bound = test::bound_where(text, tables, env);
    ASSERT_TRUE(bound.has_value()) << text << ": " << bound.error().message;
    const formula::EvalContext context = env.eval_context();
    const std::size_t before = core::test::allocation_count();
    auto value = eval_query_expr(*bound, row, context);
    const std::size_t after = core::test::allocation_count();
    ASSERT_TRUE(value.has_value()) << text;
    // Holds the texts to the kinds this test is about; a text result would not belong here.
    EXPECT_FALSE(value->is_text()) << text;
    EXPECT_EQ(after - before, 0u) << text;
  }
}

}  // namespace
}  // namespace tabrix::query
