/*
 * Builds bound selects in memory, without parsing any query text, and checks both the rows and the
 * plan tree that running them yields. Most cases start from a subquery over constant rows, then
 * change the select's clauses directly before the run, so scope positions and widths have to be
 * kept consistent by hand. The plan is read from the root down: the last step applied to the rows
 * is the root, and the source they came from is at the bottom. Row counts on the nodes show at
 * which step rows were dropped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "select/bound_query_builders.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-query/select/run/select_plan.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;
using formula::BinaryOp;

// Runs the plan to its end synchronously, with an empty list of outer keys. A test that needs such
// keys has to call run_select_plan itself.
std::expected<SelectResult, QueryError> run_plan(EnvFixture& f, const BoundSelect& select) {
  const QueryEnv env = f.env();
  return store::test::run_sync(run_select_plan(env, select, {}));
}

TEST(SelectPlan, WithoutFromGivesOneRowOverAConstantNode) {
  EnvFixture f;
  auto r = run_plan(f, constant_select({num(1), txt("a")}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(1), txt("a")}}));
  EXPECT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->plan.op, "Project");
  EXPECT_EQ(r->plan.detail, "2 columns");
  EXPECT_EQ(r->plan.rows_out, 1u);
  EXPECT_FALSE(r->plan.rows_in);
  ASSERT_EQ(r->plan.children.size(), 1u);
  const PlanNode& constant = r->plan.children[0];
  EXPECT_EQ(constant.op, "Constant");
  EXPECT_EQ(constant.detail, "one row");
  // The single row is counted on the Project above; the Constant node keeps a count of 0 although
  // its detail says one row.
  EXPECT_EQ(constant.rows_out, 0u);
  EXPECT_FALSE(constant.rows_in);
  EXPECT_TRUE(constant.children.empty());
}

TEST(SelectPlan, FromSubqueryConditionsFilterBeforeWideningWithoutAFilterNode) {
  EnvFixture f;
  BoundSelect s = select_from_subquery(rows_query({{num(1)}, {num(2)}, {num(3)}}), {0});
  // The table sits at scope position 2: its conditions still read its own row.
  s.tables[0].first_column = 2;
  // Two positions before the table plus its one column make 3. The select item uses scope position
  // 2, while the condition uses column 0 of the table's own row; mixing the two numberings would
  // read the wrong value.
  s.scope_width = 3;
  std::get<UngroupedClauses>(s.clauses).items = {BoundExpr::column(2)};
  s.tables[0].conditions.push_back(compare(BinaryOp::Greater, BoundExpr::column(0), BoundExpr::constant(num(1))));
  auto r = run_plan(f, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(2)}, {num(3)}}));
  // No Filter appears here: the condition is applied within the Subquery node, whose rows_out is
  // therefore 2 of the 3 rows.
  EXPECT_EQ(plan_ops(r->plan), (std::vector<std::string>{"Project", "Subquery", "SetOp", "Project", "Constant"}));
  const PlanNode& sub = r->plan.children[0];
  EXPECT_EQ(sub.detail, "s");
  EXPECT_EQ(sub.rows_out, 2u);
  EXPECT_FALSE(sub.rows_in);
}

TEST(SelectPlan, ConditionsStopAtTheFirstFalseOneAndFailOnAnEvaluatedError) {
  struct Case {
    const char* name;
    std::vector<BoundExpr> conditions;
    bool fails;
    std::size_t rows;
  };
  std::vector<Case> cases;
  // The failing call comes second, so success with no rows proves it was not evaluated. The next
  // case swaps the first value to true, which makes evaluation reach the call and fail.
  cases.push_back({"false first", {BoundExpr::constant(yes(false)), failing_call()}, false, 0});
  cases.push_back({"true first", {BoundExpr::constant(yes(true)), failing_call()}, true, 0});
  cases.push_back({"blank is false", {BoundExpr::constant(blank())}, false, 0});
  // A nonzero number and a non-empty text both count as true, so the two source rows pass.
  cases.push_back({"all true", {BoundExpr::constant(num(2)), BoundExpr::constant(txt("x"))}, false, 2});
  // The same outcomes are required whether the conditions sit on the table or in the WHERE across
  // tables.
  for (bool across : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (across ? " across tables" : " on the table"));
      EnvFixture f;
      BoundSelect s = select_from_subquery(rows_query({{num(1)}, {num(2)}}), {0});
      (across ? s.where : s.tables[0].conditions) = c.conditions;
      auto r = run_plan(f, s);
      ASSERT_EQ(!r, c.fails);
      if (c.fails) {
        EXPECT_EQ(r.error().message, "Unknown function NOSUCHFN()");
        continue;
      }
      EXPECT_EQ(r->rows.size(), c.rows);
    }
  }
}

TEST(SelectPlan, WhereAcrossTablesMakesAFilterNode) {
  EnvFixture f;
  BoundSelect s = select_from_subquery(rows_query({{num(1)}, {num(2)}, {num(3)}}), {0});
  s.where.push_back(compare(BinaryOp::NotEqual, BoundExpr::column(0), BoundExpr::constant(num(2))));
  auto r = run_plan(f, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(1)}, {num(3)}}));
  EXPECT_EQ(plan_ops(r->plan), (std::vector<std::string>{"Project", "Filter", "Subquery", "SetOp", "Project", "Constant"}));
  const PlanNode& filter = r->plan.children[0];
  EXPECT_EQ(filter.detail, "WHERE across tables");
  EXPECT_EQ(filter.rows_in, 3u);
  EXPECT_EQ(filter.rows_out, 2u);
}

TEST(SelectPlan, OrderBySortsScopeRowsBeforeProjectionSoItMayReadUnselectedColumns) {
  EnvFixture f;
  BoundSelect s = select_from_subquery(
      rows_query({{num(1), txt("z")}, {num(2), txt("a")}, {num(3), txt("M")}, {num(4), txt("a")}}), {0});
  // Column 1 is the text, which the select list leaves out; sorting after the projection would no
  // longer find it.
  std::get<UngroupedClauses>(s.clauses).order_by.push_back(BoundOrderItem{BoundExpr::column(1), false});
  auto r = run_plan(f, s);
  ASSERT_TRUE(r) << r.error().message;
  // Stable: the two 'a' rows keep their order; texts compare without case.
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(2)}, {num(4)}, {num(3)}, {num(1)}}));
  EXPECT_EQ(r->plan.detail, "1 columns");
}

TEST(SelectPlan, NotesOfKeysFromOutsideGoOnTheRootAfterTheJoins) {
  // FROM s JOIN t ON s[c0] = t[c0] WHERE s[c0] <> 3, selecting s[c0] + t[c0]: an outer key on
  // that expression column cannot go further and says so on the join's node.
  EnvFixture f;
  BoundSelect s = select_from_subquery(rows_query({{num(1)}, {num(2)}, {num(3)}}), {0});
  BoundSelect t_source = select_from_subquery(rows_query({{num(2)}, {num(3)}, {num(4)}}), {0});
  TableInScope t = std::move(t_source.tables[0]);
  t.ref_name = "t";
  t.display_name = "t";
  // Directly after the one column of s, so t's value is column 1 of the joined scope row.
  t.first_column = 1;
  s.tables.push_back(std::move(t));
  s.scope_width = 2;
  JoinSpec join;
  // Both sides say column 0, but the second is numbered in t's own row, not in the scope, where t
  // starts at 1.
  join.keys.push_back(JoinKey{BoundExpr::column(0), BoundExpr::column(0), ValueKind::Number, true, 0});
  join.tables_read = {0, 1};
  join.label = "inner t";
  join.table = 1;
  s.joins.push_back(std::move(join));
  s.where.push_back(compare(BinaryOp::NotEqual, BoundExpr::column(0), BoundExpr::constant(num(3))));
  std::get<UngroupedClauses>(s.clauses).items = {
      compare(BinaryOp::Add, BoundExpr::column(0), BoundExpr::column(1))};
  // The output is a computed sum, so it names no source column that an outer key could be passed
  // on to.
  s.column_sources = {std::nullopt};

  auto keys = std::make_shared<std::unordered_set<std::string>>(std::unordered_set<std::string>{"4"});
  const QueryEnv env = f.env();
  auto r = store::test::run_sync(run_select_plan(env, s, {SubqueryKey{keys, 0, ValueKind::Number}}));
  ASSERT_TRUE(r) << r.error().message;
  // The join matches 2 and 3, the WHERE drops 3, and 2 + 2 gives 4.
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(4)}}));
  ASSERT_EQ(plan_ops(r->plan),
            (std::vector<std::string>{"Project", "Filter", "HashJoin", "Subquery", "SetOp", "Project", "Constant"}));
  // The note belongs to the node that was the root once the joins were done; Filter and Project
  // are placed above it later and stay without notes.
  EXPECT_TRUE(r->plan.notes.empty());
  EXPECT_TRUE(r->plan.children[0].notes.empty());
  const PlanNode& join_node = r->plan.children[0].children[0];
  EXPECT_EQ(join_node.notes,
            std::vector<std::string>{"Join keys weren't pushed through [c0]: it isn't a plain grouped column"});
  EXPECT_EQ(join_node.rows_in, 3u);
  EXPECT_EQ(join_node.rows_out, 2u);
}

TEST(SelectPlan, DistinctThenTopOverTheProjection) {
  EnvFixture f;
  BoundSelect s = select_from_subquery(
      rows_query({{num(3), num(1)}, {num(1), num(2)}, {num(3), num(3)}, {num(2), num(4)}, {num(1), num(5)}}), {0});
  s.distinct = true;
  s.top = 2;
  auto r = run_plan(f, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(3)}, {num(1)}}));
  EXPECT_EQ(plan_ops(r->plan),
            (std::vector<std::string>{"Top", "Distinct", "Project", "Subquery", "SetOp", "Project", "Constant"}));
  EXPECT_EQ(r->plan.detail, "2");
  EXPECT_EQ(r->plan.rows_out, 2u);
  // Distinct turns 3, 1, 3, 2, 1 into 3, 1, 2 in order of first appearance, and its count covers
  // all three although Top passes on just two.
  EXPECT_EQ(r->plan.children[0].rows_out, 3u);
  EXPECT_EQ(r->plan.children[0].children[0].rows_out, 5u);
}

TEST(SelectPlan, NoRowsGiveNoRowsAndZeroCounts) {
  EnvFixture f;
  BoundQuery none = rows_query({{num(1)}, {num(1)}});
  // The operator is stored with the right-hand select, so this reads as 1 EXCEPT 1 and leaves
  // nothing.
  none.selects[1].first = BoundSetOp::Except;
  BoundSelect s = select_from_subquery(std::move(none), {0});
  // A condition that holds on any row still makes a Filter node, so its zero counts can be
  // checked.
  s.where.push_back(BoundExpr::constant(yes(true)));
  auto r = run_plan(f, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(plan_ops(r->plan), (std::vector<std::string>{"Project", "Filter", "Subquery", "SetOp", "Project", "Constant"}));
  EXPECT_EQ(r->plan.rows_out, 0u);
  EXPECT_EQ(r->plan.children[0].rows_in, 0u);
  EXPECT_EQ(r->plan.children[0].rows_out, 0u);
  EXPECT_EQ(r->plan.children[0].children[0].rows_out, 0u);
}

TEST(SelectPlan, ChargesTheResultRowsToTheMemoryBudgetAtItsBoundary) {
  const BoundSelect s = constant_select({num(1), txt("abcd")});
  const std::vector<Row> result = {{num(1), txt("abcd")}};
  // Computed from the expected rows instead of written as a number, so a change to the estimate
  // moves the tested boundary with it.
  const std::uint64_t needed = estimate_rows_bytes(result);
  expect_budget_boundary(needed, [&](EnvFixture& f) { return run_plan(f, s); });
}

}  // namespace
}  // namespace tabrix::query
