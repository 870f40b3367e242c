/*
 * Binds complete query texts and checks what comes out of the chain of SELECTs: the operator
 * stored with each one, the merged result columns and the ORDER BY keys that apply to the combined
 * rows. The first SELECT supplies the column names, while later ones can only take away an origin
 * or shift a kind. Refusals are compared by message, number and the piece of text they point at.
 * The last two tests cover nesting depth and the number of combined SELECTs, the second one
 * showing that these are refused before a table is opened.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/query_bind_support.hpp"

namespace tabrix::query {
namespace bind_query_test {

using test::BindFixture;
using test::error_at;

TEST(BindQuery, OneSelectKeepsItsColumnsAndHasNoOrderKeys) {
  BindFixture fx;
  // The alias and the source are kept apart: column 0 is called r, yet its origin still says
  // Region of dataset 8.
  auto q = fx.query("SELECT [Region] AS r, [Id] FROM Customers ORDER BY [Id]");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  ASSERT_EQ(q->selects.size(), 1U);
  // No operator stands before the first SELECT, so its slot holds None.
  EXPECT_EQ(q->selects[0].first, BoundSetOp::None);
  EXPECT_TRUE(q->order_by.empty());  // a lone SELECT keeps its ORDER BY to itself
  // This SELECT has no GROUP BY and no total, so its clauses hold the ungrouped alternative;
  // std::get would throw on the other one.
  EXPECT_EQ(std::get<UngroupedClauses>(q->selects[0].second.clauses).order_by.size(), 1U);
  ASSERT_EQ(q->columns.size(), 2U);
  EXPECT_EQ(q->columns[0].name, "r");
  EXPECT_EQ(q->columns[0].origin, (ColumnOrigin{"Region", 8}));
  EXPECT_EQ(q->columns[1].kind, ValueKind::Number);
}

TEST(BindQuery, LaterSelectsNarrowOriginsAndKindsColumnByColumn) {
  BindFixture fx;
  // Column 0 reads Amount of Sales in all three SELECTs, so its origin survives and the alias
  // "other" is ignored. Column 1 loses its origin when the third SELECT reads Region from
  // Customers instead of Sales. Column 2 loses it at Day and doesn't get it back when the third
  // SELECT reads Region again. NULL and plain numbers have no origin to agree with.
  auto q = fx.query(
      "SELECT s.Amount, s.Region, s.Region, s.Amount, 1 FROM Finance.Sales s "
      "UNION SELECT s.Amount AS other, s.Region, s.Day, NULL, 'x' FROM Finance.Sales s "
      "UNION ALL SELECT s.Amount, c.Region, s.Region, 2, 3 FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  std::vector<BoundSetOp> ops;
  // The operator paired with a SELECT is the one written before it, so three SELECTs give None and
  // then the two operators in text order.
  for (const auto& [op, select] : q->selects) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<BoundSetOp>{BoundSetOp::None, BoundSetOp::Union, BoundSetOp::UnionAll}));

  struct Expected {
    std::string name;
    std::optional<ColumnOrigin> origin;
    ValueKind kind;
  };
  // Column 2: text and date give mixed, which then gives way to the third SELECT's text.
  // Column 3: the blank of NULL is mixed and gives way to the number on either side.
  // Column 4: number and text give mixed, which gives way to the third SELECT's number.
  const std::vector<Expected> expected = {
      {"Amount", ColumnOrigin{"Amount", 7}, ValueKind::Number},
      {"Region", std::nullopt, ValueKind::Text},
      {"Region", std::nullopt, ValueKind::Text},
      {"Amount", std::nullopt, ValueKind::Number},
      {"Column5", std::nullopt, ValueKind::Number},
  };
  // The loop indexes both lists by the same i, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(q->columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(q->columns[i].name, expected[i].name) << i;
    EXPECT_EQ(q->columns[i].origin, expected[i].origin) << i;
    EXPECT_EQ(q->columns[i].kind, expected[i].kind) << i;
  }
}

TEST(BindQuery, OrderByAfterASetOperationNamesResultColumns) {
  struct Case {
    // The clause is appended to the same two SELECTs in each case, so only the way it names a
    // column varies.
    const char* order;
    std::vector<OrderKey> keys;
  };
  // Keys count from 0 while the text counts from 1, so ORDER BY 2 DESC becomes {1, true}. Names
  // match the first SELECT's result names (Amount, n, dup, DUP) in any case, so AMOUNT finds
  // column 0.
  const Case cases[] = {
      {"ORDER BY 2 DESC", {{1, true}}},
      {"ORDER BY AMOUNT", {{0, false}}},
      {"ORDER BY [n], 1 DESC", {{1, false}, {0, true}}},
      {"ORDER BY [Dup]", {{2, false}}},  // the first of two columns of that name
  };
  for (const Case& c : cases) {
    BindFixture fx;
    // The second SELECT has different names on purpose: they play no part in the result's names
    // and serve only to keep the column counts equal at four.
    const std::string text = std::string(
                                 "SELECT [Amount], [Region] AS n, [Day] AS dup, [Day] AS DUP FROM Finance.Sales "
                                 "UNION SELECT [Id], [Name], [Region], [Region] FROM Customers ") +
                             c.order;
    auto q = fx.query(text);
    ASSERT_TRUE(q.has_value()) << text << ": " << q.error().message;
    ASSERT_EQ(q->order_by.size(), c.keys.size()) << text;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(q->order_by[i].column, c.keys[i].column) << text;
      EXPECT_EQ(q->order_by[i].desc, c.keys[i].desc) << text;
    }
  }
}

TEST(BindQuery, RefusalsCarryTheirMessageNumberAndSpan) {
  // The result has two columns, Amount and Region, so 1 and 2 are the valid numbers and 3 is the
  // first one past the end.
  const std::string two = "SELECT [Amount], [Region] FROM Finance.Sales UNION SELECT [Id], [Name] FROM Customers ";
  // A count mismatch gives the earlier SELECTs' count first and points at the SELECT that differs.
  // In the EXCEPT case the first two SELECTs agree on one column, so the third is reported as 1
  // and 2. After a set operation a qualified name or an expression is refused even if a single
  // SELECT could sort by it, because only result columns are left to sort.
  const test::Refusal cases[] = {
      {"SELECT [Id], [Name] FROM Customers UNION SELECT [City] FROM Cities",
       "Each SELECT in a UNION needs the same number of columns (2 and 1)", 50006, "SELECT [City] FROM Cities"},
      {"SELECT [Id], [Name] FROM Customers UNION ALL SELECT [City] FROM Cities",
       "Each SELECT in a UNION needs the same number of columns (2 and 1)", 50006, "SELECT [City] FROM Cities"},
      {"SELECT [Id] FROM Customers UNION SELECT [Id] FROM Customers EXCEPT SELECT [City], 1 FROM Cities",
       "Each SELECT in a EXCEPT needs the same number of columns (1 and 2)", 50006, "SELECT [City], 1 FROM Cities"},
      {two + "ORDER BY 0", "ORDER BY 0 is not a column number of the result", 50006, "0"},
      {two + "ORDER BY 1.5", "ORDER BY 1.5 is not a column number of the result", 50006, "1.5"},
      {two + "ORDER BY 1, 3", "ORDER BY 3 is not a column number of the result", 50006, "3"},
      {two + "ORDER BY [Zip]", "[Zip] is not a column of the result", 207, "[Zip]"},
      {two + "ORDER BY s.Amount", "After UNION or EXCEPT, ORDER BY names a result column ([Name]) or its number", 50006,
       "s.Amount"},
      {two + "ORDER BY [Amount] + 1", "After UNION or EXCEPT, ORDER BY names a result column ([Name]) or its number",
       50006, "[Amount] + 1"},
      // A SELECT's own error comes back unchanged, before the column counts are compared.
      {"SELECT [Id], [Name] FROM Customers UNION SELECT [Nope] FROM Cities", "Unknown column [Nope]", 207, "[Nope]"},
  };
  for (const test::Refusal& c : cases) {
    BindFixture fx;
    test::expect_refusal(fx.query(c.text), c);
  }
}

// Depth counts the subqueries below the outermost SELECT: three has three of them and just fits,
// four has one more.
TEST(BindQuery, SubqueriesNestAsDeepAsTheLimitAllows) {
  const std::string three = "SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT 1 AS a) q3) q2) q1";
  const std::string four = "SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT 1 AS a) q4) q3) q2) q1";
  BindFixture fx;
  auto bound = fx.query(three);
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  EXPECT_EQ(bound->columns.front().name, "a");
  // The span covers the innermost SELECT, the one that goes past the limit, and not the whole
  // text.
  EXPECT_EQ(fx.query(four).error(), error_at(four, "Subqueries can nest 3 deep at most", kQueryLimit, "SELECT 1 AS a"));

  BindFixture ask;
  // With the limit lowered to 2, the text accepted above is refused at its third subquery, so the
  // message must quote the host's limit and not a fixed 3.
  ask.host.query_limits.max_nesting = 2;
  EXPECT_EQ(ask.query(three).error(),
            error_at(three, "Subqueries can nest 2 deep at most", kQueryLimit, "SELECT 1 AS a"));
}

TEST(BindQuery, LimitsAreCheckedBeforeAnySelectBinds) {
  const std::string text =
      "SELECT [Id] FROM Customers UNION SELECT [Id] FROM Customers EXCEPT SELECT [City] FROM Cities";
  BindFixture fx;
  // The text combines three SELECTs, one more than this limit. The refusal spans the whole query
  // because no single SELECT is to blame.
  fx.host.query_limits.max_set_selects = 2;
  EXPECT_EQ(fx.query(text).error(), error_at(text, "UNION and EXCEPT combine 2 SELECTs at most", kQueryLimit, text));
  // An empty list shows that the refusal came before the first table was opened.
  EXPECT_TRUE(fx.host.opened.empty());
  // Two SELECTs are exactly the limit and still bind.
  EXPECT_TRUE(fx.query("SELECT [Id] FROM Customers UNION SELECT [Id] FROM Customers").has_value());

  BindFixture deep;
  // The second argument is the depth the query starts at. Starting at 4 is already past the limit
  // of 3, so the whole text is refused with no subquery in it.
  EXPECT_EQ(deep.query(text, 4).error(), error_at(text, "Subqueries can nest 3 deep at most", kQueryLimit, text));
  EXPECT_TRUE(deep.host.opened.empty());
}

}  // namespace bind_query_test
}  // namespace tabrix::query
