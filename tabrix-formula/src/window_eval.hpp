#pragma once
// How the evaluator (eval.cpp) and the across-rows functions (across_rows.cpp) meet over a window
// node: the window code evaluates its argument and order expressions through the evaluator that
// reached it, so that the nesting bound of that evaluation carries on into them.

#include "tabrix-formula/compiled.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula::detail {

class SubEvaluator {
 public:
  /// The value of `node` for the row that `context` reads, one nesting level deeper.
  [[nodiscard]] virtual FormulaValue evaluate(const CompiledNode& node, const RowContext& context,
                                              const RowContext* enclosing) const = 0;

 protected:
  ~SubEvaluator() = default;
};

/// The window node's value at the context's current position: over the positions of the
/// context's across-rows scope, computed once per scope and node and then read from its cache; or,
/// without a scope, over the one position at hand.
[[nodiscard]] FormulaValue evaluate_window(const compiled::Window& window, const RowContext& context,
                                           const RowContext* enclosing, const SubEvaluator& sub);

}  // namespace tabrix::formula::detail
