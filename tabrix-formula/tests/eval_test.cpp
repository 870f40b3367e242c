// The evaluator over compiled trees built by hand: operators, columns by source, row functions,
// the lazy forms, summaries over rows and linked rows, summaries by name, and trees far deeper
// than recursion would survive.

#include "tabrix-formula/eval.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "eval_fixture.hpp"
#include "oracle_agreement.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::formula {
namespace {

using test::c_aggregate;
using test::c_args;
using test::c_binary;
using test::c_blank;
using test::c_bool;
using test::c_field;
using test::c_lazy;
using test::c_num;
using test::c_scalar;
using test::c_text;
using test::c_unary;
using test::describe_value;
using test::FakeData;
using test::FakeRow;
using test::FakeRowContext;

constexpr double kEvalNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEvalInf = std::numeric_limits<double>::infinity();

FormulaValue ev_num(double x) { return FormulaValue::number(x); }
FormulaValue ev_text(std::string t) { return FormulaValue::text(std::move(t)); }
FormulaValue ev_bool(bool b) { return FormulaValue::boolean(b); }
const FormulaValue kEvalBlank;

// For trees that need no data: the row is present but empty, and there are no linked rows or
// summaries, so the result depends on the tree alone.
FormulaValue eval_alone(const CompiledNode& node) {
  FakeData data;
  return evaluate_formula(node, FakeRowContext(data, {}));
}

// Calls binary_operator directly on finished values, so both operands are always given here;
// skipping an operand is tested separately through evaluate_formula.
TEST(BinaryOperator, OperatorsOnEvaluatedValues) {
  struct Case {
    BinaryOp op;
    FormulaValue left, right, expected;
  };
  // Arithmetic reads numbers out of texts and booleans, so " $1,000 " + 1 is 1001 and TRUE + 1 is
  // 2. No number on either side, a zero divisor or a result that is not finite gives blank: 1e308
  // + 1e308 overflows. In comparisons a blank acts as the empty text: it equals "" and is <= "",
  // but against 0 all four order comparisons are FALSE. As truth values "false" and " 0 " are
  // false, while "yes" and "x" are true.
  const Case cases[] = {
      {BinaryOp::Divide, ev_num(1), ev_num(0), kEvalBlank},
      {BinaryOp::Divide, ev_num(1), ev_num(-0.0), kEvalBlank},
      {BinaryOp::Divide, ev_num(0), ev_num(0), kEvalBlank},
      {BinaryOp::Divide, ev_num(7), ev_num(2), ev_num(3.5)},
      {BinaryOp::Power, ev_num(2), ev_num(0.5), ev_num(1.4142135623730951)},
      {BinaryOp::Power, ev_num(-8), ev_num(1.0 / 3), kEvalBlank},
      {BinaryOp::Power, ev_num(10), ev_num(400), kEvalBlank},
      {BinaryOp::Power, ev_num(1), ev_text("x"), kEvalBlank},
      {BinaryOp::Add, ev_text("3"), ev_num(4), ev_num(7)},
      {BinaryOp::Add, ev_text("abc"), ev_num(4), kEvalBlank},
      {BinaryOp::Add, ev_bool(true), ev_num(1), ev_num(2)},
      {BinaryOp::Add, ev_text(" $1,000 "), ev_num(1), ev_num(1001)},
      {BinaryOp::Multiply, ev_text(""), ev_num(2), kEvalBlank},
      {BinaryOp::Subtract, kEvalBlank, ev_num(1), kEvalBlank},
      {BinaryOp::Subtract, ev_num(1), ev_bool(false), ev_num(1)},
      {BinaryOp::Add, ev_num(1e308), ev_num(1e308), kEvalBlank},
      {BinaryOp::Multiply, ev_num(kEvalNaN), ev_num(1), kEvalBlank},
      {BinaryOp::Add, ev_num(kEvalInf), ev_num(1), kEvalBlank},
      {BinaryOp::Concat, ev_num(1), kEvalBlank, ev_text("1")},
      {BinaryOp::Concat, ev_bool(true), ev_num(2), ev_text("TRUE2")},
      {BinaryOp::Concat, ev_num(-0.0), ev_text("x"), ev_text("0x")},
      {BinaryOp::Concat, ev_num(0.1 + 0.2), kEvalBlank, ev_text("0.30000000000000004")},
      {BinaryOp::Equal, kEvalBlank, ev_text(""), ev_bool(true)},
      {BinaryOp::NotEqual, kEvalBlank, ev_num(0), ev_bool(true)},
      {BinaryOp::Less, kEvalBlank, ev_num(0), ev_bool(false)},
      {BinaryOp::LessOrEqual, kEvalBlank, ev_num(0), ev_bool(false)},
      {BinaryOp::Greater, kEvalBlank, ev_num(0), ev_bool(false)},
      {BinaryOp::GreaterOrEqual, kEvalBlank, ev_num(0), ev_bool(false)},
      {BinaryOp::LessOrEqual, kEvalBlank, ev_text(""), ev_bool(true)},
      {BinaryOp::Equal, ev_num(2), ev_text("2"), ev_bool(true)},
      {BinaryOp::NotEqual, ev_num(1), ev_num(1), ev_bool(false)},
      {BinaryOp::Less, ev_num(2), ev_num(10), ev_bool(true)},
      {BinaryOp::LessOrEqual, ev_num(3), ev_num(3), ev_bool(true)},
      {BinaryOp::GreaterOrEqual, ev_num(3), ev_num(4), ev_bool(false)},
      {BinaryOp::Greater, ev_text("b"), ev_text("A"), ev_bool(true)},
      {BinaryOp::And, ev_num(1), ev_text("false"), ev_bool(false)},
      {BinaryOp::And, ev_text("yes"), ev_num(2), ev_bool(true)},
      {BinaryOp::Or, kEvalBlank, ev_text("x"), ev_bool(true)},
      {BinaryOp::Or, ev_num(0), ev_text(" 0 "), ev_bool(false)},
  };
  for (const Case& c : cases) {
    // Both sides go through describe_value, so a difference in kind fails as well as one in value,
    // and the failure shows readable text.
    EXPECT_EQ(describe_value(binary_operator(c.op, c.left, c.right)), describe_value(c.expected))
        << "op " << static_cast<int>(c.op) << " on " << describe_value(c.left) << ", " << describe_value(c.right);
  }
}

// Holds the power operator to the results of JavaScript's ** operator, which node computes from
// the very same bits.
TEST(BinaryOperator, PowerFollowsTheScriptEngine) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  // Every value serves as base and as exponent, which makes 24 * 24 = 576 pairs. Among them are -8
  // ** (1/3), which has no real result, 10 ** 400, which overflows, and powers of 5e-324, the
  // smallest positive double. 1 + 1e-16 rounds to exactly 1, whereas 1 - 1e-16 rounds to the
  // double just below 1.
  const double special[] = {0.0, -0.0, 1, -1, 0.5, -0.5, 2, -2, 3, -3, 1.0 / 3, -8, 10, 400, -400, 1e308,
                            5e-324, -5e-324, kEvalInf, -kEvalInf, kEvalNaN, 1 + 1e-16, 1 - 1e-16, 0.9999999999999999};
  std::vector<std::string> samples;
  // A sample is 16 raw bytes, the base in the first eight and the exponent in the last eight. The
  // script reads them big-endian at offsets 0 and 8, so no decimal text can round a value on the
  // way.
  for (double x : special)
    for (double y : special) samples.push_back(test::double_bytes(x) + test::double_bytes(y));
  core::test::CaseRandom random;
  for (int i = 0; i < 5000; ++i) {
    // A draw of 1'500'000 becomes the base 500, and a draw of 1'250 in the next line becomes the
    // exponent 2.5. Bases thus move in steps of 0.001 and exponents in steps of 0.01, on both
    // sides of zero.
    const double x = (static_cast<double>(random.below(2'000'001)) - 1'000'000) / 1000;
    const double y = (static_cast<double>(random.below(2'001)) - 1'000) / 100;
    samples.push_back(test::double_bytes(x) + test::double_bytes(y));
  }
  const auto answers = core::test::node_answers("b => bits(b.readDoubleBE(0) ** b.readDoubleBE(8))", samples);
  ASSERT_TRUE(answers);
  // The script engine's pow is fdlibm's, off by up to one unit in the last place where the C
  // library's is correctly rounded; the platform's function is the one asked for. Finite results
  // agree within that unit, and every special case (NaN, infinities, zeros, overflow) exactly.
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = test::bytes_double(samples[i].substr(0, 8));
    const double y = test::bytes_double(samples[i].substr(8));
    const double ours = number_operator(BinaryOp::Power, x, y);
    const std::string& theirs = (*answers)[i];
    bool agree = false;
    // Any NaN will do, since its sign and payload carry no meaning here. If only our result is
    // NaN, neither branch runs and agree stays false.
    if (theirs == "NaN") {
      agree = std::isnan(ours);
    } else if (!std::isnan(ours)) {
      // The answer is the result's 64-bit pattern in hexadecimal: 3ff0000000000000 stands for 1.0.
      const double expected = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(theirs, nullptr, 16)));
      // Comparing bits keeps 0 and -0 apart. nextafter steps from the expected value towards ours,
      // so it lands on ours only when the two are equal or neighbours. Zeros are excluded because
      // 5e-324 is the neighbour of 0 and would otherwise pass for it.
      agree = std::bit_cast<std::uint64_t>(ours) == std::bit_cast<std::uint64_t>(expected) ||
              (std::isfinite(ours) && std::isfinite(expected) && ours != 0 && expected != 0 &&
               std::nextafter(expected, ours) == ours);
    }
    // Prints at most ten pairs but counts them all, so a broad disagreement stays readable and
    // still fails below.
    if (!agree && ++mismatches <= 10) ADD_FAILURE() << x << " ** " << y << ": ours " << ours << ", node " << theirs;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Evaluator, UnaryOperators) {
  struct Case {
    UnaryOp op;
    FormulaValue operand, expected;
  };
  // Negation first reads a number, so FALSE becomes 0 and then -0.0, while "x", a blank and an
  // infinity give blank. NOT never gives blank here: a blank counts as false, and so does " FALSE
  // " in spite of its spaces and capitals.
  const Case cases[] = {
      {UnaryOp::Negate, ev_bool(false), ev_num(-0.0)},
      {UnaryOp::Negate, ev_num(0), ev_num(-0.0)},
      {UnaryOp::Negate, ev_text("2"), ev_num(-2)},
      {UnaryOp::Negate, ev_text("x"), kEvalBlank},
      {UnaryOp::Negate, kEvalBlank, kEvalBlank},
      {UnaryOp::Negate, ev_num(kEvalInf), kEvalBlank},
      {UnaryOp::Not, kEvalBlank, ev_bool(true)},
      {UnaryOp::Not, ev_text(" FALSE "), ev_bool(true)},
      {UnaryOp::Not, ev_num(3), ev_bool(false)},
  };
  for (const Case& c : cases) {
    const FormulaValue got = eval_alone(c_unary(c.op, test::c_value(c.operand)));
    EXPECT_EQ(describe_value(got), describe_value(c.expected)) << describe_value(c.operand);
  }
  // Negative zero prints as the script prints it.
  EXPECT_EQ(formula_value_text(eval_alone(c_unary(UnaryOp::Negate, c_bool(false)))), "0");
}

