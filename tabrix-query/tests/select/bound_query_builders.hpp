#pragma once
// Bound queries made by hand for the planner's tests: SELECTs of constants (one row each) and
// SELECTs over a FROM subquery, so that plans and set operations can be run without datasets.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "select/row_values.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::query::test {

inline BoundExpr compare(formula::BinaryOp op, BoundExpr left, BoundExpr right) {
  return BoundExpr(bound::Binary{op, box(std::move(left)), box(std::move(right))});
}

/// Result columns c0, c1, … of mixed kind.
inline std::vector<ResultColumn> result_columns(std::size_t n) {
  std::vector<ResultColumn> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(ResultColumn{"c" + std::to_string(i), std::nullopt});
  return out;
}

/// SELECT v0, v1, … without FROM.
inline BoundSelect constant_select(std::vector<FormulaValue> values) {
  BoundSelect s;
  UngroupedClauses clauses;
  for (auto& v : values) clauses.items.push_back(BoundExpr::constant(std::move(v)));
  s.columns = result_columns(clauses.items.size());
  s.column_sources.resize(clauses.items.size());
  s.clauses = std::move(clauses);
  return s;
}

/// A query of the SELECTs with their operators (the first one's is `None`).
inline BoundQuery query_of(std::vector<std::pair<BoundSetOp, BoundSelect>> selects) {
  BoundQuery q;
  q.columns = selects.front().second.columns;
  q.selects = std::move(selects);
  return q;
}

/// The rows as a query: one constant SELECT per row, combined with UNION ALL.
inline BoundQuery rows_query(const std::vector<Row>& rows) {
  std::vector<std::pair<BoundSetOp, BoundSelect>> selects;
  for (const Row& row : rows) {
    selects.emplace_back(selects.empty() ? BoundSetOp::None : BoundSetOp::UnionAll, constant_select(row));
  }
  return query_of(std::move(selects));
}

/// SELECT [columns…] FROM (`subquery`) AS s: the subquery is the only table, its columns
/// c0, c1, … at scope positions 0, 1, ….
inline BoundSelect select_from_subquery(BoundQuery subquery, std::vector<std::size_t> projected) {
  BoundSelect s;
  const std::size_t width = subquery.columns.size();
  TableInScope t;
  t.ref_name = "s";
  t.display_name = "s";
  t.column_count = width;
  t.used = UsedColumns(width);
  for (const auto& c : subquery.columns) t.columns.push_back(ScopeColumn{c.name, c.kind});
  t.source = SubquerySource{std::make_shared<const BoundQuery>(std::move(subquery)), "s"};
  s.tables.push_back(std::move(t));
  s.scope_width = width;
  UngroupedClauses clauses;
  for (std::size_t c : projected) {
    clauses.items.push_back(BoundExpr::column(c));
    s.column_sources.push_back(ColumnSource{0, c});
  }
  s.columns = result_columns(projected.size());
  s.clauses = std::move(clauses);
  return s;
}

/// Runs `run` under a memory budget of exactly `needed` bytes (it must pass) and of one byte less
/// (it must fail with the budget's error); either way the counter ends at `needed`.
template <class Run>
void expect_budget_boundary(std::uint64_t needed, Run run) {
  for (std::uint64_t budget : {needed, needed - 1}) {
    SCOPED_TRACE(budget);
    EnvFixture f;
    f.host.query_limits.max_memory_bytes = budget;
    auto r = run(f);
    EXPECT_EQ(f.memory.load(), needed);
    ASSERT_EQ(r.has_value(), budget == needed);
    if (!r) {
      EXPECT_EQ(r.error().number, kQueryLimit);
      EXPECT_EQ(r.error().message,
                "The query needs more than 0 MB of memory. Add a WHERE, join on fewer rows, or group more coarsely");
    }
  }
}

/// The ops of a plan from the root down its left spine.
inline std::vector<std::string> plan_ops(const PlanNode& root) {
  std::vector<std::string> out;
  for (const PlanNode* n = &root;; n = &n->children.front()) {
    out.push_back(n->op);
    if (n->children.empty()) break;
  }
  return out;
}

}  // namespace tabrix::query::test
