/*
 * Checks the list helpers of the binder by taking their results apart: operands joined into one
 * AND tree, constants turned into index keys, and values wrapped as constant expressions.
 */
#include "select/bind/expr_lists.hpp"

#include <gtest/gtest.h>

#include "select/row_values.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

// Works only on a bare column; std::get throws on any other node, which fails the test.
std::size_t column_of(const BoundExpr& e) { return std::get<bound::Column>(e.node).index; }

TEST(JoinWithAnd, ChainGrowsOnTheLeft) {
  // With nothing to join, the first operand comes back without an AND around it.
  EXPECT_EQ(column_of(join_with_and(BoundExpr::column(4), {})), 4u);
  std::vector<BoundExpr> rest;
  rest.push_back(BoundExpr::column(2));
  rest.push_back(BoundExpr::column(3));
  const BoundExpr chain = join_with_and(BoundExpr::column(1), std::move(rest));
  const auto& outer = std::get<bound::Binary>(chain.node);
  EXPECT_EQ(outer.op, formula::BinaryOp::And);
  // Columns 1, 2, 3 give ((1 AND 2) AND 3), so the outermost right operand is the last one.
  EXPECT_EQ(column_of(*outer.right), 3u);
  const auto& inner = std::get<bound::Binary>(outer.left->node);
  EXPECT_EQ(inner.op, formula::BinaryOp::And);
  EXPECT_EQ(column_of(*inner.left), 1u);
  EXPECT_EQ(column_of(*inner.right), 2u);
}

TEST(JoinWithAnd, LongChainsBuildCopyAndRelease) {
  std::vector<BoundExpr> rest;
  for (std::size_t i = 0; i < 100'000; ++i) rest.push_back(BoundExpr::column(i));
  BoundExpr chain = join_with_and(BoundExpr::column(0), std::move(rest));
  // The tree is 100,000 levels deep on its left, so copying or destroying it with one recursive
  // call per level could exhaust the stack.
  const BoundExpr copy = chain;
  EXPECT_EQ(column_of(*std::get<bound::Binary>(copy.node).right), 99'999u);
}

TEST(CollectInKeys, OnlyNonBlankConstants) {
  const std::vector<BoundExpr> literals = {BoundExpr::constant(num(1)), BoundExpr::constant(txt("a")),
                                           BoundExpr::constant(txt("")), BoundExpr::constant(boolean(true))};
  // An empty text is a key like any other; only a blank is refused.
  EXPECT_EQ(collect_in_keys(literals), (std::vector<IndexKey>{1.0, std::string("a"), std::string(""), true}));
  const std::vector<BoundExpr> with_blank = {BoundExpr::constant(num(1)), BoundExpr::constant(blank())};
  // One unusable item discards the whole list, even though 1 alone would make a key.
  EXPECT_EQ(collect_in_keys(with_blank), std::nullopt);
  const std::vector<BoundExpr> with_column = {BoundExpr::constant(num(1)), BoundExpr::column(0)};
  EXPECT_EQ(collect_in_keys(with_column), std::nullopt);
  // No items gives an empty key list, which is distinct from nullopt.
  EXPECT_EQ(collect_in_keys({}), std::vector<IndexKey>{});
}

TEST(ValuesToLiterals, OneConstantPerValue) {
  const auto out = values_to_literals({num(2), txt("x"), blank()});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<bound::Const>(out[0].node).value, num(2));
  EXPECT_EQ(std::get<bound::Const>(out[1].node).value, txt("x"));
  // Unlike in the key list, a blank is kept here as a constant in its place.
  EXPECT_EQ(std::get<bound::Const>(out[2].node).value, blank());
}

}  // namespace
}  // namespace tabrix::query