// Operands that cannot change the result are never evaluated: a field there is never read.
TEST(Evaluator, OperatorsSkipOperandsThatCannotMatter) {
  struct Case {
    const char* name;
    BinaryOp op;
    FormulaValue left, expected;
    bool reads_right;
  };
  // The right operand is the field X, which holds 1, so a read in the log means that side was
  // evaluated. Arithmetic may stop at a left side without a number because the result is then
  // certainly blank. "&" and "=" have no such short cut: blank & 1 is still "1".
  const Case cases[] = {
      {"AND on false", BinaryOp::And, ev_text("0"), ev_bool(false), false},
      {"AND on true", BinaryOp::And, ev_bool(true), ev_bool(true), true},
      {"OR on true", BinaryOp::Or, ev_num(5), ev_bool(true), false},
      {"OR on false", BinaryOp::Or, kEvalBlank, ev_bool(true), true},
      {"+ without a number", BinaryOp::Add, ev_text("abc"), kEvalBlank, false},
      {"^ without a number", BinaryOp::Power, kEvalBlank, kEvalBlank, false},
      {"+ with a number", BinaryOp::Add, ev_text("2"), ev_num(3), true},
      {"& always", BinaryOp::Concat, kEvalBlank, ev_text("1"), true},
      {"= always", BinaryOp::Equal, ev_num(1), ev_bool(true), true},
  };
  for (const Case& c : cases) {
    // Made anew for every case, because the check below needs a log that starts empty.
    FakeData data;
    const FakeRow row{{"X", 1.0}};
    const FormulaValue got =
        evaluate_formula(c_binary(c.op, test::c_value(c.left), c_field("X")), FakeRowContext(data, row));
    EXPECT_EQ(describe_value(got), describe_value(c.expected)) << c.name;
    EXPECT_EQ(!data.reads.empty(), c.reads_right) << c.name;
  }
}

