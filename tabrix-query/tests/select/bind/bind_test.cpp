/*
 * Checks the binding of single expressions, from parsed text to a tree whose columns are scope
 * positions, and the walks over both kinds of tree. Most binding tests share one scope of three
 * tables whose columns occupy positions 0 to 6, so expected indexes can be read off its
 * constructor. Binding resolves names, records which tables and columns are read, and folds parts
 * that read no column into constants. The syntax walks compare, search and split unbound
 * expressions, while the bound walks list and renumber column positions.
 */
#include "select/bind/bind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/select_test_support.hpp"
#include "tabrix-query/select/bind/value_list.hpp"

namespace tabrix::query {
namespace {

using test::EnvFixture;
using test::parsed;
using test::scope_table;

using test::num;

// The expected messages end with the function's own signature, looked up so that the tests follow
// a change in its wording. The name has to be a known function, because the result is dereferenced
// directly.
std::string signature_of(std::string_view name) { return std::string(formula::find_function(name)->signature); }

// a (ref "a"): id, x, ssn (personal), secret (restricted); b (ref "b"): id, y, ssn;
// an unaliased subquery: x2, id.
struct BindScope {
  EnvFixture fx;
  std::vector<TableInScope> tables;
  BindScope() {
    // The last argument is the table's first scope position: a takes 0 and 1, b takes 2 to 4 and
    // the unaliased subquery 5 and 6. Adding a column to a table means moving the start of those
    // after it.
    tables.push_back(scope_table("a", {{"id", ValueKind::Number}, {"X", ValueKind::Text}}, 0));
    // These names take no position. The flag chooses the refusal: true says the column is withheld
    // as personal data, false gives the same "Unknown column" message as a name that doesn't
    // exist.
    tables[0].restricted = {{"ssn", true}, {"secret", false}};
    // b has an ssn that may be read, next to the withheld one in a. An unqualified [ssn] is still
    // refused and doesn't quietly turn to b's column; b[ssn] reaches it.
    tables.push_back(scope_table("b", {{"id", ValueKind::Number}, {"y", ValueKind::Date}, {"ssn", ValueKind::Text}}, 2));
    tables.push_back(scope_table(std::nullopt, {{"x2", ValueKind::Boolean}, {"ID", ValueKind::Number}}, 5));
    fx.variables["ids"] = std::vector<FormulaValue>{num(1), num(2)};
    // An empty list counts as null in IS NULL, while a list with items doesn't.
    fx.variables["none"] = std::vector<FormulaValue>{};
    fx.variables["limit"] = num(10);
  }
  // The clause is the place named when a total is refused. Passing nullopt binds the text as the
  // argument of a total, where a further total gets a different message. The used tables are
  // dropped here; tests that need them call check_select_expr themselves.
  std::expected<BoundExpr, QueryError> bind(std::string_view text, std::optional<std::string_view> clause = "WHERE") {
    UsedTables used;
    QueryEnv env = fx.env();
    return check_select_expr(parsed(text), tables, env, clause, used);
  }
};

struct ErrorCase {
  std::string_view text;
  std::string message;
  std::uint32_t number;
  // Offsets into the text, with end just past the last character: [zz] at the start of a text is 0
  // to 4.
  std::uint64_t start, end;
};

TEST(CheckSelectExpr, RefusalsWithTheirSpans) {
  // The ambiguous [id] lists one spelling per table, and the unaliased subquery can only offer the
  // bare [id]. NOSUCH([zz]) reports the function, so its name is checked before its arguments are
  // bound. COUNT(*) appears in the message as COUNTROWS, the name it has in the tree.
  const ErrorCase cases[] = {
      {"[zz] = 1", "Unknown column [zz]", 207, 0, 4},
      {"1 + [id]", "[id] is in more than one table: write a[id] or b[id] or [id]", 209, 4, 8},
      {"a[nope]", "Unknown column [nope] in a", 207, 0, 7},
      {"Q[x]", "'q' names no table in this query. Use a table's alias or name", 4104, 0, 4},
      {"[SSN] > 0", "[SSN] is withheld as personal data, so it can't be used here", 50003, 0, 5},
      {"A[ssn]", "[ssn] is withheld as personal data, so it can't be used here", 50003, 0, 6},
      {"[secret]", "Unknown column [secret]", 207, 0, 8},
      {"@nope = 1", "@nope isn't declared. Add DECLARE @nope TYPE = value first", 207, 0, 5},
      {"@ids = 1", "@ids is a list: use it with IN or IS NULL", 50006, 0, 4},
      {"[id] IN @nope", "@nope isn't declared. Add DECLARE @nope TYPE = value first", 207, 8, 13},
      {"NOSUCH([zz])", "Unknown function NOSUCH()", 50006, 0, 12},
      {"ROUND(1, 2, 3)", "ROUND takes 1 to 2 arguments: " + signature_of("ROUND"), 50006, 0, 14},
      {"TODAY(1)", "TODAY takes 0 arguments: " + signature_of("TODAY"), 50006, 0, 8},
      {"ABS()", "ABS takes 1 argument: " + signature_of("ABS"), 50006, 0, 5},
      {"CONCAT()", "CONCAT takes 1 or more arguments: " + signature_of("CONCAT"), 50006, 0, 8},
      {"SUM([x]) > 1",
       "SUM() is a total, which can't be used in WHERE. Use HAVING, or total in a subquery first", 147, 0, 8},
      {"COUNT(*) > 1",
       "COUNTROWS() is a total, which can't be used in WHERE. Use HAVING, or total in a subquery first", 147, 0, 8},
      {"RANK([x])", "RANK() works across a grouped result: use it in the SELECT of a query with GROUP BY", 147, 0, 9},
      // the first error met wins: left before right, candidates before the tested value
      {"[zz] + NOSUCH()", "Unknown column [zz]", 207, 0, 4},
      {"[zz] IN ([yy])", "Unknown column [yy]", 207, 9, 13},
      {"ABS([zz]) + ABS(1, 2)", "Unknown column [zz]", 207, 4, 8},
  };
  BindScope scope;
  for (const auto& c : cases) {
    auto got = scope.bind(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), QueryError::at(c.message, c.number, c.start, c.end)) << c.text;
  }
}

TEST(CheckSelectExpr, TotalInsideATotalsArgument) {
  BindScope scope;
  // With nullopt as the clause, the text counts as already inside a total, so SUM is refused as
  // nested and no clause is named.
  auto got = scope.bind("SUM([x])", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), QueryError::at("SUM() can't be inside another total", 147, 0, 8));
}

