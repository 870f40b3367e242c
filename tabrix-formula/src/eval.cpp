/*
 * Computes the value of a compiled formula for one row, giving blank where an operation has no
 * usable result. TreeEvaluator dispatches on the kind of node: calls evaluate their arguments one
 * nesting level deeper, while operator chains run on an explicit stack. Aggregates walk rows and
 * feed an accumulator in a fixed order, start_summary, then add_to_summary for each value, then
 * finish_summary. aggregate_by_name runs the same three steps over a ready list of values, so both
 * routes follow the same counting rules.
 */
#include "tabrix-formula/eval.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/js.hpp"
#include "lazy_forms.hpp"
#include "tabrix-formula/ordering.hpp"
#include "window_eval.hpp"

namespace tabrix::formula {
namespace {

// A tree the checker made never meets these; going on would compute something meaningless.
[[noreturn]] void eval_internal_fault(const char* what) {
  std::fprintf(stderr, "formula evaluator: %s\n", what);
  std::abort();
}

// Rests on the order of the enum: values 0 to 4 must be the arithmetic operators that
// number_operator handles. A new operator placed among them would be treated as arithmetic.
bool eval_is_arithmetic(BinaryOp op) noexcept { return static_cast<std::uint8_t>(op) <= 4; }

// Turns overflow and the NaN of a division by zero into blank, so neither spreads through a
// formula as a number.
FormulaValue eval_finite_number(double x) {
  return std::isfinite(x) ? FormulaValue::number(x) : FormulaValue::blank();
}

// Not works on truthiness and so yields a boolean for each operand; negation needs a number
// reading and is blank without one.
FormulaValue eval_unary(UnaryOp op, const FormulaValue& operand) {
  if (op == UnaryOp::Not) return FormulaValue::boolean(!formula_truthy(operand));
  auto x = number_reading(operand);
  return x ? FormulaValue::number(-*x) : FormulaValue::blank();
}

// The result of a binary operator that its left operand alone settles (AND on a false left, OR
// on a true one, arithmetic on a left without a number reading), or none when the right operand
// is needed. An arithmetic left is replaced by its reading so that it is not read twice.
std::optional<FormulaValue> eval_settled_by_left(BinaryOp op, FormulaValue& left) {
  if (op == BinaryOp::And) {
    if (!formula_truthy(left)) return FormulaValue::boolean(false);
  } else if (op == BinaryOp::Or) {
    if (formula_truthy(left)) return FormulaValue::boolean(true);
  } else if (eval_is_arithmetic(op)) {
    auto x = number_reading(left);
    if (!x) return FormulaValue::blank();
    left = FormulaValue::number(*x);
  }
  // Concatenation and comparisons have no shortcut and need both operands.
  return std::nullopt;
}

// An operator node waiting for an operand: a unary node for its only one, a binary node first for
// its left operand and then, with the left value kept, for its right one.
struct EvalPending {
  // Points into the compiled tree, which must outlive the evaluation.
  const CompiledNode* node = nullptr;
  FormulaValue left;
  // A flag of its own is needed because a blank left value is a valid operand and could not mark
  // "not evaluated yet".
  bool has_left = false;
};

// The operator nodes on the way down an operator chain. Short chains, the common case, stay in
// the inline slots, so evaluating a row allocates nothing for them.
class EvalPendingStack {
 public:
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  void push(const CompiledNode* node) {
    // size_ counts both stores: entries 1 to 8 sit inline and the ninth onward in spill_. The
    // whole slot is overwritten, which also clears a has_left remaining from earlier use.
    if (size_ < inline_.size()) {
      inline_[size_] = EvalPending{node, {}, false};
    } else {
      spill_.push_back(EvalPending{node, {}, false});
    }
    ++size_;
  }
  // The stack must not be empty. The reference must not be used after a push, which may move the
  // spilled entries.
  EvalPending& top() noexcept { return size_ <= inline_.size() ? inline_[size_ - 1] : spill_.back(); }
  void pop() noexcept {
    if (size_ > inline_.size()) {
      spill_.pop_back();
    } else {
      // Drops the operand now, so that an inline slot does not hold on to a long text until it is
      // reused.
      inline_[size_ - 1].left = FormulaValue{};
    }
    --size_;
  }

 private:
  std::array<EvalPending, 8> inline_;
  std::vector<EvalPending> spill_;
  std::size_t size_ = 0;
};

// Holds no results, just the row, the enclosing row and the nesting depth, so a new one is made
// for each row visited and each level entered. It keeps references to the rows and must not
// outlive them.
class TreeEvaluator final : public detail::SubEvaluator {
 public:
  TreeEvaluator(const RowContext& context, const RowContext* enclosing, std::uint32_t depth)
      : context_(context), enclosing_(enclosing), depth_(depth) {}

