/*
 * Checks the text that print_planned_statement makes from a parsed script, a hand-built plan and
 * an environment holding row filters. The script supplies the clauses and aliases, and the plan
 * supplies the full table names and the numbers under which the fixture stores the filters. Tables
 * are matched by position, not by name, so a plan must list its blocks, and the tables within
 * them, in the order the text is printed. The cases pin down where a filter ends up (WHERE, ON or
 * a wrapping subquery) and which qualifier its fields get.
 */
#include "print/planned.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "select/fake_host.hpp"
#include "syntax/tree_dump.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

// Parses a script that should hold exactly one statement and moves that statement out of the
// result.
Statement planned_statement(std::string_view script) {
  auto parsed = parse_script_text(script);
  EXPECT_TRUE(parsed && parsed->size() == 1) << script;
  // EXPECT_TRUE records a failure but does not stop the function, so this return keeps front()
  // from being called on a failed or empty parse.
  if (!parsed || parsed->empty()) return Statement{};
  return std::move(parsed->front());
}

// The number is the key that links a table to its entry in table_filters, while folder and name
// are what gets printed in place of the script's own name.
TableInScope dataset_table(std::optional<std::string> folder, std::string name, std::uint64_t number) {
  TableInScope t;
  DatasetTableView view;
  view.folder = std::move(folder);
  view.name = std::move(name);
  view.number = number;
  t.source = std::move(view);
  return t;
}

TableInScope temp_table_in_scope() {
  TableInScope t;
  t.source = TempSource{};
  return t;
}

TableInScope subquery_table(BoundQuery inner) {
  TableInScope t;
  t.source = SubquerySource{std::make_shared<const BoundQuery>(std::move(inner)), "(subquery)"};
  return t;
}

// Builds one BoundSelect per inner list. The first block gets BoundSetOp::None and later ones
// Union, so {A, B} becomes A, then UNION B.
BoundQuery plan_of(std::vector<std::vector<TableInScope>> blocks) {
  BoundQuery plan;
  for (auto& tables : blocks) {
    BoundSelect s;
    s.tables = std::move(tables);
    plan.selects.emplace_back(plan.selects.empty() ? BoundSetOp::None : BoundSetOp::Union, std::move(s));
  }
  return plan;
}

// Takes functions instead of tables because the elements of an initializer_list are const and
// could only be copied out. Calling the makers gives fresh tables in list order.
std::vector<TableInScope> tables_of(std::initializer_list<std::function<TableInScope()>> makers) {
  std::vector<TableInScope> out;
  for (const auto& make : makers) out.push_back(make());
  return out;
}

TableInScope orders() { return dataset_table("Sales", "Orders", 1); }
TableInScope customers() { return dataset_table("Sales", "Customers", 2); }

class PlannedText : public ::testing::Test {
 protected:
  PlannedText() {
    // Filters are written without a qualifier here, so the one seen in the expected texts, such as
    // o[Amount], was added by the printer.
    fx.host.table_filters[1] = "[Amount] > 100";
    fx.host.table_filters[2] = "[Active] = 1";
  }
  test::EnvFixture fx;
};

TEST_F(PlannedText, WorkedExamples) {
  const QueryEnv env = fx.env();
  // The Customers filter must join the ON of the LEFT JOIN. In WHERE, c[Active] = 1 would also
  // drop the orders that have no matching customer.
  EXPECT_EQ(print_planned_statement(
                planned_statement("SELECT * FROM Orders AS o LEFT JOIN Customers AS c ON o[CustomerId] = "
                                  "c[Id] WHERE [Year] = 2024"),
                plan_of({tables_of({orders, customers})}), env),
            "SELECT *\n"
            "FROM Sales.Orders AS o\n"
            "LEFT JOIN Sales.Customers AS c ON (o[CustomerId] = c[Id]) AND (c[Active] = 1)\n"
            "WHERE ([Year] = 2024) AND (o[Amount] > 100)");
  // A FULL JOIN keeps unmatched rows of both sides, so neither ON nor WHERE can filter a side
  // before the join. Both tables are wrapped instead, and Orders gains an alias so that
  // Orders[CustomerId] still resolves.
  EXPECT_EQ(print_planned_statement(
                planned_statement("SELECT * FROM Orders FULL JOIN Customers AS c ON Orders[CustomerId] = c[Id]"),
                plan_of({tables_of({orders, customers})}), env),
            "SELECT *\n"
            "FROM (\n"
            "    SELECT *\n"
            "    FROM Sales.Orders\n"
            "    WHERE [Amount] > 100\n"
            ") AS Orders\n"
            "FULL JOIN (\n"
            "    SELECT *\n"
            "    FROM Sales.Customers\n"
            "    WHERE [Active] = 1\n"
            ") AS c ON Orders[CustomerId] = c[Id]");
}

