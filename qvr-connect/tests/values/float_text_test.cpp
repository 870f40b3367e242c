/*
 * Compares float layouts on the same doubles. The first test puts four writers side by side: they
 * agree on the significant digits and differ in when they turn to an exponent, whether a whole
 * number gets .0, and how they spell infinity and negative zero. The second takes
 * json_number_decimal_text on into parse_decimal_text, where the layout decides the scale.
 */
#include "values/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qvr-connect/values/decimal.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/float_digits.hpp"

namespace qvr::connect {
namespace float_text_test {

namespace core = tabrix::core;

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
  // 0.1f widened to double is no longer the double nearest 0.1, hence its longer digits. The plain
  // column has no exponent in these rows; at 1e16 the decimal and json columns use one, while
  // ecmascript still has none there and does at 1e21.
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
    EXPECT_EQ(core::plain_float_text(c.value), c.plain) << c.plain;
    EXPECT_EQ(json_number_decimal_text(core::json::Value(c.value)), c.decimal) << c.plain;
    EXPECT_EQ(core::format_number(c.value), c.ecmascript) << c.plain;
    EXPECT_EQ(json_writer_text(c.value), c.json) << c.plain;
  }
}

TEST(FloatText, JsonNumbersBecomeDecimalsAsTheDecimalReaderReadsThem) {
  // The inner value() expects a number: text or null has no decimal text and would throw here.
  const auto decimal_of = [](const core::json::Value& v) {
    return parse_decimal_text(json_number_decimal_text(v).value());
  };
  // Above 2^53 a double cannot hold every integer, so integers must be written without passing
  // through one.
  EXPECT_EQ(json_number_decimal_text(core::json::Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(json_number_decimal_text(core::json::Value(std::int64_t{-7})), "-7");
  EXPECT_EQ(json_number_decimal_text(core::json::Value("7")), std::nullopt);
  EXPECT_EQ(json_number_decimal_text(core::json::Value()), std::nullopt);
  // The JSON number 1e3 is the float 1000: 1000.0, scale 1; 7 is an integer, scale 0.
  EXPECT_EQ(decimal_of(core::json::Value(1e3))->to_text_with_scale(), "1000.0");
  EXPECT_EQ(decimal_of(core::json::Value(std::uint64_t{7}))->to_text_with_scale(), "7");
  // Unlike 1e3, this is laid out as 1e21, with no .0, so its scale is 0.
  EXPECT_EQ(decimal_of(core::json::Value(1e21))->to_text_with_scale(), "1000000000000000000000");
  EXPECT_EQ(decimal_of(core::json::Value(1.5e-7))->to_text_with_scale(), "0.00000015");
  // These two have a text and are refused by the decimal reader: 1e300 is far past 2^96, and inf
  // holds no digits.
  EXPECT_FALSE(decimal_of(core::json::Value(1e300)).has_value());
  EXPECT_FALSE(decimal_of(core::json::Value(std::numeric_limits<double>::infinity())).has_value());
}

}  // namespace float_text_test
}  // namespace qvr::connect
