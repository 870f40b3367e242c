#include "queries/formula_refs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tabrix-formula/lexer.hpp"

namespace tabrix::engine {
namespace {

namespace fx = formula::expr;
using formula::FormulaExpr;

TEST(ExprTreeAny, FindsAFieldOfANamedDatasetAnywhereInTheTree) {
  struct Case {
    const char* formula;
    bool qualified;
  };
  const Case cases[] = {
      {"[Sales] * 2", false},
      {"[Sales] * Targets.Goal", true},
      {"SUM(Orders[Amount])", true},
      {"42", false},
      {"\"Orders[Amount]\" & TRUE", false},  // a text is no reference
      {"-Targets.Goal", true},
      {"NOT Folder.Sales.[Open] = 1", true},
      {"Targets.Goal + [a]", true},  // on the left
      {"IF([a] > 0, [b], ROUND(ABS(Sales.Amount), 2))", true},  // the last argument, two calls deep
      {"IF([a] > 0, [b], ROUND(ABS([c]), 2))", false},
      {"Sales.Amount(1)", false},  // a call of that name, not a field
      {"'Sales 2024'[Amount] > 0", true},
      {"NOW()", false},
  };
  for (const Case& c : cases) {
    auto parsed = formula::parse_formula_text(c.formula);
    ASSERT_TRUE(parsed) << c.formula;
    EXPECT_EQ(expr_tree_any(*parsed), c.qualified) << c.formula;
  }
}

TEST(ExprTreeAny, WalksTreesOfAnyDepthWithoutRecursion) {
  // Deep enough that a recursive walk would exhaust the stack.
  constexpr std::size_t kLong = 100000;
  std::string chain = "Targets.Goal";
  for (std::size_t i = 0; i < kLong; ++i) chain += "+[a]";
  auto parsed = formula::parse_formula_text(chain);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(expr_tree_any(*parsed));  // at the bottom of the left spine

  // Negations, calls and right operands nest as deeply in a tree built by hand.
  FormulaExpr tree(fx::Field{std::nullopt, "a"}, {0, 1});
  for (std::size_t i = 0; i < kLong; ++i) {
    if (i % 3 == 0) {
      tree = FormulaExpr(fx::Unary{formula::UnaryOp::Negate, formula::box(std::move(tree))}, {0, 1});
    } else if (i % 3 == 1) {
      tree = FormulaExpr(fx::Binary{formula::BinaryOp::Add, formula::box(FormulaExpr(fx::Number{2}, {0, 1})),
                                    formula::box(std::move(tree))},
                         {0, 1});
    } else {
      std::vector<FormulaExpr> args;
      args.emplace_back(fx::Boolean{true}, formula::TextSpan{0, 1});
      args.push_back(std::move(tree));
      tree = FormulaExpr(fx::Call{"IF", std::move(args)}, {0, 1});
    }
  }
  EXPECT_FALSE(expr_tree_any(tree));
}

}  // namespace
}  // namespace tabrix::engine
