#include "tabrix-query/select/bind/grouped_bind.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "select/row_values.hpp"
#include "select/select_test_support.hpp"
#include "tabrix-query/select/bind/value_list.hpp"

namespace tabrix::query {
namespace {

using test::EnvFixture;
using test::num;
using test::parsed;
using test::scope_table;

// A compact text of a bound expression: c<i> a column, W<i>:NAME(arg) a window reference, numbers
// and 'texts' for constants, (a op b) for operators, NAME(args) for calls.
std::string grouped_shape(const BoundExpr& e) {
  return std::visit(
      [&](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, bound::Const>) {
          return test::shown(n.value);
        } else if constexpr (std::is_same_v<N, bound::Column>) {
          return fmt::format("c{}", n.index);
        } else if constexpr (std::is_same_v<N, bound::Unary>) {
          return fmt::format("({} {})", operator_text(n.op), grouped_shape(*n.operand));
        } else if constexpr (std::is_same_v<N, bound::Binary>) {
          return fmt::format("({} {} {})", grouped_shape(*n.left), operator_text(n.op), grouped_shape(*n.right));
        } else if constexpr (std::is_same_v<N, bound::Call>) {
          std::string args;
          for (const auto& a : n.args) args += (args.empty() ? "" : ", ") + grouped_shape(a);
          if (auto i = window_ref_index(n.name)) {
            return fmt::format("W{}:{}({})", *i, n.name.substr(n.name.rfind('\0') + 1), args);
          }
          return fmt::format("{}({})", n.name, args);
        } else if constexpr (std::is_same_v<N, bound::In>) {
          std::string items;
          for (const auto& a : n.items) items += (items.empty() ? "" : ", ") + grouped_shape(a);
          for (std::size_t i = 0; n.values && i < n.values->size(); ++i)
            items += (items.empty() ? "" : ", ") + test::shown(n.values->value(i));
          return fmt::format("({} {}IN {})", grouped_shape(*n.tested), n.negated ? "NOT " : "", items);
        } else if constexpr (std::is_same_v<N, bound::Between>) {
          return fmt::format("({} BETWEEN {} AND {})", grouped_shape(*n.tested), grouped_shape(*n.low), grouped_shape(*n.high));
        } else {
          return fmt::format("({} IS {}NULL)", grouped_shape(*n.operand), n.negated ? "NOT " : "");
        }
      },
      e.node);
}

// One table t at scope positions 0..5: g (text), x, y (numbers), month (date), name (text),
// ssn (personal data); variables @p (0.25), @ids (a list of two), @none (an empty list).
struct GroupedFixture {
  EnvFixture fx;
  std::vector<TableInScope> tables;
  QueryEnv env;

  GroupedFixture() : env(fx.env()) {
    tables.push_back(scope_table("t", {{"g", ValueKind::Text},
                                       {"x", ValueKind::Number},
                                       {"y", ValueKind::Number},
                                       {"month", ValueKind::Date},
                                       {"name", ValueKind::Text}}));
    tables[0].restricted = {{"ssn", true}};
    fx.variables["p"] = num(0.25);
    fx.variables["ids"] = std::vector<FormulaValue>{num(1), num(2)};
    fx.variables["none"] = std::vector<FormulaValue>{};
  }

  GroupScope scope(std::initializer_list<std::string_view> group_by) {
    std::vector<Expr> keys;
    for (auto text : group_by) keys.push_back(parsed(text));
    return GroupScope{{}, {}, tables, env, std::move(keys), true};
  }

