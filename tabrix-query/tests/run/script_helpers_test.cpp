/*
 * Checks the helpers that rebuild expression trees, look up columns and turn failed lookups into
 * script errors. The tree tests parse a formula, pass it through `map_expr_children` with a small
 * rewriter, and compare dumps and source spans. The lookup tests pin down how case, hidden columns
 * and table prefixes are handled, and the exact text, number and span of each error.
 */
#include "run/script_helpers.hpp"

#include <gtest/gtest.h>

#include "syntax/tree_dump.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

// Returns a copy of each child it is given, after counting it; fails on the `fail_at`-th.
class CopyRewrite : public ExprRewrite {
 public:
  // `fail_at` counts from 0, so 1 fails on the second child. The default of -1 never matches,
  // because `seen_` starts at 0 and only grows.
  explicit CopyRewrite(int fail_at = -1) : fail_at_(fail_at) {}
  std::expected<Expr, ScriptError> rewrite(const Expr& e) override {
    if (seen_++ == fail_at_) return std::unexpected(ScriptError::at("no", 1, e.start, e.end));
    return copy_expr(e);
  }
  int seen() const { return seen_; }

 private:
  int fail_at_;
  int seen_ = 0;
};

// Replaces every column by the number of characters of its name, all the way down.
class FieldsToNumbers : public ExprRewrite {
 public:
  // A field becomes a number with the same span. Other nodes go back through `map_expr_children`,
  // which calls this again for each child, so the recursion ends at nodes without children.
  std::expected<Expr, ScriptError> rewrite(const Expr& e) override {
    if (const auto* f = std::get_if<expr::Field>(&e.node))
      return Expr(expr::Number{static_cast<double>(f->name.size())}, e.start, e.end);
    return map_expr_children(e, *this);
  }
};

TEST(MapExprChildren, RebuildsEachKindWithItsChildren) {
  const char* formulas[] = {
      "-a", "a + b", "f(a, b, c)", "x IN [1, 2]", "x IN (a, b)", "x NOT BETWEEN a AND b",
      "x IS NOT NULL", "1", "'t'", "TRUE", "o.[q]", "@v", "NOT a",
  };
  for (const char* text : formulas) {
    auto e = parse_query_formula(text);
    ASSERT_TRUE(e) << text;
    CopyRewrite same;
    auto copy = map_expr_children(*e, same);
    ASSERT_TRUE(copy) << text;
    EXPECT_EQ(testing::dump(*copy), testing::dump(*e)) << text;
    EXPECT_EQ(copy->start, e->start);
    EXPECT_EQ(copy->end, e->end);
  }
  // Names become their lengths: abc is 3, de is 2, and [long name] is 9, without its brackets.
  // Calling `rewrite` rather than `map_expr_children` puts the root through the rewriter too.
  auto deep = parse_query_formula("abc + f(de, x BETWEEN a AND bb) * -[long name]");
  ASSERT_TRUE(deep);
  FieldsToNumbers numbers;
  auto rewritten = numbers.rewrite(*deep);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(testing::dump(*rewritten), "(+ 3 (* F(2, (BETWEEN 1 1 2)) (- 9)))");
}

TEST(MapExprChildren, StopsAtTheFirstFailure) {
  auto call = parse_query_formula("f(a, bb, c)");
  ASSERT_TRUE(call);
  CopyRewrite failing(1);
  auto got = map_expr_children(*call, failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ScriptError::at("no", 1, 5, 7));
  // The count includes the failing call: a, then bb.
  EXPECT_EQ(failing.seen(), 2);  // c is never rewritten
}

TEST(ScriptHelpers, ColumnLookups) {
  const std::vector<std::string> columns = {"id", "a", "Qty"};
  const std::vector<std::size_t> all = {0, 1, 2};
  const std::vector<std::string> names = {"A", "a", "QTY"};
  auto found = lookup_column_indices(names, columns, all, "#t", 1, 2);
  ASSERT_TRUE(found);
  // One index per requested name, in request order, so "A" and "a" both give 1.
  EXPECT_EQ(*found, (std::vector<std::size_t>{1, 1, 2}));
  // Column 1 is left out of the visible ones, so "A" is reported missing although the table has
  // it.
  const std::vector<std::size_t> visible = {0, 2};
  auto missing = lookup_column_indices(names, columns, visible, "#t", 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ScriptError::at("#t has no column [A]", 207, 1, 2));

  EXPECT_TRUE(column_name_matches("t.qty", "qty", std::string_view("T")));
  EXPECT_TRUE(column_name_matches("QTY", "qty", std::nullopt));
  // A prefixed name matches only when a table name is given and agrees with the prefix.
  EXPECT_FALSE(column_name_matches("t.qty", "qty", std::nullopt));
  EXPECT_FALSE(column_name_matches("u.qty", "qty", std::string_view("t")));
}

TEST(ScriptHelpers, MissesBecomeScriptErrors) {
  const int value = 4;
  EXPECT_EQ(*declared_variable_or_error(&value, "x", 0, 2).value(), 4);
  EXPECT_EQ(declared_variable_or_error<int>(nullptr, "From", 3, 8).error(),
            ScriptError::at("@From isn't declared", 207, 3, 8));
  auto statements = parse_script_text("UPDATE #t SET [Unit price] = 2");
  ASSERT_TRUE(statements);
  const Assignment& a = std::get<stmt::Update>((*statements)[0].node).assignments[0];
  // The span covers the whole assignment, 14 to 30, not just the column name.
  EXPECT_EQ(changed_column_or_error<int>(nullptr, a).error(),
            ScriptError::at("Unknown column [Unit price] in the table being changed", 207, 14, 30));
}

}  // namespace
}  // namespace tabrix::query
