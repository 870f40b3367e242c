#include "select/bind/can_fail.hpp"

#include <variant>
#include <vector>

#include "tabrix-formula/functions.hpp"

namespace tabrix::query {

// The paths of the row evaluator's `eval_row_call`: a lazy form is evaluated by name and has no
// error of its own; a strict call reaches its row evaluator through the record the binder found
// (any other goes by name, which is taken as failing).
bool call_can_fail(const bound::Call& call) {
  if (formula::lazy_form_of(call.name)) return false;
  const formula::FunctionSpec* function = call.function;
  if (function == nullptr || function->kind != formula::FunctionKind::Row || function->row_evaluator == nullptr) {
    return true;
  }
  const std::size_t n = call.args.size();
  return n < function->min_args || n > function->max_args;
}

bool can_fail(const BoundExpr& expr) {
  std::vector<const BoundExpr*> pending{&expr};
  while (!pending.empty()) {
    const BoundExpr* e = pending.back();
    pending.pop_back();
    if (const auto* call = std::get_if<bound::Call>(&e->node); call != nullptr && call_can_fail(*call)) {
      return true;
    }
    for (const BoundExpr* child : bound_children(*e)) pending.push_back(child);
  }
  return false;
}

}  // namespace tabrix::query