  // The SELECT items bound one after another in one scope grouped by [g]; the test fails at the
  // first that does not bind.
  std::vector<BoundExpr> bind_items(std::initializer_list<std::string_view> items) {
    GroupScope scope = this->scope({"[g]"});
    std::vector<BoundExpr> out;
    for (auto item : items) {
      auto b = check_grouped_expr(scope, parsed(item));
      EXPECT_TRUE(b) << item << ": " << b.error().message;
      out.push_back(b ? std::move(*b) : BoundExpr{});
    }
    return out;
  }
};

// What a SELECT binds to: the SELECT list with across-rows functions allowed, then a HAVING or
// ORDER BY with them refused.
struct GroupedSelectCase {
  std::initializer_list<std::string_view> group_by;
  std::initializer_list<std::string_view> items;
  std::string_view having;  // empty: none
  std::vector<std::string> want;  // the items' shapes, then the HAVING's
};

std::vector<std::string> bind_grouped_select(GroupedFixture& f, GroupScope& scope, const GroupedSelectCase& c) {
  std::vector<std::string> got;
  for (auto item : c.items) {
    auto b = check_grouped_expr(scope, parsed(item));
    got.push_back(b ? grouped_shape(*b) : "error: " + b.error().message);
  }
  if (!c.having.empty()) {
    scope.windows_allowed = false;
    auto b = check_grouped_expr(scope, parsed(c.having));
    got.push_back(b ? grouped_shape(*b) : "error: " + b.error().message);
  }
  (void)f;
  return got;
}

TEST(CheckGroupedExpr, ItemsBindToTheGroupedRow) {
  const GroupedSelectCase cases[] = {
      // the grouped row is (g, SUM)
      {{"[g]"}, {"[g]", "SUM([x])"}, "", {"c0", "c1"}},
      // no keys, two totals computed separately
      {{}, {"SUM([x])", "SUM([x])"}, "", {"c0", "c1"}},
      {{}, {"SUM([x]) + SUM([x])"}, "", {"(c0 + c1)"}},
      // a column matches a key through resolution or through structural equality
      {{"[g]"}, {"t[g]", "[G]", "T[G]"}, "", {"c0", "c0", "c0"}},
      {{"t[g]"}, {"[g]"}, "", {"c0"}},
      // any expression equal to a key is that key, names folded
      {{"LEFT([name], 1)"}, {"LEFT([Name], 1)", "LEFT([name], 1) & '!'"}, "", {"c0", "(c0 & '!')"}},
      {{"[g]", "[y] * 2"}, {"[Y]*2", "[g]"}, "", {"c1", "c0"}},
      // totals come after all keys, in the order bound; HAVING's totals go on counting
      {{"[g]", "[month]"}, {"[month]", "COUNT(*)"}, "SUM([x]) > 10", {"c1", "c2", "(c3 > 10)"}},
      // row functions and operators bind around keys and totals; column-free parts fold
      {{"[g]"}, {"ROUND(SUM([x]) / COUNT(*), 1)", "SUM([x]) + (1 + 2)", "-SUM([y])"}, "",
       {"ROUND((c1 / c2), 1)", "(c3 + 3)", "(- c4)"}},
      {{"[g]"}, {"UPPER('a') & [g]", "@p * 4"}, "", {"('A' & c0)", "1"}},
      // IN, BETWEEN and IS NULL keep their shape (not folded), with list variables expanded
      {{"[g]"}, {"[g] IN ('a', 'b')", "[g] NOT IN @ids", "SUM([x]) BETWEEN 1 AND @p", "[g] IS NOT NULL"}, "",
       {"(c0 IN 'a', 'b')", "(c0 NOT IN 1, 2)", "(c1 BETWEEN 1 AND 0.25)", "(c0 IS NOT NULL)"}},
      {{"[g]"}, {"1 IN (1)", "@p IS NULL"}, "", {"(1 IN 1)", "(0.25 IS NULL)"}},
      // a list variable under IS NULL is settled when bound, as in a WHERE
      {{"[g]"}, {"[g]"}, "@ids IS NULL", {"c0", "false"}},
      {{"[g]"}, {"@none IS NULL", "@ids IS NOT NULL"}, "", {"true", "true"}},
      // across-rows functions: references numbered in order, arguments over the grouped row
      {{"[g]", "[month]"},
       {"RANK(SUM([x]))", "RUNNINGTOTAL(SUM([x]), [month])", "PERCENTOFTOTAL(COUNT(*)) / 100"},
       "",
       {"W0:RANK(c2)", "W1:RUNNINGTOTAL(c3)", "(W2:PERCENTOFTOTAL(c4) / 100)"}},
      {{"[g]"}, {"PREVIOUS([g])", "RANK(SUM([x]) * 2, 'Asc')"}, "", {"W0:PREVIOUS(c0)", "W1:RANK((c1 * 2))"}},
  };
  for (const auto& c : cases) {
    GroupedFixture f;
    GroupScope scope = f.scope(c.group_by);
    EXPECT_EQ(bind_grouped_select(f, scope, c), c.want) << *c.items.begin();
  }
}

TEST(CheckGroupedExpr, TotalsAndWindowsRecorded) {
  GroupedFixture f;
  GroupScope scope = f.scope({"[g]", "[y]"});
  for (auto item : {"COUNT(*)", "SUM([y] * 2)", "PERCENTILE([x], 0.5 + 0.4)", "PERCENTILE([x], @p)",
                    "RANK(SUM([x]), 'DESC')", "RANK(MAX([x]))", "RUNNINGTOTAL(SUM([x]), [y])", "MAX('a')"}) {
    ASSERT_TRUE(check_grouped_expr(scope, parsed(item))) << item;
  }
  struct WantTotal {
    std::string name;
    std::vector<std::string> arguments;  // over the scope row, even where a key reads the column
    std::vector<FormulaValue> parameters;
  };
  const WantTotal totals[] = {
      {"COUNTROWS", {}, {}},
      {"SUM", {"(c2 * 2)"}, {}},
      {"PERCENTILE", {"c1"}, {num(0.9)}},
      {"PERCENTILE", {"c1"}, {num(0.25)}},
      {"SUM", {"c1"}, {}},
      {"MAX", {"c1"}, {}},
      {"SUM", {"c1"}, {}},
      {"MAX", {"'a'"}, {}},
  };
  ASSERT_EQ(scope.totals.size(), std::size(totals));
  for (std::size_t i = 0; i < scope.totals.size(); ++i) {
    const TotalSpec& t = scope.totals[i];
    EXPECT_EQ(t.name, totals[i].name) << i;
    std::vector<std::string> args;
    for (const auto& a : t.arguments) args.push_back(grouped_shape(a));
    EXPECT_EQ(args, totals[i].arguments) << i;
    EXPECT_EQ(t.parameters, totals[i].parameters) << i;
  }
  ASSERT_EQ(scope.windows.size(), 3u);
  EXPECT_EQ(scope.windows[0].name, "RANK");
  EXPECT_EQ(scope.windows[0].parameters, std::vector<std::string>{"desc"});
  EXPECT_EQ(grouped_shape(scope.windows[0].argument), "c6");  // two keys, then the fifth total
  EXPECT_FALSE(scope.windows[0].second);
  EXPECT_TRUE(scope.windows[1].parameters.empty());
  EXPECT_FALSE(scope.windows[1].second);
  EXPECT_EQ(scope.windows[2].name, "RUNNINGTOTAL");
  ASSERT_TRUE(scope.windows[2].second);
  EXPECT_EQ(grouped_shape(*scope.windows[2].second), "c1");  // the key [y], not the scope column
  EXPECT_TRUE(scope.windows_allowed);                 // set again after each across-rows function
}

TEST(CheckGroupedExpr, WindowReferenceNames) {
  GroupedFixture f;
  GroupScope scope = f.scope({"[g]"});
  auto first = check_grouped_expr(scope, parsed("RANK(SUM([x]))"));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<bound::Call>(first->node).name, std::string("\0window0\0RANK", 13));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(check_grouped_expr(scope, parsed("PREVIOUS(COUNT(*))")));
  auto eleventh = check_grouped_expr(scope, parsed("PERCENTOFTOTAL(COUNT(*))"));
  ASSERT_TRUE(eleventh);
  EXPECT_EQ(std::get<bound::Call>(eleventh->node).name, std::string("\0window11\0PERCENTOFTOTAL", 24));
  EXPECT_EQ(window_ref_name(11, "PERCENTOFTOTAL"), std::get<bound::Call>(eleventh->node).name);
}