TEST(Evaluator, ColumnsBySource) {
  FakeData data;
  const FakeRow own{{"Amount", std::string("12")}, {"Name", std::string("east")}};
  const FakeRow outer{{"Amount", 100.0}};
  const FakeRow parent{{"Region", std::string("North")}};
  // All three contexts share one FakeData and so one log. The rows hold different values under the
  // same names, which makes the result tell which row was read.
  const FakeRowContext with_parent(data, own, true, parent);
  // Has the same cells and parent as with_parent, so a blank from it comes from the evaluator
  // respecting has_row and not from missing data.
  const FakeRowContext no_row(data, own, false, parent);
  const FakeRowContext enclosing(data, outer);

  // The column's type decides how a stored cell reads.
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Amount", FormulaType::Number), with_parent)), "number 12");
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Amount", FormulaType::Text), with_parent)), "text '12'");
  // A Child column is read from the context's own row, just like an Own one: the parent row has no
  // Name.
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Name", FormulaType::Text, ColumnSource::Child), with_parent)),
            "text 'east'");
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Missing", FormulaType::Text), with_parent)), "blank");
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Region", FormulaType::Text, ColumnSource::Parent), with_parent)),
            "text 'North'");
  // The current row also has an Amount, 12, so the result 100 shows that the enclosing context was
  // used.
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Amount", FormulaType::Number, ColumnSource::Enclosing),
                                            with_parent, &enclosing)),
            "number 100");

  // Drops the reads logged by the checks above, so that the final check covers just the two
  // columns that follow.
  data.reads.clear();
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Region", FormulaType::Text, ColumnSource::Parent), no_row)),
            "blank");
  // Without an enclosing context there is no fallback to the current row, whose Amount would have
  // given 12.
  EXPECT_EQ(describe_value(evaluate_formula(c_field("Amount", FormulaType::Number, ColumnSource::Enclosing),
                                            with_parent)),
            "blank");
  EXPECT_TRUE(data.reads.empty()) << "a column that cannot be read is not asked for";
}

