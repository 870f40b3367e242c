/*
 * Checks the script-compatible number and text conversions against tables of inputs with their
 * expected results written out, so no script engine is needed to run them. Each test walks its own
 * table and names the failing row in the message. The tables lean on edges: signed zero, NaN,
 * infinities, ties, rounding carries, characters outside the basic plane and bytes that are not
 * UTF-8. Reading a number compares doubles, sign of zero included, while the printing and rounding
 * tests compare finished text.
 */
#include "tabrix-formula/js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tabrix::formula {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Equal as doubles and in the sign of zero; NaN matches NaN.
bool same_number(double a, double b) {
  // NaN equals nothing, itself included, so a plain == would fail the rows that expect it.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // -0.0 == 0.0 holds, so without the sign bits the rows "-0" and "-1e-400" would accept a plain
  // zero.
  return a == b && std::signbit(a) == std::signbit(b);
}

// The whole text must be a number once white space is trimmed: "12abc" is NaN, but an empty text
// is 0. A prefixed integer takes no sign, and "Infinity" has a single spelling. Huge exponents
// must not wrap round while being read: 99999999999999999999 is more than 64 bits hold.
TEST(JsStringToNumber, ReadsWhatNumberOfATextReads) {
  struct Case {
    std::string_view text;
    double number;
  };
  // Ties show the rounding rule: 9007199254740993 is 2^53 + 1, halfway between 2^53 and 2^53 + 2,
  // and goes to the even 2^53. In 0x20000000000001000000001 the last 1 lifts the value just past
  // such a tie, so it must go up; dropping low digits early would round it down.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {" 12 ", 12},
      {"\u3000\uFEFF12\u2029", 12},
      {"\u008512", kNan},  // NEL is no script white space
      {"0x", kNan},
      {"0x10", 16},
      {"-0x10", kNan},
      {"+0x10", kNan},
      {"0b102", kNan},
      {"0b101", 5},
      {"0o17", 15},
      {"0O8", kNan},
      {"0XfF", 255},
      {"0x1g", kNan},
      {"00x1", kNan},
      {"5.", 5},
      {".5", 0.5},
      {"-.5e1", -5},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"Infinity", kInf},
      {"infinity", kNan},
      {"INFINITY", kNan},
      {"-0", -0.0},
      {"-0.0e5", -0.0},
      {"1_000", kNan},
      {"12abc", kNan},
      {"1e", kNan},
      {"1e+", kNan},
      {"e5", kNan},
      {".", kNan},
      {"+", kNan},
      {"-", kNan},
      {"+-1", kNan},
      {"--1", kNan},
      {"1 2", kNan},
      {"inf", kNan},
      {"nan", kNan},
      {"0x1p3", kNan},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000000000000000000000000000000001e99999999999999999999", kInf},
      {"100000000000000000000000000000e-99999999999999999999", 0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // a tie, to even
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.225073858507201e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      // Prefixed integers beyond 53 bits round once, to nearest (even on a tie).
      {"0x20000000000001", 9007199254740992.0},
      {"0x20000000000003", 9007199254740996.0},
      {"0x20000000000001000000001", 0x1.0000000000001p+89},
      {"0b1000110001101100011001001011011111100101111101010001011011010101", 10118573203794500000.0},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(same_number(js_string_to_number(c.text), c.number))
        << "'" << c.text << "' gave " << js_string_to_number(c.text);
  // 300 hex digits of f come to nearly 2^1200, past the largest double (just under 2^1024), so the
  // result is infinity and not an error.
  EXPECT_EQ(js_string_to_number("0x" + std::string(300, 'f')), kInf);
}

