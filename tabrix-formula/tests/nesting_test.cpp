// Deep formulas are refused with an error instead of exhausting the stack, and long flat chains,
// whose trees are as deep as the chain is long, parse and are released without recursion.

#include <gtest/gtest.h>

#include <string>

#include "tabrix-formula/lexer.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

namespace tabrix::formula {
namespace {

using core::test::repeat;

TEST(FormulaNesting, DeepFormulasAreRefused) {
  constexpr std::size_t kDeep = 100000;
  struct Case {
    std::string name, formula;
  };
  const Case cases[] = {
      {"parentheses", repeat("(", kDeep) + "1" + repeat(")", kDeep)},
      {"minus chain", repeat("-", kDeep) + "1"},
      {"plus chain", repeat("+", kDeep) + "1"},
      {"NOT chain", repeat("NOT ", kDeep) + "TRUE"},
      {"calls", repeat("f(", kDeep) + "1" + repeat(")", kDeep)},
      {"last arguments", repeat("f(1,", kDeep) + "1" + repeat(")", kDeep)},
      {"powers", "1" + repeat("^1", kDeep)},
      {"unclosed", repeat("(", kDeep)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_formula_text(c.formula);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, "The formula nests more than 200 levels deep") << c.name;
  }
}

TEST(FormulaNesting, TheLimitIsExact) {
  // The formula itself is one level, each pair of parentheses another.
  const std::size_t levels = kMaxFormulaNesting - 1;
  EXPECT_TRUE(parse_formula_text(repeat("(", levels) + "1" + repeat(")", levels)));
  auto deeper = parse_formula_text(repeat("(", levels + 1) + "1" + repeat(")", levels + 1));
  ASSERT_FALSE(deeper);
  // Refused at the first token of the expression that would go one level too deep.
  EXPECT_EQ(deeper.error().span, (TextSpan{levels + 1, levels + 2}));
}

TEST(FormulaNesting, LongFlatChainsParseAndAreReleased) {
  // Deep enough that releasing the tree by recursion would exhaust the stack.
  constexpr std::size_t kLong = 100000;
  const std::string formulas[] = {
      "1" + repeat("+1", kLong),
      "[a]" + repeat("&[a]", kLong),
      "TRUE" + repeat(" AND TRUE", kLong),
      "1" + repeat("*(1+1)", kLong),
      "f(" + repeat("1,", kLong) + "1)",
  };
  for (const std::string& f : formulas) {
    auto parsed = parse_formula_text(f);
    EXPECT_TRUE(parsed) << f.substr(0, 20) << ": " << (parsed ? "" : parsed.error().message);
  }
}

TEST(FormulaNesting, DeepTreesBuiltByHandAreReleased) {
  FormulaExpr chain(expr::Number{1}, {0, 1});
  for (int i = 0; i < 300000; ++i) {
    if (i % 3 == 0) {
      chain = FormulaExpr(expr::Unary{UnaryOp::Negate, box(std::move(chain))}, {0, 1});
    } else if (i % 3 == 1) {
      chain = FormulaExpr(
          expr::Binary{BinaryOp::Add, box(FormulaExpr(expr::Number{2}, {0, 1})), box(std::move(chain))},
          {0, 1});
    } else {
      std::vector<FormulaExpr> args;
      args.push_back(std::move(chain));
      chain = FormulaExpr(expr::Call{"F", std::move(args)}, {0, 1});
    }
  }
  // Leaving the scope releases the chain.
}

}  // namespace
}  // namespace tabrix::formula