TEST(Evaluator, SummaryCalculationsComeFromTheContext) {
  FakeData data;
  // Stored as a text on purpose: the value must come back with its kind unchanged and not be read
  // as a number.
  data.summaries["Margin"] = ev_text("0.25");
  const FakeRowContext row(data, {});
  EXPECT_EQ(describe_value(evaluate_formula(CompiledNode(compiled::SummaryCalc{"Margin"}), row)), "text '0.25'");
  EXPECT_EQ(describe_value(evaluate_formula(CompiledNode(compiled::SummaryCalc{"Other"}), row)), "blank");
}

// A row evaluator that shows what it was given: its arguments' texts joined by "|", then the clock.
FormulaValue eval_test_echo(std::span<const FormulaValue> args, const EvalContext& context) {
  std::string out;
  // The separator follows every argument instead of standing between them, so a blank still leaves
  // its place visible: 1, "a", blank and TRUE give "1|a||TRUE|".
  for (const FormulaValue& a : args) out += formula_value_text(a) + "|";
  return ev_text(out + std::string(context.today) + "|" + std::string(context.now));
}

TEST(Evaluator, RowFunctionsGetTheirArgumentsInOrderAndTheClock) {
  FakeData data;
  const FakeRow row{{"A", std::string("a")}};
  const FakeRowContext context(data, row);
  const std::string clock = "2026-03-04T00:00:00|2026-03-04T05:06:07";
  // With no arguments the clock is the whole output, which shows that an empty argument list is a
  // valid call.
  EXPECT_EQ(describe_value(evaluate_formula(c_scalar(eval_test_echo, {}), context)), "text '" + clock + "'");
  EXPECT_EQ(describe_value(evaluate_formula(
                c_scalar(eval_test_echo, c_args(c_num(1), c_field("A", FormulaType::Text), c_blank(), c_bool(true))),
                context)),
            "text '1|a||TRUE|" + clock + "'");
  // More arguments than the local slots hold.
  std::vector<CompiledNode> many;
  for (int i = 0; i < 9; ++i) many.push_back(c_num(i));
  EXPECT_EQ(describe_value(evaluate_formula(c_scalar(eval_test_echo, std::move(many)), context)),
            "text '0|1|2|3|4|5|6|7|8|" + clock + "'");
}

// A call that must never be made: the branch that holds it is not taken.
FormulaValue eval_test_trap(std::span<const FormulaValue>, const EvalContext&) {
  // ADD_FAILURE marks the test as failed without stopping it, so the remaining cases still run.
  ADD_FAILURE() << "a branch that was not taken was evaluated";
  return ev_text("trap");
}

// The argument is a field, so evaluating just the arguments of an untaken call already shows in
// the read log, even if the call itself is never made.
CompiledNode eval_untaken() { return c_scalar(eval_test_trap, c_args(c_field("X"))); }

TEST(Evaluator, LazyFormsEvaluateOnlyWhatDecidesTheResult) {
  struct Case {
    const char* name;
    LazyForm form;
    std::vector<CompiledNode> args;
    std::string expected;
  };
  // Filled by push_back because the cases own compiled nodes, which are moved; a braced list of
  // cases would have to copy them.
  std::vector<Case> cases;
  // A false condition with no third argument gives blank.
  cases.push_back({"IF(FALSE, 1)", LazyForm::If, c_args(c_bool(false), eval_untaken()), "blank"});
  cases.push_back({"IF(TRUE, 1, trap)", LazyForm::If, c_args(c_bool(true), c_num(1), eval_untaken()), "number 1"});
  cases.push_back({"IF('false', trap, 2)", LazyForm::If, c_args(c_text("false"), eval_untaken(), c_num(2)), "number 2"});
  cases.push_back({"CASE(FALSE, trap, 2)", LazyForm::Case, c_args(c_bool(false), eval_untaken(), c_num(2)), "number 2"});
  cases.push_back({"CASE(FALSE, trap)", LazyForm::Case, c_args(c_bool(false), eval_untaken()), "blank"});
  // The first true condition ends the search: neither the later condition nor any later result is
  // evaluated.
  cases.push_back({"CASE(TRUE, 'a', trap, trap, trap)", LazyForm::Case,
                   c_args(c_bool(true), c_text("a"), eval_untaken(), eval_untaken(), eval_untaken()), "text 'a'"});
  // After the value, the arguments form pairs of match and result. An even number of them, as
  // here, leaves no default, so no match gives blank; in the next case the fifth one left over is
  // the default.
  cases.push_back({"SWITCH(3, 1, trap, 2, trap)", LazyForm::Switch,
                   c_args(c_num(3), c_num(1), eval_untaken(), c_num(2), eval_untaken()), "blank"});
  cases.push_back({"SWITCH(2, 1, trap, 2, 'b', trap)", LazyForm::Switch,
                   c_args(c_num(2), c_num(1), eval_untaken(), c_num(2), c_text("b"), eval_untaken()), "text 'b'"});
  // The match follows the "=" operator, under which the number 2 equals the text "2".
  cases.push_back({"SWITCH(2, '2', 'yes', trap)", LazyForm::Switch,
                   c_args(c_num(2), c_text("2"), c_text("yes"), eval_untaken()), "text 'yes'"});
  // Blank and the empty text are passed over, but 0 is a value and ends the search.
  cases.push_back({"COALESCE('', BLANK(), 0, trap)", LazyForm::Coalesce,
                   c_args(c_text(""), c_blank(), c_num(0), eval_untaken()), "number 0"});
  cases.push_back({"IFNULL('', 'x')", LazyForm::IfNull, c_args(c_text(""), c_text("x")), "text 'x'"});
  // A single space is not empty, so it is kept and the replacement stays unevaluated.
  cases.push_back({"IFNULL(' ', trap)", LazyForm::IfNull, c_args(c_text(" "), eval_untaken()), "text ' '"});
  cases.push_back({"AND(5, '0', trap)", LazyForm::And, c_args(c_num(5), c_text("0"), eval_untaken()), "FALSE"});
  // AND and OR answer with a boolean and not with the deciding operand: the last argument is 'x',
  // the result TRUE.
  cases.push_back({"AND(1, 'x')", LazyForm::And, c_args(c_num(1), c_text("x")), "TRUE"});
  cases.push_back({"OR(BLANK(), 'yes', trap)", LazyForm::Or, c_args(c_blank(), c_text("yes"), eval_untaken()), "TRUE"});
  cases.push_back({"OR(BLANK(), 0, '')", LazyForm::Or, c_args(c_blank(), c_num(0), c_text("")), "FALSE"});
  for (Case& c : cases) {
    FakeData data;
    const FakeRow row{{"X", 1.0}};
    // The arguments are moved out of the case, so a case can be evaluated just once; this is why
    // the loop takes it by non-const reference.
    EXPECT_EQ(describe_value(evaluate_formula(c_lazy(c.form, std::move(c.args)), FakeRowContext(data, row))),
              c.expected)
        << c.name;
    EXPECT_TRUE(data.reads.empty()) << c.name << " read a field of a branch it did not take";
  }
}