TEST(CheckGroupedExpr, BoundItemsEvaluateOnTheGroupedRow) {
  GroupedFixture f;
  auto bound = f.bind_items({"ROUND(SUM([x]) / COUNT(*), 1) & ' ' & UPPER([g])",
                             "IF(RANK(SUM([x])) = 1, 'top', 'rest')", "ROUND(SUM([x]), 1)"});
  const BoundExpr& average = bound[0];
  const BoundExpr& ranked = bound[1];
  // grouped row: g, SUM, COUNTROWS, SUM (the rank's own total), then the rank placed at 4
  const Row row{test::txt("north"), num(10), num(3), num(10), num(1)};
  EXPECT_EQ(eval_query_expr(average, row, f.env.eval_context()).value(), test::txt("3.3 NORTH"));
  EXPECT_EQ(eval_query_expr(resolve_window_refs(ranked, 4), row, f.env.eval_context()).value(), test::txt("top"));
  // the function record is found once, when bound, not per group
  EXPECT_EQ(std::get<bound::Call>(bound[2].node).function, formula::find_function("ROUND"));
}

struct GroupedErrorCase {
  std::initializer_list<std::string_view> group_by;
  std::string_view text;
  bool windows_allowed;
  std::string message;
  std::uint32_t number;
  std::uint64_t start, end;
};

