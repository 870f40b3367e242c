// Deep nesting is refused with a syntax error instead of exhausting the stack; the tree a deep
// script would make is never built, and a deep tree built by other code is still released.

#include <gtest/gtest.h>

#include <string>

#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

namespace tabrix::query {
namespace {

using core::test::repeat;

TEST(Nesting, DeepScriptsAreRefused) {
  constexpr std::size_t kDeep = 200000;
  struct Case {
    std::string name, script;
  };
  const Case cases[] = {
      {"parentheses", "SELECT " + repeat("(", kDeep) + "1" + repeat(")", kDeep)},
      {"minus chain", "PRINT " + repeat("- ", kDeep) + "1"},
      {"plus chain", "PRINT " + repeat("+", kDeep) + "1"},
      {"NOT chain", "SELECT 1 WHERE " + repeat("NOT ", kDeep) + "a"},
      {"calls", "PRINT " + repeat("f(", kDeep) + "1" + repeat(")", kDeep)},
      {"powers", "PRINT 1" + repeat(" ^ 1", kDeep)},
      {"subqueries", "SELECT a FROM " + repeat("(SELECT a FROM ", kDeep) + "t" + repeat(") s", kDeep)},
      {"IN lists", "PRINT " + repeat("x IN (", kDeep) + "1" + repeat(")", kDeep)},
  };
  for (const Case& c : cases) {
    auto result = parse_script_text(c.script);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().number, kScriptSyntax) << c.name;
    EXPECT_EQ(result.error().message, "The text nests more than 200 levels deep") << c.name;
  }
}

TEST(Nesting, UnspacedMinusChainIsAComment) {
  // "--" starts a comment, so a chain of minus signs leaves PRINT without its value.
  auto result = parse_script_text("PRINT " + repeat("-", 200000) + "1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The formula ends too soon");
}

TEST(Nesting, NestingUpToTheLimitParses) {
  // Each level of parentheses costs one level; the PRINT's own expression another.
  const std::size_t levels = kMaxNesting - 1;
  auto ok = parse_script_text("PRINT " + repeat("(", levels) + "1" + repeat(")", levels));
  EXPECT_TRUE(ok);
  auto deeper = parse_script_text("PRINT " + repeat("(", levels + 1) + "1" + repeat(")", levels + 1));
  EXPECT_FALSE(deeper);
  // A long flat chain is no nesting at all.
  EXPECT_TRUE(parse_script_text("PRINT 1" + repeat(" + 1", 100000)));
  EXPECT_TRUE(parse_script_text("PRINT 1" + repeat(" AND 1", 100000)));
}

TEST(Nesting, DeepTreeIsReleasedWithoutRecursion) {
  Expr e(expr::Number{1}, 0, 1);
  for (int i = 0; i < 1000000; ++i) e = Expr(expr::Unary{"-", box(std::move(e))}, 0, 1);
  std::vector<Expr> args;
  args.push_back(std::move(e));
  Expr call(expr::Call{"F", std::move(args)}, 0, 1);
  for (int i = 0; i < 1000000; ++i)
    call = Expr(expr::Binary{"+", box(std::move(call)), box(Expr(expr::Number{2}, 0, 1))}, 0, 1);
  // Leaving the scope releases both chains.
}

TEST(Nesting, DeepTreeIsCopiedWithoutRecursion) {
  Expr e(expr::Variable{"v"}, 0, 1);
  for (int i = 0; i < 1000000; ++i)
    e = Expr(expr::Binary{"+", box(Expr(expr::Number{static_cast<double>(i)}, 0, 1)), box(std::move(e))}, 0, 1);
  const Expr copy = copy_expr(e);
  // Walk both chains side by side down to the variable at the bottom.
  const Expr* a = &e;
  const Expr* b = &copy;
  std::size_t depth = 0;
  while (const auto* x = std::get_if<expr::Binary>(&a->node)) {
    const auto* y = std::get_if<expr::Binary>(&b->node);
    ASSERT_NE(y, nullptr);
    ASSERT_NE(x->right.get(), y->right.get());
    ASSERT_EQ(std::get<expr::Number>(x->left->node).value, std::get<expr::Number>(y->left->node).value);
    a = x->right.get();
    b = y->right.get();
    ++depth;
  }
  EXPECT_EQ(depth, 1000000u);
  EXPECT_EQ(std::get<expr::Variable>(b->node).name, "v");
}

}  // namespace
}  // namespace tabrix::query