  FormulaValue eval(const CompiledNode& node) const {
    // Past the limit the subtree counts as blank instead of exhausting the call stack.
    if (depth_ > kMaxEvalNesting) return FormulaValue::blank();
    return std::visit([this, &node](const auto& k) { return eval_kind(node, k); }, node.node);
  }

  FormulaValue evaluate(const CompiledNode& node, const RowContext& context,
                        const RowContext* enclosing) const override {
    // Counts a level here as well, so nesting through window functions meets the same limit as
    // nested calls.
    return TreeEvaluator(context, enclosing, depth_ + 1).eval(node);
  }

 private:
  [[nodiscard]] TreeEvaluator deeper() const { return TreeEvaluator(context_, enclosing_, depth_ + 1); }

  FormulaValue eval_kind(const CompiledNode&, const compiled::Const& k) const { return k.value; }

  FormulaValue eval_kind(const CompiledNode&, const compiled::Column& k) const {
    switch (k.source) {
      case ColumnSource::Own:
      case ColumnSource::Child:
        return cell_to_formula_value(context_.column_value(k), k.type);
      case ColumnSource::Enclosing:
        // An aggregate over links supplies the enclosing row; a formula evaluated without one
        // reads blank here.
        if (enclosing_ == nullptr) return FormulaValue::blank();
        return cell_to_formula_value(enclosing_->column_value(k), k.type);
      case ColumnSource::Parent:
        // A parent value is reached through the current row, so without a row there is no link to
        // follow.
        if (!context_.has_row()) return FormulaValue::blank();
        return cell_to_formula_value(context_.linked_value(k), k.type);
    }
    return FormulaValue::blank();
  }

  FormulaValue eval_kind(const CompiledNode&, const compiled::SummaryCalc& k) const {
    return context_.summary_calculation_value(k.key);
  }

  FormulaValue eval_kind(const CompiledNode& node, const compiled::Unary&) const { return eval_operators(node); }
  FormulaValue eval_kind(const CompiledNode& node, const compiled::Binary&) const { return eval_operators(node); }

  // All arguments are computed, left to right, before the function runs; functions that must skip
  // arguments are Lazy nodes instead.
  FormulaValue eval_kind(const CompiledNode&, const compiled::Scalar& k) const {
    const EvalContext clock{context_.today_text(), context_.now_text()};
    const TreeEvaluator inner = deeper();
    const std::size_t n = k.args.size();
    // Up to four arguments stay in a local array, which saves a vector allocation per call and
    // row. The span covers just the n slots filled.
    if (n <= 4) {
      std::array<FormulaValue, 4> values;
      for (std::size_t i = 0; i < n; ++i) values[i] = inner.eval(k.args[i]);
      return k.evaluator(std::span<const FormulaValue>(values.data(), n), clock);
    }
    std::vector<FormulaValue> values;
    values.reserve(n);
    for (const CompiledNode& arg : k.args) values.push_back(inner.eval(arg));
    return k.evaluator(values, clock);
  }

  FormulaValue eval_kind(const CompiledNode&, const compiled::Lazy& k) const {
    // The lazy functions ask for their arguments one at a time, so a branch not taken is never
    // computed (and never reads a field).
    class NodeArguments final : public LazyArguments {
     public:
      NodeArguments(const std::vector<CompiledNode>& args, const TreeEvaluator& inner) : args_(args), inner_(inner) {}
      std::size_t count() const override { return args_.size(); }
      FormulaValue value(std::size_t index) const override {
        if (index >= args_.size()) eval_internal_fault("an argument position beyond the call's arguments");
        return inner_.eval(args_[index]);
      }

     private:
      const std::vector<CompiledNode>& args_;
      const TreeEvaluator& inner_;
    };
    // NodeArguments keeps a reference to this evaluator, so it has to be a named local that lasts
    // through the call.
    const TreeEvaluator inner = deeper();
    return evaluate_lazy_form(k.form, NodeArguments(k.args, inner));
  }