TEST(CheckGroupedExpr, RefusalsWithTheirSpans) {
  const std::string not_grouped_x =
      "[x] isn't in GROUP BY: group by it, or use it inside a total such as SUM([x])";
  const std::string rank_second = "RANK's second argument is \"asc\" or \"desc\"";
  const std::string rank_misplaced = "RANK() can only be used in the SELECT list, not in HAVING or ORDER BY";
  const GroupedErrorCase cases[] = {
      {{"[g]"}, "[x]", true, not_grouped_x, 8120, 0, 3},
      {{"[g]"}, "t[x]", true, not_grouped_x, 8120, 0, 4},
      {{"[g]"}, "[g] + [X]", true,
       "[X] isn't in GROUP BY: group by it, or use it inside a total such as SUM([X])", 8120, 6, 9},
      {{}, "[g]", true, "[g] isn't in GROUP BY: group by it, or use it inside a total such as SUM([g])", 8120, 0, 3},
      // a key that doesn't resolve is passed over, not reported
      {{"[zz]", "[g]"}, "[x]", true, not_grouped_x, 8120, 0, 3},
      // a key that is an expression over a column does not group the column
      {{"[x] + 1"}, "[x]", true, not_grouped_x, 8120, 0, 3},
      {{"[g]"}, "PERCENTILE([x], [y])", true, "PERCENTILE's second argument must be a value", 50006, 16, 19},
      {{"[g]"}, "PERCENTILE([x], [g])", true, "PERCENTILE's second argument must be a value", 50006, 16, 19},
      {{"[g]"}, "SUM(SUM([x]))", true, "SUM() can't be inside another total", 147, 4, 12},
      {{"[g]"}, "SUM([x] + COUNT(*))", true, "COUNTROWS() can't be inside another total", 147, 10, 18},
      {{"[g]"}, "SUM(RANK([x]))", true,
       "RANK() works across a grouped result: use it in the SELECT of a query with GROUP BY", 147, 4, 13},
      {{"[g]"}, "RANK(SUM([x])) < 3", false, rank_misplaced, 147, 0, 14},
      {{"[g]"}, "1 + RANK(SUM([x]))", false, rank_misplaced, 147, 4, 18},
      {{"[g]"}, "RUNNINGTOTAL(RANK(SUM([x])))", true, rank_misplaced, 147, 13, 27},
      {{"[g]"}, "PREVIOUS(SUM([x]), RANK(SUM([x])))", true, rank_misplaced, 147, 19, 33},
      {{"[g]"}, "RANK(SUM([x]), 'down')", true, rank_second, 50006, 15, 21},
      {{"[g]"}, "RANK(SUM([x]), 1)", true, rank_second, 50006, 15, 16},
      {{"[g]"}, "RANK(SUM([x]), [g])", true, rank_second, 50006, 15, 18},
      // the first argument binds before the second is checked
      {{"[g]"}, "RANK([x], 'down')", true, not_grouped_x, 8120, 5, 8},
      {{"[g]"}, "[zz]", true, "Unknown column [zz]", 207, 0, 4},
      {{"[g]"}, "SUM([zz])", true, "Unknown column [zz]", 207, 4, 8},
      {{"[g]"}, "q[g]", true, "'q' names no table in this query. Use a table's alias or name", 4104, 0, 4},
      {{"[g]"}, "COUNT([ssn])", true, "[ssn] is withheld as personal data, so it can't be used here", 50003, 6, 11},
      {{"[g]"}, "@nope", true, "@nope isn't declared. Add DECLARE @nope TYPE = value first", 207, 0, 5},
      {{"[g]"}, "@nope IS NULL", true, "@nope isn't declared. Add DECLARE @nope TYPE = value first", 207, 0, 5},
      {{"[g]"}, "[g] IN @nope", true, "@nope isn't declared. Add DECLARE @nope TYPE = value first", 207, 7, 12},
      {{"[g]"}, "@ids + 1", true, "@ids is a list: use it with IN or IS NULL", 50006, 0, 4},
      // the function is checked before its arguments
      {{"[g]"}, "NOSUCH([x])", true, "Unknown function NOSUCH()", 50006, 0, 11},
      {{"[g]"}, "RANK()", false,
       "RANK takes 1 to 2 arguments: " + std::string(formula::find_function("RANK")->signature), 50006, 0, 6},
      // left before right; candidates before the tested value; tested, low, high
      {{"[g]"}, "[x] + NOSUCH()", true, not_grouped_x, 8120, 0, 3},
      {{"[g]"}, "[zz] IN ([x])", true, not_grouped_x, 8120, 9, 12},
      {{"[g]"}, "[x] BETWEEN [zz] AND 1", true, not_grouped_x, 8120, 0, 3},
      {{"[g]"}, "[g] BETWEEN [zz] AND [x]", true, "Unknown column [zz]", 207, 12, 16},
  };
  for (const auto& c : cases) {
    GroupedFixture f;
    GroupScope scope = f.scope(c.group_by);
    scope.windows_allowed = c.windows_allowed;
    auto got = check_grouped_expr(scope, parsed(c.text));
    ASSERT_FALSE(got.has_value()) << c.text << " bound to " << grouped_shape(*got);
    EXPECT_EQ(got.error(), QueryError::at(c.message, c.number, c.start, c.end)) << c.text;
  }
}