// The plain form runs from 1e-6 up to just below 1e21, with exponents outside it. Digits are the
// shortest that read back as the same double, filled with zeros: 1.2345678901234568e20 ends in
// 680000, not in its exact binary digits. Negative zero loses its sign.
TEST(JsNumberToText, PrintsWhatStringOfANumberPrints) {
  struct Case {
    double number;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {kNan, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-123.456, "-123.456"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(js_number_to_text(c.number), c.text) << c.text;
}

// Rounding works on the exact stored value, not on the digits as typed. 0.125 is stored exactly,
// so it is a true tie and gives 0.13; 2.675 is stored slightly low and gives 2.67. From 1e21 up
// the ordinary number text comes back and the decimals are ignored. A negative number that rounds
// to zero keeps its minus, but -0.0 itself does not.
TEST(JsToFixed, RoundsTheStoredValueWithTiesAwayFromZero) {
  struct Case {
    double number;
    std::size_t decimals;
    std::string_view text;
  };
  const Case cases[] = {
      {1e21, 2, "1e+21"},
      {-1e21, 2, "-1e+21"},
      {999999999999999900000.0, 1, "999999999999999868928.0"},
      {2.5, 0, "3"},
      {-2.5, 0, "-3"},
      {0.5, 0, "1"},
      {1.5, 0, "2"},
      {0.125, 2, "0.13"},
      {-0.125, 2, "-0.13"},
      {9.5, 0, "10"},
      {99.995, 2, "100.00"},  // stored just above the tie
      {2.675, 2, "2.67"},     // and this one just below
      {1.005, 2, "1.00"},
      {0.0, 2, "0.00"},
      {-0.0, 2, "0.00"},
      {-0.001, 2, "-0.00"},
      {-0.5, 0, "-1"},
      {kNan, 2, "NaN"},
      {kInf, 2, "Infinity"},
      {-kInf, 0, "-Infinity"},
      {1.0, 0, "1"},
      {0.1, 20, "0.10000000000000000555"},
      {1.0 / 3.0, 500, "0.3333333333333333148296162562473909929394721984863281250000000000000000000000000000000000000000000000"},
      {5e-324, 3, "0.000"},
      {123.456, 1, "123.5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(js_to_fixed(c.number, c.decimals), c.text) << c.number << " with " << c.decimals;
}

TEST(JsGroupedFixed, RoundsTheShortestDigitsHalfUpAndGroupsThousands) {
  struct Case {
    double number;
    std::size_t decimals;
    std::string_view text;
  };
  const Case cases[] = {
      {1234567.891, 2, "1,234,567.89"},
      {1.005, 2, "1.01"},
      {999.995, 2, "1,000.00"},
      {-0.0, 2, "-0.00"},
      {0.0, 0, "0"},
      {1e25, 0, "10,000,000,000,000,000,000,000,000"},
      {0.004, 2, "0.00"},
      {0.005, 2, "0.01"},
      {0.0005, 2, "0.00"},
      {-0.004, 2, "-0.00"},
      {-1234.5, 0, "-1,235"},
      {999999.5, 0, "1,000,000"},
      {0.95, 0, "1"},
      {123, 0, "123"},
      {1234, 3, "1,234.000"},
      {0.1 + 0.2, 20, "0.30000000000000004000"},
      {kInf, 2, "\u221E"},
      {-kInf, 2, "-\u221E"},
      {kNan, 2, "NaN"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(js_grouped_fixed(c.number, c.decimals), c.text) << c.number << " with " << c.decimals;
}

// The unit is chosen before rounding, so 999999 becomes 1000K and not 1M. Decimals count only
// while the scaled value is below 10: 123456789 scales to 123.456789 and shows 123M. Trailing
// zeros are dropped, so 2000 with 2 decimals is 2K.
TEST(JsCompact, ScalesToThousandsMillionsAndBillions) {
  struct Case {
    double number;
    std::size_t decimals;
    std::string_view text;
  };
  const Case cases[] = {
      {0, 2, "0"},
      {950, 1, "950"},
      {9.99, 1, "10"},
      {1234, 1, "1.2K"},
      {1500000, 2, "1.5M"},
      {-2500, 0, "-3K"},
      {999999, 1, "1000K"},
      {12.5, 2, "13"},
      {7.25, 1, "7.3"},
      {2000, 2, "2K"},
      {123456789, 2, "123M"},
      {4.2e9, 1, "4.2B"},
      {-0.5, 2, "-0.5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(js_compact(c.number, c.decimals), c.text) << c.number << " with " << c.decimals;
}

// Zeros go in front of the whole text, sign included, so -5 at width 4 is 00-5. Longer texts are
// not cut.
TEST(JsPadNumber, PadsTheNumberTextAtTheStart) {
  struct Case {
    double number;
    std::size_t width;
    std::string_view text;
  };
  const Case cases[] = {
      {5, 2, "05"}, {2024, 4, "2024"}, {-5, 4, "00-5"}, {kNan, 4, "0NaN"},
      {12345, 4, "12345"}, {0.5, 5, "000.5"}, {-0.0, 3, "000"},
  };
  for (const Case& c : cases) EXPECT_EQ(js_pad_number(c.number, c.width), c.text) << c.text;
}

// A character beyond U+FFFF counts 2, and each byte that is not part of valid UTF-8 counts 1.
TEST(JsTextLength, CountsUtf16CodeUnits) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0}, {"abc", 3}, {"\u00E9t\u00E9", 3}, {"\u20AC", 1}, {"\U0001F600", 2},
      {"a\U0001F600b", 4}, {"\xFF", 1}, {"\xF0\x9F\x98", 3},  // a cut-short pair: three stray bytes
  };
  for (const Case& c : cases) EXPECT_EQ(js_text_length(c.text), c.length) << c.text;
}

// In "\U0001F600x" the pair fills units 0 and 1 and x is unit 2, so slicing 1 to 3 takes half a
// pair, written as U+FFFD, and then x.
TEST(JsSlice, CutsAtUtf16PositionsAndReplacesHalvesOfPairs) {
  struct Case {
    std::string_view text;
    // Positions in UTF-16 units, with end exclusive. Positions past the text are clamped, and a
    // start after the end gives an empty slice; the two are not swapped.
    std::size_t start, end;
    std::string_view slice;
  };
  const Case cases[] = {
      {"hello", 1, 3, "el"},
      {"hello", 3, 1, ""},
      {"hello", 2, 99, "llo"},
      {"hello", 9, 99, ""},
      {"\U0001F600x", 0, 1, "\uFFFD"},
      {"\U0001F600x", 1, 3, "\uFFFDx"},
      {"\U0001F600x", 0, 2, "\U0001F600"},
      {"a\u00E9\u20ACb", 1, 3, "\u00E9\u20AC"},
      {"a\U0001F600", 1, 2, "\uFFFD"},
      {"a\U0001F600", 2, 3, "\uFFFD"},
      {"a\xFF" "b", 0, 3, "a\uFFFD" "b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(js_slice(c.text, c.start, c.end), c.slice) << c.text << " " << c.start << "-" << c.end;
}

}  // namespace
}  // namespace tabrix::formula
