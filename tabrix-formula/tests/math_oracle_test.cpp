// The math functions that follow the script's Math functions, checked against the scripting engine
// itself: Node computes each generated call as the front end does and prints its answer.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "row_functions.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "oracle_agreement.hpp"

namespace tabrix::formula {
namespace {

using core::test::CaseRandom;
using test::bytes_double;
using test::double_bytes;

constexpr std::size_t kMathOracleSamples = 20'000;

// The JavaScript answer helper every function below shares: a finite number's bits, else "blank".
constexpr std::string_view kMathOracleFinite = "const fin = r => Number.isFinite(r) ? bits(r) : 'blank';";

std::string math_oracle_answer(const FormulaValue& v) {
  if (!v.is_number()) return "blank";
  if (std::isnan(v.as_number())) return "NaN";
  return core::test::hex_line(double_bytes(v.as_number()));
}

std::string math_oracle_describe(const std::string& sample) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%.17g, %.17g)", bytes_double(sample), bytes_double(sample.substr(8)));
  return buf;
}

// A finite double of the kinds formulas hold: short decimals, halves just at a rounding place,
// integers, and any finite bit pattern.
double math_oracle_draw(CaseRandom& random) {
  const double sign = random.chance(3) ? -1 : 1;
  switch (random.below(5)) {
    case 0: {
      const double k = static_cast<double>(random.below(10'000'000));
      return sign * k / std::pow(10.0, static_cast<double>(random.below(9)));
    }
    case 1: {  // x.xx5 and its kin: a decimal tie at some place
      const double k = static_cast<double>(random.below(1'000'000) * 10 + 5);
      return sign * k / std::pow(10.0, static_cast<double>(1 + random.below(8)));
    }
    case 2: return sign * static_cast<double>(random.below(1'000'000));
    case 3: {
      double x = std::bit_cast<double>(random.next());
      return std::isfinite(x) ? x : 1.5;
    }
    default: {
      const double mantissa = static_cast<double>(random.below(1'000'000)) / 1e5;
      return sign * mantissa * std::pow(10.0, static_cast<double>(random.below(50)) - 25);
    }
  }
}

struct MathOracleFunction {
  const char* name;
  RowEvaluator evaluator;
  const char* script;                    // the answer for x and y, the two doubles of the sample
  double (*second)(CaseRandom& random);  // draws the second argument
  std::uint64_t ulps;                    // how far a finite answer may lie from the script's
};

// The distance in units of the last place between two finite doubles of the same sign.
std::uint64_t math_oracle_ulps(double a, double b) {
  const auto ia = std::bit_cast<std::int64_t>(a);
  const auto ib = std::bit_cast<std::int64_t>(b);
  if ((ia < 0) != (ib < 0)) return a == b ? 0 : std::numeric_limits<std::uint64_t>::max();
  return ia > ib ? static_cast<std::uint64_t>(ia - ib) : static_cast<std::uint64_t>(ib - ia);
}