  FormulaValue eval_kind(const CompiledNode&, const compiled::Aggregate& k) const {
    // Whether there are arguments matters for COUNT, which counts rows without one and non-empty
    // values with one.
    std::optional<SummaryAccumulator> acc = start_summary(k.function, !k.args.empty());
    if (!acc) eval_internal_fault("an aggregate node that names no summary function");
    FormulaValue p;
    // The fraction is computed once, against the current row, before any row is visited; it cannot
    // vary with the rows being summarized.
    if (k.function == "PERCENTILE" && k.args.size() >= 2) {
      p = deeper().eval(k.args[1]);
      // Without a usable fraction there is nothing to compute: no row is visited.
      if (!number_reading(p)) return FormulaValue::blank();
    }
    // Counting rows does not depend on the argument, so it is not evaluated for each row.
    const bool reads_argument =
        !k.args.empty() && !std::holds_alternative<summary::CountRows>(acc->state);
    auto visit_rows = [&](const RowContext* visitor_enclosing) {
      // The enclosing row is captured by value because it is a parameter of the outer lambda,
      // which has already returned when the rows are visited.
      return [&, visitor_enclosing](const RowContext& row) {
        if (reads_argument) {
          add_to_summary(*acc, TreeEvaluator(row, visitor_enclosing, depth_ + 1).eval(k.args[0]));
        } else {
          add_to_summary(*acc, FormulaValue::boolean(true));
        }
      };
    };
    // Without a relation the rows keep the enclosing row of this formula. Over a relation the
    // current row becomes the enclosing one, so the argument can compare each linked row with it.
    // With a relation but no current row nothing is visited, and the summary finishes as it
    // started.
    if (!k.over) {
      context_.for_each_row(visit_rows(enclosing_));
    } else if (context_.has_row()) {
      context_.for_each_linked_row(*k.over, visit_rows(&context_));
    }
    return finish_summary(*acc, p);
  }

  FormulaValue eval_kind(const CompiledNode&, const compiled::Window& k) const {
    // Passes itself as the SubEvaluator, so window code comes back through evaluate for its own
    // expressions.
    return detail::evaluate_window(k, context_, enclosing_, *this);
  }

  // Operator nodes, walked with a stack of their own: a chain "1+1+1…" is as deep as it is long,
  // which recursion would not survive. The other nodes met on the way are evaluated at this
  // nesting level: only calls nest.
  FormulaValue eval_operators(const CompiledNode& root) const {
    EvalPendingStack pending;
    const CompiledNode* next = &root;
    for (;;) {
      // Goes down the leftmost path, leaving each operator on the stack, until a node that is not
      // an operator is reached.
      while (const auto* unary = std::get_if<compiled::Unary>(&next->node)) {
        pending.push(next);
        next = unary->operand.get();
      }
      if (const auto* binary = std::get_if<compiled::Binary>(&next->node)) {
        pending.push(next);
        next = binary->left.get();
        continue;
      }
      // The node here is not an operator, so this call does not come straight back into
      // eval_operators; recursion grows with nested calls, not with chain length.
      FormulaValue value = eval(*next);
      next = nullptr;
      // Hands the finished value up to the waiting operators until one needs its right operand or
      // none is left.
      while (!pending.empty() && next == nullptr) {
        EvalPending& top = pending.top();
        if (const auto* unary = std::get_if<compiled::Unary>(&top.node->node)) {
          value = eval_unary(unary->op, value);
          pending.pop();
          continue;
        }
        const auto& binary = std::get<compiled::Binary>(top.node->node);
        if (top.has_left) {
          // Must come before the pop, which clears the stored left value.
          value = binary_operator(binary.op, top.left, value);
          pending.pop();
        } else if (auto settled = eval_settled_by_left(binary.op, value)) {
          // The right operand is not visited at all, so "false AND x" does not read the fields of
          // x.
          value = std::move(*settled);
          pending.pop();
        } else {
          top.left = std::move(value);
          top.has_left = true;
          next = binary.right.get();
        }
      }
      // No next node means the stack has run empty, so the value is that of the root.
      if (next == nullptr) return value;
    }
  }

  const RowContext& context_;
  const RowContext* enclosing_;
  std::uint32_t depth_;
};

// A value's number reading, as the summaries count it.
void eval_add_reading(double& total, const FormulaValue& value) {
  // A value without a number reading is left out of the sum and does not make the total blank.
  if (auto x = number_reading(value)) total += *x;
}

// Sample standard deviation, dividing by n - 1, hence blank for fewer than two numbers. For 2, 4
// and 6 the mean is 4, the squares add up to 8, and the root of 8 / 2 is 2.
FormulaValue eval_stdev(const std::vector<double>& list) {
  if (list.size() < 2) return FormulaValue::blank();
  double sum = 0;
  for (double x : list) sum += x;
  const double mean = sum / static_cast<double>(list.size());
  double squares = 0;
  for (double x : list) squares += (x - mean) * (x - mean);
  return eval_finite_number(std::sqrt(squares / static_cast<double>(list.size() - 1)));
}

}  // namespace

FormulaValue evaluate_formula(const CompiledNode& node, const RowContext& context, const RowContext* enclosing) {
  return TreeEvaluator(context, enclosing, 0).eval(node);
}

// Failure is reported as NaN, also for operators that are not arithmetic; binary_operator turns it
// into blank.
double number_operator(BinaryOp op, double x, double y) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  switch (op) {
    case BinaryOp::Add:
      return x + y;
    case BinaryOp::Subtract:
      return x - y;
    case BinaryOp::Multiply:
      return x * y;
    case BinaryOp::Divide:
      // Without this test, dividing a nonzero number by zero would give infinity, not NaN.
      // Negative zero equals 0 and is caught too.
      return y == 0 ? kNaN : x / y;
    case BinaryOp::Power:
      return js_power(x, y);
    default:
      return kNaN;
  }
}

