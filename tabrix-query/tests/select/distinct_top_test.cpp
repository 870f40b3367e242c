/*
 * Runs apply_distinct and apply_top on small row vectors built by hand. Both change the vector in
 * place and give back a plan node with the passed node as its only child, so the tests check the
 * surviving rows and the node together. apply_distinct also takes the environment, through which
 * it learns that the run was cancelled.
 */
#include "tabrix-query/select/distinct_top.hpp"

#include <gtest/gtest.h>

#include "select/fake_host.hpp"
#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

TEST(Distinct, KeepsTheFirstOfEqualRows) {
  EnvFixture f;
  std::vector<Row> rows = {
      {blank(), num(1)},  {txt(""), num(1)},  // blank and the empty text are one value
      {num(1), txt("a")}, {txt("1"), txt("a")},  // the number 1 and the text '1' are not
      {txt("Ab"), num(0)}, {txt("ab"), num(0)},  // case counts
      {txt(" ab "), num(0)},                     // white space at the ends does not
      {num(1), txt("a ")}};
  auto plan = apply_distinct(f.env(), rows, new_plan_node("Project", "2 columns"));
  ASSERT_TRUE(plan);
  // Five of the eight rows stay, in input order: ' ab ' falls to 'ab', and the last row, with 'a
  // ', falls to {1, 'a'}.
  EXPECT_EQ(rows, (std::vector<Row>{{blank(), num(1)}, {num(1), txt("a")}, {txt("1"), txt("a")},
                                    {txt("Ab"), num(0)}, {txt("ab"), num(0)}}));
  EXPECT_EQ(plan->op, "Distinct");
  EXPECT_EQ(plan->detail, "");
  EXPECT_EQ(plan->rows_out, 5u);
  ASSERT_EQ(plan->children.size(), 1u);
  EXPECT_EQ(plan->children[0].op, "Project");
}

TEST(Distinct, StopsWhenTheRunMayNotGoOn) {
  EnvFixture f;
  f.host.cancelled = true;
  // The run is cancelled from the start, yet one row fewer than the check interval still passes;
  // the next size up is the first to fail.
  std::vector<Row> few(kRowsPerRunningCheck - 1, Row{num(1)});
  EXPECT_TRUE(apply_distinct(f.env(), few, new_plan_node("Project", "")));
  std::vector<Row> many(kRowsPerRunningCheck, Row{num(1)});
  const auto r = apply_distinct(f.env(), many, new_plan_node("Project", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().number, kScriptCancelled);
}

TEST(Top, Cases) {
  struct Case {
    std::size_t rows;
    std::uint64_t n;
    std::size_t left;
  };
  const Case cases[] = {{3, 0, 0}, {3, 5, 3}, {10, 3, 3}, {0, 2, 0}, {4, 4, 4}};
  for (const Case& c : cases) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back({num(static_cast<double>(i))});
    const PlanNode plan = apply_top(rows, c.n, new_plan_node("Project", ""));
    ASSERT_EQ(rows.size(), c.left);
    for (std::size_t i = 0; i < c.left; ++i) EXPECT_EQ(rows[i][0].as_number(), static_cast<double>(i));
    EXPECT_EQ(plan.op, "Top");
    // The detail is the limit asked for, not the rows kept: 3 rows under a limit of 5 give "5"
    // here and 3 in rows_out.
    EXPECT_EQ(plan.detail, std::to_string(c.n));
    EXPECT_EQ(plan.rows_out, c.left);
    EXPECT_EQ(plan.children.size(), 1u);
  }
}

}  // namespace
}  // namespace tabrix::query