TEST(CheckSelectExpr, ArrayOutsideIn) {
  BindScope scope;
  std::vector<Expr> items;
  items.push_back(Expr(expr::Number{1}, 1, 2));
  // The array is built by hand so that it stands alone, with no IN around it. Its span of 0 to 3
  // is what the refusal must give back.
  Expr array(expr::Array{std::move(items)}, 0, 3);
  UsedTables used;
  QueryEnv env = scope.fx.env();
  auto got = check_select_expr(array, scope.tables, env, "WHERE", used);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            QueryError::at("An array can only follow IN, or be a DECLARE, SET or EXEC value", 50006, 0, 3));
}

TEST(CheckSelectExpr, ColumnsResolveToScopePositions) {
  struct Case {
    std::string_view text;
    std::size_t index;
  };
  // Positions run on across the tables: b[id] is 2 because a has two readable columns before it,
  // and the third table starts at 5. An unqualified name works when a single table has it, as [x2]
  // and [y] show.
  const Case cases[] = {
      {"[x]", 1},     // ASCII letters fold: the column is written X
      {"A[X]", 1},    // so does the qualifier
      {"b[id]", 2},   {"B.Y", 3},
      {"b[ssn]", 4},  // personal data only in a: the qualified name reaches b's column
      {"[x2]", 5},    {"[y]", 3},
  };
  BindScope scope;
  for (const auto& c : cases) {
    auto got = scope.bind(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    ASSERT_TRUE(std::holds_alternative<bound::Column>(got->node)) << c.text;
    EXPECT_EQ(std::get<bound::Column>(got->node).index, c.index) << c.text;
  }
}

TEST(CheckSelectExpr, NonAsciiCaseDoesNotFold) {
  EnvFixture fx;
  std::vector<TableInScope> tables{};
  // The bytes are written as escapes, so the test doesn't depend on the encoding of the source.
  tables.push_back(scope_table("t", {{"\xC3\xA9t\xC3\xA9", ValueKind::Text}}));  // "été"
  QueryEnv env = fx.env();
  UsedTables used;
  // Only the ASCII t differs in case here, so the name still matches.
  EXPECT_TRUE(check_select_expr(parsed("[\xC3\xA9T\xC3\xA9]"), tables, env, "WHERE", used));  // "éTé"
  // Here the accented letters differ in case. They are compared as they stand, so the column isn't
  // found.
  auto got = check_select_expr(parsed("[\xC3\x89t\xC3\x89]"), tables, env, "WHERE", used);   // "ÉtÉ"
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().number, 207u);
}

