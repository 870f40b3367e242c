/*
 * Converts lists of bound expressions: conditions into one AND chain, constants into index keys,
 * and plain values into constants.
 */
#include "tabrix-query/select/expr_lists.hpp"

#include <utility>

namespace tabrix::query {

BoundExpr join_with_and(BoundExpr first, std::vector<BoundExpr> rest) {
  BoundExpr chain = std::move(first);
  for (BoundExpr& next : rest) {
    // Nests to the left: a with b and c becomes (a AND b) AND c. With an empty rest, the first
    // comes back unchanged.
    chain = BoundExpr(bound::Binary{formula::BinaryOp::And, box(std::move(chain)), box(std::move(next))});
  }
  return chain;
}

std::optional<std::vector<IndexKey>> collect_in_keys(std::span<const BoundExpr> items) {
  std::vector<IndexKey> keys;
  keys.reserve(items.size());
  for (const BoundExpr& item : items) {
    const auto* c = std::get_if<bound::Const>(&item.node);
    // All or nothing: keys for only some items would miss rows that the others match.
    if (c == nullptr) return std::nullopt;
    switch (c->value.kind()) {
      case formula::ValueKind::Blank:
        // A blank gives up the whole list as well: 1, blank, 2 yields no keys at all, while an
        // empty list yields an empty vector.
        return std::nullopt;
      case formula::ValueKind::Number:
        keys.emplace_back(c->value.as_number());
        break;
      case formula::ValueKind::Text:
        keys.emplace_back(c->value.as_text());
        break;
      case formula::ValueKind::Boolean:
        keys.emplace_back(c->value.as_boolean());
        break;
    }
  }
  return keys;
}

std::vector<BoundExpr> values_to_literals(std::vector<FormulaValue> values) {
  std::vector<BoundExpr> out;
  out.reserve(values.size());
  for (FormulaValue& v : values) out.push_back(BoundExpr::constant(std::move(v)));
  return out;
}

}  // namespace tabrix::query
