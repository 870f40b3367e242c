// The conditional, blank and boolean functions, called as row evaluators with arguments already
// computed, and the order in which their lazy forms ask for arguments.

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "row_functions.hpp"
#include "value_describe.hpp"
#include "lazy_forms.hpp"

namespace tabrix::formula {
namespace {

namespace rf = row_functions;

// These builders keep each table row close to the formula it stands for, and each one fixes the
// kind of the value, so that text "5" and number 5 cannot be mixed up by accident.
FormulaValue cond_n(double x) { return FormulaValue::number(x); }
FormulaValue cond_t(std::string t) { return FormulaValue::text(std::move(t)); }
FormulaValue cond_b(bool b) { return FormulaValue::boolean(b); }
// A default-constructed value is the blank one. The tables use it both as a blank argument and as
// the result expected when no branch or fallback applies.
const FormulaValue cond_blank;

// The evaluators are called directly with finished argument lists, so nothing is parsed and no
// argument count is checked beforehand. That is why rows with too few arguments, such as IF with
// none, belong here: the evaluator itself has to cope with a short vector.
TEST(ConditionalFunctions, GiveTheResultsOfTheirRules) {
  struct Case {
    // Only a label for the failure message. It is not parsed, so a change to it must be made in
    // `args` by hand as well.
    const char* call;
    RowEvaluator evaluator;
    std::vector<FormulaValue> args;
    FormulaValue expected;
  };
  // Several rows pin down what counts as true. Text is false when it is empty, "0", or "false" in
  // any case with surrounding spaces ignored, so "no" and " x " are true; NaN, zero and blank are
  // false, while -1 is true. SWITCH matches number 2 with text "2" and ignores case, yet a blank
  // matches empty text and not 0. COALESCE and IFNULL pass over blank and empty text but keep a
  // single space, zero and FALSE.
  const Case cases[] = {
      {"IF(1 > 2, 5)", rf::eval_if, {cond_b(false), cond_n(5)}, cond_blank},
      {"IF('false', 1, 2)", rf::eval_if, {cond_t("false"), cond_n(1), cond_n(2)}, cond_n(2)},
      {"IF('0', 1, 2)", rf::eval_if, {cond_t("0"), cond_n(1), cond_n(2)}, cond_n(2)},
      {"IF(' FALSE ', 1, 2)", rf::eval_if, {cond_t(" FALSE "), cond_n(1), cond_n(2)}, cond_n(2)},
      {"IF('no', 1, 2)", rf::eval_if, {cond_t("no"), cond_n(1), cond_n(2)}, cond_n(1)},
      {"IF(0/0 as NaN, 1, 2)", rf::eval_if, {cond_n(std::nan("")), cond_n(1), cond_n(2)}, cond_n(2)},
      {"IF(TRUE(), '5', 2) keeps the text", rf::eval_if, {cond_b(true), cond_t("5"), cond_n(2)}, cond_t("5")},
      {"IF(TRUE()) with the branch missing", rf::eval_if, {cond_b(true)}, cond_blank},
      {"IF() with nothing", rf::eval_if, {}, cond_blank},
      {"CASE(FALSE(), 1)", rf::eval_case, {cond_b(false), cond_n(1)}, cond_blank},
      {"CASE(FALSE(), 1, 9)", rf::eval_case, {cond_b(false), cond_n(1), cond_n(9)}, cond_n(9)},
      {"CASE(7 > 10, 'High', 7 > 5, 'Medium', 'Low')",
       rf::eval_case,
       {cond_b(false), cond_t("High"), cond_b(true), cond_t("Medium"), cond_t("Low")},
       cond_t("Medium")},
      {"CASE takes the first true test", rf::eval_case,
       {cond_n(1), cond_t("a"), cond_n(2), cond_t("b")}, cond_t("a")},
      {"SWITCH('B', 'A', 1, 'B', 2, 0)",
       rf::eval_switch,
       {cond_t("B"), cond_t("A"), cond_n(1), cond_t("B"), cond_n(2), cond_n(0)},
       cond_n(2)},
      {"SWITCH(2, '2', 'yes', 'no')", rf::eval_switch, {cond_n(2), cond_t("2"), cond_t("yes"), cond_t("no")},
       cond_t("yes")},
      {"SWITCH('b', 'B', 1) ignores case", rf::eval_switch, {cond_t("b"), cond_t("B"), cond_n(1)}, cond_n(1)},
      {"SWITCH('x', 'a', 1)", rf::eval_switch, {cond_t("x"), cond_t("a"), cond_n(1)}, cond_blank},
      {"SWITCH('x', 'a', 1, 0)", rf::eval_switch, {cond_t("x"), cond_t("a"), cond_n(1), cond_n(0)}, cond_n(0)},
      {"SWITCH(BLANK(), '', 5)", rf::eval_switch, {cond_blank, cond_t(""), cond_n(5)}, cond_n(5)},
      {"SWITCH(BLANK(), 0, 5, 7): blank matches no number", rf::eval_switch,
       {cond_blank, cond_n(0), cond_n(5), cond_n(7)}, cond_n(7)},
      {"COALESCE('', BLANK(), 'Backup')", rf::eval_coalesce, {cond_t(""), cond_blank, cond_t("Backup")},
       cond_t("Backup")},
      {"COALESCE(' ', 'x')", rf::eval_coalesce, {cond_t(" "), cond_t("x")}, cond_t(" ")},
      {"COALESCE(0, 'x') keeps zero", rf::eval_coalesce, {cond_n(0), cond_t("x")}, cond_n(0)},
      {"COALESCE('', BLANK())", rf::eval_coalesce, {cond_t(""), cond_blank}, cond_blank},
      {"IFNULL('', 0)", rf::eval_ifnull, {cond_t(""), cond_n(0)}, cond_n(0)},
      {"IFNULL(FALSE(), 0)", rf::eval_ifnull, {cond_b(false), cond_n(0)}, cond_b(false)},
      {"IFNULL('') without fallback", rf::eval_ifnull, {cond_t("")}, cond_blank},
      {"ISBLANK('')", rf::eval_isblank, {cond_t("")}, cond_b(true)},
      {"ISBLANK(BLANK())", rf::eval_isblank, {cond_blank}, cond_b(true)},
      {"ISBLANK(0)", rf::eval_isblank, {cond_n(0)}, cond_b(false)},
      {"ISBLANK(' ')", rf::eval_isblank, {cond_t(" ")}, cond_b(false)},
      {"BLANK()", rf::eval_blank, {}, cond_blank},
      {"AND(5 > 3, '0')", rf::eval_and, {cond_b(true), cond_t("0")}, cond_b(false)},
      {"AND(1, 'yes')", rf::eval_and, {cond_n(1), cond_t("yes")}, cond_b(true)},
      {"AND() in the evaluator", rf::eval_and, {}, cond_b(true)},
      {"OR(BLANK(), 0, '')", rf::eval_or, {cond_blank, cond_n(0), cond_t("")}, cond_b(false)},
      {"OR(0, ' x ')", rf::eval_or, {cond_n(0), cond_t(" x ")}, cond_b(true)},
      {"OR() in the evaluator", rf::eval_or, {}, cond_b(false)},
      {"NOT(BLANK())", rf::eval_not, {cond_blank}, cond_b(true)},
      {"NOT('False')", rf::eval_not, {cond_t("False")}, cond_b(true)},
      {"NOT(-1)", rf::eval_not, {cond_n(-1)}, cond_b(false)},
      {"TRUE()", rf::eval_true, {}, cond_b(true)},
      {"FALSE()", rf::eval_false, {}, cond_b(false)},
  };
  // Evaluators share one signature and so need a context, but no expected result in the table
  // depends on these times.
  const EvalContext context{"2024-01-02T00:00:00", "2024-01-02T03:04:05"};
  for (const Case& c : cases) {
    const FormulaValue got = c.evaluator(c.args, context);
    // A failed expectation does not end the loop, so one run reports every wrong row. The label is
    // needed because all rows fail at this same line.
    EXPECT_EQ(got, c.expected) << c.call << ": got " << test::describe_value(got) << ", expected "
                               << test::describe_value(c.expected);
  }
}

// Records which arguments the lazy form asked for; an argument marked as failing stands for a call
// that must never run.
class CondRecordingArguments final : public LazyArguments {
 public:
  explicit CondRecordingArguments(std::vector<FormulaValue> values) : values_(std::move(values)) {}
  std::size_t count() const override { return values_.size(); }
  // The index is recorded before the value is handed back, so a repeated request shows up as a
  // repeated entry. The index is not checked against the size, so a lazy form must stay below
  // `count()`.
  FormulaValue value(std::size_t index) const override {
    asked_.push_back(index);
    return values_[index];
  }
  const std::vector<std::size_t>& asked() const { return asked_; }