// Works on two finished values. It skips no evaluation itself: the And and Or shortcuts are taken
// earlier, in eval_settled_by_left, and the cases here give the same answers.
FormulaValue binary_operator(BinaryOp op, const FormulaValue& left, const FormulaValue& right) {
  if (eval_is_arithmetic(op)) {
    auto x = number_reading(left);
    auto y = number_reading(right);
    if (!x || !y) return FormulaValue::blank();
    return eval_finite_number(number_operator(op, *x, *y));
  }
  switch (op) {
    case BinaryOp::Concat:
      return FormulaValue::text(formula_value_text(left) + formula_value_text(right));
    case BinaryOp::And:
      return FormulaValue::boolean(formula_truthy(left) && formula_truthy(right));
    case BinaryOp::Or:
      return FormulaValue::boolean(formula_truthy(left) || formula_truthy(right));
    default:
      break;
  }
  // Operators not handled above are taken as comparisons; one that is not a comparison either
  // gives blank.
  const std::optional<bool> holds = comparison_holds(op, compare_formula_values(left, right));
  return holds ? FormulaValue::boolean(*holds) : FormulaValue::blank();
}

// An order that is none of Less, Equal and Greater satisfies NotEqual and no other operator.
// Writing LessOrEqual as "not Greater" would change that.
std::optional<bool> comparison_holds(BinaryOp op, ValueOrder c) noexcept {
  switch (op) {
    case BinaryOp::Equal:
      return c == ValueOrder::Equal;
    case BinaryOp::NotEqual:
      return c != ValueOrder::Equal;
    case BinaryOp::Less:
      return c == ValueOrder::Less;
    case BinaryOp::LessOrEqual:
      return c == ValueOrder::Less || c == ValueOrder::Equal;
    case BinaryOp::Greater:
      return c == ValueOrder::Greater;
    case BinaryOp::GreaterOrEqual:
      return c == ValueOrder::Greater || c == ValueOrder::Equal;
    default:
      return std::nullopt;
  }
}

// Names must match exactly, in capitals. An unknown name gives no accumulator, which callers have
// to rule out before adding values.
std::optional<SummaryAccumulator> start_summary(std::string_view name, bool has_arguments) {
  using summary::NumbersMode;
  if (name == "SUM") return SummaryAccumulator{summary::Sum{}};
  if (name == "AVERAGE" || name == "AVG") return SummaryAccumulator{summary::Mean{}};
  // The sign is the direction of the search: add_to_summary replaces the best value with smaller
  // ones for -1 and larger ones for 1.
  if (name == "MIN") return SummaryAccumulator{summary::Extreme{-1, {}}};
  if (name == "MAX") return SummaryAccumulator{summary::Extreme{1, {}}};
  if (name == "COUNT") {
    if (has_arguments) return SummaryAccumulator{summary::CountValues{}};
    return SummaryAccumulator{summary::CountRows{}};
  }
  if (name == "COUNTROWS") return SummaryAccumulator{summary::CountRows{}};
  if (name == "DISTINCTCOUNT") return SummaryAccumulator{summary::Distinct{}};
  if (name == "MEDIAN") return SummaryAccumulator{summary::Numbers{NumbersMode::Median, {}}};
  if (name == "PERCENTILE") return SummaryAccumulator{summary::Numbers{NumbersMode::Percentile, {}}};
  if (name == "STDEV") return SummaryAccumulator{summary::Numbers{NumbersMode::Stdev, {}}};
  return std::nullopt;
}

// Values are counted as one when their texts agree apart from case and outer spaces, so "Abc " and
// "abc" share a key.
std::string distinct_count_key(const FormulaValue& value) {
  // A finite number's text has no space and no capital to fold.
  if (value.is_number() && std::isfinite(value.as_number())) return js_number_to_text(value.as_number());
  return core::lower_case(core::trim_js_space(formula_value_text(value)));
}

