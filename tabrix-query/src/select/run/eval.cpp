#include "select/run/eval.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "binary_ops.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-query/select/bind/value_list.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"

namespace tabrix::query {
namespace {

using formula::BinaryOp;
using formula::ValueOrder;
using RowView = std::span<const FormulaValue>;
using Context = formula::EvalContext;

// The operand that a node evaluates before any other: AND/OR chains, "+" chains and repeated
// IS NULL / IN build trees as deep as they are long along exactly these operands, so the
// evaluator walks them with a loop and recurses only into the other, shallow operands.
const BoundExpr* first_operand(const BoundExpr& e) noexcept {
  switch (e.node.index()) {
    case 2:
      return std::get<bound::Unary>(e.node).operand.get();
    case 3:
      return std::get<bound::Binary>(e.node).left.get();
    case 4: {
      const auto& args = std::get<bound::Call>(e.node).args;
      return args.empty() ? nullptr : &args.front();
    }
    case 5:
      return std::get<bound::In>(e.node).tested.get();
    case 6:
      return std::get<bound::Between>(e.node).tested.get();
    case 7:
      return std::get<bound::IsNull>(e.node).operand.get();
    default:
      return nullptr;
  }
}

// The nodes above the first leaf: held in place for ordinary depths, on the heap beyond.
class EvalSpine {
 public:
  void push(const BoundExpr* e) {
    if (size_ < local_.size()) {
      local_[size_] = e;
    } else {
      heap_.push_back(e);
    }
    ++size_;
  }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  const BoundExpr* pop() {
    --size_;
    if (size_ < local_.size()) return local_[size_];
    const BoundExpr* e = heap_.back();
    heap_.pop_back();
    return e;
  }