TEST_F(PlannedText, FiltersGoWhereTheyTakeEffect) {
  // One field has the qualifier t and the other has none, so the Kinds case shows that both become
  // Kinds[...].
  fx.host.table_filters[3] = "t[Kind] = \"x\" AND [Open]";
  const QueryEnv env = fx.env();
  struct Case {
    std::string_view script;
    BoundQuery plan;
    std::string_view printed;
  };
  // Number 9 has no entry in table_filters, which makes this the table without a filter.
  auto unfiltered = [] { return dataset_table(std::nullopt, "Plain", 9); };
  auto kinds = [] { return dataset_table(std::nullopt, "Kinds", 3); };
  const Case cases[] = {
      // The only table of a block: unqualified, in parentheses.
      {"SELECT 1 FROM orders", plan_of({tables_of({orders})}), "SELECT 1\nFROM Sales.Orders\nWHERE ([Amount] > 100)"},
      // No filter: only the planned name; a temp table stays as written.
      {"SELECT 1 FROM plain JOIN #t ON 1", plan_of({tables_of({unfiltered, temp_table_in_scope})}),
       "SELECT 1\nFROM Plain\nJOIN #t ON 1"},
      // An inner join's table goes to WHERE, its qualifier replaced by the table's name.
      {"SELECT 1 FROM #t JOIN kinds ON 1 JOIN Customers AS c ON 2 WHERE a",
       plan_of({tables_of({temp_table_in_scope, kinds, customers})}),
       "SELECT 1\nFROM #t\nJOIN Kinds ON 1\nJOIN Sales.Customers AS c ON 2\n"
       "WHERE ([a]) AND (Kinds[Kind] = \"x\" AND Kinds[Open]) AND (c[Active] = 1)"},
      // Only a join condition added: the own WHERE is parenthesised all the same.
      {"SELECT 1 FROM #t LEFT JOIN Customers ON 1 WHERE a", plan_of({tables_of({temp_table_in_scope, customers})}),
       "SELECT 1\nFROM #t\nLEFT JOIN Sales.Customers ON (1) AND (Customers[Active] = 1)\nWHERE ([a])"},
      // With a FULL JOIN the FROM table is wrapped while a LEFT JOIN still takes its ON.
      {"SELECT 1 FROM Orders o FULL JOIN #t ON 1 LEFT JOIN Customers c ON 2",
       plan_of({tables_of({orders, temp_table_in_scope, customers})}),
       "SELECT 1\nFROM (\n    SELECT *\n    FROM Sales.Orders\n    WHERE [Amount] > 100\n) AS o\nFULL JOIN #t ON 1\n"
       "LEFT JOIN Sales.Customers AS c ON (2) AND (c[Active] = 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(print_planned_statement(planned_statement(c.script), c.plan, env), c.printed) << c.script;
}

TEST_F(PlannedText, BlocksTakeTheirListsInPrintingOrder) {
  const QueryEnv env = fx.env();
  BoundQuery inner = plan_of({tables_of({orders})});
  std::vector<TableInScope> outer;
  outer.push_back(subquery_table(std::move(inner)));
  outer.push_back(customers());
  // The outer block lists the subquery and Customers, and the block after UNION lists its own
  // Customers. The tables inside the subquery come from the plan nested in SubquerySource, not
  // from this list.
  BoundQuery plan = plan_of({std::move(outer), tables_of({customers})});
  const Statement statement =
      planned_statement("SELECT 1 FROM (SELECT a FROM o) AS s JOIN c ON 1 UNION SELECT 2 FROM c");
  // Taken before printing so the tree can be compared afterwards. A const Statement does not
  // protect a subquery's tree, which is held through a pointer.
  const std::string before = testing::dump(statement);
  const std::string printed = print_planned_statement(statement, plan, env);
  EXPECT_EQ(printed,
            "SELECT 1\nFROM (\n    SELECT [a]\n    FROM Sales.Orders\n    WHERE ([Amount] > 100)\n) AS s\n"
            "JOIN Sales.Customers ON 1\nWHERE (Customers[Active] = 1)\nUNION\nSELECT 2\nFROM Sales.Customers\n"
            "WHERE ([Active] = 1)");
  // A second print from the same statement and plan must match the first, so no block position or
  // added filter may carry over between calls.
  EXPECT_EQ(print_planned_statement(statement, plan, env), printed);
  EXPECT_EQ(testing::dump(statement), before);
}

TEST_F(PlannedText, OtherStatementsPrintAsWritten) {
  const QueryEnv env = fx.env();
  for (std::string_view script : {"INSERT INTO #t SELECT a FROM Orders", "DECLARE @n NUMBER", "PRINT 1"}) {
    const Statement s = planned_statement(script);
    // The plan offers a filtered Sales.Orders, so equality with print_statement shows that neither
    // its name nor its filter reaches these statement kinds.
    EXPECT_EQ(print_planned_statement(s, plan_of({tables_of({orders})}), env), print_statement(s)) << script;
  }
}

}  // namespace
}  // namespace tabrix::query
