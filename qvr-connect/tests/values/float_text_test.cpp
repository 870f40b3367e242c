#include "qvr-connect/values/float_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qvr-connect/values/decimal.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect {
namespace float_text_test {

namespace core = tabrix::core;
namespace test = tabrix::core::test;

std::string json_writer_text(double x) {
  std::string out;
  core::json::write_float(out, x);
  return out;
}

// One table, four rules: where they agree and where each one's reader needs another layout.
TEST(FloatText, TheFourRulesOverOneTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view plain, decimal, ecmascript, json;
  };
  const Case cases[] = {
      {1, "1", "1.0", "1", "1.0"},
      {0.1, "0.1", "0.1", "0.1", "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612", "0.10000000149011612",
       "0.10000000149011612"},
      {1e21, "1000000000000000000000", "1e21", "1e+21", "1e+21"},
      {1e-7, "0.0000001", "1e-7", "1e-7", "1e-7"},
      {123456789012345680000.0, "123456789012345680000", "1.2345678901234568e20", "123456789012345680000",
       "1.2345678901234568e+20"},
      {-0.0, "-0", "-0.0", "0", "-0.0"},
      {kNaN, "NaN", "NaN", "NaN", "null"},
      {kInf, "inf", "inf", "Infinity", "null"},
      {-kInf, "-inf", "-inf", "-Infinity", "null"},
      {-1.5e-5, "-0.000015", "-0.000015", "-0.000015", "-0.000015"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16", "10000000000000000", "1e+16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_float_text(c.value), c.plain) << c.plain;
    EXPECT_EQ(json_number_decimal_text(core::json::Value(c.value)), c.decimal) << c.plain;
    EXPECT_EQ(core::format_number(c.value), c.ecmascript) << c.plain;
    EXPECT_EQ(json_writer_text(c.value), c.json) << c.plain;
  }
}

TEST(FloatText, PlainTextOfA32BitFloatTakesItsOwnShortestDigits) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0f, "1"},           {0.1f, "0.1"},      {1e20f, "100000000000000000000"}, {-0.0f, "-0"},
      {16777216.0f, "16777216"}, {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"}, {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_float_text(c.value), c.text) << c.text;
}

TEST(FloatText, JsonNumbersBecomeDecimalsAsTheDecimalReaderReadsThem) {
  const auto decimal_of = [](const core::json::Value& v) {
    return parse_decimal_text(json_number_decimal_text(v).value());
  };
  EXPECT_EQ(json_number_decimal_text(core::json::Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(json_number_decimal_text(core::json::Value(std::int64_t{-7})), "-7");
  EXPECT_EQ(json_number_decimal_text(core::json::Value("7")), std::nullopt);
  EXPECT_EQ(json_number_decimal_text(core::json::Value()), std::nullopt);
  // The JSON number 1e3 is the float 1000: 1000.0, scale 1; 7 is an integer, scale 0.
  EXPECT_EQ(decimal_of(core::json::Value(1e3))->to_text_with_scale(), "1000.0");
  EXPECT_EQ(decimal_of(core::json::Value(std::uint64_t{7}))->to_text_with_scale(), "7");
  EXPECT_EQ(decimal_of(core::json::Value(1e21))->to_text_with_scale(), "1000000000000000000000");
  EXPECT_EQ(decimal_of(core::json::Value(1.5e-7))->to_text_with_scale(), "0.00000015");
  EXPECT_FALSE(decimal_of(core::json::Value(1e300)).has_value());
  EXPECT_FALSE(decimal_of(core::json::Value(std::numeric_limits<double>::infinity())).has_value());
}

std::vector<double> float_text_random_doubles(std::size_t count) {
  std::mt19937_64 random(88);
  std::vector<double> out = {0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e21, 1e-7, 9007199254740993.0};
  while (out.size() < count) {
    switch (random() % 4) {
      case 0: out.push_back(std::bit_cast<double>(random())); break;  // every exponent and pattern
      case 1: out.push_back(static_cast<double>(static_cast<std::int64_t>(random()) >> (random() % 64))); break;
      case 2: out.push_back(static_cast<double>(random() % 2000000) / 1000.0 - 1000.0); break;
      default: out.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 160) - 120));
    }
  }
  return out;
}

// The ECMAScript rule is `core::format_number`, whose own tests hold it against Node's String(x).
std::string float_text_bytes(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return out;
}

// Python's repr gives the shortest digits too; its Decimal lays them out without an exponent.
constexpr std::string_view kPlainFloatOracle = R"(
import sys, struct
from decimal import Decimal
out = []
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    x = struct.unpack('>d', bytes.fromhex(line))[0]
    if x != x: out.append('NaN'); continue
    if x in (float('inf'), float('-inf')): out.append('inf' if x > 0 else '-inf'); continue
    t = format(Decimal(repr(x)), 'f')
    if '.' in t: t = t.rstrip('0').rstrip('.')
    out.append(t)
print('\n'.join(out))
)";

TEST(FloatText, PlainRuleEqualsPythonsShortestDigitsLaidOutPlainly) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<double> values = float_text_random_doubles(20000);
  std::vector<std::string> lines;
  for (const double x : values) lines.push_back(test::hex_line(float_text_bytes(x)));
  const auto printed = test::python_output(kPlainFloatOracle, lines);
  ASSERT_TRUE(printed.has_value());
  std::istringstream in(*printed);
  int mismatches = 0;
  for (const double x : values) {
    std::string expected;
    ASSERT_TRUE(std::getline(in, expected));
    const std::string mine = plain_float_text(x);
    if (mine != expected && ++mismatches <= 10) ADD_FAILURE() << mine << " but Python " << expected;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace float_text_test
}  // namespace qvr::connect
