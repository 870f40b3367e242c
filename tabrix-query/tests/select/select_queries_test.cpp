#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/bound_query_builders.hpp"
#include "select/query_runner.hpp"
#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

void add_temp(FakeHost& host, std::string name, std::vector<std::string> columns, std::vector<Row> rows) {
  TempTableInfo info{name, {}};
  for (std::string& c : columns) info.columns.push_back(TempColumn{std::move(c), ValueKind::Mixed, std::nullopt});
  host.temp_tables[name] = std::move(info);
  host.temp_rows[name] = std::move(rows);
}

/// #sales (g, v): groups a (3), b (5), c (1); #picked (g): a, c.
void add_sales(FakeHost& host) {
  add_temp(host, "sales", {"g", "v"},
           {{txt("a"), num(1)}, {txt("b"), num(5)}, {txt("a"), num(2)}, {txt("c"), num(1)}});
  add_temp(host, "picked", {"g"}, {{txt("a")}, {txt("c")}});
}

TEST(SelectQueries, TableConditionsGoToTheScanAndOrderByMayReadHiddenColumns) {
  EnvFixture f;
  add_sales(f.host);
  auto r = run_query(f, "SELECT [g] FROM #sales WHERE [v] < 5 ORDER BY [v] DESC, [g]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{txt("a")}, {txt("a")}, {txt("c")}}));
  EXPECT_EQ(plan_ops(r->plan), (std::vector<std::string>{"Project", "Scan"}));
  EXPECT_EQ(r->plan.detail, "1 columns");
  EXPECT_EQ(r->plan.children[0].detail, "#sales");
  EXPECT_EQ(r->plan.children[0].rows_out, 3u);
}

TEST(SelectQueries, WithoutFrom) {
  EnvFixture f;
  auto r = run_query(f, "SELECT 1 + 1 AS two, 'x'");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(2), txt("x")}}));
  EXPECT_EQ(plan_ops(r->plan), (std::vector<std::string>{"Project", "Constant"}));
  EXPECT_EQ(r->plan.detail, "2 columns");
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[0].name, "two");
}

TEST(SelectQueries, SetOperationsOverTablesWithTheQueryOrderBy) {
  EnvFixture f;
  add_sales(f.host);
  auto r = run_query(f, "SELECT [g] FROM #sales UNION ALL SELECT 'd' EXCEPT SELECT [g] FROM #picked ORDER BY 1 DESC");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{txt("d")}, {txt("b")}}));
  EXPECT_EQ(r->plan.op, "SetOp");
  EXPECT_EQ(r->plan.detail, "UNION ALL, EXCEPT");
  EXPECT_EQ(r->plan.children.size(), 3u);
}

TEST(SelectQueries, KeysAreNotPushedIntoAGroupedSubqueryWithAcrossRowsFunctions) {
  // Ranked over every group, b (5) is first and a (3) second; with the join's keys (a, c) pushed
  // into the subquery's scan, b would be missing and a would rank first.
  EnvFixture f;
  add_sales(f.host);
  auto r = run_query(f,
                     "SELECT p[g], x[r] FROM #picked AS p "
                     "JOIN (SELECT [g], RANK(SUM([v])) AS r FROM #sales GROUP BY [g]) AS x ON p[g] = x[g]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{txt("a"), num(2)}, {txt("c"), num(3)}}));
  const PlanNode& join = r->plan.children[0];
  ASSERT_EQ(join.op, "HashJoin");
  const PlanNode& sub = join.children[1];
  EXPECT_EQ(sub.op, "Subquery");
  ASSERT_FALSE(sub.children.empty());
  EXPECT_EQ(sub.children[0].notes,
            std::vector<std::string>{"Join keys weren't pushed into the subquery: it uses an across-rows function"});

  // Without the across-rows function the keys go into the subquery's scan.
  EnvFixture g;
  add_sales(g.host);
  auto pushed = run_query(g,
                          "SELECT p[g], x[t] FROM #picked AS p "
                          "JOIN (SELECT [g], SUM([v]) AS t FROM #sales GROUP BY [g]) AS x ON p[g] = x[g]");
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->rows, (std::vector<Row>{{txt("a"), num(3)}, {txt("c"), num(1)}}));
  const PlanNode& inner = pushed->plan.children[0].children[1].children[0];
  EXPECT_TRUE(inner.notes.empty());
  EXPECT_EQ(plan_ops(inner).back(), "Scan");
  const PlanNode* scan = &inner;
  while (!scan->children.empty()) scan = &scan->children.front();
  EXPECT_EQ(scan->rows_out, 3u) << "only the rows of a and c are read";
}

}  // namespace
}  // namespace tabrix::query
