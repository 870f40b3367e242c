#include "tabrix-formula/formula_expr.hpp"

#include <type_traits>
#include <utility>

namespace tabrix::formula {
namespace {

// Moves the children of `e` out into `out`, leaving `e` without any.
void take_formula_children(FormulaExpr& e, std::vector<FormulaExpr>& out) {
  auto take = [&](std::unique_ptr<FormulaExpr>& child) {
    if (child) out.push_back(std::move(*child));
    child.reset();
  };
  if (auto* unary = std::get_if<expr::Unary>(&e.node)) {
    take(unary->operand);
  } else if (auto* binary = std::get_if<expr::Binary>(&e.node)) {
    take(binary->left);
    take(binary->right);
  } else if (auto* call = std::get_if<expr::Call>(&e.node)) {
    for (FormulaExpr& arg : call->args) out.push_back(std::move(arg));
    call->args.clear();
  }
}

bool has_formula_children(const FormulaExpr& e) noexcept {
  if (const auto* call = std::get_if<expr::Call>(&e.node)) return !call->args.empty();
  return std::holds_alternative<expr::Unary>(e.node) || std::holds_alternative<expr::Binary>(e.node);
}

}  // namespace

FormulaExpr::FormulaExpr(Node n, TextSpan s) : node(std::move(n)), span(s) {}
FormulaExpr::FormulaExpr(FormulaExpr&&) noexcept = default;

FormulaExpr& FormulaExpr::operator=(FormulaExpr&& other) noexcept {
  if (this != &other) {
    FormulaExpr old(std::move(*this));  // the old tree goes through the destructor's worklist
    node = std::move(other.node);
    span = other.span;
  }
  return *this;
}

FormulaExpr::~FormulaExpr() {
  if (!has_formula_children(*this)) return;
  // Each node taken from the worklist gives up its children first, so its own destructor finds
  // none and the release never recurses.
  std::vector<FormulaExpr> pending;
  take_formula_children(*this, pending);
  while (!pending.empty()) {
    FormulaExpr next = std::move(pending.back());
    pending.pop_back();
    take_formula_children(next, pending);
  }
}

std::unique_ptr<FormulaExpr> box(FormulaExpr e) { return std::make_unique<FormulaExpr>(std::move(e)); }

}  // namespace tabrix::formula
