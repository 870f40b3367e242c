/*
 * Checks that floating-point values are written with the fewest digits that identify them, laid
 * out without an exponent. Tables cover doubles and 32-bit floats separately; then random doubles
 * are passed to Python as raw bits and its lines are compared one by one with plain_float_text.
 */
#include "tabrix-core/text/float_digits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace float_digits_test {

TEST(PlainFloatText, ShortestDigitsWithoutExponentOrPoint) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1, "1"}, {0.1, "0.1"}, {static_cast<double>(0.1f), "0.10000000149011612"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {123456789012345680000.0, "123456789012345680000"},
      {-0.0, "-0"}, {0.0, "0"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_float_text(c.value), c.text) << c.text;
  // The smallest positive double has its single digit in the 324th decimal place, hence 323 zeros
  // before the 5.
  EXPECT_EQ(plain_float_text(5e-324), "0." + std::string(323, '0') + "5");
}

// The values must stay float up to the call. Widened to double, 0.1f needs the digits
// 0.10000000149011612, as the table above shows; as a float, 0.1 is enough.
TEST(PlainFloatText, A32BitFloatTakesItsOwnShortestDigits) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {0.1f, "0.1"},
      {1e20f, "100000000000000000000"},
      {-0.0f, "-0"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"}, {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_float_text(c.value), c.text) << c.text;
}

// The fixed seed keeps runs repeatable. The seven listed values count towards the total, and the
// literal 9007199254740993 is stored as 9007199254740992, since it lies beyond the range where
// doubles hold every integer.
std::vector<double> plain_float_random_doubles(std::size_t count) {
  std::mt19937_64 random(88);
  std::vector<double> out = {0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e21, 1e-7, 9007199254740993.0};
  while (out.size() < count) {
    switch (random() % 4) {
      case 0: out.push_back(std::bit_cast<double>(random())); break;  // every exponent and pattern
      // The varying shift spreads the integers over many magnitudes instead of leaving nearly all
      // of them close to the 64-bit limit.
      case 1: out.push_back(static_cast<double>(static_cast<std::int64_t>(random()) >> (random() % 64))); break;
      case 2: out.push_back(static_cast<double>(random() % 2000000) / 1000.0 - 1000.0); break;
      // Dropping 11 bits leaves 53, which a double holds exactly, before scaling by a power of two
      // from -120 to 39.
      default: out.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 160) - 120));
    }
  }
  return out;
}

// Most significant byte first, as the script's '>d' expects: 1.0 becomes 3F F0 and six zero bytes.
// Sending bits rather than decimal text keeps the sign of zero and does not rely on another number
// formatter.
std::string plain_float_bytes(double x) {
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

TEST(PlainFloatText, EqualsPythonsShortestDigitsLaidOutPlainly) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<double> values = plain_float_random_doubles(20000);
  std::vector<std::string> lines;
  for (const double x : values) lines.push_back(test::hex_line(plain_float_bytes(x)));
  // The script strips trailing zeros only when there is a point; otherwise 1e21 would shrink to
  // "1".
  const auto printed = test::python_output(kPlainFloatOracle, lines);
  ASSERT_TRUE(printed.has_value());
  std::istringstream in(*printed);
  int mismatches = 0;
  for (const double x : values) {
    std::string expected;
    ASSERT_TRUE(std::getline(in, expected));
    const std::string mine = plain_float_text(x);
    // Only the first ten mismatches are printed, but counting goes on for the final check.
    if (mine != expected && ++mismatches <= 10) ADD_FAILURE() << mine << " but Python " << expected;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace float_digits_test
}  // namespace tabrix::core
