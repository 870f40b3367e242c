/*
 * Walks a formula tree on an explicit stack and stops at the first field reference that carries a
 * dataset.
 */
#include "queries/formula_refs.hpp"

#include <variant>
#include <vector>

namespace tabrix::engine {

bool expr_tree_any(const formula::FormulaExpr& expr) {
  namespace fx = formula::expr;
  std::vector<const formula::FormulaExpr*> pending{&expr};
  while (!pending.empty()) {
    const formula::FormulaExpr* e = pending.back();
    pending.pop_back();
    if (const auto* field = std::get_if<fx::Field>(&e->node)) {
      if (field->dataset) return true;
    } else if (const auto* unary = std::get_if<fx::Unary>(&e->node)) {
      // An absent operand is skipped, not treated as an error.
      if (unary->operand) pending.push_back(unary->operand.get());
    } else if (const auto* binary = std::get_if<fx::Binary>(&e->node)) {
      // Right first, so the left operand is looked at first, as it is written.
      if (binary->right) pending.push_back(binary->right.get());
      if (binary->left) pending.push_back(binary->left.get());
    } else if (const auto* call = std::get_if<fx::Call>(&e->node)) {
      // Pushed last to first, so f(a, b) has a on top and looks at it, with all below it, before
      // b.
      for (auto arg = call->args.rbegin(); arg != call->args.rend(); ++arg) pending.push_back(&*arg);
    }
  }
  return false;
}

}  // namespace tabrix::engine
