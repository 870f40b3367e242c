#pragma once
// The bound expression: a query expression whose columns are row positions, whose variables are
// values and whose functions are checked, as the binders (bind.hpp) make it and the evaluators
// (eval.hpp, batch_eval.hpp) read it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tabrix-formula/formula_expr.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/bind/value_list.hpp"

namespace tabrix::query {

using formula::FormulaValue;


struct BoundExpr;

namespace bound {
struct Const {
  FormulaValue value;
};
/// A position in the row the expression is evaluated on.
struct Column {
  std::size_t index = 0;
};
/// Negation ("-") or NOT.
struct Unary {
  formula::UnaryOp op = formula::UnaryOp::Negate;
  std::unique_ptr<BoundExpr> operand;
};
/// The parser's two-operand operators; AND and OR short-circuit.
struct Binary {
  formula::BinaryOp op = formula::BinaryOp::Add;
  std::unique_ptr<BoundExpr> left;
  std::unique_ptr<BoundExpr> right;
};
/// A function call. `function` is the table's record, looked up when bound (null when the table
/// has no such name; the call then fails when evaluated).
struct Call {
  std::string name;  ///< upper case, as the parser hands it over
  std::vector<BoundExpr> args;
  const formula::FunctionSpec* function = nullptr;
};
/// `tested` against each of `items`, then each of `values`: the candidates that are constants
/// (those of a literal list or of a list variable) are held side by side there instead.
struct In {
  std::vector<BoundExpr> items;
  std::unique_ptr<BoundExpr> tested;
  bool negated = false;
  std::shared_ptr<const ValueList> values = {};  ///< shared by copies; may be null
};
struct Between {
  std::unique_ptr<BoundExpr> tested;
  std::unique_ptr<BoundExpr> low;
  std::unique_ptr<BoundExpr> high;
  bool negated = false;
};
struct IsNull {
  std::unique_ptr<BoundExpr> operand;
  bool negated = false;
};
}  // namespace bound

/// A bound expression: columns are row positions, variables are values, functions are checked.
/// Owned by whoever holds it. Copying is deep (but for the value lists of IN, which are never
/// changed once made and are shared) and releasing does not recurse, so expressions of
/// any depth copy and release without exhausting the stack. Read-only use is safe from any number
/// of threads at once.
struct BoundExpr {
  using Node = std::variant<bound::Const, bound::Column, bound::Unary, bound::Binary, bound::Call,
                            bound::In, bound::Between, bound::IsNull>;
  Node node;

  BoundExpr() = default;  ///< a blank constant
  BoundExpr(Node n);      // NOLINT(google-explicit-constructor): nodes convert freely
  BoundExpr(BoundExpr&&) noexcept;
  BoundExpr& operator=(BoundExpr&&) noexcept;
  BoundExpr(const BoundExpr& other);
  BoundExpr& operator=(const BoundExpr& other);
  ~BoundExpr();

  [[nodiscard]] static BoundExpr constant(FormulaValue v) { return BoundExpr(bound::Const{std::move(v)}); }
  [[nodiscard]] static BoundExpr column(std::size_t i) { return BoundExpr(bound::Column{i}); }
};

/// A boxed bound expression.
[[nodiscard]] std::unique_ptr<BoundExpr> box(BoundExpr e);

/// The direct operands of a bound node, in evaluation order (Unary: operand; Binary: left, right;
/// Call: arguments; In: tested, then items; Between: tested, low, high; IsNull: operand).
[[nodiscard]] std::vector<const BoundExpr*> bound_children(const BoundExpr& e);
/// As above, for changing the operands in place.
[[nodiscard]] std::vector<BoundExpr*> bound_children(BoundExpr& e);

/// The parser's text of an operator ("+", "<=", "AND", …; "-" and "NOT" for unary ones).
[[nodiscard]] std::string_view operator_text(formula::BinaryOp op) noexcept;
[[nodiscard]] std::string_view operator_text(formula::UnaryOp op) noexcept;
/// The operator a parser text names, matched byte for byte; none for any other text.
[[nodiscard]] std::optional<formula::BinaryOp> binary_operator_of(std::string_view text) noexcept;

}  // namespace tabrix::query