// ---- summaries over rows ------------------------------------------------------------------------

std::vector<FakeRow> eval_rows_of(std::initializer_list<test::FakeCell> cells) {
  // Makes one row per cell, under the field "V" that the summaries below read.
  std::vector<FakeRow> rows;
  for (const test::FakeCell& c : cells) rows.push_back({{"V", c}});
  return rows;
}

// SUM adds what reads as a number: 2, "3", "x", TRUE and an empty cell give 2 + 3 + 1 = 6. STDEV
// divides by one less than the count: 2, 4, 6 give the square root of 8 / 2, which is 2, and a
// single value gives blank. PERCENTILE interpolates: 0.9 of the way from 10 to 20 is 19, and
// fractions outside 0 to 1 are clamped. DISTINCTCOUNT ignores case and outer spaces, but ß is not
// spelled out as ss, so STRASSE and straße stay two values.
TEST(Evaluator, SummariesOverTheDatasetsRows) {
  struct Case {
    const char* name;
    std::vector<FakeRow> rows;
    std::string function;
    bool with_argument;
    // No value means the function gets no second argument at all; kEvalBlank means it gets one
    // that is blank.
    std::optional<FormulaValue> p;
    std::string expected;
  };
  // Holds monostate: the row exists but its V is empty. Such a row counts in COUNT without an
  // argument and is left out of COUNT over V.
  const test::FakeCell none;
  const Case cases[] = {
      {"SUM over no rows", {}, "SUM", true, {}, "number 0"},
      {"SUM of readings", eval_rows_of({2.0, std::string("3"), std::string("x"), true, none}), "SUM", true, {}, "number 6"},
      {"AVERAGE without numbers", eval_rows_of({std::string("x"), none}), "AVERAGE", true, {}, "blank"},
      {"AVG", eval_rows_of({1.0, 2.0, std::string("a")}), "AVG", true, {}, "number 1.5"},
      {"MIN of texts", eval_rows_of({std::string("b"), std::string("a")}), "MIN", true, {}, "text 'a'"},
      {"MAX keeps the first of equals", eval_rows_of({2.0, std::string("2")}), "MAX", true, {}, "number 2"},
      {"MAX keeps the first of equals, other order", eval_rows_of({std::string("2"), 2.0}), "MAX", true, {}, "text '2'"},
      {"MIN skips empty values", eval_rows_of({none, std::string(""), 5.0, 7.0}), "MIN", true, {}, "number 5"},
      {"MAX of nothing", eval_rows_of({none}), "MAX", true, {}, "blank"},
      {"COUNT of values", eval_rows_of({1.0, std::string(""), none, false}), "COUNT", true, {}, "number 2"},
      {"COUNT of rows", eval_rows_of({1.0, std::string(""), none, false}), "COUNT", false, {}, "number 4"},
      {"COUNTROWS ignores its argument", eval_rows_of({none, none}), "COUNTROWS", true, {}, "number 2"},
      {"DISTINCTCOUNT", eval_rows_of({std::string("East"), std::string("east "), 2.0, std::string("2")}), "DISTINCTCOUNT",
       true, {}, "number 2"},
      {"DISTINCTCOUNT folds case fully", eval_rows_of({std::string("STRASSE"), std::string("straße"), std::string("Straße")}),
       "DISTINCTCOUNT", true, {}, "number 2"},
      {"STDEV of one", eval_rows_of({4.0}), "STDEV", true, {}, "blank"},
      {"STDEV of 2 4 6", eval_rows_of({2.0, 4.0, 6.0}), "STDEV", true, {}, "number 2"},
      {"MEDIAN", eval_rows_of({9.0, 2.0, 4.0}), "MEDIAN", true, {}, "number 4"},
      {"MEDIAN of an even count", eval_rows_of({1.0, 4.0, 2.0, 3.0}), "MEDIAN", true, {}, "number 2.5"},
      {"PERCENTILE", eval_rows_of({10.0, 20.0}), "PERCENTILE", true, ev_num(0.9), "number 19"},
      {"PERCENTILE beyond 1", eval_rows_of({1.0, 5.0, 3.0}), "PERCENTILE", true, ev_num(1.5), "number 5"},
      {"PERCENTILE below 0", eval_rows_of({1.0, 5.0, 3.0}), "PERCENTILE", true, ev_num(-2), "number 1"},
      {"PERCENTILE of a boolean", eval_rows_of({1.0, 5.0, 3.0}), "PERCENTILE", true, ev_bool(true), "number 5"},
      {"PERCENTILE of a text", eval_rows_of({1.0, 5.0, 3.0}), "PERCENTILE", true, ev_text("x"), "blank"},
      {"PERCENTILE of blank", eval_rows_of({1.0, 5.0, 3.0}), "PERCENTILE", true, kEvalBlank, "blank"},
  };
  for (const Case& c : cases) {
    FakeData data;
    data.rows = c.rows;
    std::vector<CompiledNode> args;
    if (c.with_argument) args.push_back(c_field("V"));
    if (c.p) args.push_back(test::c_value(*c.p));
    // The current row is empty, so the values can only have come from data.rows by way of
    // for_each_row.
    const FormulaValue got = evaluate_formula(c_aggregate(c.function, std::move(args)), FakeRowContext(data, {}));
    EXPECT_EQ(describe_value(got), c.expected) << c.name;
  }
}