// Our answers against the script's, sample by sample: the same kind of answer, and a number within
// `ulps` of the script's.
void math_oracle_expect(const std::vector<std::string>& samples, const std::vector<std::string>& answers,
                        std::uint64_t ulps, const std::function<FormulaValue(double, double)>& ours) {
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const FormulaValue got = ours(bytes_double(samples[i]), bytes_double(samples[i].substr(8)));
    const std::string& expected = answers[i];
    bool agree = false;
    if (expected == "blank" || expected == "NaN") {
      agree = got.is_blank() || (got.is_number() && std::isnan(got.as_number()));
    } else if (got.is_number() && !std::isnan(got.as_number())) {
      std::string bytes;
      for (std::size_t k = 0; k + 1 < expected.size(); k += 2)
        bytes.push_back(static_cast<char>(std::stoi(expected.substr(k, 2), nullptr, 16)));
      // Without tolerance the bits must match, the sign of zero included.
      agree = bytes.size() == 8 && (ulps == 0 ? bytes == double_bytes(got.as_number())
                                              : math_oracle_ulps(got.as_number(), bytes_double(bytes)) <= ulps);
    }
    if (!agree && ++mismatches <= 10) {
      ADD_FAILURE() << math_oracle_describe(samples[i]) << ": ours " << math_oracle_answer(got) << ", node "
                    << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "samples that disagree with node, of " << samples.size();
}

double math_oracle_decimals(CaseRandom& random) {
  switch (random.below(6)) {
    case 0: return math_oracle_draw(random);
    case 1: return static_cast<double>(random.below(50)) / 4 - 6;  // fractional decimals truncate
    case 2: return static_cast<double>(random.below(800)) - 400;
    default: return static_cast<double>(random.below(31)) - 10;
  }
}

double math_oracle_step(CaseRandom& random) {
  const double steps[] = {1, 5, 0.1, 0.05, 0.25, 3, 10, 100, -5, -0.1, 0, 1e-300, 7.5};
  return random.chance(3) ? math_oracle_draw(random) : random.pick(steps);
}

double math_oracle_exponent(CaseRandom& random) {
  const double exponents[] = {0, 1, 2, 3, 0.5, -1, -2, 1.0 / 3, 10, 100, 400, -400, 0.25, 1e-10};
  return random.chance(3) ? math_oracle_draw(random) : random.pick(exponents);
}

TEST(MathOracle, RoundingModAndPowerAgreeWithTheScript) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  const MathOracleFunction functions[] = {
      {"ROUND", row_functions::eval_round,
       R"(const d = Math.trunc(y);
          let v = Number(String(Math.abs(x)) + 'e' + String(d));
          if (Number.isFinite(v) && v !== 0) { const f = Math.floor(v); v = v - f >= 0.5 ? f + 1 : f; }
          const r = Number(String(v) + 'e' + String(-d));
          return fin(x < 0 ? -r : r);)",
       math_oracle_decimals, 0},
      {"CEILING", row_functions::eval_ceiling, "return y === 0 ? 'blank' : fin(Math.ceil(x / y - 1e-12) * y);",
       math_oracle_step, 0},
      {"FLOOR", row_functions::eval_floor, "return y === 0 ? 'blank' : fin(Math.floor(x / y + 1e-12) * y);",
       math_oracle_step, 0},
      {"MOD", row_functions::eval_mod, "return y === 0 ? 'blank' : fin(x - Math.floor(x / y) * y);",
       math_oracle_step, 0},
      // The platform's power, which rounds correctly, where the script's is off by up to one unit.
      {"POWER", row_functions::eval_power, "return fin(x ** y);", math_oracle_exponent, 1},
  };
  for (const MathOracleFunction& f : functions) {
    CaseRandom random;
    std::vector<std::string> samples;
    for (std::size_t i = 0; i < kMathOracleSamples; ++i) {
      const double x = math_oracle_draw(random);
      samples.push_back(double_bytes(x) + double_bytes(f.second(random)));
    }
    std::string script = "(() => { ";
    script += kMathOracleFinite;
    script += " return b => { const x = b.readDoubleBE(0), y = b.readDoubleBE(8); ";
    script += f.script;
    script += " }; })()";
    const auto answers = core::test::node_answers(script, samples);
    ASSERT_TRUE(answers) << f.name;
    SCOPED_TRACE(f.name);
    math_oracle_expect(samples, *answers, f.ulps, [&](double x, double y) {
      const std::vector<FormulaValue> args = {FormulaValue::number(x), FormulaValue::number(y)};
      return f.evaluator(args, EvalContext{});
    });
  }
}

// The power operator itself, over the values a number reading never gives (NaN, the infinities,
// signed zeros) as well as ordinary ones.
TEST(MathOracle, PowerOperatorAgreesWithTheScriptOnEveryDouble) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, 1, -1, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0.5, -0.5, 2, -3};
  CaseRandom random;
  std::vector<std::string> samples;
  for (const double a : specials)
    for (const double b : specials) samples.push_back(double_bytes(a) + double_bytes(b));
  for (std::size_t i = 0; i < kMathOracleSamples; ++i) {
    const double a = random.chance(4) ? random.pick(specials) : math_oracle_draw(random);
    const double b = random.chance(4) ? random.pick(specials) : math_oracle_exponent(random);
    samples.push_back(double_bytes(a) + double_bytes(b));
  }
  const auto answers = core::test::node_answers("b => bits(b.readDoubleBE(0) ** b.readDoubleBE(8))", samples);
  ASSERT_TRUE(answers);
  math_oracle_expect(samples, *answers, 1,
                     [](double x, double y) { return FormulaValue::number(js_power(x, y)); });
}

}  // namespace
}  // namespace tabrix::formula