TEST(CheckGroupedExpr, ArrayOutsideIn) {
  GroupedFixture f;
  GroupScope scope = f.scope({});
  std::vector<Expr> items;
  items.push_back(Expr(expr::Number{1}, 1, 2));
  auto got = check_grouped_expr(scope, Expr(expr::Array{std::move(items)}, 0, 3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            QueryError::at("An array can only follow IN, or be a DECLARE, SET or EXEC value", 50006, 0, 3));
}

TEST(WindowRefIndex, ReadsTheDigitsUpToTheNextNul) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {"\0window0\0RANK"s, 0},
      {"\0window12\0PREVIOUS"s, 12},
      {"\0window7"s, 7},
      {"\0window\0RANK"s, 0},
      {"\0windowx1\0RANK"s, 0},
      {"\0window1x\0RANK"s, 0},
      {"\0window-1\0RANK"s, 0},
      {"\0window99999999999999999999999\0RANK"s, 0},
      {"RANK", std::nullopt},
      {"window0", std::nullopt},
      {"\0Window0\0RANK"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(window_ref_index(c.name), c.index) << c.name.substr(1);
  EXPECT_EQ(window_ref_function("\0window12\0PREVIOUS"s), "PREVIOUS");
  EXPECT_EQ(window_ref_function("\0window7"s), std::nullopt);
  EXPECT_EQ(window_ref_function("RANK"), std::nullopt);
}

TEST(ResolveWindowRefs, ReferencesBecomeColumnsFromTheBase) {
  GroupedFixture f;
  auto bound = f.bind_items({"RANK(SUM([x]))", "ROUND(PREVIOUS(SUM([x]), [g]) + PERCENTOFTOTAL(COUNT(*)), 2)"});
  const BoundExpr& a = bound[0];
  const BoundExpr& b = bound[1];
  EXPECT_EQ(grouped_shape(resolve_window_refs(a, 4)), "c4");
  EXPECT_EQ(grouped_shape(resolve_window_refs(b, 4)), "ROUND((c5 + c6), 2)");
  // the argument inside a reference is not visited, and the original is left as it was
  EXPECT_EQ(grouped_shape(b), "ROUND((W1:PREVIOUS(c2) + W2:PERCENTOFTOTAL(c3)), 2)");
  // a call whose name only looks like a reference after the first byte is copied as it is
  BoundExpr plain(bound::Call{"WINDOW0", {BoundExpr::column(1)}, nullptr});
  EXPECT_EQ(grouped_shape(resolve_window_refs(plain, 9)), "WINDOW0(c1)");
}

TEST(CheckGroupedExpr, DeepChainsBindAndResolveWithoutRecursion) {
  constexpr int kTerms = 100'000;
  std::string having = "RANK(SUM([x]))";
  std::string keys = "[g] = 'a'";
  for (int i = 1; i < kTerms; ++i) {
    having += " + [g]";
    keys += " AND [g] = 'a'";
  }
  GroupedFixture f;
  GroupScope scope = f.scope({"[g]"});
  auto chain = check_grouped_expr(scope, parsed(having));
  ASSERT_TRUE(chain) << chain.error().message;
  BoundExpr resolved = resolve_window_refs(*chain, 2);
  std::vector<std::size_t> columns;
  collect_columns(resolved, columns);
  ASSERT_EQ(columns.size(), static_cast<std::size_t>(kTerms));
  EXPECT_EQ(columns.front(), 2u);
  EXPECT_EQ(columns.back(), 0u);

  scope.windows_allowed = false;
  auto conjunction = check_grouped_expr(scope, parsed(keys));
  ASSERT_TRUE(conjunction) << conjunction.error().message;
  EXPECT_TRUE(std::holds_alternative<bound::Binary>(conjunction->node));
}

}  // namespace
}  // namespace tabrix::query