// A finite number's key is taken from its text without folding; it must still meet the texts
// that fold to the same text, and the other values must keep the folded text.
TEST(Evaluator, DistinctCountMeetsNumbersAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<FormulaValue> values;
    double expected;
  };
  // Values are told apart by their text, not by their number: 2.5 and "2.50" are two, while 1e21
  // is written "1e+21" and meets "1E+21". -0.0 is written "0". The literal 9007199254740993.0 is
  // no double and rounds to 9007199254740992, so it meets that text.
  const Case cases[] = {
      {"whole number and its text", {ev_num(2), ev_text("2"), ev_text(" 2 ")}, 1},
      {"zeros", {ev_num(-0.0), ev_num(0), ev_text("0")}, 1},
      {"fraction", {ev_num(0.1 + 0.2), ev_text("0.30000000000000004")}, 1},
      {"a fraction's other text", {ev_num(2.5), ev_text("2.50")}, 2},
      {"exponent in capitals", {ev_num(1e21), ev_text("1E+21")}, 1},
      {"past 2^53", {ev_num(9007199254740993.0), ev_text("9007199254740992")}, 1},
      {"sign", {ev_num(-5), ev_text("-5"), ev_num(5)}, 2},
      {"not a number", {ev_num(kEvalNaN), ev_text("nan"), ev_text("NaN ")}, 1},
      {"infinities", {ev_num(kEvalInf), ev_text("INFINITY"), ev_num(-kEvalInf), ev_text("-infinity")}, 2},
      {"booleans", {ev_bool(true), ev_text("TRUE"), ev_text("true"), ev_bool(false)}, 2},
      {"empty values count nothing", {kEvalBlank, ev_text(""), ev_num(1)}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_value(aggregate_by_name("DISTINCTCOUNT", c.values)), describe_value(ev_num(c.expected)))
        << c.name;
  }
}

TEST(Evaluator, PercentileWithoutAFractionVisitsNoRow) {
  // Infinity counts as no fraction and gives blank, unlike the finite 1.5 above, which is clamped
  // to 1.
  for (const FormulaValue& p : {kEvalBlank, ev_text(""), ev_text("x"), ev_num(kEvalNaN), ev_num(kEvalInf)}) {
    FakeData data;
    data.rows = eval_rows_of({1.0, 2.0});
    const FormulaValue got = evaluate_formula(c_aggregate("PERCENTILE", c_args(c_field("V"), test::c_value(p))),
                                              FakeRowContext(data, {}));
    EXPECT_EQ(describe_value(got), "blank") << describe_value(p);
    // An empty log shows that the fraction is judged before the first row is read.
    EXPECT_TRUE(data.reads.empty()) << describe_value(p);
  }
}

