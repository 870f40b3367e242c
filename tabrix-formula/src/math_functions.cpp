// The math row functions. Their results match what the front end's scripting engine computes for
// the same formula, so ROUND shifts the decimal point through number texts, as the script does,
// rather than by multiplying: 1.005 to two places is 1.01 there, not the 1.00 a product gives.
// Nothing here converts a double to an integer type, so no argument (NaN, infinite, 1e300
// decimals) can reach an undefined conversion.

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "row_functions.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/js.hpp"

namespace tabrix::formula {
namespace {

std::optional<double> math_number(std::span<const FormulaValue> args, std::size_t index) {
  return index < args.size() ? number_reading(args[index]) : std::nullopt;
}

FormulaValue math_finite(double x) { return std::isfinite(x) ? FormulaValue::number(x) : FormulaValue::blank(); }

// The script's `Number(String(x) + "e" + String(shift))`. A text of `x` that is itself in exponent
// form makes a text that does not read as a number, which is why such values round to blank.
double math_shift_decimal_point(double x, double shift) {
  return js_string_to_number(js_number_to_text(x) + "e" + js_number_to_text(shift));
}

// CEILING and FLOOR: the step given, or 1; none when it does not read or is 0.
std::optional<double> math_step(std::span<const FormulaValue> args) {
  if (args.size() < 2) return 1.0;
  const auto step = number_reading(args[1]);
  if (!step || *step == 0) return std::nullopt;
  return step;
}

// Tolerance on the quotient, so that a quotient a rounding error away from a whole number counts
// as that number: CEILING(5 + 1E-15, 5) is 5, not 10.
constexpr double kMathStepTolerance = 1e-12;

}  // namespace

namespace row_functions {

FormulaValue eval_abs(std::span<const FormulaValue> args, const EvalContext&) {
  const auto x = math_number(args, 0);
  return x ? FormulaValue::number(std::fabs(*x)) : FormulaValue::blank();
}

FormulaValue eval_round(std::span<const FormulaValue> args, const EvalContext&) {
  const auto x = math_number(args, 0);
  if (!x) return FormulaValue::blank();
  double decimals = 0;
  if (args.size() > 1) {
    const auto d = number_reading(args[1]);
    if (!d) return FormulaValue::blank();
    decimals = std::trunc(*d);
  }
  double shifted = math_shift_decimal_point(std::fabs(*x), decimals);
  if (std::isfinite(shifted) && shifted != 0) {
    const double whole = std::floor(shifted);
    shifted = shifted - whole >= 0.5 ? whole + 1 : whole;
  }
  const double rounded = math_shift_decimal_point(shifted, -decimals);
  if (!std::isfinite(rounded)) return FormulaValue::blank();
  return FormulaValue::number(*x < 0 ? -rounded : rounded);
}

FormulaValue eval_ceiling(std::span<const FormulaValue> args, const EvalContext&) {
  const auto x = math_number(args, 0);
  const auto step = math_step(args);
  if (!x || !step) return FormulaValue::blank();
  return math_finite(std::ceil(*x / *step - kMathStepTolerance) * *step);
}

FormulaValue eval_floor(std::span<const FormulaValue> args, const EvalContext&) {
  const auto x = math_number(args, 0);
  const auto step = math_step(args);
  if (!x || !step) return FormulaValue::blank();
  return math_finite(std::floor(*x / *step + kMathStepTolerance) * *step);
}

FormulaValue eval_mod(std::span<const FormulaValue> args, const EvalContext&) {
  const auto x = math_number(args, 0);
  const auto divisor = math_number(args, 1);
  if (!x || !divisor) return FormulaValue::blank();
  return math_finite(mod_number(*x, *divisor));
}

FormulaValue eval_sqrt(std::span<const FormulaValue> args, const EvalContext&) {
  const auto x = math_number(args, 0);
  return x ? math_finite(std::sqrt(*x)) : FormulaValue::blank();
}

FormulaValue eval_power(std::span<const FormulaValue> args, const EvalContext&) {
  const auto base = math_number(args, 0);
  const auto exponent = math_number(args, 1);
  if (!base || !exponent) return FormulaValue::blank();
  return math_finite(js_power(*base, *exponent));
}

FormulaValue eval_divide(std::span<const FormulaValue> args, const EvalContext&) {
  const auto numerator = math_number(args, 0);
  const auto denominator = math_number(args, 1);
  if (numerator && denominator && *denominator != 0) return math_finite(*numerator / *denominator);
  return args.size() > 2 ? args[2] : FormulaValue::blank();
}

}  // namespace row_functions
}  // namespace tabrix::formula