 private:
  std::array<const BoundExpr*, 32> local_;  // only the first size_ entries are ever read
  std::vector<const BoundExpr*> heap_;
  std::size_t size_ = 0;
};

FormulaValue eval_negate(const FormulaValue& v) {
  switch (v.kind()) {
    case formula::ValueKind::Number: {
      const double n = v.as_number();
      return std::isfinite(n) ? FormulaValue::number(-n) : FormulaValue::blank();
    }
    case formula::ValueKind::Text: {
      if (v.as_text().empty()) return FormulaValue::blank();
      auto n = formula::text_to_number(v.as_text());
      return n ? FormulaValue::number(-*n) : FormulaValue::blank();
    }
    case formula::ValueKind::Boolean:
      return FormulaValue::number(v.as_boolean() ? -1.0 : -0.0);
    case formula::ValueKind::Blank:
      break;
  }
  return FormulaValue::blank();
}

bool is_equal(const FormulaValue& a, const FormulaValue& b) {
  return formula::compare_formula_values(a, b) == ValueOrder::Equal;
}

const FormulaValue kBlankValue{};

// The value of a constant or a column, borrowed where it stands: operands that are leaves cost no
// copy (and texts no allocation). Null for any other node.
const FormulaValue* borrowed_leaf(const BoundExpr& e, RowView row) noexcept {
  if (const auto* c = std::get_if<bound::Const>(&e.node)) return &c->value;
  if (const auto* col = std::get_if<bound::Column>(&e.node)) {
    return col->index < row.size() ? &row[col->index] : &kBlankValue;
  }
  return nullptr;
}

}  // namespace

const FormulaValue* eval_borrowed(const BoundExpr& e, RowView row, const Context& context, EvalResult& held) {
  if (const FormulaValue* v = borrowed_leaf(e, row)) return v;
  held = eval_query_expr(e, row, context);
  return held ? &*held : nullptr;
}

namespace {

// A row function on its evaluated arguments, through the record found when the call was bound;
// a call the record does not allow goes by name so that the refusal is worded as the formula
// language words it.
EvalResult eval_row_call(const bound::Call& call, std::span<const FormulaValue> values, const Context& context) {
  const formula::FunctionSpec* spec = call.function;
  if (spec != nullptr && spec->kind == formula::FunctionKind::Row && spec->row_evaluator != nullptr &&
      values.size() >= spec->min_args && values.size() <= spec->max_args) {
    return spec->row_evaluator(values, context);
  }
  return query::call_row_function(call.name, values, context);
}

// A strict call: every argument in order; arguments up to a few are held in place.
EvalResult eval_strict_call(const bound::Call& call, const FormulaValue* first, RowView row, const Context& context) {
  const std::size_t n = call.args.size();
  std::array<FormulaValue, 6> local;
  std::vector<FormulaValue> heap;
  std::span<FormulaValue> values;
  if (n <= local.size()) {
    values = std::span<FormulaValue>(local.data(), n);
  } else {
    heap.resize(n);
    values = heap;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 && first != nullptr) {
      values[0] = *first;
      continue;
    }
    auto v = eval_query_expr(call.args[i], row, context);
    if (!v) return v;
    values[i] = std::move(*v);
  }
  return eval_row_call(call, values, context);
}

// Completes a call whose argument 0 (when it has any) is already evaluated into `first`.
EvalResult finish_call(const bound::Call& call, const FormulaValue* first, RowView row, const Context& context) {
  const auto lazy = formula::lazy_form_of(call.name);
  if (!lazy) return eval_strict_call(call, first, row, context);
  const std::span<const BoundExpr> args = call.args;
  const std::size_t n = args.size();
  // Argument i's value: argument 0 is already there.
  auto arg = [&](std::size_t i) -> EvalResult {
    if (i == 0 && first != nullptr) return *first;
    return eval_argument(args, i, row, context);
  };
  switch (*lazy) {
    case formula::LazyForm::If: {
      if (n == 0) return FormulaValue::blank();
      if (formula::formula_truthy(*first)) return eval_argument(args, 1, row, context);
      return n < 3 ? FormulaValue::blank() : eval_argument(args, 2, row, context);
    }
    case formula::LazyForm::Or:
    case formula::LazyForm::And: {
      const bool want = *lazy == formula::LazyForm::Or;  // the truth that settles it
      for (std::size_t i = 0; i < n; ++i) {
        auto v = arg(i);
        if (!v) return v;
        if (formula::formula_truthy(*v) == want) return FormulaValue::boolean(want);
      }
      return FormulaValue::boolean(!want);
    }
    case formula::LazyForm::Case: {
      for (std::size_t i = 0; i < n / 2; ++i) {
        auto test = arg(2 * i);
        if (!test) return test;
        if (formula::formula_truthy(*test)) return eval_argument(args, 2 * i + 1, row, context);
      }
      return n % 2 == 1 ? arg(n - 1) : FormulaValue::blank();
    }
    case formula::LazyForm::Switch: {
      if (n == 0) return FormulaValue::blank();
      const FormulaValue& subject = *first;
      const std::size_t k = n - 1;
      for (std::size_t i = 0; i < k / 2; ++i) {
        EvalResult held;
        const FormulaValue* match = eval_borrowed(args[2 * i + 1], row, context, held);
        if (match == nullptr) return held;
        if (is_equal(subject, *match)) return eval_argument(args, 2 * i + 2, row, context);
      }
      return k % 2 == 1 ? eval_argument(args, n - 1, row, context) : FormulaValue::blank();
    }
    case formula::LazyForm::IfNull: {
      if (n == 0) return FormulaValue::blank();
      if (first->is_empty()) return eval_argument(args, 1, row, context);
      return *first;
    }
    case formula::LazyForm::Coalesce: {
      for (std::size_t i = 0; i < n; ++i) {
        auto v = arg(i);
        if (!v) return v;
        if (!v->is_empty()) return v;
      }
      return FormulaValue::blank();
    }
  }
  return FormulaValue::blank();
}

// Completes node `e` whose first operand evaluated to `first`.
EvalResult finish_node(const BoundExpr& e, const FormulaValue& first, RowView row, const Context& context) {
  switch (e.node.index()) {
    case 2: {
      const auto& u = std::get<bound::Unary>(e.node);
      if (u.op == formula::UnaryOp::Not) return FormulaValue::boolean(!formula::formula_truthy(first));
      return eval_negate(first);
    }
    case 3: {
      const auto& b = std::get<bound::Binary>(e.node);
      if (b.op == BinaryOp::Or || b.op == BinaryOp::And) {
        const bool settles = b.op == BinaryOp::Or;
        if (formula::formula_truthy(first) == settles) return FormulaValue::boolean(settles);
        EvalResult held;
        const FormulaValue* right = eval_borrowed(*b.right, row, context, held);
        if (right == nullptr) return held;
        return FormulaValue::boolean(formula::formula_truthy(*right));
      }
      EvalResult held;
      const FormulaValue* right = eval_borrowed(*b.right, row, context, held);
      if (right == nullptr) return held;
      return formula::binary_operator(b.op, first, *right);
    }
    case 4:
      return finish_call(std::get<bound::Call>(e.node), &first, row, context);
    case 5: {
      const auto& in = std::get<bound::In>(e.node);
      bool found = false;
      for (const BoundExpr& item : in.items) {
        EvalResult held;
        const FormulaValue* v = eval_borrowed(item, row, context, held);
        if (v == nullptr) return held;
        if (is_equal(first, *v)) {
          found = true;
          break;
        }
      }
      if (!found && in.values) {
        FormulaValue candidate;
        for (std::size_t i = 0; i < in.values->size() && !found; ++i) {
          in.values->read(i, candidate);
          found = is_equal(first, candidate);
        }
      }
      return FormulaValue::boolean(found != in.negated);
    }
    case 6: {
      const auto& b = std::get<bound::Between>(e.node);
      EvalResult low_held, high_held;
      const FormulaValue* low = eval_borrowed(*b.low, row, context, low_held);
      if (low == nullptr) return low_held;
      const FormulaValue* high = eval_borrowed(*b.high, row, context, high_held);
      if (high == nullptr) return high_held;
      const ValueOrder c1 = formula::compare_formula_values(first, *low);
      const ValueOrder c2 = formula::compare_formula_values(first, *high);
      const bool inside = (c1 == ValueOrder::Equal || c1 == ValueOrder::Greater) &&
                          (c2 == ValueOrder::Less || c2 == ValueOrder::Equal);
      return FormulaValue::boolean(inside != b.negated);
    }
    case 7: {
      const auto& n = std::get<bound::IsNull>(e.node);
      return FormulaValue::boolean(first.is_empty() != n.negated);
    }
    default:
      return FormulaValue::blank();
  }
}

// A node without a first operand: a constant, a column or a call without arguments.
EvalResult eval_leaf(const BoundExpr& e, RowView row, const Context& context) {
  switch (e.node.index()) {
    case 0:
      return std::get<bound::Const>(e.node).value;
    case 1: {
      const std::size_t i = std::get<bound::Column>(e.node).index;
      return i < row.size() ? row[i] : FormulaValue::blank();
    }
    case 4:
      return finish_call(std::get<bound::Call>(e.node), nullptr, row, context);
    default:
      return FormulaValue::blank();
  }
}

// Arithmetic trees over leaves, most expressions that compute numbers, are worked out in doubles
// without a value per node: NaN stands for blank, which is what every arithmetic operator and
// negation makes of an operand without a number reading and of a result that is not finite.
constexpr int kMaxArithmeticDepth = 48;  // deeper trees go the general way, without recursion
constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

double reading_or_nan(const FormulaValue& v) {
  if (const double* x = std::get_if<double>(&v.v)) return std::isfinite(*x) ? *x : kNoNumber;
  const std::optional<double> x = formula::number_reading(v);
  return x ? *x : kNoNumber;
}

// The number reading of `e` on `row` (NaN: none) when `e` is a constant, a column or arithmetic
// and negation over them; false for any other node, with nothing evaluated that could fail.
bool arithmetic_reading(const BoundExpr& e, RowView row, int depth, double& out) {
  switch (e.node.index()) {
    case 0:
      out = reading_or_nan(std::get<bound::Const>(e.node).value);
      return true;
    case 1: {
      const std::size_t i = std::get<bound::Column>(e.node).index;
      out = i < row.size() ? reading_or_nan(row[i]) : kNoNumber;
      return true;
    }
    case 2: {
      const auto& u = std::get<bound::Unary>(e.node);
      if (u.op != formula::UnaryOp::Negate || depth >= kMaxArithmeticDepth) return false;
      double x = 0;
      if (!arithmetic_reading(*u.operand, row, depth + 1, x)) return false;
      out = -x;  // NaN stays NaN
      return true;
    }
    case 3: {
      const auto& b = std::get<bound::Binary>(e.node);
      if (!is_arithmetic(b.op) || depth >= kMaxArithmeticDepth) return false;
      double x = 0;
      double y = 0;
      if (!arithmetic_reading(*b.left, row, depth + 1, x) || !arithmetic_reading(*b.right, row, depth + 1, y)) {
        return false;
      }
      if (std::isnan(x) || std::isnan(y)) {
        out = x + y;
        return true;
      }
      const double r = formula::number_operator(b.op, x, y);
      out = std::isfinite(r) ? r : kNoNumber;
      return true;
    }
    default:
      return false;
  }
}

// `e`'s value when it is arithmetic or a negation over leaves (as `arithmetic_reading`).
std::optional<FormulaValue> arithmetic_value(const BoundExpr& e, RowView row) {
  const auto* b = std::get_if<bound::Binary>(&e.node);
  const auto* u = b == nullptr ? std::get_if<bound::Unary>(&e.node) : nullptr;
  if (b == nullptr ? u == nullptr || u->op != formula::UnaryOp::Negate : !is_arithmetic(b->op)) return std::nullopt;
  double x = 0;
  if (!arithmetic_reading(e, row, 0, x)) return std::nullopt;
  return std::isnan(x) ? FormulaValue::blank() : FormulaValue::number(x);
}

}  // namespace

