#pragma once
// The operator tests that the row evaluator, the batch evaluator and the condition tests share:
// one reading of which operators compute numbers and of how two doubles compare, so that the
// three paths can never answer differently.

#include "tabrix-formula/formula_expr.hpp"

namespace tabrix::query {

/// Whether `op` computes a number from two numbers (+, -, *, /, ^).
[[nodiscard]] inline bool is_arithmetic(formula::BinaryOp op) noexcept {
  using formula::BinaryOp;
  return op == BinaryOp::Add || op == BinaryOp::Subtract || op == BinaryOp::Multiply || op == BinaryOp::Divide ||
         op == BinaryOp::Power;
}

/// Whether `x op y` holds, for a comparison `op` (=, <>, <, <=, >, >=).
[[nodiscard]] inline bool numbers_hold(formula::BinaryOp op, double x, double y) noexcept {
  using formula::BinaryOp;
  switch (op) {
    case BinaryOp::Equal: return x == y;
    case BinaryOp::NotEqual: return x != y;
    case BinaryOp::Less: return x < y;
    case BinaryOp::LessOrEqual: return x <= y;
    case BinaryOp::Greater: return x > y;
    default: return x >= y;  // GreaterOrEqual: the only comparison left
  }
}

}  // namespace tabrix::query
