// The conditional, blank and boolean row functions. The seven lazy ones share their argument
// order with the evaluator through `evaluate_lazy_form`.

#include <span>

#include "row_functions.hpp"
#include "lazy_forms.hpp"

namespace tabrix::formula {
namespace {

// Asks for the test and at most one branch. With two arguments and a false test, branch 2 is not
// below the count of 2, so the result is blank.
FormulaValue cond_if(const LazyArguments& args) {
  const std::size_t n = args.count();
  const bool test = n > 0 && formula_truthy(args.value(0));
  const std::size_t branch = test ? 1 : 2;
  return branch < n ? args.value(branch) : FormulaValue::blank();
}

// Arguments are test and result pairs, and an odd count leaves a default at the end: with 5, the
// tests are 0 and 2 and the default is 4. A lone argument is itself the default.
FormulaValue cond_case(const LazyArguments& args) {
  const std::size_t n = args.count();
  for (std::size_t test = 0; test + 1 < n; test += 2)
    if (formula_truthy(args.value(test))) return args.value(test + 1);
  return n % 2 == 1 ? args.value(n - 1) : FormulaValue::blank();
}

// The subject at 0 shifts the pairs to start at 1, so here an even count means a default: with 4
// arguments, 1 and 2 are a pair and 3 is the default.
FormulaValue cond_switch(const LazyArguments& args) {
  const std::size_t n = args.count();
  // Zero is even, so without this exit the last line would ask for argument `n - 1`, which wraps
  // to a huge index.
  if (n == 0) return FormulaValue::blank();
  // Held for the whole loop, so the subject is computed once however many matches are tried.
  const FormulaValue subject = args.value(0);
  for (std::size_t match = 1; match + 1 < n; match += 2)
    if (compare_formula_values(subject, args.value(match)) == ValueOrder::Equal) return args.value(match + 1);
  return n % 2 == 0 ? args.value(n - 1) : FormulaValue::blank();
}

FormulaValue cond_coalesce(const LazyArguments& args) {
  for (std::size_t i = 0; i < args.count(); ++i) {
    // Kept in a local so that testing and returning it takes a single request; arguments after the
    // first non-empty one are not requested.
    FormulaValue v = args.value(i);
    if (!v.is_empty()) return v;
  }
  return FormulaValue::blank();
}

// Unlike `cond_coalesce`, the second argument is returned without an emptiness test, and any later
// ones are ignored.
FormulaValue cond_ifnull(const LazyArguments& args) {
  const std::size_t n = args.count();
  if (n > 0) {
    FormulaValue v = args.value(0);
    if (!v.is_empty()) return v;
  }
  return n > 1 ? args.value(1) : FormulaValue::blank();
}

// AND stops at the first false argument, OR at the first true one; `stop_on` is that truth.
FormulaValue cond_all_or_any(const LazyArguments& args, bool stop_on) {
  // Without arguments the loop is skipped and the result is `!stop_on`: true for AND, false for
  // OR.
  for (std::size_t i = 0; i < args.count(); ++i)
    if (formula_truthy(args.value(i)) == stop_on) return FormulaValue::boolean(stop_on);
  return FormulaValue::boolean(!stop_on);
}

// Arguments already computed, as the row evaluators receive them.
class CondComputedArguments final : public LazyArguments {
 public:
  // Only a view is kept, so the caller's values must outlive this object.
  explicit CondComputedArguments(std::span<const FormulaValue> args) : args_(args) {}
  std::size_t count() const override { return args_.size(); }
  // The index is not checked here; the forms compare it with `count()` before they ask.
  FormulaValue value(std::size_t index) const override { return args_[index]; }

 private:
  std::span<const FormulaValue> args_;
};

// With the values already computed, the form only selects among them, yet the selection rules stay
// the same as for lazy evaluation.
FormulaValue cond_computed(LazyForm form, std::span<const FormulaValue> args) {
  return evaluate_lazy_form(form, CondComputedArguments(args));
}

}  // namespace

FormulaValue evaluate_lazy_form(LazyForm form, const LazyArguments& arguments) {
  switch (form) {
    case LazyForm::If: return cond_if(arguments);
    case LazyForm::Case: return cond_case(arguments);
    case LazyForm::Switch: return cond_switch(arguments);
    case LazyForm::Coalesce: return cond_coalesce(arguments);
    case LazyForm::IfNull: return cond_ifnull(arguments);
    case LazyForm::And: return cond_all_or_any(arguments, false);
    case LazyForm::Or: return cond_all_or_any(arguments, true);
  }
  // Reached only by a value outside the cases above, since each of them returns.
  return FormulaValue::blank();
}

namespace row_functions {

FormulaValue eval_if(std::span<const FormulaValue> args, const EvalContext&) { return cond_computed(LazyForm::If, args); }
FormulaValue eval_case(std::span<const FormulaValue> args, const EvalContext&) {
  return cond_computed(LazyForm::Case, args);
}
FormulaValue eval_switch(std::span<const FormulaValue> args, const EvalContext&) {
  return cond_computed(LazyForm::Switch, args);
}
FormulaValue eval_coalesce(std::span<const FormulaValue> args, const EvalContext&) {
  return cond_computed(LazyForm::Coalesce, args);
}
FormulaValue eval_ifnull(std::span<const FormulaValue> args, const EvalContext&) {
  return cond_computed(LazyForm::IfNull, args);
}
FormulaValue eval_and(std::span<const FormulaValue> args, const EvalContext&) {
  return cond_computed(LazyForm::And, args);
}
FormulaValue eval_or(std::span<const FormulaValue> args, const EvalContext&) { return cond_computed(LazyForm::Or, args); }

// A call without arguments counts as blank and gives true.
FormulaValue eval_isblank(std::span<const FormulaValue> args, const EvalContext&) {
  return FormulaValue::boolean(args.empty() || args[0].is_empty());
}
FormulaValue eval_blank(std::span<const FormulaValue>, const EvalContext&) { return FormulaValue::blank(); }
// A missing argument is treated as false, so the result is true; the emptiness test must come
// first to keep `args[0]` in range.
FormulaValue eval_not(std::span<const FormulaValue> args, const EvalContext&) {
  return FormulaValue::boolean(args.empty() || !formula_truthy(args[0]));
}
FormulaValue eval_true(std::span<const FormulaValue>, const EvalContext&) { return FormulaValue::boolean(true); }
FormulaValue eval_false(std::span<const FormulaValue>, const EvalContext&) { return FormulaValue::boolean(false); }

}  // namespace row_functions
}  // namespace tabrix::formula
