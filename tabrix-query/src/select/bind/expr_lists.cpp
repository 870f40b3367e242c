/*
 * Assembles bound expressions from parts taken by value and moved into the result. Joining n
 * further conditions nests n AND nodes down the left side, so the tree grows as deep as the list
 * is long.
 */
#include "select/bind/expr_lists.hpp"

#include <utility>

namespace tabrix::query {

BoundExpr join_with_and(BoundExpr first, std::vector<BoundExpr> rest) {
  BoundExpr chain = std::move(first);
  for (BoundExpr& next : rest) {
    chain = BoundExpr(bound::Binary{formula::BinaryOp::And, box(std::move(chain)), box(std::move(next))});
  }
  return chain;
}

std::vector<BoundExpr> values_to_literals(std::vector<FormulaValue> values) {
  std::vector<BoundExpr> out;
  out.reserve(values.size());
  for (FormulaValue& v : values) out.push_back(BoundExpr::constant(std::move(v)));
  return out;
}

}  // namespace tabrix::query