EvalResult eval_query_expr(const BoundExpr& expr, std::span<const FormulaValue> row, const Context& context) {
  if (const FormulaValue* v = borrowed_leaf(expr, row)) return *v;
  if (std::optional<FormulaValue> v = arithmetic_value(expr, row)) return std::move(*v);
  EvalSpine spine;
  const BoundExpr* cur = &expr;
  while (const BoundExpr* next = first_operand(*cur)) {
    spine.push(cur);
    cur = next;
  }
  EvalResult value;
  const FormulaValue* first = borrowed_leaf(*cur, row);
  if (first == nullptr) {
    value = eval_leaf(*cur, row, context);
    if (!value) return value;  // the first operand's error ends every node above it
    first = &*value;
  }
  while (!spine.empty()) {
    EvalResult next = finish_node(*spine.pop(), *first, row, context);
    if (!next) return next;
    value = std::move(next);
    first = &*value;
  }
  if (first != &*value) return *first;  // a leaf with nothing above it
  return value;
}

EvalResult call_query_function(const bound::Call& call, std::span<const FormulaValue> row, const Context& context) {
  if (call.args.empty()) return finish_call(call, nullptr, row, context);
  EvalResult held;
  const FormulaValue* first = eval_borrowed(call.args.front(), row, context, held);
  if (first == nullptr) return held;
  return finish_call(call, first, row, context);
}

