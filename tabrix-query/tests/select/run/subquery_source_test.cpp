/*
 * Runs small bound queries through run_subquery_source on a test environment and checks the rows,
 * plan node, memory charge or error that come back. Most inputs are constant SELECTs, so the
 * expected rows follow from the literals alone. The set operation tests cover combining, ordering,
 * charging and cancelling, and one test calls the two de-duplication helpers directly with key
 * sets it fills itself. The last test passes outer-query keys along and tells refused keys from
 * accepted ones by the notes on the plan root.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "select/bound_query_builders.hpp"
#include "select/query_runner.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/run/distinct_top.hpp"
#include "select/run/memory_budget.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

// The first SELECT has nothing before it to combine with, so its operator slot holds None.
constexpr BoundSetOp kFirst = BoundSetOp::None;
constexpr BoundSetOp kUnion = BoundSetOp::Union;
constexpr BoundSetOp kUnionAll = BoundSetOp::UnionAll;
constexpr BoundSetOp kExcept = BoundSetOp::Except;

/// A set operation of one-value constant SELECTs.
BoundQuery set_query(const std::vector<std::pair<BoundSetOp, FormulaValue>>& parts) {
  // Each operator belongs to the SELECT on its right and joins it to the combined result of
  // everything before it, so the order of parts matters.
  std::vector<std::pair<BoundSetOp, BoundSelect>> selects;
  for (const auto& [op, v] : parts) selects.emplace_back(op, constant_select({v}));
  return query_of(std::move(selects));
}

std::expected<SelectResult, QueryError> run_source(EnvFixture& f, const BoundQuery& q,
                                                   std::vector<SubqueryKey> keys = {}) {
  // The environment is a named local so that it outlives the synchronous run in the return
  // statement.
  const QueryEnv env = f.env();
  return store::test::run_sync(run_subquery_source(std::move(keys), q, env));
}

/// A key on result column 0 holding one text.
std::vector<SubqueryKey> one_key() {
  // The key's values are held as text even though its kind is Number.
  auto set = std::make_shared<std::unordered_set<std::string>>();
  set->insert("1");
  return {SubqueryKey{set, 0, ValueKind::Number}};
}

TEST(SetOperations, CombineByRowKeyTexts) {
  struct Case {
    const char* name;
    std::vector<std::pair<BoundSetOp, FormulaValue>> parts;
    std::vector<FormulaValue> expected;
  };
  // Operators apply from left to right. In the first EXCEPT case the rows 3, 1, 3, 2 lose the 1
  // and are then de-duplicated to 3, 2, each at its first position. In the number and text case,
  // UNION keeps both num(1) and "1" because their keys differ, and EXCEPT "1" then takes out just
  // the text.
  const std::vector<Case> cases = {
      {"union all keeps repeats", {{kFirst, num(1)}, {kUnionAll, num(1)}}, {num(1), num(1)}},
      {"union drops repeats", {{kFirst, num(1)}, {kUnion, num(1)}}, {num(1)}},
      {"union de-duplicates everything before it",
       {{kFirst, num(1)}, {kUnionAll, num(1)}, {kUnion, num(2)}},
       {num(1), num(2)}},
      {"except keeps the distinct rest in order",
       {{kFirst, num(3)}, {kUnionAll, num(1)}, {kUnionAll, num(3)}, {kUnionAll, num(2)}, {kExcept, num(1)}},
       {num(3), num(2)}},
      {"union all after except keeps its rows as they come",
       {{kFirst, num(1)}, {kExcept, num(2)}, {kUnionAll, num(1)}, {kUnionAll, num(1)}},
       {num(1), num(1), num(1)}},
      {"except removes everything equal", {{kFirst, num(1)}, {kUnionAll, num(1)}, {kExcept, num(1)}}, {}},
      {"blank and empty text are one value", {{kFirst, blank()}, {kUnion, txt("")}}, {blank()}},
      {"blank removes the empty text", {{kFirst, txt("")}, {kExcept, blank()}}, {}},
      {"texts compare trimmed, the first survives", {{kFirst, txt(" x ")}, {kUnion, txt("x")}}, {txt(" x ")}},
      {"case counts", {{kFirst, txt("X")}, {kUnion, txt("x")}}, {txt("X"), txt("x")}},
      {"a number is no text", {{kFirst, num(1)}, {kUnion, txt("1")}, {kExcept, txt("1")}}, {num(1)}},
      {"booleans by truth", {{kFirst, yes(true)}, {kUnion, yes(true)}, {kUnion, yes(false)}}, {yes(true), yes(false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFixture f;
    auto r = run_source(f, set_query(c.parts));
    ASSERT_TRUE(r) << r.error().message;
    std::vector<Row> expected;
    for (const auto& v : c.expected) expected.push_back({v});
    EXPECT_EQ(r->rows, expected);
    // The plan has to report the count after de-duplication and removal, not the number of rows
    // the SELECTs produced.
    EXPECT_EQ(r->plan.rows_out, expected.size());
  }
}

// The rows go 1, then 1, 2, then 1, 2, 2, and EXCEPT 3 removes nothing but still de-duplicates,
// which leaves the two rows expected. Four SELECTs give four children but three operators in the
// detail, since the first has none.
TEST(SetOperations, PlanNodeNamesTheOperatorsAndHoldsEverySelect) {
  EnvFixture f;
  BoundQuery q = set_query({{kFirst, num(1)}, {kUnion, num(2)}, {kUnionAll, num(2)}, {kExcept, num(3)}});
  // The result column must take its name from the query itself.
  q.columns = {ResultColumn{"merged", std::nullopt, ValueKind::Number}};
  auto r = run_source(f, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->plan.op, "SetOp");
  EXPECT_EQ(r->plan.detail, "UNION, UNION ALL, EXCEPT");
  EXPECT_FALSE(r->plan.rows_in);
  EXPECT_EQ(r->plan.rows_out, 2u);
  EXPECT_TRUE(r->plan.notes.empty());
  ASSERT_EQ(r->plan.children.size(), 4u);
  for (const PlanNode& child : r->plan.children) EXPECT_EQ(child.op, "Project");
  ASSERT_EQ(r->columns.size(), 1u);
  EXPECT_EQ(r->columns[0].name, "merged");
}

// The rows are all different, so UNION drops none and the order alone is tested. Sorting column 1
// descending puts both "b" rows first, with 1 still ahead of 3 as they arrived, then "a", and the
// blank last.
TEST(SetOperations, QueryOrderBySortsTheCombinedRowsStably) {
  EnvFixture f;
  std::vector<std::pair<BoundSetOp, BoundSelect>> selects;
  const std::vector<Row> rows = {{num(1), txt("b")}, {num(2), txt("a")}, {num(3), txt("b")}, {num(4), blank()}};
  for (const Row& row : rows) selects.emplace_back(selects.empty() ? kFirst : kUnion, constant_select(row));
  BoundQuery q = query_of(std::move(selects));
  q.order_by = {OrderKey{1, true}};
  auto r = run_source(f, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(1), txt("b")}, {num(3), txt("b")}, {num(2), txt("a")}, {num(4), blank()}}));
}

// The values 2, 10, 1 show that the sort is numeric: sorting them as text would put 10 before 2.
TEST(SetOperations, SingleSelectIsSortedByTheQueryOrderByToo) {
  EnvFixture f;
  BoundQuery q = query_of({{kFirst, select_from_subquery(rows_query({{num(2)}, {num(10)}, {num(1)}}), {0})}});
  q.order_by = {OrderKey{0, false}};
  auto r = run_source(f, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows, (std::vector<Row>{{num(1)}, {num(2)}, {num(10)}}));
}

TEST(SetOperations, ChargesTheCombinedRowsAtTheBudgetBoundary) {
  // Each SELECT charges its own row; the set operation then charges the combined rows again.
  const BoundQuery q = set_query({{kFirst, num(1)}, {kUnionAll, txt("abc")}});
  const std::uint64_t selects = estimate_rows_bytes(std::vector<Row>{{num(1)}}) +
                                estimate_rows_bytes(std::vector<Row>{{txt("abc")}});
  // The combined charge is estimated over one two-row vector and comes on top of the two
  // single-row charges, so the rows count twice in the total.
  const std::uint64_t needed = selects + estimate_rows_bytes(std::vector<Row>{{num(1)}, {txt("abc")}});
  expect_budget_boundary(needed, [&](EnvFixture& f) { return run_source(f, q); });
}

// With the host already cancelled, a lone constant SELECT still succeeds, while a query of two
// SELECTs fails before even its first one has charged memory.
TEST(SetOperations, StopBeforeTheNextSelectWhenTheRunMayNotGoOn) {
  EnvFixture f;
  f.host.cancelled = true;
  auto single = run_source(f, set_query({{kFirst, num(1)}}));
  EXPECT_TRUE(single) << "a constant SELECT asks nothing of the host";
  // Clears what the successful run charged, so that the zero checked at the end speaks for the
  // second run alone.
  f.memory = 0;
  auto r = run_source(f, set_query({{kFirst, num(1)}, {kUnionAll, num(2)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().number, kScriptCancelled);
  EXPECT_EQ(f.memory.load(), 0u) << "no SELECT ran";
}

// The first call starts with 2 already seen, so the row 2 goes although it occurs once, and "a"
// goes as a trimmed repeat of "a ". The set ends with three keys: 2, 1 and a.
TEST(SetOperationHelpers, DedupAndRemoveKeepOrderAndUseTheGivenSets) {
  std::vector<Row> rows = {{num(1)}, {txt("a ")}, {num(1)}, {txt("a")}, {num(2)}};
  KeyIds seen;
  (void)seen.add(row_key_bytes(std::vector<FormulaValue>{num(2)}));
  dedup_rows(rows, seen);
  EXPECT_EQ(rows, (std::vector<Row>{{num(1)}, {txt("a ")}}));
  EXPECT_EQ(seen.size(), 3u);

  KeyIds removed;
  (void)removed.add(row_key_bytes(std::vector<FormulaValue>{num(1)}));
  (void)removed.add(row_key_bytes(std::vector<FormulaValue>{txt("")}));
  // Here 1 and the blank go because their keys are in removed, the blank matching the empty text.
  // Then " b" and the last "b" go as repeats of the first, leaving "b" and 3.
  std::vector<Row> both = {{txt("b")}, {num(1)}, {txt(" b")}, {blank()}, {num(3)}, {txt("b")}};
  KeyIds kept;
  dedup_rows_not_in(both, removed, kept);
  EXPECT_EQ(both, (std::vector<Row>{{txt("b")}, {num(3)}}));
}

// ---- Keys pushed in from an outer query ----

constexpr const char* kRefused = "Join keys weren't pushed into the subquery: ";

TEST(PushedKeys, RefusedWithANoteOnThePlanRootWhenTheyWouldChangeTheResult) {
  struct Case {
    const char* name;
    BoundQuery query;
    const char* reason;  ///< none: the keys go on
  };
  // A result column that copies no table column: keys that reach the SELECT leave a note there.
  auto single = [](auto change) {
    BoundSelect s = constant_select({num(1)});
    change(s);
    return query_of({{kFirst, std::move(s)}});
  };
  std::vector<Case> cases;
  cases.push_back({"union", set_query({{kFirst, num(1)}, {kUnion, num(2)}}), "it uses UNION or EXCEPT"});
  cases.push_back({"except", set_query({{kFirst, num(1)}, {kExcept, num(2)}}), "it uses UNION or EXCEPT"});
  // Filtering by key before TOP 1 could let through a row that TOP would have cut off.
  cases.push_back({"top", single([](BoundSelect& s) { s.top = 1; }), "it uses TOP"});
  // When both apply, TOP is the one reason given.
  cases.push_back({"top and distinct", single([](BoundSelect& s) { s.top = 1, s.distinct = true; }), "it uses TOP"});
  cases.push_back({"distinct", single([](BoundSelect& s) { s.distinct = true; }), "it uses DISTINCT"});
  // A rank depends on the other rows present, so dropping some of them early would change it. The
  // next case has the same grouped clauses without a window and must not be refused, which shows
  // that the window is what counts.
  cases.push_back({"across-rows function", single([](BoundSelect& s) {
                     GroupedClauses grouped;
                     grouped.windows.push_back(WindowSpec{"RANK", {}, BoundExpr::constant(num(1)), std::nullopt});
                     grouped.items.push_back(BoundExpr::constant(num(1)));
                     s.clauses = std::move(grouped);
                   }),
                   "it uses an across-rows function"});
  cases.push_back({"grouped without across-rows functions", single([](BoundSelect& s) {
                     GroupedClauses grouped;
                     grouped.items.push_back(BoundExpr::constant(num(1)));
                     s.clauses = std::move(grouped);
                   }),
                   nullptr});
  cases.push_back({"plain", single([](BoundSelect&) {}), nullptr});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFixture f;
    auto r = run_source(f, c.query, one_key());
    ASSERT_TRUE(r) << r.error().message;
    // Accepted keys may leave a different note further down, so only notes with the refusal prefix
    // are collected.
    std::vector<std::string> refusals;
    for (const auto& note : r->plan.notes) {
      if (note.starts_with(kRefused)) refusals.push_back(note);
    }
    if (c.reason == nullptr) {
      EXPECT_TRUE(refusals.empty());
    } else {
      // Nothing else: refused keys reach no scan and make no note further down.
      EXPECT_EQ(r->plan.notes, std::vector<std::string>{kRefused + std::string(c.reason)});
    }
    // The same query without keys must leave the plan root free of notes, which ties any note seen
    // above to the keys.
    EnvFixture without;
    auto plain = run_source(without, c.query);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->plan.notes.empty()) << "no keys, no note";
  }
}

}  // namespace
}  // namespace tabrix::query