 private:
  std::vector<FormulaValue> values_;
  // Mutable because `value()` is const in the interface, yet has to note each request.
  mutable std::vector<std::size_t> asked_;
};

// A right result is not enough here: a form that computed an unused branch would return the same
// value, so each row also checks which arguments were requested.
TEST(LazyForms, AskOnlyForTheArgumentsThatDecideTheResult) {
  struct Case {
    const char* call;
    LazyForm form;
    std::vector<FormulaValue> args;
    // The zero-based argument positions in the exact order of request. Vector equality makes a
    // missing, extra, repeated or reordered request a failure.
    std::vector<std::size_t> asked;
    FormulaValue expected;
  };
  // The numbers 99 and 98 stand for the bracketed arguments and are ordinary values, so a wrong
  // request is caught by the `asked` list. In SWITCH(2, 1, [X], 2, 20, [Y]) the subject at 0 is
  // read once, the test at 1 differs, so 2 is skipped; the test at 3 matches, 4 gives 20, and the
  // default at 5 is left alone.
  const Case cases[] = {
      {"IF(TRUE(), 1, [X])", LazyForm::If, {cond_b(true), cond_n(1), cond_n(99)}, {0, 1}, cond_n(1)},
      {"IF(FALSE(), [X], 2)", LazyForm::If, {cond_b(false), cond_n(99), cond_n(2)}, {0, 2}, cond_n(2)},
      {"IF(FALSE(), [X])", LazyForm::If, {cond_b(false), cond_n(99)}, {0}, cond_blank},
      {"CASE(FALSE(), [X], TRUE(), 2, [Y])",
       LazyForm::Case,
       {cond_b(false), cond_n(99), cond_b(true), cond_n(2), cond_n(98)},
       {0, 2, 3},
       cond_n(2)},
      {"CASE(FALSE(), [X], FALSE(), [Y], 3)",
       LazyForm::Case,
       {cond_b(false), cond_n(99), cond_b(false), cond_n(98), cond_n(3)},
       {0, 2, 4},
       cond_n(3)},
      {"CASE(FALSE(), [X], FALSE(), [Y])",
       LazyForm::Case,
       {cond_b(false), cond_n(99), cond_b(false), cond_n(98)},
       {0, 2},
       cond_blank},
      {"SWITCH(2, 1, [X], 2, 20, [Y])",
       LazyForm::Switch,
       {cond_n(2), cond_n(1), cond_n(99), cond_n(2), cond_n(20), cond_n(98)},
       {0, 1, 3, 4},
       cond_n(20)},
      {"SWITCH(5, 1, [X], 0)", LazyForm::Switch, {cond_n(5), cond_n(1), cond_n(99), cond_n(0)}, {0, 1, 3}, cond_n(0)},
      {"SWITCH(5, 1, [X])", LazyForm::Switch, {cond_n(5), cond_n(1), cond_n(99)}, {0, 1}, cond_blank},
      {"COALESCE('', 'a', [X])", LazyForm::Coalesce, {cond_t(""), cond_t("a"), cond_n(99)}, {0, 1}, cond_t("a")},
      {"IFNULL(1, [X])", LazyForm::IfNull, {cond_n(1), cond_n(99)}, {0}, cond_n(1)},
      {"IFNULL(BLANK(), 2)", LazyForm::IfNull, {cond_blank, cond_n(2)}, {0, 1}, cond_n(2)},
      {"AND(TRUE(), FALSE(), [X])", LazyForm::And, {cond_b(true), cond_b(false), cond_n(99)}, {0, 1}, cond_b(false)},
      {"AND(1, 2)", LazyForm::And, {cond_n(1), cond_n(2)}, {0, 1}, cond_b(true)},
      {"OR(FALSE(), TRUE(), [X])", LazyForm::Or, {cond_b(false), cond_b(true), cond_n(99)}, {0, 1}, cond_b(true)},
      {"OR(0, '')", LazyForm::Or, {cond_n(0), cond_t("")}, {0, 1}, cond_b(false)},
  };
  for (const Case& c : cases) {
    // Each row needs its own recorder, since the list of requests is never cleared.
    const CondRecordingArguments args(c.args);
    const FormulaValue got = evaluate_lazy_form(c.form, args);
    EXPECT_EQ(got, c.expected) << c.call << ": got " << test::describe_value(got);
    EXPECT_EQ(args.asked(), c.asked) << c.call;
  }
}

}  // namespace
}  // namespace tabrix::formula