TEST(Evaluator, TotalsOverLinkedRowsSeeTheRowAroundThem) {
  FakeData data;
  data.children["Orders"] = {{{"Qty", 2.0}}, {{"Qty", 3.0}}, {{"Qty", std::string("x")}}};
  // A decoy: if the total ran over the dataset's own rows instead of the linked ones, this 100
  // would show in the result.
  data.rows = {{{"Qty", 100.0}}};
  const FakeRow customer{{"Rate", 10.0}};
  // SUM(Orders.Qty * Rate): the rate is the customer's, read through the enclosing context.
  const CompiledNode total = c_aggregate(
      "SUM",
      c_args(c_binary(BinaryOp::Multiply, c_field("Qty", FormulaType::Number, ColumnSource::Child),
                      c_field("Rate", FormulaType::Number, ColumnSource::Enclosing))),
      "Orders");
  // 2 * 10 + 3 * 10 = 50; the third order's product is blank because "x" is no number, and SUM
  // passes over it.
  EXPECT_EQ(describe_value(evaluate_formula(total, FakeRowContext(data, customer))), "number 50");
  // Without a current row no link can be followed: nothing is visited.
  data.reads.clear();
  // The fixture would hand out the linked rows even now, so it is the evaluator that must not ask.
  // SUM over nothing is 0, not blank.
  EXPECT_EQ(describe_value(evaluate_formula(total, FakeRowContext(data, customer, false))), "number 0");
  EXPECT_TRUE(data.reads.empty());
  // COUNTROWS over a linked dataset counts its rows without reading them.
  EXPECT_EQ(describe_value(evaluate_formula(c_aggregate("COUNTROWS", {}, "Orders"), FakeRowContext(data, customer))),
            "number 3");
  // Over the dataset's own rows the enclosing context is the caller's: none here.
  const CompiledNode own = c_aggregate(
      "SUM", c_args(c_binary(BinaryOp::Add, c_field("Qty", FormulaType::Number),
                             c_field("Rate", FormulaType::Number, ColumnSource::Enclosing))));
  // Rate has no enclosing context here, so Qty + Rate is blank for the one row. Its 100 is not
  // added on its own, and the sum stays 0.
  EXPECT_EQ(describe_value(evaluate_formula(own, FakeRowContext(data, customer))), "number 0");
}

TEST(AggregateByName, SummaryFunctionsOverAList) {
  struct Case {
    std::string name;
    std::vector<FormulaValue> values;
    std::optional<FormulaValue> extra;
    std::string expected;
  };
  // Names are matched without regard to case. A name that is no summary function, the empty name
  // included, gives blank instead of failing, as does PERCENTILE without its fraction. For 1 to 5
  // the fraction 0.5 points at position 0.5 * 4 = 2 counted from zero, which holds 3.
  const Case cases[] = {
      {"sum", {ev_num(2), ev_num(3), ev_num(5)}, {}, "number 10"},
      {"Median", {ev_num(2), ev_num(4), ev_num(9)}, {}, "number 4"},
      {"percentile", {ev_num(1), ev_num(2), ev_num(3), ev_num(4), ev_num(5)}, ev_num(0.5), "number 3"},
      {"PERCENTILE", {ev_num(1), ev_num(2)}, {}, "blank"},
      {"count", {ev_num(1), ev_text(""), kEvalBlank, ev_bool(false)}, {}, "number 2"},
      {"CountRows", {kEvalBlank, kEvalBlank}, {}, "number 2"},
      {"avg", {}, {}, "blank"},
      {"min", {ev_text("b"), ev_text("a")}, {}, "text 'a'"},
      {"stdev", {ev_num(2), ev_num(4), ev_num(6)}, {}, "number 2"},
      {"LAG", {ev_num(1)}, {}, "blank"},
      {"SUMX", {ev_num(1)}, {}, "blank"},
      {"", {}, {}, "blank"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_value(aggregate_by_name(c.name, c.values, c.extra)), c.expected) << c.name;
  }
}

// Python's statistics.stdev is also the sample deviation, dividing by one less than the count, so
// the two can be compared directly.
TEST(AggregateByName, StandardDeviationAgreesWithPython) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  core::test::CaseRandom random;
  std::vector<std::vector<double>> lists;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::vector<double> list;
    // A draw of 0 scales the list by 0.0001 and a draw of 11 by ten million, so that very small
    // and very large spreads are both covered.
    const double scale = std::pow(10.0, static_cast<double>(random.below(12)) - 4);
    // Starts at no less than 2, because a sample deviation needs two values: below that ours is
    // blank and Python raises an error.
    for (std::uint64_t n = 2 + random.below(40); n > 0; --n)
      list.push_back((static_cast<double>(random.below(2'000'001)) - 1'000'000) / 1000 * scale);
    std::ostringstream line;
    // Seventeen significant digits are enough to read back exactly the same double, so both sides
    // work on equal input.
    line.precision(17);
    for (double x : list) line << x << " ";
    lines.push_back(line.str());
    lists.push_back(std::move(list));
  }
  const auto printed = core::test::python_output(R"(
import statistics, sys
for line in open(sys.argv[1]):
    print(repr(statistics.stdev([float(t) for t in line.split()])))
)",
                                                 lines);
  ASSERT_TRUE(printed);
  std::istringstream in(*printed);
  for (const std::vector<double>& list : lists) {
    std::string answer;
    // The script prints one line per list, in order. A missing line ends the test here, before
    // answers could be matched to the wrong lists.
    ASSERT_TRUE(std::getline(in, answer));
    std::vector<FormulaValue> values;
    for (double x : list) values.push_back(ev_num(x));
    const FormulaValue ours = aggregate_by_name("STDEV", values);
    ASSERT_TRUE(ours.is_number());
    const double expected = std::stod(answer);
    // The tolerance is relative, since the scales differ by eleven powers of ten. The index for
    // the message is the distance of list from the start of the vector, which works because the
    // loop holds a reference and not a copy.
    EXPECT_NEAR(ours.as_number(), expected, std::abs(expected) * 1e-12) << "list " << lines[&list - lists.data()];
  }
}

