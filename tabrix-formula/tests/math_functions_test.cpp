// The math functions, called as row evaluators with arguments already computed.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "row_functions.hpp"
#include "value_describe.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/js.hpp"

namespace tabrix::formula {
namespace {

namespace rf = row_functions;

constexpr double kMathInf = std::numeric_limits<double>::infinity();
constexpr double kMathNan = std::numeric_limits<double>::quiet_NaN();

FormulaValue math_n(double x) { return FormulaValue::number(x); }
FormulaValue math_t(std::string t) { return FormulaValue::text(std::move(t)); }
FormulaValue math_b(bool b) { return FormulaValue::boolean(b); }
// A default-constructed value is the blank, used both as an argument and as the expected result of
// a failed calculation.
const FormulaValue math_blank;

// Same kind and payload, with the sign of zero told apart.
bool math_same(const FormulaValue& a, const FormulaValue& b) {
  // Equality alone would let ROUND(-0.001, 2) return 0 where -0 is expected. Two NaN numbers do
  // not match either, so a NaN that slips out instead of a blank fails its row.
  if (a.is_number() && b.is_number()) {
    return a.as_number() == b.as_number() && std::signbit(a.as_number()) == std::signbit(b.as_number());
  }
  return a == b;
}

// Arguments are read as numbers first: '$1,200' is 1200 and TRUE is 1, while unreadable text,
// blanks, NaN and infinities give a blank. CEILING and FLOOR round the quotient and multiply back,
// so a negative step turns the direction: 7 / -5 is -1.4, which CEILING takes to -1 and so to 5. A
// quotient a hair from a whole number counts as that number. MOD takes the sign of its divisor: -7
// - 3 * floor(-7 / 3) is -7 + 9 = 2.
TEST(MathFunctions, GiveTheResultsOfTheirRules) {
  struct Case {
    // Only a label for the failure message; nothing parses it, as the evaluator is called
    // directly.
    const char* call;
    RowEvaluator evaluator;
    // A shorter list stands for omitted arguments, which differ from blank ones: ROUND(2.5) rounds
    // to a whole number and CEILING(2.1) steps by 1, but a blank in the second place makes the
    // result blank.
    std::vector<FormulaValue> args;
    // A full value and not a double, because DIVIDE hands its third argument back in its own kind,
    // such as the text n/a or TRUE. That happens for a zero, blank or unreadable operand; a
    // quotient that overflows, as 1E308 / 1E-308 does, is blank even with a fallback given.
    FormulaValue expected;
  };
  // ROUND cuts its digit count towards zero, so -1.5 acts as -1: 15 becomes 1.5, then 2, then 20.
  // Halves go away from zero. 0.49999999999999994 must give 0, though adding 0.5 to it and taking
  // the floor would give 1. Very small or large numbers can come out blank: 1E20 is fine by
  // itself, but moved five places it is 1E25, and the row expects a blank.
  const Case cases[] = {
      {"ABS(-4.5)", rf::eval_abs, {math_n(-4.5)}, math_n(4.5)},
      {"ABS('-3')", rf::eval_abs, {math_t("-3")}, math_n(3)},
      {"ABS('$1,200')", rf::eval_abs, {math_t("$1,200")}, math_n(1200)},
      {"ABS('abc')", rf::eval_abs, {math_t("abc")}, math_blank},
      {"ABS('')", rf::eval_abs, {math_t("")}, math_blank},
      {"ABS(BLANK())", rf::eval_abs, {math_blank}, math_blank},
      {"ABS(TRUE())", rf::eval_abs, {math_b(true)}, math_n(1)},
      {"ABS of infinity", rf::eval_abs, {math_n(-kMathInf)}, math_blank},
      {"ABS of NaN", rf::eval_abs, {math_n(kMathNan)}, math_blank},
      {"ABS()", rf::eval_abs, {}, math_blank},

      {"ROUND(3.14159, 2)", rf::eval_round, {math_n(3.14159), math_n(2)}, math_n(3.14)},
      {"ROUND(1.005, 2)", rf::eval_round, {math_n(1.005), math_n(2)}, math_n(1.01)},
      {"ROUND(2.5)", rf::eval_round, {math_n(2.5)}, math_n(3)},
      {"ROUND(-2.5)", rf::eval_round, {math_n(-2.5)}, math_n(-3)},
      {"ROUND(0.49999999999999994)", rf::eval_round, {math_n(0.49999999999999994)}, math_n(0)},
      {"ROUND(1234.5678, -2)", rf::eval_round, {math_n(1234.5678), math_n(-2)}, math_n(1200)},
      {"ROUND(3.14159, 2.9)", rf::eval_round, {math_n(3.14159), math_n(2.9)}, math_n(3.14)},
      {"ROUND(3.14159, -0.5) is ROUND(3.14159, 0)", rf::eval_round, {math_n(3.14159), math_n(-0.5)}, math_n(3)},
      {"ROUND(15, -1.5) is ROUND(15, -1)", rf::eval_round, {math_n(15), math_n(-1.5)}, math_n(20)},
      {"ROUND(3.14, BLANK())", rf::eval_round, {math_n(3.14), math_blank}, math_blank},
      {"ROUND(3.14, 'x')", rf::eval_round, {math_n(3.14), math_t("x")}, math_blank},
      {"ROUND('2.345', '2')", rf::eval_round, {math_t("2.345"), math_t("2")}, math_n(2.35)},
      {"ROUND(-0.001, 2) is negative zero", rf::eval_round, {math_n(-0.001), math_n(2)}, math_n(-0.0)},
      {"ROUND(0.0000001, 2)", rf::eval_round, {math_n(0.0000001), math_n(2)}, math_blank},
      {"ROUND(1E21, 2)", rf::eval_round, {math_n(1e21), math_n(2)}, math_blank},
      {"ROUND(1E20, 5)", rf::eval_round, {math_n(1e20), math_n(5)}, math_blank},
      {"ROUND(1.5, 400)", rf::eval_round, {math_n(1.5), math_n(400)}, math_blank},
      {"ROUND(1.5, 1E300)", rf::eval_round, {math_n(1.5), math_n(1e300)}, math_blank},
      {"ROUND(1.5, -1E300)", rf::eval_round, {math_n(1.5), math_n(-1e300)}, math_blank},
      {"ROUND(0, 1E300)", rf::eval_round, {math_n(0), math_n(1e300)}, math_blank},
      {"ROUND(0, 3)", rf::eval_round, {math_n(0), math_n(3)}, math_n(0)},
      {"ROUND(123, -400) shifts to zero", rf::eval_round, {math_n(123), math_n(-400)}, math_n(0)},

      {"CEILING(7, 5)", rf::eval_ceiling, {math_n(7), math_n(5)}, math_n(10)},
      {"FLOOR(7, 5)", rf::eval_floor, {math_n(7), math_n(5)}, math_n(5)},
      {"CEILING(5 + 1E-15, 5)", rf::eval_ceiling, {math_n(5 + 1e-15), math_n(5)}, math_n(5)},
      {"FLOOR(0.3, 0.1): the quotient 2.9999999999999996 counts as 3", rf::eval_floor, {math_n(0.3), math_n(0.1)}, math_n(0.30000000000000004)},
      {"CEILING(7, 0)", rf::eval_ceiling, {math_n(7), math_n(0)}, math_blank},
      {"FLOOR(7, BLANK())", rf::eval_floor, {math_n(7), math_blank}, math_blank},
      {"CEILING(2.1)", rf::eval_ceiling, {math_n(2.1)}, math_n(3)},
      {"FLOOR(-2.1)", rf::eval_floor, {math_n(-2.1)}, math_n(-3)},
      {"CEILING(7, -5)", rf::eval_ceiling, {math_n(7), math_n(-5)}, math_n(5)},
      {"FLOOR(7, -5)", rf::eval_floor, {math_n(7), math_n(-5)}, math_n(10)},
      {"CEILING(-7, 5)", rf::eval_ceiling, {math_n(-7), math_n(5)}, math_n(-5)},
      {"FLOOR(-7, 5)", rf::eval_floor, {math_n(-7), math_n(5)}, math_n(-10)},
      {"CEILING(1E308, 1E-308) overflows", rf::eval_ceiling, {math_n(1e308), math_n(1e-308)}, math_blank},
      {"CEILING('x')", rf::eval_ceiling, {math_t("x")}, math_blank},

      {"MOD(17, 5)", rf::eval_mod, {math_n(17), math_n(5)}, math_n(2)},
      {"MOD(-7, 3)", rf::eval_mod, {math_n(-7), math_n(3)}, math_n(2)},
      {"MOD(7, -3)", rf::eval_mod, {math_n(7), math_n(-3)}, math_n(-2)},
      {"MOD(7, 0)", rf::eval_mod, {math_n(7), math_n(0)}, math_blank},
      {"MOD(7)", rf::eval_mod, {math_n(7)}, math_blank},
      {"MOD(5.5, 2)", rf::eval_mod, {math_n(5.5), math_n(2)}, math_n(1.5)},

      {"SQRT(16)", rf::eval_sqrt, {math_n(16)}, math_n(4)},
      {"SQRT(-4)", rf::eval_sqrt, {math_n(-4)}, math_blank},
      {"SQRT('9')", rf::eval_sqrt, {math_t("9")}, math_n(3)},
      {"SQRT(FALSE())", rf::eval_sqrt, {math_b(false)}, math_n(0)},

      {"POWER(2, 3)", rf::eval_power, {math_n(2), math_n(3)}, math_n(8)},
      {"POWER(-8, 1/3)", rf::eval_power, {math_n(-8), math_n(1.0 / 3)}, math_blank},
      {"POWER(0, -1)", rf::eval_power, {math_n(0), math_n(-1)}, math_blank},
      {"POWER(10, 400)", rf::eval_power, {math_n(10), math_n(400)}, math_blank},
      {"POWER(-2, 3)", rf::eval_power, {math_n(-2), math_n(3)}, math_n(-8)},
      {"POWER(4, '0.5')", rf::eval_power, {math_n(4), math_t("0.5")}, math_n(2)},
      {"POWER(2)", rf::eval_power, {math_n(2)}, math_blank},

      {"DIVIDE(10, 0, 0)", rf::eval_divide, {math_n(10), math_n(0), math_n(0)}, math_n(0)},
      {"DIVIDE(10, 0)", rf::eval_divide, {math_n(10), math_n(0)}, math_blank},
      {"DIVIDE(10, BLANK(), 'n/a')", rf::eval_divide, {math_n(10), math_blank, math_t("n/a")}, math_t("n/a")},
      {"DIVIDE('abc', 2, 9)", rf::eval_divide, {math_t("abc"), math_n(2), math_n(9)}, math_n(9)},
      {"DIVIDE(1, 0, TRUE())", rf::eval_divide, {math_n(1), math_n(0), math_b(true)}, math_b(true)},
      {"DIVIDE(1E308, 1E-308, 0)", rf::eval_divide, {math_n(1e308), math_n(1e-308), math_n(0)}, math_blank},
      {"DIVIDE(9, '3')", rf::eval_divide, {math_n(9), math_t("3")}, math_n(3)},
      {"DIVIDE(-1, 4, 0)", rf::eval_divide, {math_n(-1), math_n(4), math_n(0)}, math_n(-0.25)},
  };
  // One empty context serves every row, so the results must follow from the arguments alone.
  const EvalContext context{};
  for (const Case& c : cases) {
    const FormulaValue got = c.evaluator(c.args, context);
    EXPECT_TRUE(math_same(got, c.expected))
        << c.call << ": got " << test::describe_value(got) << ", expected " << test::describe_value(c.expected);
  }
}

// C's pow gives 1 for a base of 1 with any exponent, NaN included, and for -1 with an infinite
// exponent; the script gives NaN for 1 or -1 with an infinite exponent and for any NaN exponent.
// An exponent of zero still gives 1, even for a NaN base. Unlike POWER, which turns them into
// blanks, js_power returns NaN and infinity as they are.
TEST(JsPower, FollowsTheScriptWhereCDiffers) {
  struct Case {
    double base;
    double exponent;
    double expected;
  };
  const Case cases[] = {
      {1, kMathNan, kMathNan},       {1, kMathInf, kMathNan},   {-1, -kMathInf, kMathNan},
      {-1, kMathInf, kMathNan},      {kMathNan, 0, 1},          {kMathNan, -0.0, 1},
      {0.5, kMathInf, 0},            {2, kMathInf, kMathInf},   {-0.0, -1, -kMathInf},
      {-8, 1.0 / 3, kMathNan},       {2, 10, 1024},             {kMathInf, -1, 0},
  };
  for (const Case& c : cases) {
    const double got = js_power(c.base, c.exponent);
    // NaN needs its own check, since EXPECT_EQ on two NaNs fails.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.base << " ** " << c.exponent << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.base << " ** " << c.exponent;
    }
  }
}

// The floor MOD uses against the library's, bit for bit: the edges of whole numbers, zeros of both
// signs, 2^52 and beyond, NaN and the infinities, then random doubles of every exponent.
TEST(FloorNumber, IsTheLibraryFloorBitForBit) {
  // 4503599627370495.5 is 2^52 - 0.5, the largest double with a fraction; from 2^52 on a double is
  // its own floor. 2^63 is the first value too large for a signed 64-bit integer, while -2^63
  // still fits. -1e-320 must go down to -1 and -0.0 must stay -0.0.
  std::vector<double> values = {0.0,  -0.0,     0.5,     -0.5,      1.0,        -1.0,      1e-320,   -1e-320,
                                2.5,  -2.5,     4503599627370495.5,    -4503599627370495.5, 4503599627370496.0,
                                -4503599627370496.0, 9007199254740993.0, -1e300,   1e300,     kMathInf, -kMathInf,
                                kMathNan, std::nextafter(1.0, 0.0), std::nextafter(-1.0, 0.0), 0x1p63, -0x1p63};
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::uint64_t state = 87;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Low bits of such a generator repeat after short cycles; folding the high bits into them
    // evens that out.
    const std::uint64_t bits = state ^ (state >> 29);
    values.push_back(std::bit_cast<double>(bits));
    // Random bit patterns are mostly huge or tiny, so this adds ordinary numbers with fractions.
    // The shift leaves at most 44 bits, which makes steps of 1/1024 from -1e9 up to about 1.6e10,
    // with both signs present.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(bits >> 20)) / 1024.0 - 1e9);
  }
  for (const double q : values) {
    const double want = std::floor(q);
    const double got = floor_number(q);
    // Only being NaN is compared, as the payload bits may differ.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << q;
    } else {
      // Comparing bits tells -0.0 from 0.0, and ASSERT stops at the first mismatch instead of
      // reporting up to 400,000 of them.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << q;
    }
  }
}

}  // namespace
}  // namespace tabrix::formula
