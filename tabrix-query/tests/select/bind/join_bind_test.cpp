/*
 * Checks how the ON and WHERE clauses of a query over several tables are split into parts and
 * where each part ends up. The text is parsed and bound against a scope of three tables, whose
 * columns lie side by side in one scope row. bind_joins makes each ON into join keys plus a
 * residual for the parts that are not keys. bind_where moves parts that read one table into that
 * table's conditions and returns the rest. Most checks therefore compare column positions: a part
 * still over the scope row counts from its start, while one handed to a single table counts from
 * that table's first column.
 */
#include "tabrix-query/select/bind/join_bind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/select_test_support.hpp"

namespace tabrix::query {
namespace join_bind_test {

using test::EnvFixture;
using test::num;
using test::parsed;
using test::scope_table;

// a: id, x, flag, z (text), d (date) at 0; b: id, x, y (text), w (text), other at 5; c: id at 10.
struct JoinScope {
  // Supplies the environment for binding. A new JoinScope is made for each case, as bind_where
  // adds conditions to the tables.
  EnvFixture fx;
  std::vector<TableInScope> tables;

  // The last argument of scope_table is the table's first scope position, so it must equal the
  // number of columns before it: a has five, b starts at 5, b has five, c starts at 10, and the
  // scope row is 11 wide.
  JoinScope() {
    tables.push_back(scope_table("a",
                                 {{"id", ValueKind::Number},
                                  {"x", ValueKind::Number},
                                  {"flag", ValueKind::Number},
                                  {"z", ValueKind::Text},
                                  {"d", ValueKind::Date}},
                                 0));
    tables.push_back(scope_table("b",
                                 {{"id", ValueKind::Number},
                                  {"x", ValueKind::Number},
                                  {"y", ValueKind::Text},
                                  {"w", ValueKind::Text},
                                  {"other", ValueKind::Number}},
                                 5));
    tables.push_back(scope_table("c", {{"id", ValueKind::Number}}, 10));
    // Labels and the later-table refusal show this longer name, while an unknown column is
    // reported under the short one, "in b".
    tables[1].display_name = "Sales.B AS b";
    tables[2].display_name = "#cities AS c";
  }

  // FROM a JOIN b ON `ons[0]` JOIN c ON `ons[1]` …, each join of `kinds` (inner when not given).
  static From from(std::vector<std::string_view> ons, std::vector<JoinKind> kinds = {}) {
    // Just the joins are filled in. The tables come from the scope by position: a is the first,
    // and the join at i brings in table i + 1.
    From f;
    for (std::size_t i = 0; i < ons.size(); ++i) {
      Join j;
      j.kind = i < kinds.size() ? kinds[i] : JoinKind::Inner;
      j.on = parsed(ons[i]);
      f.joins.push_back(std::move(j));
    }
    return f;
  }

  std::expected<std::vector<JoinSpec>, QueryError> joins(std::vector<std::string_view> ons,
                                                         std::vector<JoinKind> kinds = {}) {
    const QueryEnv env = fx.env();
    // Fewer ONs than joined tables are fine: one ON gives one spec, for b, while c stays in scope
    // as a table joined later.
    return bind_joins(env, from(std::move(ons), std::move(kinds)), tables);
  }