// ---- deep trees ---------------------------------------------------------------------------------

TEST(Evaluator, LongOperatorChainsEvaluateWithoutRecursion) {
  constexpr int kLong = 100000;
  {  // 1+1+1…, as the parser builds it: every left operand another "+"
    CompiledNode chain = c_num(1);
    // Each pass moves the whole chain into the left operand of a new root, so the depth grows by
    // one while the work per pass stays the same. The first 1 and 100000 additions make 100001.
    for (int i = 0; i < kLong; ++i) chain = c_binary(BinaryOp::Add, std::move(chain), c_num(1));
    EXPECT_EQ(describe_value(eval_alone(chain)), "number 100001");
  }
  {  // 2^1^1…: "^" binds to the right, so the right operands nest
    CompiledNode chain = c_num(1);
    for (int i = 0; i < kLong; ++i) chain = c_binary(BinaryOp::Power, c_num(1), std::move(chain));
    // The ones below collapse to 1 whatever their number, so the 2 goes on top to give a result
    // that shows the outermost power was really applied: 2 ^ 1 = 2.
    chain = c_binary(BinaryOp::Power, c_num(2), std::move(chain));
    EXPECT_EQ(describe_value(eval_alone(chain)), "number 2");
  }
  {  // an odd number of minus signs and of NOTs
    CompiledNode minus = c_num(3);
    CompiledNode nots = c_bool(true);
    // 100001 passes, an odd number, so the signs and the NOTs do not cancel out: 3 ends as -3 and
    // TRUE as FALSE.
    for (int i = 0; i < kLong + 1; ++i) {
      minus = c_unary(UnaryOp::Negate, std::move(minus));
      nots = c_unary(UnaryOp::Not, std::move(nots));
    }
    EXPECT_EQ(describe_value(eval_alone(minus)), "number -3");
    EXPECT_EQ(describe_value(eval_alone(nots)), "FALSE");
  }
  {  // mixed: ((…(1 & "a") = …) OR …) with a short cut at the bottom
    // The FALSE on the left settles the AND, so the trap beside it must stay unevaluated even at
    // the bottom of a deep chain.
    CompiledNode chain = c_binary(BinaryOp::And, c_bool(false), eval_untaken());
    for (int i = 0; i < kLong; ++i) {
      // Even passes append "x" and odd ones OR with the empty text. FALSE becomes "FALSEx", a text
      // that counts as true, so the OR gives TRUE; then "TRUEx" gives TRUE again. The last pass,
      // 99999, is odd, so the chain ends in a boolean.
      chain = c_binary(i % 2 ? BinaryOp::Or : BinaryOp::Concat, std::move(chain), c_text(i % 2 ? "" : "x"));
    }
    EXPECT_EQ(describe_value(eval_alone(chain)), "TRUE");
  }
}

FormulaValue eval_test_first(std::span<const FormulaValue> args, const EvalContext&) {
  // Hands its first argument on unchanged, so a nest of these calls returns the innermost value
  // unless the evaluator cuts it short.
  return args.empty() ? kEvalBlank : args[0];
}

TEST(Evaluator, CallsNestedBeyondTheBoundGiveBlank) {
  // The depth is the number of calls around the text; the text itself adds none.
  auto nested_calls = [](std::size_t depth) {
    CompiledNode node = c_text("inside");
    for (std::size_t i = 0; i < depth; ++i) node = c_scalar(eval_test_first, c_args(std::move(node)));
    return node;
  };
  // The bound is inclusive: exactly kMaxEvalNesting calls still work, and a single one more turns
  // the whole result blank.
  EXPECT_EQ(describe_value(eval_alone(nested_calls(kMaxEvalNesting))), "text 'inside'");
  EXPECT_EQ(describe_value(eval_alone(nested_calls(kMaxEvalNesting + 1))), "blank");
  // Far deeper than the stack would take by recursion.
  EXPECT_EQ(describe_value(eval_alone(nested_calls(200000))), "blank");
  // Operators between the calls cost no nesting.
  CompiledNode mixed = c_num(1);
  for (std::size_t i = 0; i < kMaxEvalNesting; ++i) {
    // Every level adds one call and one "+". If the operators counted as well, the tree would be
    // past the bound and come out blank.
    mixed = c_scalar(eval_test_first, c_args(c_binary(BinaryOp::Add, std::move(mixed), c_num(1))));
  }
  // The starting 1 and one addition per level make kMaxEvalNesting + 1, so the value also shows
  // that no level was skipped.
  EXPECT_EQ(describe_value(eval_alone(mixed)), "number " + std::to_string(kMaxEvalNesting + 1));
}

}  // namespace
}  // namespace tabrix::formula