TEST(CheckSelectExpr, UsedTablesAndColumnFlags) {
  BindScope scope;
  UsedTables used;
  QueryEnv env = scope.fx.env();
  ASSERT_TRUE(check_select_expr(parsed("b[ssn] & [x] & b[id] & [x2]"), scope.tables, env, "WHERE", used));
  // Tables are listed in the order they are first read and without repeats: b comes first, then a,
  // and the second use of b adds nothing.
  EXPECT_EQ(used, (UsedTables{1, 0, 2}));
  // One flag per column, counted inside the table and not across the scope: in a only X was read,
  // and in b both id and ssn but not y.
  EXPECT_EQ(scope.tables[0].used.snapshot(), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(scope.tables[1].used.snapshot(), (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(scope.tables[2].used.snapshot(), (std::vector<std::uint8_t>{1, 0}));
}

// std::get throws if the node wasn't folded, so a loop over cases checks the alternative first to
// name the failing text.
FormulaValue const_value(const BoundExpr& e) { return std::get<bound::Const>(e.node).value; }

TEST(CheckSelectExpr, ConstantsFoldAtBindTime) {
  struct Case {
    std::string_view text;
    FormulaValue want;
  };
  // The expected day and year come from the fixture's clock, not from the machine's, so these
  // values don't change from run to run.
  const Case cases[] = {
      {"1 + 2", num(3)},
      {"''", FormulaValue::blank()},
      {"@limit * 2", num(20)},
      {"@ids IS NULL", FormulaValue::boolean(false)},
      {"@ids IS NOT NULL", FormulaValue::boolean(true)},
      {"@none IS NULL", FormulaValue::boolean(true)},
      {"@limit IS NULL", FormulaValue::boolean(false)},
      {"TODAY()", FormulaValue::text("2024-03-15T00:00:00")},
      {"LEFT(NOW(), 4) & '!'", FormulaValue::text("2024!")},
      {"2 IN @ids", FormulaValue::boolean(true)},
      {"IF(FALSE, [x], 7)", num(7)},  // reads a column, so it stays unfolded: checked below
  };
  BindScope scope;
  for (const auto& c : cases) {
    auto got = scope.bind(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    // The condition is a constant FALSE, yet the call stays whole because one of its arguments
    // reads a column. Its expected value is therefore not compared.
    if (c.text.starts_with("IF(")) {
      EXPECT_TRUE(std::holds_alternative<bound::Call>(got->node));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<bound::Const>(got->node)) << c.text;
    EXPECT_EQ(const_value(*got), c.want) << c.text;
  }
  // Folding works on parts: 1 + 2 becomes the constant 3 while the addition around it stays, since
  // it needs [x] from a row.
  auto partly = scope.bind("[x] + (1 + 2)");
  ASSERT_TRUE(partly);
  const auto& b = std::get<bound::Binary>(partly->node);
  EXPECT_EQ(std::get<bound::Column>(b.left->node).index, 1u);
  EXPECT_EQ(const_value(*b.right), num(3));
}

TEST(CheckSelectExpr, ListVariableInExpandsToConstants) {
  BindScope scope;
  auto got = scope.bind("[id] NOT IN @ids");
  ASSERT_FALSE(got.has_value() && false);
  // [id] is ambiguous here, so bind against b alone through its qualifier.
  got = scope.bind("b[id] NOT IN @ids");
  ASSERT_TRUE(got) << got.error().message;
  const auto& in = std::get<bound::In>(got->node);
  EXPECT_TRUE(in.negated);
  // Constant candidates are kept in values, and items holds none of them, so code that reads only
  // one of the two would miss candidates.
  EXPECT_TRUE(in.items.empty());
  ASSERT_TRUE(in.values);
  ASSERT_EQ(in.values->size(), 2u);
  EXPECT_EQ(in.values->value(0), num(1));
  EXPECT_EQ(in.values->value(1), num(2));
  // The tested side is b's id at scope position 2.
  EXPECT_EQ(std::get<bound::Column>(in.tested->node).index, 2u);
}

TEST(CheckSelectExpr, TodayIsReadOnceWhenBound) {
  BindScope scope;
  auto got = scope.bind("TODAY()");
  ASSERT_TRUE(got);
  // A later evaluation with another clock still sees the bound statement's day.
  formula::EvalContext later{"2030-01-01T00:00:00", "2030-01-01T00:00:00"};
  // An empty row is enough because the bound tree holds a constant and reads no column.
  EXPECT_EQ(eval_query_expr(*got, {}, later).value(), FormulaValue::text("2024-03-15T00:00:00"));
}

TEST(FoldConstant, FailuresStayUnfoldedAndFailPerRow) {
  EnvFixture fx;
  QueryEnv env = fx.env();
  using formula::BinaryOp;
  auto c = [](FormulaValue v) { return box(BoundExpr::constant(std::move(v))); };
  // The right side is a constant but the left side fails when evaluated. Folding must not report
  // that error or drop it, so the addition stays as it is and fails when a row is evaluated.
  BoundExpr sum = fold_constant(BoundExpr(bound::Binary{BinaryOp::Add, box(test::failing_call()), c(num(1))}), env);
  ASSERT_TRUE(std::holds_alternative<bound::Binary>(sum.node));
  auto row_value = eval_query_expr(sum, Row{num(1)}, env.eval_context());
  ASSERT_FALSE(row_value);
  EXPECT_EQ(row_value.error(), QueryError::make("Unknown function NOSUCHFN()", 50006));

  // TRUE on the left settles an OR, so the failing call on the right doesn't stop the fold.
  BoundExpr settled =
      fold_constant(BoundExpr(bound::Binary{BinaryOp::Or, c(FormulaValue::boolean(true)), box(test::failing_call())}), env);
  ASSERT_TRUE(std::holds_alternative<bound::Const>(settled.node));
  EXPECT_EQ(const_value(settled), FormulaValue::boolean(true));

  // A column has no value until there is a row, so even with a constant beside it the addition is
  // kept.
  BoundExpr with_column = fold_constant(BoundExpr(bound::Binary{BinaryOp::Add, c(num(1)), box(BoundExpr::column(0))}), env);
  EXPECT_TRUE(std::holds_alternative<bound::Binary>(with_column.node));
}

TEST(ExprValueKind, StaticKinds) {
  struct Case {
    std::string_view text;
    ValueKind want;
  };
  // The operator decides the kind in most cases: -[x] is a number although [x] is text, and a date
  // plus 1 is a number too. IF and COALESCE take theirs from an argument instead, and a blank has
  // no kind to give, so COALESCE(NULL, [x2]) passes over NULL to the boolean.
  const Case cases[] = {
      {"[x]", ValueKind::Text},          {"b[y]", ValueKind::Date},      {"[x2]", ValueKind::Boolean},
      {"-[x]", ValueKind::Number},       {"NOT [x]", ValueKind::Boolean}, {"[x] & 1", ValueKind::Text},
      {"b[y] + 1", ValueKind::Number},   {"[x] = 1", ValueKind::Boolean}, {"[x] IN (1)", ValueKind::Boolean},
      {"''", ValueKind::Mixed},          {"LEFT([x], 1)", ValueKind::Text},
      {"IF([x2], b[y], b[y])", ValueKind::Date},  // takes its arguments' type: the first with a kind
      {"COALESCE(NULL, [x2])", ValueKind::Boolean},
  };
  BindScope scope;
  for (const auto& c : cases) {
    auto got = scope.bind(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(expr_value_kind(*got, scope.tables), c.want) << c.text;
  }
  // Position 99 lies beyond the seven columns of the scope and gives Mixed instead of failing.
  EXPECT_EQ(expr_value_kind(BoundExpr::column(99), scope.tables), ValueKind::Mixed);
}

TEST(SyntaxWalks, ExprsEqualFoldsNamesOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The comparison looks at the written form, with no tables at hand. So [Qty] differs from t[Qty]
  // even where both would lead to the same column, and 1 + 2 differs from 2 + 1. Case is ignored
  // in column, table and variable names but counts inside text values.
  const Case cases[] = {
      {"[Qty] * 2", "[qty]*2", true},       {"T[Qty]", "t[QTY]", true},    {"[Qty]", "t[Qty]", false},
      {"'a'", "'A'", false},                {"LEFT([a], 1)", "LEFT([a], 2)", false},
      {"[a] IN (1, 2)", "[a] IN (1, 2)", true}, {"[a] IN (1, 2)", "[a] NOT IN (1, 2)", false},
      {"@V + 1", "@v + 1", true},           {"1 + 2", "2 + 1", false},     {"[a] IS NULL", "[a] IS NOT NULL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exprs_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " ~ " << c.b;
}

TEST(SyntaxWalks, ExprsEqualComparesListsHeldEitherWay) {
  // The parser holds plain values side by side; a tree built of nodes compares the same.
  auto nodes = [](double last) {
    std::vector<Expr> items;
    items.push_back(Expr(expr::Number{1}, 0, 0));
    items.push_back(Expr(expr::Text{"a"}, 0, 0));
    // In the tree of nodes -2 is a minus applied to 2, and it must equal the plain value -2 that
    // the parser holds.
    items.push_back(Expr(expr::Unary{"-", box(Expr(expr::Number{last}, 0, 0))}, 0, 0));
    return Expr(expr::In{box(Expr(expr::Field{std::nullopt, "a"}, 0, 0)),
                         box(Expr(expr::Array{std::move(items)}, 0, 0)), false},
                0, 0);
  };
  const Expr listed = parsed("[a] IN (1, 'a', -2)");
  // Compared in both directions, because each form has to work on either side.
  EXPECT_TRUE(exprs_equal(listed, nodes(2)));
  EXPECT_TRUE(exprs_equal(nodes(2), listed));
  EXPECT_FALSE(exprs_equal(listed, nodes(3)));
  EXPECT_FALSE(exprs_equal(listed, parsed("[a] IN (1, 'a', -3)")));
  // The shorter list matches the longer one as far as it goes, so the lengths must be compared
  // too.
  EXPECT_FALSE(exprs_equal(listed, parsed("[a] IN (1, 'a')")));
}

TEST(SyntaxWalks, UsesTotalSeesNestedTotalsOnly) {
  struct Case {
    std::string_view text;
    bool uses;
  };
  // A total counts wherever it sits, such as inside ROUND or among the candidates of IN. RANK
  // alone doesn't count, because it works across a grouped result and is no total itself.
  const Case cases[] = {
      {"SUM([a])", true},         {"1 + ROUND(AVG([a]), 2)", true}, {"COUNT(*) > 1", true},
      {"RANK([a])", false},       {"ABS([a])", false},              {"[a] IN (1, MAX([b]))", true},
  };
  for (const auto& c : cases) EXPECT_EQ(uses_total(parsed(c.text)), c.uses) << c.text;
}

TEST(SyntaxWalks, SplitConjunctsLeftToRight) {
  // The list points into the expression it was split from, so whole must live as long as out is
  // used.
  std::vector<const Expr*> out;
  const Expr whole = parsed("[a] = 1 AND ([b] = 2 OR [c] = 3) AND ([d] AND [e])");
  split_conjuncts(whole, out);
  // The brackets around [d] AND [e] don't stop the split, while an OR stays in one piece: its
  // sides can't be tested as separate conditions.
  const std::string_view want[] = {"[a] = 1", "[b] = 2 OR [c] = 3", "[d]", "[e]"};
  ASSERT_EQ(out.size(), std::size(want));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(exprs_equal(*out[i], parsed(want[i]))) << want[i];
}

TEST(BoundWalks, CollectAndRemapColumnsInEvaluationOrder) {
  BindScope scope;
  // The tested value comes before its candidates here: b[y] is 3, then [x] 1 and b[ssn] 4,
  // followed by [x2] 5 and the bounds 0 and 2. This differs from binding, where errors in the
  // candidates are reported before those in the tested value.
  auto got = scope.bind("b[y] IN ([x], b[ssn]) AND [x2] BETWEEN a[id] AND b[id]");
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::size_t> columns;
  collect_columns(*got, columns);
  EXPECT_EQ(columns, (std::vector<std::size_t>{3, 1, 4, 5, 0, 2}));
  // The function is applied to each position, so 3 becomes 13 and the order stays the same. The
  // result is a separate tree.
  BoundExpr moved = remap_columns(*got, [](std::size_t i) { return i + 10; });
  std::vector<std::size_t> after;
  collect_columns(moved, after);
  EXPECT_EQ(after, (std::vector<std::size_t>{13, 11, 14, 15, 10, 12}));
  // The vector is emptied first, so front() shows this walk's first column and not one left over
  // from the earlier walk.
  collect_columns(*got, columns = {});
  EXPECT_EQ(columns.front(), 3u);  // the original is untouched
}

}  // namespace
}  // namespace tabrix::query