  std::expected<std::vector<BoundExpr>, QueryError> where(std::optional<std::string_view> text) {
    const QueryEnv env = fx.env();
    std::optional<Expr> w;
    if (text) w = parsed(*text);
    // Changes the scope's tables: parts that read one table are added to its conditions. What is
    // returned are the parts that stay above the joins. No text stands for a query without WHERE,
    // which is not the same as an empty one.
    return bind_where(env, w, tables);
  }
};

std::size_t column_of(const BoundExpr& e) {
  const auto* c = std::get_if<bound::Column>(&e.node);
  EXPECT_NE(c, nullptr);
  // 999 lies outside the 11 positions of the scope, so the caller's comparison fails as well.
  // ASSERT can't be used in a function that returns a value.
  return c ? c->index : 999;
}

// A dataset of this name with these stored columns, nothing restricted.
DatasetTableView dataset(std::string name, std::vector<StoredColumn> stored) {
  DatasetTableView view;
  view.name = std::move(name);
  view.stored_columns = std::move(stored);
  return view;
}

const bound::Binary& binary_of(const BoundExpr& e) {
  // Static, so that the reference returned when the node is of another kind stays valid after the
  // call.
  static const bound::Binary none{};
  const auto* b = std::get_if<bound::Binary>(&e.node);
  EXPECT_NE(b, nullptr);
  return b ? *b : none;
}

TEST(BindJoins, EitherSideOrderGivesTheSameKey) {
  // The joined table's column may stand on either side of the equals sign; the key must still have
  // the earlier table on its left.
  for (std::string_view on : {"a[id] = b[id]", "b[id] = a[id]", "a[x] = b[other]", "b[other] = a[x]"}) {
    SCOPED_TRACE(on);
    JoinScope s;
    auto specs = s.joins({on});
    ASSERT_TRUE(specs.has_value()) << specs.error().message;
    ASSERT_EQ(specs->size(), 1u);
    const JoinSpec& spec = specs->front();
    ASSERT_EQ(spec.keys.size(), 1u);
    const JoinKey& key = spec.keys[0];
    // The two pairs of cases differ in whether column x is read. a[x] is scope position 1, and
    // b[other] is position 9, which is 4 on b's own row.
    const bool on_x = on.find("x") != std::string_view::npos;
    // left over the scope row (a starts at 0), right over b's own row.
    EXPECT_EQ(column_of(key.left), on_x ? 1u : 0u);
    EXPECT_EQ(column_of(key.right), on_x ? 4u : 0u);
    EXPECT_TRUE(key.right_is_column);
    EXPECT_EQ(key.right_column, on_x ? 4u : 0u);
    EXPECT_EQ(key.kind, ValueKind::Number);
    EXPECT_FALSE(spec.residual.has_value());
    EXPECT_EQ(spec.tables_read, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(spec.table, 1u);
    EXPECT_EQ(spec.join_kind, JoinKind::Inner);
    // The label is the join's kind in lower case followed by the table's display name.
    EXPECT_EQ(spec.label, "inner Sales.B AS b");
  }
}

TEST(BindJoins, ExpressionSidesStayOnTheirSide) {
  JoinScope s;
  auto specs = s.joins({"a[id] + 1 = b[x] * 2"});
  ASSERT_TRUE(specs.has_value()) << specs.error().message;
  const JoinKey& key = specs->front().keys.at(0);
  // The side is an addition, so its column is found one level down.
  EXPECT_EQ(column_of(*binary_of(key.left).left), 0u);
  // b[x] is scope position 6: its own position 1 on the right.
  EXPECT_EQ(column_of(*binary_of(key.right).left), 1u);
  // A product is not a plain column, so the key has to be computed from b's row.
  EXPECT_FALSE(key.right_is_column);
}

TEST(BindJoins, PartsThatAreNotKeysBecomeTheResidualInOrder) {
  struct Case {
    std::string_view on;
    std::size_t keys;
    std::vector<std::size_t> residual_columns;  // the column each residual part reads, in order
  };
  // An equality is a key when one side reads just the joined table and the other just the tables
  // before it. In the third case b[other] = b[id] reads b on both sides and stays in the residual,
  // where its left column is position 9; a[id] = b[id] and b[y] = a[z] are the two keys.
  const Case cases[] = {
      {"a[id] = b[id] AND b[x] > 5", 1, {6}},
      {"a[id] = b[id] AND a[flag] = 1", 1, {2}},
      {"b[x] > 1 AND a[id] = b[id] AND a[flag] = 1 AND b[other] = b[id] AND b[y] = a[z]", 2, {6, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    JoinScope s;
    auto specs = s.joins({c.on});
    ASSERT_TRUE(specs.has_value()) << specs.error().message;
    const JoinSpec& spec = specs->front();
    EXPECT_EQ(spec.keys.size(), c.keys);
    ASSERT_TRUE(spec.residual.has_value());
    // Combined left to right: ((p1 AND p2) AND p3); the residual stays over the scope row.
    std::vector<std::size_t> seen;
    const BoundExpr* e = &*spec.residual;
    // Walks the chain from its last part to its first. With three parts the top AND holds the
    // third on its right (9), the AND to its left holds the second (2), and what remains is the
    // first (6). Inserting at the front restores the written order.
    for (std::size_t i = c.residual_columns.size(); i > 1; --i) {
      const auto& and_node = binary_of(*e);
      ASSERT_EQ(and_node.op, formula::BinaryOp::And);
      seen.insert(seen.begin(), column_of(*binary_of(*and_node.right).left));
      e = and_node.left.get();
    }
    seen.insert(seen.begin(), column_of(*binary_of(*e).left));
    EXPECT_EQ(seen, c.residual_columns);
    EXPECT_EQ(spec.tables_read, (std::vector<std::size_t>{0, 1}));
  }
}

TEST(BindJoins, KeyKindFollowsTheStrongerSide) {
  struct Case {
    std::string_view on;
    ValueKind kind;
  };
  // A number side decides before a date side, and a date side before text. Which side of the
  // equals sign it is on makes no difference.
  const Case cases[] = {
      {"a[id] = b[y]", ValueKind::Number},     // number meets a text column: compared as numbers
      {"a[z] = b[other]", ValueKind::Number},  //
      {"a[d] = b[y]", ValueKind::Date},
      {"b[w] = a[d]", ValueKind::Date},
      {"a[z] = b[y]", ValueKind::Text},
      {"a[flag] > 0 = b[y]", ValueKind::Text},  // a boolean side counts as neither
      {"a[d] = b[x]", ValueKind::Number},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    JoinScope s;
    auto specs = s.joins({c.on});
    ASSERT_TRUE(specs.has_value()) << specs.error().message;
    EXPECT_EQ(specs->front().keys.at(0).kind, c.kind);
  }
}

TEST(BindJoins, LaterJoinsReadEveryEarlierTable) {
  JoinScope s;
  // The second ON gives two keys and a residual. In a[x] + b[x] = c[id] one side reads two tables,
  // which is allowed because both come before c.
  auto specs = s.joins({"a[id] = b[id]", "c[id] = b[other] AND a[flag] = 1 AND a[x] + b[x] = c[id]"},
                       {JoinKind::Inner, JoinKind::Left});
  ASSERT_TRUE(specs.has_value()) << specs.error().message;
  ASSERT_EQ(specs->size(), 2u);
  const JoinSpec& second = (*specs)[1];
  EXPECT_EQ(second.table, 2u);
  EXPECT_EQ(second.join_kind, JoinKind::Left);
  EXPECT_EQ(second.label, "left #cities AS c");
  ASSERT_EQ(second.keys.size(), 2u);
  EXPECT_EQ(column_of(second.keys[0].left), 9u);  // b[other] on the scope row
  // c[id] is position 10 of the scope row but column 0 of c's own row.
  EXPECT_EQ(column_of(second.keys[0].right), 0u);
  EXPECT_EQ(binary_of(second.keys[1].left).op, formula::BinaryOp::Add);
  EXPECT_EQ(second.tables_read, (std::vector<std::size_t>{0, 1, 2}));
  // The part on a[flag] reads just a, yet it stays with the left join: there it decides which rows
  // match, and does not remove rows of a.
  ASSERT_TRUE(second.residual.has_value());
  EXPECT_EQ(column_of(*binary_of(*second.residual).left), 2u);
}

TEST(BindJoins, Refusals) {
  constexpr std::string_view kNoKey =
      "A join needs at least one = between a column of the joined table and the tables before it";
  struct Case {
    std::vector<std::string_view> ons;
    std::string message;
    std::uint32_t number;
    // Offsets into that ON's own text, the end exclusive: in "a[id] = b[nope]" the column takes up
    // 8 to 15.
    std::uint64_t start, end;
  };
  // A missing key is reported over the whole ON, other refusals over the part or the expression at
  // fault. An OR is one part, so the equalities inside it can't serve as keys. a[x] + b[x] = b[id]
  // fails because its left side mixes the joined table with an earlier one.
  const Case cases[] = {
      {{"b[x] = 5"}, std::string(kNoKey), 50006, 0, 8},
      {{"a[x] = b[y] OR a[z] = b[w]"}, std::string(kNoKey), 50006, 0, 26},
      {{"b[id] = b[other]"}, std::string(kNoKey), 50006, 0, 16},
      {{"a[x] + b[x] = b[id]"}, std::string(kNoKey), 50006, 0, 19},
      {{"1 = 1 AND a[x] > 2"}, std::string(kNoKey), 50006, 0, 18},
      {{"a[id] = b[id]", "a[id] = b[id]"}, std::string(kNoKey), 50006, 0, 13},
      // A later table is named even when the part could otherwise have been a key.
      {{"a[id] = c[id]", "c[id] = b[id]"},
       "This ON reads #cities AS c, which is joined later. Move the condition to that join or to WHERE",
       4104,
       0,
       13},
      {{"a[id] = b[id] AND c[id] > 0", "c[id] = b[id]"},
       "This ON reads #cities AS c, which is joined later. Move the condition to that join or to WHERE",
       4104,
       18,
       27},
      // The later-table refusal comes at its part, before the missing key is noticed.
      {{"b[x] = 5 AND c[id] > 0", "c[id] = b[id]"},
       "This ON reads #cities AS c, which is joined later. Move the condition to that join or to WHERE",
       4104,
       13,
       22},
      {{"a[id] = b[nope]"}, "Unknown column [nope] in b", 207, 8, 15},
      {{"a[id] = b[id] AND SUM(b[x]) > 1"},
       "SUM() is a total, which can't be used in ON. Use HAVING, or total in a subquery first",
       147,
       18,
       27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ons.front());
    JoinScope s;
    auto specs = s.joins(c.ons);
    ASSERT_FALSE(specs.has_value());
    // Compares message, number and position at once.
    EXPECT_EQ(specs.error(), QueryError::at(c.message, c.number, c.start, c.end));
  }
}

TEST(BindJoins, LongResidualChainsBindCopyEvaluateAndRelease) {
  std::string on = "a[id] = b[id]";
  // The parts form a chain of ANDs as deep as their number. Binding, copying, evaluating or
  // destroying it with one call per level could exhaust the stack.
  constexpr int kParts = 100'000;
  for (int i = 0; i < kParts; ++i) on += " AND b[x] > " + std::to_string(i % 7);
  JoinScope s;
  auto specs = s.joins({on});
  ASSERT_TRUE(specs.has_value()) << specs.error().message;
  ASSERT_TRUE(specs->front().residual.has_value());
  // The copy is evaluated rather than the original, so a copy that lost part of the chain could
  // show up in the results.
  const BoundExpr copy = *specs->front().residual;
  Row row(11, num(0));
  // Position 6 is b[x]. The constants run from 0 to 6, so 10 satisfies every part.
  row[6] = num(10);
  const QueryEnv env = s.fx.env();
  auto value = eval_query_expr(copy, row, env.eval_context());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, FormulaValue::boolean(true));
  row[6] = num(6);  // fails only the parts "> 6"
  value = eval_query_expr(copy, row, env.eval_context());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, FormulaValue::boolean(false));
}

// ---- WHERE ----

TEST(BindWhere, SingleTablePartsGoToTheirTableOnItsOwnRow) {
  JoinScope s;
  // Stands for a filter the table already had, to show that WHERE parts are added after it and
  // don't replace it.
  s.tables[1].conditions.push_back(BoundExpr::constant(FormulaValue::boolean(true)));  // a table filter first
  auto across = s.where("b[x] > 5 AND b[y] = a[z] AND a[flag] = 1 AND b[other] < 3");
  ASSERT_TRUE(across.has_value()) << across.error().message;

  // b[y] = a[z] reads two tables, so it is the one part that has to wait until they are joined.
  ASSERT_EQ(across->size(), 1u);
  EXPECT_EQ(column_of(*binary_of(across->front()).left), 7u);  // over the scope row
  EXPECT_EQ(column_of(*binary_of(across->front()).right), 3u);

  // The earlier filter and then b's two parts, in the order written.
  ASSERT_EQ(s.tables[1].conditions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<bound::Const>(s.tables[1].conditions[0].node));
  EXPECT_EQ(column_of(*binary_of(s.tables[1].conditions[1]).left), 1u);  // b[x]: own column 1
  EXPECT_EQ(column_of(*binary_of(s.tables[1].conditions[2]).left), 4u);  // b[other]
  ASSERT_EQ(s.tables[0].conditions.size(), 1u);
  EXPECT_EQ(column_of(*binary_of(s.tables[0].conditions[0]).left), 2u);
  EXPECT_TRUE(s.tables[2].conditions.empty());
  // Neither table is a dataset: there is nothing an index could answer.
  EXPECT_TRUE(s.tables[0].index_conditions.empty());
  EXPECT_TRUE(s.tables[1].index_conditions.empty());
}

TEST(BindWhere, TablesAnOuterJoinBlanksKeepTheirPartsAboveTheJoins) {
  // A left join fills b with blanks for rows without a match, and b[x] IS NULL has to see those
  // blanks. Tested on b before the join it would drop b's rows that have a value, and their
  // partners in a would then seem to have no match.
  for (bool nullable : {false, true}) {
    SCOPED_TRACE(nullable);
    JoinScope s;
    s.tables[1].nullable = nullable;
    auto across = s.where("b[x] IS NULL AND a[x] > 1");
    ASSERT_TRUE(across.has_value()) << across.error().message;
    EXPECT_EQ(across->size(), nullable ? 1u : 0u);
    EXPECT_EQ(s.tables[1].conditions.size(), nullable ? 0u : 1u);
    // a is not blanked, so its part moves down in both cases.
    EXPECT_EQ(s.tables[0].conditions.size(), 1u);
    if (nullable) {
      const auto* is_null = std::get_if<bound::IsNull>(&across->front().node);
      ASSERT_NE(is_null, nullptr);
      // Kept above the joins, the part still counts over the scope row: b's column 1 is position
      // 6.
      EXPECT_EQ(column_of(*is_null->operand), 6u);
    }
  }
}

TEST(BindWhere, ConstantPartsStayAboveTheJoinsFolded) {
  JoinScope s;
  auto across = s.where("1 = 0 AND a[x] > 1 AND TODAY() <> ''");
  ASSERT_TRUE(across.has_value()) << across.error().message;
  // The two parts that read no column belong to no table. They come back in order, already reduced
  // to constants.
  ASSERT_EQ(across->size(), 2u);
  EXPECT_EQ(std::get<bound::Const>((*across)[0].node).value, FormulaValue::boolean(false));
  EXPECT_EQ(std::get<bound::Const>((*across)[1].node).value, FormulaValue::boolean(true));
  EXPECT_EQ(s.tables[0].conditions.size(), 1u);
}

TEST(BindWhere, AFailingPartLeavesEveryTableAsItWas) {
  JoinScope s;
  // As a dataset, a could gain an index condition from a[id] = 3 as well as a condition, so the
  // check below covers both lists.
  s.tables[0].source = dataset("A", {{"id", formula::FormulaType::Number}});
  // The parts before the failing one bind without error, so their results must be held back until
  // the whole clause has bound.
  auto across = s.where("a[id] = 3 AND b[x] > 1 AND b[nope] = 2 AND c[id] = 1");
  ASSERT_FALSE(across.has_value());
  EXPECT_EQ(across.error(), QueryError::at("Unknown column [nope] in b", 207, 27, 34));
  for (const TableInScope& t : s.tables) {
    EXPECT_TRUE(t.conditions.empty());
    EXPECT_TRUE(t.index_conditions.empty());
  }
}

TEST(BindWhere, ErrorsNameTheWhereClause) {
  JoinScope s;
  auto across = s.where("a[x] > 1 AND COUNT(b[x]) > 1");
  ASSERT_FALSE(across.has_value());
  EXPECT_EQ(across.error(),
            QueryError::at("COUNT() is a total, which can't be used in WHERE. Use HAVING, or total in a subquery first",
                           147, 13, 24));
}

TEST(BindWhere, DatasetTablesGetTheIndexConditionsTheirPartsGive) {
  JoinScope s;
  // Lists b's columns in the same order as the scope does, so that own positions and stored
  // columns agree.
  s.tables[1].source = dataset("B", {{"id", formula::FormulaType::Number},
                                       {"x", formula::FormulaType::Number},
                                       {"y", formula::FormulaType::Text},
                                       {"w", formula::FormulaType::Text},
                                       {"other", formula::FormulaType::Number}});
  auto across = s.where("b[x] + 1 > 2 AND b[id] = 3 AND b[y] = a[z] AND b[other] BETWEEN 1 AND 4");
  ASSERT_TRUE(across.has_value()) << across.error().message;
  EXPECT_EQ(across->size(), 1u);
  // The parts on b[id] and b[other] are among these three: an index condition is given in addition
  // to the filter and does not take its place. b[x] + 1 > 2 is filtered on b too, but gives no
  // index condition, as its column stands inside a sum.
  EXPECT_EQ(s.tables[1].conditions.size(), 3u);
  ASSERT_EQ(s.tables[1].index_conditions.size(), 2u);
  // The columns are named from the table's own row, not the scope row.
  EXPECT_EQ(s.tables[1].index_conditions[0].column, "id");
  EXPECT_EQ(std::get<index_condition::Equals>(s.tables[1].index_conditions[0].test).keys,
            std::vector<IndexKey>{IndexKey{3.0}});
  // b[other] is position 9 of the scope row; the name is found through its position 4 on b.
  EXPECT_EQ(s.tables[1].index_conditions[1].column, "other");
  EXPECT_TRUE(std::holds_alternative<index_condition::Range>(s.tables[1].index_conditions[1].test));
}

TEST(BindWhere, NoWhereIsNoCondition) {
  JoinScope s;
  auto across = s.where(std::nullopt);
  // A missing clause succeeds with an empty list, so callers need no separate case for it.
  ASSERT_TRUE(across.has_value());
  EXPECT_TRUE(across->empty());
  for (const TableInScope& t : s.tables) EXPECT_TRUE(t.conditions.empty());
}

}  // namespace join_bind_test
}  // namespace tabrix::query