EvalResult eval_argument(std::span<const BoundExpr> args, std::size_t k, std::span<const FormulaValue> row,
                         const Context& context) {
  if (k >= args.size()) return FormulaValue::blank();
  return eval_query_expr(args[k], row, context);
}

FormulaValue apply_query_operator(formula::BinaryOp op, const FormulaValue& left, const FormulaValue& right) {
  return formula::binary_operator(op, left, right);
}

FormulaValue apply_query_operator(std::string_view op, const FormulaValue& left, const FormulaValue& right) {
  auto known = binary_operator_of(op);
  return known ? formula::binary_operator(*known, left, right) : FormulaValue::blank();
}

EvalResult call_row_function(std::string_view name, std::span<const FormulaValue> values, const Context& context) {
  auto result = formula::call_row_function(name, values, context);
  if (!result) return std::unexpected(QueryError::make(std::move(result.error()), kQueryCannotRun));
  return std::move(*result);
}

namespace {

// Whether comparison `op` holds between two finite numbers: `compare_formula_values` orders two
// such numbers as the numbers themselves are ordered (-0 and 0 alike). None for another operator.
std::optional<bool> finite_numbers_hold(formula::BinaryOp op, double x, double y) {
  switch (op) {
    case formula::BinaryOp::Equal:
      return x == y;
    case formula::BinaryOp::NotEqual:
      return x != y;
    case formula::BinaryOp::Less:
      return x < y;
    case formula::BinaryOp::LessOrEqual:
      return x <= y;
    case formula::BinaryOp::Greater:
      return x > y;
    case formula::BinaryOp::GreaterOrEqual:
      return x >= y;
    default:
      return std::nullopt;
  }
}

// Whether comparison `b` holds on `row` when both its operands are columns or constants holding
// finite numbers. None otherwise.
std::optional<bool> finite_numbers_compared(const bound::Binary& b, RowView row) {
  const FormulaValue* left = borrowed_leaf(*b.left, row);
  const FormulaValue* right = left != nullptr ? borrowed_leaf(*b.right, row) : nullptr;
  if (right == nullptr) return std::nullopt;
  const double* x = std::get_if<double>(&left->v);
  const double* y = std::get_if<double>(&right->v);
  if (x == nullptr || y == nullptr || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return finite_numbers_hold(b.op, *x, *y);
}

}  // namespace

std::expected<bool, QueryError> condition_holds(const BoundExpr& condition, std::span<const FormulaValue> row,
                                                const formula::EvalContext& context) {
  // A comparison, most conditions, is decided from its operands where they stand (left, then
  // right, as evaluating it would), without making its value: conditions run once per row
  // read. `comparison_holds` tells comparisons from other operators.
  const auto* b = std::get_if<bound::Binary>(&condition.node);
  // Two finite numbers where they stand are ordered as the numbers are.
  if (const std::optional<bool> holds = b != nullptr ? finite_numbers_compared(*b, row) : std::nullopt) return *holds;
  if (b != nullptr && formula::comparison_holds(b->op, formula::ValueOrder::Equal)) {
    EvalResult left_held;
    const FormulaValue* left = eval_borrowed(*b->left, row, context, left_held);
    if (left == nullptr) return std::unexpected(std::move(left_held.error()));
    EvalResult right_held;
    const FormulaValue* right = eval_borrowed(*b->right, row, context, right_held);
    if (right == nullptr) return std::unexpected(std::move(right_held.error()));
    return *formula::comparison_holds(b->op, formula::compare_formula_values(*left, *right));
  }
  auto value = eval_query_expr(condition, row, context);
  if (!value) return std::unexpected(std::move(value.error()));
  return formula::formula_truthy(*value);
}

std::optional<bool> values_compared(formula::BinaryOp op, const FormulaValue& left, const FormulaValue& right) {
  const double* x = std::get_if<double>(&left.v);
  const double* y = std::get_if<double>(&right.v);
  if (x != nullptr && y != nullptr && std::isfinite(*x) && std::isfinite(*y)) return finite_numbers_hold(op, *x, *y);
  return formula::comparison_holds(op, formula::compare_formula_values(left, right));
}

std::expected<bool, QueryError> conditions_hold(std::span<const BoundExpr> conditions,
                                                std::span<const FormulaValue> row,
                                                const formula::EvalContext& context) {
  for (const BoundExpr& condition : conditions) {
    auto holds = condition_holds(condition, row, context);
    if (!holds || !*holds) return holds;
  }
  return true;
}

std::optional<std::size_t> run_column_at(const ColumnRun& run, std::size_t position) {
  std::optional<std::size_t> found;
  for (std::size_t c = 0; c < run.columns.size() && c < run.positions.size(); ++c) {
    if (run.positions[c] == position && position < run.width) found = c;  // the last one written wins
  }
  return found;
}

}  // namespace tabrix::query
