#pragma once
// The order in which the lazy functions (IF, CASE, SWITCH, COALESCE, IFNULL, AND, OR) look at
// their arguments, written once. The evaluator runs it over argument nodes that it computes on
// demand, so that a branch not taken is never computed (a failing call there cannot fail the
// formula); the row evaluators run it over arguments already computed. Both therefore agree on
// every result.

#include <cstddef>

#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

/// The arguments of one lazy call, each computed only when the function asks for it.
class LazyArguments {
 public:
  virtual ~LazyArguments() = default;
  /// How many arguments the call has.
  [[nodiscard]] virtual std::size_t count() const = 0;
  /// The value of the argument at `index` (below `count()`). Asked for at most once per index
  /// during one `evaluate_lazy_form`.
  [[nodiscard]] virtual FormulaValue value(std::size_t index) const = 0;
};

/// The result of the lazy function `form` over `arguments`. Arguments are asked for in call order
/// as far as the function needs them, and no argument whose value cannot change the result is
/// asked for:
/// - If: the test, then exactly one of "then" and "else" (none when the test is false and there
///   is no "else"); blank when the branch taken is missing.
/// - Case: tests (even positions) in order until one is true, then only the value beside it; with
///   no true test, the last argument when the count is odd, else blank.
/// - Switch: the first argument once, then matches (odd positions) in order until one is equal
///   to it by `compare_formula_values`, then only the result beside it; with no match, the last
///   argument when the count is even, else blank.
/// - Coalesce: arguments in order until one is not empty; blank when all are.
/// - IfNull: the first argument; the second only when the first is empty.
/// - And / Or: arguments in order until one is false / true; TRUE / FALSE when none is.
/// Truth is `formula_truthy`. The value returned is the argument's own value, kind and all.
[[nodiscard]] FormulaValue evaluate_lazy_form(LazyForm form, const LazyArguments& arguments);

}  // namespace tabrix::formula
