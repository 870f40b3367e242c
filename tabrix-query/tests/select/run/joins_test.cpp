/*
 * Tests hash joins from three distances: `hash_join` over rows in memory, the planning steps
 * `join_order` and `keys_from_outside` over hand-built SELECTs, and `run_join` and whole queries
 * over fake tables. Small builders make join specs, tables and key sets, and `shown` turns result
 * rows into text for comparison. Since a join that pushes its keys down gives the same rows as one
 * that doesn't, the later tests also read the plan tree: rows read per scan, notes and indexes
 * used. Limits and cancellation are set on the fixture's host before the join runs, because the
 * environment is taken from the fixture at that point.
 */
#include "select/run/hash_join.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "select/query_runner.hpp"
#include "select/row_values.hpp"
#include "select/rows/rows.hpp"
#include "select/run/joins.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace tabrix::query {
namespace joins_test {

using test::blank;
using test::EnvFixture;
using test::find_node;
using test::num;
using test::txt;

// Rows as "v|v|…" lines, "_" for a blank, so that a failing comparison shows the rows.
std::vector<std::string> shown(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += '|';
      // A text holding "|" or "_" would read like a cell boundary or a blank, so the test data
      // keeps clear of both.
      line += row[i].is_blank() ? "_" : formula::formula_value_text(row[i]);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// A join of a two-column table placed at scope column 2 after a two-column table, on
// scope[left] = table row[right] for each key pair.
JoinSpec join_on(std::vector<std::pair<std::size_t, std::size_t>> pairs, JoinKind kind = JoinKind::Inner,
                 ValueKind key_kind = ValueKind::Text) {
  JoinSpec spec;
  for (auto [l, r] : pairs) {
    // The two sides count columns differently: `l` is a scope column, while `r` counts within the
    // table's own row. With the table placed at 2, its column `r` shows up in a joined row at 2 +
    // r.
    spec.keys.push_back(JoinKey{BoundExpr::column(l), BoundExpr::column(r), key_kind, true, r});
  }
  spec.join_kind = kind;
  spec.table = 1;
  // The label stays the same for each join kind. The `run_join` test expects it back, unchanged,
  // as the detail of the plan node.
  spec.label = "inner b";
  return spec;
}

// The caller owns the fixture, so a test can set limits or cancel before the call and read the
// memory charged after it.
std::expected<std::vector<Row>, QueryError> join_rows(EnvFixture& fx, const JoinSpec& spec, std::vector<Row> left,
                                                      std::vector<Row> right, std::size_t width = 4) {
  const QueryEnv env = fx.env();
  // The left rows are widened to the scope's width before the join, as `hash_join` is told where
  // the table's columns start (2) and how wide a joined row is (4). The right rows keep their own
  // two columns.
  return hash_join(env, spec, 2, width, widen_rows(std::move(left), width, 0), right);
}

// scope[3] <> "x": the residual reads the joined table's second column.
BoundExpr not_x() {
  // Column 3 is a scope column, so this can be evaluated only on a joined row: with the table at
  // 2, it is the table's column 1.
  return BoundExpr(bound::Binary{formula::BinaryOp::NotEqual, box(BoundExpr::column(3)), box(BoundExpr::constant(txt("x")))});
}

// One left row meets one table row in each case, so the output has one row if the key texts are
// equal and none otherwise.
TEST(HashJoin, KeysMeetByTheirJoinKeyTexts) {
  struct Case {
    ValueKind kind;
    FormulaValue left;
    FormulaValue right;
    bool joins;
  };
  // Key texts are trimmed but keep their case. The key kind decides the text: as a Number, "1.0"
  // and 1 agree, while as Text the number 1 becomes "1" and misses "1.0". A text that is no
  // number, such as "pear", is still compared as trimmed text. Blanks and empty texts join
  // nothing, not even each other.
  const Case cases[] = {
      {ValueKind::Text, txt(" abc "), txt("abc"), true},
      {ValueKind::Text, txt("ABC"), txt("abc"), false},
      {ValueKind::Number, txt("1.0"), num(1), true},
      {ValueKind::Text, num(1), txt("1"), true},
      {ValueKind::Text, num(1), txt("1.0"), false},
      {ValueKind::Date, txt("2024-01-05"), txt("2024-01-05T00:00:00"), true},
      {ValueKind::Number, txt("pear"), txt(" pear"), true},
      {ValueKind::Text, blank(), blank(), false},
      {ValueKind::Text, txt(""), txt(""), false},
      {ValueKind::Text, txt(""), blank(), false},
  };
  for (const Case& c : cases) {
    // A fixture per case keeps the memory charged by one join from counting against the next.
    EnvFixture fx;
    auto out = join_rows(fx, join_on({{0, 0}}, JoinKind::Inner, c.kind), {{c.left, txt("L")}}, {{c.right, txt("R")}});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->size(), c.joins ? 1u : 0u) << formula::formula_value_text(c.left) << " / "
                                              << formula::formula_value_text(c.right);
  }
}

// The output order is part of the contract: left rows in their order, the matches of each in table
// order, and for a full join the unmatched table rows after them.
TEST(HashJoin, KeepsLeftOrderThenTableOrderAndListsUnmatchedTableRowsLast) {
  // Key 1 stands twice on both sides to show both orders at once, and a blank key stands on both
  // sides to show that the two don't meet.
  const std::vector<Row> left = {{num(1), txt("a")}, {blank(), txt("b")}, {num(2), txt("c")}, {num(1), txt("d")}};
  const std::vector<Row> right = {{num(1), txt("x")}, {blank(), txt("y")}, {num(3), txt("z")}, {num(1), txt("w")},
                                  {num(2), txt("v")}};
  struct Case {
    JoinKind kind;
    std::vector<std::string> rows;
  };
  // Inner gives 2 + 1 + 2 = 5 rows for a, c and d. Left adds b in its own place among them, not at
  // the end, which makes 6. Full adds y and z in table order, which makes 8; y counts as unmatched
  // although the left side has a blank key too.
  const Case cases[] = {
      {JoinKind::Inner, {"1|a|1|x", "1|a|1|w", "2|c|2|v", "1|d|1|x", "1|d|1|w"}},
      {JoinKind::Left, {"1|a|1|x", "1|a|1|w", "_|b|_|_", "2|c|2|v", "1|d|1|x", "1|d|1|w"}},
      {JoinKind::Full, {"1|a|1|x", "1|a|1|w", "_|b|_|_", "2|c|2|v", "1|d|1|x", "1|d|1|w", "_|_|_|y", "_|_|3|z"}},
  };
  for (const Case& c : cases) {
    EnvFixture fx;
    auto out = join_rows(fx, join_on({{0, 0}}, c.kind, ValueKind::Number), left, right);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(shown(*out), c.rows) << static_cast<int>(c.kind);
  }
}

// The residual decides whether a pair with equal keys is a match at all. It can't be applied as a
// filter on the finished output, since a left or full join would then lose rows that must come out
// padded with blanks.
TEST(HashJoin, PairsFailingTheResidualCountAsUnmatched) {
  struct Case {
    JoinKind kind;
    std::vector<Row> right;
    std::vector<std::string> rows;
  };
  const std::vector<Row> only_x = {{num(1), txt("x")}};
  const std::vector<Row> x_and_y = {{num(1), txt("x")}, {num(1), txt("y")}};
  // In the full join over x and y, the pair with x fails and the one with y passes. So a is
  // matched and gets no padded row, while x, having found no partner, is listed at the end.
  const Case cases[] = {
      {JoinKind::Inner, only_x, {}},
      {JoinKind::Left, only_x, {"1|a|_|_"}},
      {JoinKind::Full, only_x, {"1|a|_|_", "_|_|1|x"}},
      {JoinKind::Inner, x_and_y, {"1|a|1|y"}},
      {JoinKind::Left, x_and_y, {"1|a|1|y"}},
      {JoinKind::Full, x_and_y, {"1|a|1|y", "_|_|1|x"}},
  };
  for (const Case& c : cases) {
    EnvFixture fx;
    JoinSpec spec = join_on({{0, 0}}, c.kind, ValueKind::Number);
    spec.residual = not_x();
    auto out = join_rows(fx, spec, {{num(1), txt("a")}}, c.right);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(shown(*out), c.rows) << static_cast<int>(c.kind) << " over " << c.right.size();
  }
}

TEST(HashJoin, SeveralKeysMatchOnlyTextByText) {
  // ("ab", "c") and ("a", "bc") would meet if the key texts simply ran together.
  EnvFixture fx;
  // Left ("ab", "c") meets the second table row (" ab", "c ") once both keys are trimmed, and
  // ("a", "bc") meets the first. The output follows the left order, so the table's second row
  // comes out first.
  auto out = join_rows(fx, join_on({{0, 0}, {1, 1}}), {{txt("ab"), txt("c")}, {txt("a"), txt("bc")}},
                       {{txt("a"), txt("bc")}, {txt(" ab"), txt("c ")}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Trimming serves the comparison alone: the joined row carries the table's cells with their
  // spaces.
  EXPECT_EQ(shown(*out), (std::vector<std::string>{"ab|c| ab|c ", "a|bc|a|bc"}));
}

TEST(HashJoin, ManyToManyKeyFailsOnTheBudgetBeforeTheOutputIsBuilt) {
  // 600 × 600 rows on one key make 360,000 joined rows, about 30 MB by the estimate.
  EnvFixture fx;
  // An output row of four numbers is estimated at 24 + 4 × 16 = 88 bytes, so the full result would
  // take 360,000 × 88 = 31,680,000 bytes against this budget of 1,048,576. The 600 input rows of
  // either side are far below it, which leaves the output as what breaks it.
  fx.host.query_limits.max_memory_bytes = 1'048'576;
  std::vector<Row> left;
  std::vector<Row> right;
  for (int i = 0; i < 600; ++i) {
    left.push_back({num(7), num(i)});
    right.push_back({num(7), num(i)});
  }
  auto out = join_rows(fx, join_on({{0, 0}}, JoinKind::Inner, ValueKind::Number), left, right);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "The query needs more than 1 MB of memory. Add a WHERE, join on fewer rows, or group more coarsely");
  EXPECT_EQ(out.error().number, kQueryLimit);
  // What was charged when it failed: the budget and at most one batch of output rows more.
  const std::uint64_t batch =
      estimate_rows_bytes(std::vector<Row>(kRowsPerRunningCheck, Row{num(7), num(0), num(7), num(0)}));
  // A refused charge stays in the counter, so the counter may end above the limit. The bound
  // leaves room for one such charge, measured on rows of the same four-number shape as the output.
  EXPECT_LE(fx.memory.load(), fx.host.query_limits.max_memory_bytes + batch);
}

TEST(HashJoin, CancellationStopsAProbeThatOutputsNothing) {
  EnvFixture fx;
  fx.host.cancelled = true;
  // The left keys are all 1 and the table's only key is 2, so no output row is ever made. There
  // are just enough left rows for a check to fall due by rows probed; a check that counted only
  // output rows would never come.
  std::vector<Row> left(kRowsPerRunningCheck, Row{num(1), txt("a")});
  auto out = join_rows(fx, join_on({{0, 0}}, JoinKind::Inner, ValueKind::Number), left, {{num(2), txt("x")}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().number, kScriptCancelled);
}

// ---- Planning over a hand-built SELECT ----

TableInScope temp_table(std::string name, std::vector<std::string> columns, std::size_t first) {
  // The columns are listed twice in the same order, once for the scope and once in the temp
  // table's own info. Their kind is Mixed, so key kinds in these tests come from the join keys and
  // not from the columns.
  TableInScope t;
  TempTableInfo info{name, {}};
  for (const std::string& c : columns) {
    t.columns.push_back({c, ValueKind::Mixed});
    info.columns.push_back({c, ValueKind::Mixed, std::nullopt});
  }
  t.source = TempSource{std::move(info)};
  t.display_name = "#" + name;
  t.ref_name = name;
  // The place of the table's first column in a joined row. Callers must pass the total width of
  // the tables before it, as with 2 for b after the two columns of a.
  t.first_column = first;
  t.column_count = columns.size();
  t.used = UsedColumns(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) t.used.mark(i);  // the scan loads only used columns
  return t;
}

// Reuses the column setup of `temp_table` and then replaces the source. The query pointer is null,
// which is enough for planning; a test that runs the join must put a real bound query there first.
TableInScope subquery_table(std::string name, std::vector<std::string> columns, std::size_t first) {
  // `name` is copied here, not moved, because the lines below still need it.
  TableInScope t = temp_table(name, std::move(columns), first);
  t.source = SubquerySource{nullptr, name};
  t.display_name = name;
  return t;
}

// A join without keys, for the ordering test alone. `tables_read` lists the joined table itself as
// well as the tables its condition looks at, as in {0, 2} for a join of table 2 onto table 0.
JoinSpec join_onto(std::size_t table, std::vector<std::size_t> tables_read, JoinKind kind = JoinKind::Inner) {
  JoinSpec spec;
  spec.table = table;
  spec.tables_read = std::move(tables_read);
  spec.join_kind = kind;
  return spec;
}

// Joining a subquery late means that the other joins have already narrowed the rows whose keys it
// can be given. Waiting must not change the result, so a join that reads the subquery, or a full
// join, ends the wait.
TEST(JoinOrder, JoinsOntoSubqueriesWaitUnlessALaterJoinNeedsThem) {
  // FROM a (0), then s (1, a subquery), b (2), c (3) and t (4, a subquery), joined in the order
  // the case lists.
  struct Case {
    std::string what;
    std::vector<JoinSpec> joins;
    std::vector<std::size_t> order;
  };
  // The expected numbers are positions in the case's join list, not table numbers. In "two
  // subqueries keep their order", b and c (1, 2) run first, then s (0), then t (3), which reads s.
  // In the last case c needs only t, yet s runs before t as well, because waiting joins are
  // released in their written order.
  const std::vector<Case> cases = {
      {"b reads a and b", {join_onto(1, {0, 1}), join_onto(2, {0, 2})}, {1, 0}},
      {"b reads s", {join_onto(1, {0, 1}), join_onto(2, {1, 2})}, {0, 1}},
      {"b is full", {join_onto(1, {0, 1}), join_onto(2, {0, 2}, JoinKind::Full)}, {0, 1}},
      {"b is left", {join_onto(1, {0, 1}), join_onto(2, {0, 2}, JoinKind::Left)}, {1, 0}},
      {"c reads s after b", {join_onto(1, {0, 1}), join_onto(2, {0, 2}), join_onto(3, {1, 3})}, {1, 0, 2}},
      {"a full join onto s keeps its place", {join_onto(1, {0, 1}, JoinKind::Full), join_onto(2, {0, 2})}, {0, 1}},
      {"a full join onto t runs the waiting s first",
       {join_onto(1, {0, 1}), join_onto(4, {0, 4}, JoinKind::Full), join_onto(2, {0, 2})},
       {0, 1, 2}},
      {"two subqueries keep their order",
       {join_onto(1, {0, 1}), join_onto(2, {0, 2}), join_onto(3, {0, 3}), join_onto(4, {1, 4})},
       {1, 2, 0, 3}},
      {"c reads t: s and t both first",
       {join_onto(1, {0, 1}), join_onto(4, {0, 4}), join_onto(2, {0, 2}), join_onto(3, {3, 4})},
       {2, 0, 1, 3}},
  };
  for (const Case& c : cases) {
    // The same five tables serve each case, including those that join only some of them. Having
    // one column each, their first scope column equals their table number.
    BoundSelect select;
    select.tables.push_back(temp_table("a", {"id"}, 0));
    select.tables.push_back(subquery_table("s", {"id"}, 1));
    select.tables.push_back(temp_table("b", {"id"}, 2));
    select.tables.push_back(temp_table("c", {"id"}, 3));
    select.tables.push_back(subquery_table("t", {"id"}, 4));
    select.joins = c.joins;
    EXPECT_EQ(join_order(select), c.order) << c.what;
  }
}

// The keys are the texts "0" to "n-1", all distinct, so the set holds exactly `n` of them; the
// limit on key counts depends on that.
KeySet key_set(std::size_t n) {
  auto set = std::make_shared<std::unordered_set<std::string>>();
  for (std::size_t i = 0; i < n; ++i) set->insert(std::to_string(i));
  return set;
}

// Keys that arrive for a subquery's result columns have to be traced back to columns of the tables
// it scans. The key on k, whose source is itself a subquery, is dropped here without a note.
TEST(KeysFromOutside, PlainColumnsOfScannedTablesTakeTheKeysAndTheRestOnlyNotes) {
  // Result columns: a's id, an expression, s's k (s being a subquery).
  BoundSelect select;
  select.tables.push_back(temp_table("a", {"name", "id"}, 0));
  select.tables.push_back(subquery_table("s", {"k"}, 2));
  select.columns = {{"id", std::nullopt, ValueKind::Number}, {"total", std::nullopt, ValueKind::Number},
                    {"k", std::nullopt, ValueKind::Text}};
  // Each entry gives a table and a column within it: id is table 0, column 1, and k is table 1,
  // column 0. The empty entry marks total as computed, so there is no column to filter.
  select.column_sources = {ColumnSource{0, 1}, std::nullopt, ColumnSource{1, 0}};
  const KeySet small = key_set(3);
  // One more than the 50,000 keys that the fixture's default limit lets through to an index.
  const KeySet large = key_set(50'001);
  // The number in each entry is a result column. 1 is the expression, 7 lies past the three
  // columns and is noted as [?], 2 is the subquery's k, and the last two both aim at id, so that
  // one column receives two key sets.
  const std::vector<SubqueryKey> pushed = {
      {key_set(2), 1, ValueKind::Number},  {key_set(2), 7, ValueKind::Text}, {key_set(2), 2, ValueKind::Text},
      {large, 0, ValueKind::Number},       {small, 0, ValueKind::Date},
  };
  EnvFixture fx;
  const QueryEnv env = fx.env();
  const PushedScanKeys out = keys_from_outside(env, select, pushed);
  EXPECT_EQ(out.notes, (std::vector<std::string>{
                           "Join keys weren't pushed through [total]: it isn't a plain grouped column",
                           "Join keys weren't pushed through [?]: it isn't a plain grouped column",
                           "50001 join keys is more than 50000: they filter rows in memory, without the index",
                       }));
  // There is an entry for each table of the SELECT even if it got no keys, so it can be indexed by
  // table number.
  ASSERT_EQ(out.per_table.size(), 2u);
  EXPECT_TRUE(out.per_table[1].empty());
  ASSERT_EQ(out.per_table[0].size(), 2u);
  const ScanKey& first = out.per_table[0][0];
  EXPECT_EQ(first.column, "id");
  EXPECT_EQ(first.keys, large);
  // Too many keys for the index doesn't mean that they are dropped: the scan still gets the set,
  // to test its rows in memory.
  EXPECT_FALSE(first.use_index);
  EXPECT_EQ(first.kind, ValueKind::Number);
  const ScanKey& second = out.per_table[0][1];
  EXPECT_EQ(second.keys, small);
  EXPECT_TRUE(second.use_index);
  // The kind comes with the pushed key: it is Date here although the result column is declared as
  // Number.
  EXPECT_EQ(second.kind, ValueKind::Date);
}

// FROM #a (id, name) JOIN #b (id, w) ON a.id = b.id, over the current rows of a.
struct TwoTables {
  // Holds what `run_join` needs for one join. The host has rows for b only; the rows of a are
  // handed in by the test, already four cells wide, as if an earlier step had made them.
  EnvFixture fx;
  BoundSelect select;
  boost::asio::io_context io;

  explicit TwoTables(JoinKind kind) {
    select.tables.push_back(temp_table("a", {"id", "name"}, 0));
    select.tables.push_back(temp_table("b", {"id", "w"}, 2));
    select.scope_width = 4;
    JoinSpec spec = join_on({{0, 0}}, kind, ValueKind::Number);
    // The condition reads a and b, the same meaning of `tables_read` as in `join_onto`.
    spec.tables_read = {0, 1};
    select.joins.push_back(std::move(spec));
    fx.host.temp_rows["b"] = {{num(1), txt("x")}, {num(2), txt("y")}, {num(3), txt("z")}, {num(4), txt("w")}};
  }

  // Both arguments go in and come out: `rows` enters as the rows of a and leaves as the joined
  // rows, and `plan` enters as their node and leaves as the join's node with the old one as its
  // first child.
  std::expected<void, QueryError> run(std::vector<Row>& rows, PlanNode& plan) {
    const QueryEnv env = fx.env();
    // `run_on` drives the join to its end before returning, so the local `env` and the caller's
    // references outlive the work that uses them.
    return store::test::run_on(io, run_join(env, select, 0, {}, rows, plan));
  }
};

// The keys of the current rows cut down what is read of b. A full join can't use them, since it
// must also list the rows of b that match nothing.
TEST(RunJoin, PushesTheCurrentKeysIntoTheJoinedTableUnlessFull) {
  struct Case {
    JoinKind kind;
    std::vector<Row> rows;
    std::vector<std::string> out;
    std::uint64_t table_rows_read;
  };
  const std::vector<Row> two = {{num(1), txt("p"), blank(), blank()}, {num(2), txt("q"), blank(), blank()}};
  // Keys 1 and 2 read two of b's four rows, while Full reads all four. Without left rows, or with
  // a blank key alone, there is no key to look for and nothing is read; the left join still gives
  // its row, padded with blanks.
  const Case cases[] = {
      {JoinKind::Inner, two, {"1|p|1|x", "2|q|2|y"}, 2},
      {JoinKind::Left, two, {"1|p|1|x", "2|q|2|y"}, 2},
      {JoinKind::Full, two, {"1|p|1|x", "2|q|2|y", "_|_|3|z", "_|_|4|w"}, 4},
      {JoinKind::Inner, {}, {}, 0},
      {JoinKind::Left, {{blank(), txt("p"), blank(), blank()}}, {"_|p|_|_"}, 0},
  };
  for (const Case& c : cases) {
    TwoTables q(c.kind);
    std::vector<Row> rows = c.rows;
    PlanNode plan = new_plan_node("Scan", "#a");
    // No scan of a has run, so its row count is filled in by hand.
    plan.rows_out = rows.size();
    auto ran = q.run(rows, plan);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(shown(rows), c.out);
    EXPECT_EQ(plan.op, "HashJoin");
    EXPECT_EQ(plan.detail, "inner b");
    EXPECT_EQ(plan.rows_in, c.rows.size());
    EXPECT_EQ(plan.rows_out, c.out.size());
    ASSERT_EQ(plan.children.size(), 2u);
    EXPECT_EQ(plan.children[0].detail, "#a");
    // The second child is the node of the joined table; its count shows whether keys were pushed,
    // which the joined rows alone wouldn't.
    EXPECT_EQ(plan.children[1].rows_out, c.table_rows_read) << static_cast<int>(c.kind) << " " << c.rows.size();
  }
}

TEST(RunJoin, ChecksForCancellationBeforeReadingTheTable) {
  TwoTables q(JoinKind::Inner);
  q.fx.host.cancelled = true;
  q.fx.host.temp_rows.clear();  // a read would fail otherwise
  std::vector<Row> rows = {{num(1), txt("p"), blank(), blank()}};
  PlanNode plan = new_plan_node("Scan", "#a");
  auto ran = q.run(rows, plan);
  ASSERT_FALSE(ran.has_value());
  // The error number tells the two outcomes apart: cancellation must be noticed before the missing
  // table is.
  EXPECT_EQ(ran.error().number, kScriptCancelled);
}

// SELECT id, w FROM #b, bound by hand.
std::shared_ptr<const BoundQuery> select_all_of_b() {
  // The subquery has a scope of its own, so b starts at column 0 with a width of 2 here, although
  // the outer query places it at 2.
  BoundSelect inner;
  inner.tables.push_back(temp_table("b", {"id", "w"}, 0));
  inner.scope_width = 2;
  inner.clauses = UngroupedClauses{{BoundExpr::column(0), BoundExpr::column(1)}, {}};
  inner.columns = {{"id", std::nullopt, ValueKind::Mixed}, {"w", std::nullopt, ValueKind::Mixed}};
  // Both result columns are declared as plain columns of table 0, which is what lets a key on id
  // pass through to the scan of b.
  inner.column_sources = {ColumnSource{0, 0}, ColumnSource{0, 1}};
  auto query = std::make_shared<BoundQuery>();
  // Has to come before the next line, which moves `inner` and its columns away.
  query->columns = inner.columns;
  query->selects.emplace_back(BoundSetOp::None, std::move(inner));
  return query;
}

TEST(RunJoin, PushesKeysIntoASubqueryUnlessFullJoined) {
  struct Case {
    JoinKind kind;
    std::vector<std::string> out;
    std::uint64_t inner_rows_read;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {JoinKind::Inner, {"1|p|1|x", "2|q|2|y"}, 2, {}},
      {JoinKind::Full,
       {"1|p|1|x", "2|q|2|y", "_|_|3|z", "_|_|4|w"},
       4,
       {"Join keys weren't pushed into the subquery: it is FULL JOINed"}},
  };
  for (const Case& c : cases) {
    TwoTables q(c.kind);
    // Only the source changes; the columns, their place in the scope and the join keys stay those
    // of table b, whose shape the subquery's result shares.
    q.select.tables[1].source = SubquerySource{select_all_of_b(), "s"};
    std::vector<Row> rows = {{num(1), txt("p"), blank(), blank()}, {num(2), txt("q"), blank(), blank()}};
    PlanNode plan = new_plan_node("Scan", "#a");
    auto ran = q.run(rows, plan);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(shown(rows), c.out);
    ASSERT_EQ(plan.children.size(), 2u);
    const PlanNode& subquery = plan.children[1];
    EXPECT_EQ(subquery.op, "Subquery");
    EXPECT_EQ(subquery.notes, c.notes);
    // Follows first children down to the leaf, so the test doesn't depend on how many steps lie
    // between the subquery and its scan.
    const PlanNode* scan = &subquery;
    while (!scan->children.empty()) scan = &scan->children.front();
    EXPECT_EQ(scan->op, "Scan");
    EXPECT_EQ(scan->rows_out, c.inner_rows_read) << static_cast<int>(c.kind);
  }
}

// ---- Whole queries ----

// #orders (id, region) and #sales (region, amount): four regions sold, two of them ordered.
void add_orders_and_sales(EnvFixture& fx) {
  fx.host.temp_tables["orders"] = TempTableInfo{"orders", {{"id", ValueKind::Number, std::nullopt},
                                                           {"region", ValueKind::Text, std::nullopt}}};
  fx.host.temp_rows["orders"] = {{num(1), txt("north")}, {num(2), txt("south")}, {num(3), txt("north")}};
  fx.host.temp_tables["sales"] = TempTableInfo{"sales", {{"region", ValueKind::Text, std::nullopt},
                                                         {"amount", ValueKind::Number, std::nullopt}}};
  // South is sold twice, so the totals are north 10, south 31, east 20 and west 5, and grouping
  // makes four rows out of five.
  fx.host.temp_rows["sales"] = {{txt("north"), num(10)}, {txt("south"), num(30)}, {txt("east"), num(20)},
                                {txt("west"), num(5)},   {txt("south"), num(1)}};
}

TEST(JoinQueries, RankOverAGroupedSubqueryIgnoresTheOuterKeys) {
  // Ranked over all four regions: south 31, east 20, north 10, west 5. Ranked over only the
  // regions ordered, north would come second.
  const std::string joined =
      "SELECT o.id, r.region, r.rk FROM #orders AS o JOIN (SELECT {} [region], RANK(SUM([amount])) AS rk "
      "FROM #sales GROUP BY [region]) AS r ON o.region = r.region";
  // Puts `top` in place of the "{}" mark, so both queries share the rest of their text and can
  // differ only in TOP.
  const auto with = [&](std::string top) {
    std::string text = joined;
    text.replace(text.find("{}"), 2, top);
    return text;
  };
  EnvFixture fx;
  add_orders_and_sales(fx);
  auto pushed = test::run_query(fx, with(""));
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  EXPECT_EQ(shown(pushed->rows), (std::vector<std::string>{"1|north|3", "2|south|1", "3|north|3"}));
  const PlanNode* subquery = find_node(pushed->plan, "Subquery");
  ASSERT_NE(subquery, nullptr);
  ASSERT_FALSE(subquery->children.empty());
  // The note sits on the node below the subquery's, whereas the one about a full join sits on the
  // subquery's own node.
  EXPECT_EQ(subquery->children.front().notes,
            std::vector<std::string>{"Join keys weren't pushed into the subquery: it uses an across-rows function"});

  // TOP keeps any keys out of the subquery: the same rows.
  auto unpushed = test::run_query(fx, with("TOP 100"));
  ASSERT_TRUE(unpushed.has_value()) << unpushed.error().message;
  EXPECT_EQ(shown(unpushed->rows), shown(pushed->rows));
}

TEST(JoinQueries, KeysReachAGroupedSubqueryScanOnlyThroughPlainGroupedColumns) {
  struct Case {
    std::string on;
    std::vector<std::string> rows;
    std::uint64_t sales_read;
    std::vector<std::string> notes;
  };
  // Region is a grouped column, so north and south can be tested on single sales rows, which reads
  // 3 of 5. A total exists only after grouping and can't pick sales rows: alone it leaves all 5 to
  // be read, and beside region it adds a note while region still cuts the scan to 3.
  const Case cases[] = {
      {"o.region = r.region", {"1|north|10", "2|south|31", "3|north|10", "10|north|10"}, 3, {}},
      {"o.id = r.total AND o.region = r.region",
       {"10|north|10"},
       3,
       {"Join keys weren't pushed through [total]: it isn't a plain grouped column"}},
      {"o.id = r.total", {"10|north|10"}, 5,
       {"Join keys weren't pushed through [total]: it isn't a plain grouped column"}},
  };
  for (const Case& c : cases) {
    EnvFixture fx;
    add_orders_and_sales(fx);
    // An order whose id equals north's total of 10. Without it no id would match a total, and the
    // two cases that join on the total would expect no rows.
    fx.host.temp_rows["orders"].push_back({num(10), txt("north")});
    auto result = test::run_query(
        fx, "SELECT o.id, r.region, r.total FROM #orders AS o JOIN (SELECT [region], SUM([amount]) AS total FROM "
            "#sales GROUP BY [region]) AS r ON " +
                c.on);
    ASSERT_TRUE(result.has_value()) << c.on << ": " << result.error().message;
    EXPECT_EQ(shown(result->rows), c.rows) << c.on;
    const PlanNode* subquery = find_node(result->plan, "Subquery");
    ASSERT_NE(subquery, nullptr);
    const PlanNode* scan = find_node(*subquery, "Scan");
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->rows_out, c.sales_read) << c.on;
    EXPECT_EQ(scan->notes, c.notes) << c.on;
  }
}

TEST(JoinQueries, AnIndexAnswersJoinKeysUpToTheLimitAndTheScanFiltersTheRest) {
  // Customers: ids 1 to 40, four chunks of ten, every column indexed.
  const auto run = [](std::vector<double> picks) {
    EnvFixture fx;
    // The limit counts distinct keys, as the first case shows: its three picks hold two values and
    // still use the index.
    fx.host.query_limits.max_join_key_values = 2;
    DatasetTableView customers;
    customers.name = "Customers";
    customers.number = 8;
    // The handle ties the table's description to its rows, which are stored under the same 5
    // below.
    customers.handle = 5;
    customers.stored_columns = {{"id", formula::FormulaType::Number}, {"segment", formula::FormulaType::Text}};
    fx.host.datasets.push_back(customers);
    std::vector<Row> records;
    for (int i = 1; i <= 40; ++i) records.push_back({num(i), txt(i % 2 == 0 ? "even" : "odd")});
    fx.host.dataset_rows.set_chunk_rows(10);
    fx.host.dataset_rows.put(5, test::MemoryDataset::from_rows("Customers", {"id", "segment"}, records));
    fx.host.temp_tables["picks"] = TempTableInfo{"picks", {{"cid", ValueKind::Number, std::nullopt}}};
    for (double p : picks) fx.host.temp_rows["picks"].push_back({num(p)});
    return test::run_query(fx, "SELECT p.cid, c.segment FROM #picks AS p JOIN Customers AS c ON p.cid = c.id");
  };
  struct Case {
    std::vector<double> picks;
    std::vector<std::string> rows;
    std::vector<std::string> indexes;
    std::uint64_t chunks_read;
    std::uint64_t customers_kept;
  };
  // Keys 3 and 25 lie in the first and third chunk, so the index reads 2 chunks and keeps 2
  // customers; 3 is picked twice and gives two rows. With 38 there are three keys: no index is
  // used, all 4 chunks are read, and the filter in memory keeps 3.
  const Case cases[] = {
      {{3, 3, 25}, {"3|odd", "3|odd", "25|odd"}, {"id keys"}, 2, 2},
      {{3, 25, 38}, {"3|odd", "25|odd", "38|even"}, {}, 4, 3},
  };
  for (const Case& c : cases) {
    auto result = run(c.picks);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(shown(result->rows), c.rows);
    const PlanNode* join = find_node(result->plan, "HashJoin");
    ASSERT_NE(join, nullptr);
    ASSERT_EQ(join->children.size(), 2u);
    ASSERT_TRUE(join->children[1].scan.has_value());
    EXPECT_EQ(join->children[1].scan->indexes, c.indexes) << c.picks.size();
    EXPECT_EQ(join->children[1].scan->chunks_read, c.chunks_read);
    EXPECT_EQ(join->children[1].rows_out, c.customers_kept);
  }
}

TEST(JoinQueries, KeysReachASubqueryOfTheSameDatasetWhereTheyLeaveRowsOut) {
  // Sales: eight rows over days 1 to 4, one without a day; its subquery's scan reads the rows
  // whose day meets the FROM rows' days. Where those are every day of the same column of the
  // same dataset, the keys would leave no row out.
  const auto run = [](const std::string& from, const std::string& on, const std::string& where, bool blank_day) {
    EnvFixture fx;
    // Fewer than the four days: a key set is pushed past the index, with the note that says so.
    fx.host.query_limits.max_join_key_values = 2;
    DatasetTableView sales;
    sales.name = "Sales";
    sales.number = 8;
    sales.handle = 5;
    sales.stored_columns = {{"day", formula::FormulaType::Text},
                            {"ship", formula::FormulaType::Text},
                            {"amount", formula::FormulaType::Number}};
    // Few has the same column names as Sales and differs in name, number and handle, so a
    // comparison by column alone would take one for the other.
    DatasetTableView few = sales;
    few.name = "Few";
    few.number = 9;
    few.handle = 6;
    fx.host.datasets = {sales, few};
    std::vector<Row> records;
    // Day runs d1 to d4 twice and ship alternates d1, d2, so each day has one ship. The highest
    // amounts are 4, 5, 6 and 7 for d1 to d4, and the eight rows sum to 2 × (4 + 5 + 6 + 7) = 44.
    // With row 7's day blank, d4 falls to 3 and the sum is 8 + 10 + 12 + 3 = 33.
    for (int i = 0; i < 8; ++i) {
      const std::string day = "d" + std::to_string(1 + i % 4);
      records.push_back({i == 7 && blank_day ? blank() : txt(day), txt("d" + std::to_string(1 + i % 2)), num(i)});
    }
    fx.host.dataset_rows.set_chunk_rows(3);
    fx.host.dataset_rows.put(5, test::MemoryDataset::from_rows("Sales", {"day", "ship", "amount"}, records));
    fx.host.dataset_rows.put(6, test::MemoryDataset::from_rows("Few", {"day", "ship", "amount"},
                                                               {{txt("d2"), txt("d1"), num(1)}}));
    return test::run_query(fx, "SELECT COUNT(*), SUM(m.hi) FROM " + from +
                                   " AS o JOIN (SELECT day, ship, MAX(amount) AS hi FROM Sales GROUP BY day, ship) "
                                   "AS m ON " + on + where);
  };
  struct Case {
    std::string from, on, where;
    bool blank_day;
    std::vector<std::string> rows;
    std::uint64_t sales_read;  ///< by the subquery's scan
  };
  const Case cases[] = {
      {"Sales", "o.day = m.day", "", false, {"8|44"}, 8},
      {"Sales", "o.day = m.day AND o.ship = m.ship", "", false, {"8|44"}, 8},
      // The FROM rows with a day: the row without one is left out.
      {"Sales", "o.day = m.day", "", true, {"7|33"}, 7},
      // Some of the FROM rows: days 2 to 4 alone.
      {"Sales", "o.day = m.day", " WHERE o.amount >= 5", false, {"3|18"}, 6},
      // Another column's values: days 1 and 2 alone.
      {"Sales", "o.ship = m.day", "", false, {"8|36"}, 4},
      // Another dataset with the same columns: day 2 alone.
      {"Few", "o.day = m.day", "", false, {"1|5"}, 2},
  };
  for (const Case& c : cases) {
    const std::string label = c.from + " " + c.on + c.where + (c.blank_day ? " blank" : "");
    auto result = run(c.from, c.on, c.where, c.blank_day);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message;
    EXPECT_EQ(shown(result->rows), c.rows) << label;
    const PlanNode* subquery = find_node(result->plan, "Subquery");
    ASSERT_NE(subquery, nullptr) << label;
    const PlanNode* scan = find_node(*subquery, "Scan");
    ASSERT_NE(scan, nullptr) << label;
    EXPECT_EQ(scan->rows_out, c.sales_read) << label;
    // The keys reach the subquery whether or not its rows are tested against them.
    const std::size_t days = c.from == "Few" ? 1 : c.where.empty() ? (c.on.starts_with("o.ship") ? 2 : 4) : 3;
    // `days` is the number of distinct keys on the day column; the blank-day case keeps four,
    // since row 3 still holds d4.
    const std::string note = std::to_string(days) + " join keys is more than 2: they filter rows in memory, without the index";
    // The lambda gets itself as `self` because it can't name itself while its type is being
    // deduced. It counts over the whole subtree, so the note may sit on any node.
    const auto notes_under = [&](const PlanNode& node, const auto& self) -> std::ptrdiff_t {
      std::ptrdiff_t n = std::ranges::count(node.notes, note);
      for (const PlanNode& child : node.children) n += self(child, self);
      return n;
    };
    // Exactly one note is expected above the limit of 2. Joining on ship as well adds no second
    // one, since ship has only two values.
    EXPECT_EQ(notes_under(*subquery, notes_under), days > 2 ? 1 : 0) << label;
  }
}

}  // namespace joins_test
}  // namespace tabrix::query