void add_to_summary(SummaryAccumulator& accumulator, const FormulaValue& value) {
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, summary::Sum>) {
          eval_add_reading(s.total, value);
        } else if constexpr (std::is_same_v<S, summary::Mean>) {
          if (auto x = number_reading(value)) {
            // Total and count grow together, so values without a number reading do not lower the
            // mean: 4, an unreadable text and 8 give 12 / 2 = 6.
            s.total += *x;
            ++s.count;
          }
        } else if constexpr (std::is_same_v<S, summary::Extreme>) {
          if (value.is_empty()) return;
          // A blank best means that nothing has been kept yet, so the first non-empty value is
          // taken without a comparison.
          if (s.best.is_blank()) {
            s.best = value;
            return;
          }
          const ValueOrder c = compare_formula_values(value, s.best);
          // Both tests are strict, so among equal values the first one met stays.
          if ((c == ValueOrder::Greater && s.direction > 0) || (c == ValueOrder::Less && s.direction < 0)) {
            s.best = value;
          }
        } else if constexpr (std::is_same_v<S, summary::CountValues>) {
          if (!value.is_empty()) ++s.count;
        } else if constexpr (std::is_same_v<S, summary::CountRows>) {
          ++s.count;
        } else if constexpr (std::is_same_v<S, summary::Distinct>) {
          if (!value.is_empty()) s.keys.insert(distinct_count_key(value));
        } else {
          // The numbers are all kept, because median, percentile and deviation cannot be finished
          // from a running total.
          if (auto x = number_reading(value)) s.list.push_back(*x);
        }
      },
      accumulator.state);
}

// Leaves the accumulator unchanged; p matters just for PERCENTILE and is ignored by the other
// summaries.
FormulaValue finish_summary(const SummaryAccumulator& accumulator, const FormulaValue& p) {
  return std::visit(
      [&](const auto& s) -> FormulaValue {
        using S = std::decay_t<decltype(s)>;
        using summary::NumbersMode;
        if constexpr (std::is_same_v<S, summary::Sum>) {
          return FormulaValue::number(s.total);
        } else if constexpr (std::is_same_v<S, summary::Mean>) {
          // Without a single number the mean is blank, not 0 / 0.
          if (s.count == 0) return FormulaValue::blank();
          return FormulaValue::number(s.total / static_cast<double>(s.count));
        } else if constexpr (std::is_same_v<S, summary::Extreme>) {
          return s.best;
        } else if constexpr (std::is_same_v<S, summary::CountValues> || std::is_same_v<S, summary::CountRows>) {
          return FormulaValue::number(static_cast<double>(s.count));
        } else if constexpr (std::is_same_v<S, summary::Distinct>) {
          return FormulaValue::number(static_cast<double>(s.keys.size()));
        } else {
          switch (s.mode) {
            case NumbersMode::Median:
              return percentile_of(s.list, 0.5);
            case NumbersMode::Percentile: {
              auto fraction = number_reading(p);
              if (!fraction) return FormulaValue::blank();
              // The fraction runs from 0 to 1 and anything outside is pulled to the nearer end, so
              // 50 acts as 1, not as 50 percent.
              return percentile_of(s.list, std::clamp(*fraction, 0.0, 1.0));
            }
            case NumbersMode::Stdev:
              return eval_stdev(s.list);
          }
          return FormulaValue::blank();
        }
      },
      accumulator.state);
}

// Accepts the name in any ASCII case and gives blank for an unknown one. Without extra, PERCENTILE
// has no fraction and is blank too.
FormulaValue aggregate_by_name(std::string_view name, std::span<const FormulaValue> values,
                               const std::optional<FormulaValue>& extra) {
  static constexpr std::string_view kSummaryNames[] = {"SUM",   "AVERAGE",       "AVG",    "MIN",
                                                       "MAX",   "COUNT",         "COUNTROWS",
                                                       "DISTINCTCOUNT", "MEDIAN", "PERCENTILE", "STDEV"};
  for (std::string_view known : kSummaryNames) {
    if (!core::equal_ignoring_ascii_case(name, known)) continue;
    // Passes the spelling from the table, since start_summary matches capitals exactly. The result
    // is used unchecked, so each name in the table must also be known there. The true makes COUNT
    // skip empty values.
    std::optional<SummaryAccumulator> acc = start_summary(known, true);
    for (const FormulaValue& v : values) add_to_summary(*acc, v);
    return finish_summary(*acc, extra.value_or(FormulaValue{}));
  }
  return FormulaValue::blank();
}

}  // namespace tabrix::formula
