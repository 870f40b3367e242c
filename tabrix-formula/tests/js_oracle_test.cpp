// The script-compatible conversions checked against the scripting engine itself: Node reads every
// generated sample in one process and prints its own answer, a line a sample.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "oracle_agreement.hpp"

namespace tabrix::formula {
namespace {

using core::test::CaseRandom;
using core::test::hex_line;
using core::test::node_answers;
using test::bytes_double;
using test::double_bytes;
using test::expect_agreement;

constexpr std::size_t kSamples = 100'000;

std::string number_bits(double x) {
  return std::isnan(x) ? "NaN" : hex_line(double_bytes(x));
}

std::string describe_number(const std::string& sample) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", bytes_double(sample));
  std::string out = buf;
  if (sample.size() > 8) out += " with " + std::to_string(static_cast<unsigned char>(sample[8]));
  return out;
}

// Doubles from everywhere a printer or rounder goes wrong: any bit pattern, subnormals, the edges
// of the plain form (1e21, 1e-7), integers, short decimals and values a few units from them.
double draw_double(CaseRandom& random) {
  switch (random.below(7)) {
    case 0: return std::bit_cast<double>(random.next());
    case 1: return std::bit_cast<double>(random.next() & 0x800F'FFFF'FFFF'FFFFu);
    case 2: {
      const double edges[] = {1e21, 1e-7, 1e-6, 1e20, 1e15, 9007199254740992.0, 0.5, 1.0};
      const auto u = std::bit_cast<std::int64_t>(random.pick(edges)) + static_cast<std::int64_t>(random.below(9)) - 4;
      return (random.chance(2) ? -1 : 1) * std::bit_cast<double>(u);
    }
    case 3: return static_cast<double>(static_cast<std::int64_t>(random.next() >> random.below(64)));
    case 4: {
      const double k = static_cast<double>(random.below(2'000'000)) - 1'000'000;
      return k / std::pow(10.0, static_cast<double>(random.below(12)));
    }
    case 5: {
      const double mantissa = static_cast<double>(random.below(1'000'000'000)) / 1e9;
      return mantissa * std::pow(10.0, static_cast<double>(random.below(60)) - 30);
    }
    default: {
      const double special[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), 5e-324, 1.7976931348623157e308};
      return random.pick(special);
    }
  }
}

TEST(JsOracle, NumberToTextPrintsAsStringOfANumber) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) samples.push_back(double_bytes(draw_double(random)));
  const auto answers = node_answers("b => String(b.readDoubleBE(0))", samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers, [](const std::string& s) { return js_number_to_text(bytes_double(s)); },
      describe_number);
}

TEST(JsOracle, TextToNumberReadsAsNumberOfAText) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  const char* const pieces[] = {"0", "1", "5", "9", "12345678901234567890", ".", "e", "E", "+", "-",
                                "x", "X", "b", "B", "o", "O", "a", "f", "F", "g", "_", "Infinity",
                                "infinity", " ", "\t", "\n", "\u00A0", "\u2028", "\uFEFF", "\u0085",
                                "\u3000", "\u200B", "\u180E", "0x", "0b", "0o", "00"};
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    std::string text;
    switch (random.below(4)) {
      case 0: {  // loose pieces
        for (std::uint64_t n = 1 + random.below(6); n > 0; --n) text += random.pick(pieces);
        break;
      }
      case 1: {  // decimal literals of any length and exponent
        if (random.chance(3)) text += random.chance(2) ? "-" : "+";
        for (std::uint64_t n = random.below(random.chance(5) ? 60 : 20); n > 0; --n)
          text += static_cast<char>('0' + random.below(10));
        if (random.chance(2)) {
          text += '.';
          for (std::uint64_t n = random.below(25); n > 0; --n) text += static_cast<char>('0' + random.below(10));
        }
        if (random.chance(2)) text += (random.chance(2) ? "e" : "E") + std::to_string(static_cast<int>(random.below(800)) - 400);
        break;
      }
      case 2: {  // near the midpoint of two neighbouring doubles, where rounding is hardest
        const double x = std::fabs(draw_double(random));
        if (!std::isfinite(x)) break;
        const long double mid = (static_cast<long double>(x) + std::nextafter(x, 1e308)) / 2;
        char buf[80];
        std::snprintf(buf, sizeof buf, "%.*Le", static_cast<int>(16 + random.below(12)), mid);
        text = buf;
        break;
      }
      default: {  // prefixed integers past 53 bits
        const char* const prefixes[] = {"0x", "0X", "0b", "0o", "-0x", "0B"};
        const std::string prefix = random.pick(prefixes);
        const int radix = prefix.back() == 'x' || prefix.back() == 'X' ? 16 : prefix.back() == 'o' ? 8 : 2;
        text = prefix;
        for (std::uint64_t n = 1 + random.below(radix == 2 ? 90 : 30); n > 0; --n)
          text += "0123456789abcdefABCDEF"[random.below(radix == 16 ? 22 : static_cast<std::uint64_t>(radix))];
        break;
      }
    }
    samples.push_back(std::move(text));
  }
  const auto answers = node_answers("b => bits(Number(b.toString('utf8')))", samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers, [](const std::string& s) { return number_bits(js_string_to_number(s)); },
      [](const std::string& s) { return "'" + s + "'"; });
}

TEST(JsOracle, ToFixedRoundsAsNumberToFixed) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const auto decimals = static_cast<int>(random.chance(2) ? random.below(21) : random.below(101));
    double x = draw_double(random);
    if (random.chance(3)) {
      // An exact tie at `decimals` places: an odd multiple of 2^-(decimals+1).
      const double k = static_cast<double>(random.below(1 << 20) | 1);
      x = (random.chance(2) ? -k : k) * std::ldexp(1.0, -(decimals + 1));
    }
    samples.push_back(double_bytes(x) + static_cast<char>(decimals));
  }
  const auto answers = node_answers("b => b.readDoubleBE(0).toFixed(b[8])", samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) { return js_to_fixed(bytes_double(s), static_cast<unsigned char>(s[8])); },
      describe_number);
}

TEST(JsOracle, GroupedFixedShowsAsIntlNumberFormat) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const auto decimals = static_cast<int>(random.below(21));
    double x = draw_double(random);
    if (random.chance(3)) {
      // Shortest digits that end in 5 just past the last decimal shown: 1.005, 999.995.
      const double k = static_cast<double>(random.below(100'000'000) * 10 + 5);
      x = k / std::pow(10.0, static_cast<double>(decimals + 1));
      if (random.chance(2)) x = -x;
    }
    samples.push_back(double_bytes(x) + static_cast<char>(decimals));
  }
  const auto answers = node_answers(R"((() => {
      const formats = [];
      return b => (formats[b[8]] ??= new Intl.NumberFormat('en-US', {minimumFractionDigits: b[8],
          maximumFractionDigits: b[8]})).format(b.readDoubleBE(0));
    })())", samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) { return js_grouped_fixed(bytes_double(s), static_cast<unsigned char>(s[8])); },
      describe_number);
}

// Texts of ASCII, two- and three-byte characters and characters beyond U+FFFF, with the script
// engine's white space among them.
std::string draw_text(CaseRandom& random, std::uint64_t max_chars) {
  const char* const chars[] = {"a", "Z", "0", " ", "\u00E9", "\u20AC", "\u4E2D", "\uFFFF", "\U0001F600",
                               "\U00010000", "\U0010FFFF", "\u00A0", "\u3000", "\uFEFF", "\u0085", "\t"};
  std::string text;
  for (std::uint64_t n = random.below(max_chars + 1); n > 0; --n) text += random.pick(chars);
  return text;
}

TEST(JsOracle, LengthAndSliceCountUtf16UnitsAsStringsDo) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::string text = draw_text(random, 12);
    samples.push_back(std::string{static_cast<char>(random.below(26)), static_cast<char>(random.below(26))} + text);
  }
  const auto answers = node_answers(R"(b => { const s = b.subarray(2).toString('utf8');
      return s.length + ' ' + hex(s.slice(b[0], b[1])) + ' ' + hex(s.trim()); })", samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) {
        const std::string_view text = std::string_view(s).substr(2);
        return std::to_string(js_text_length(text)) + " " +
               hex_line(js_slice(text, static_cast<unsigned char>(s[0]), static_cast<unsigned char>(s[1]))) + " " +
               hex_line(core::trim_js_space(text));
      },
      [](const std::string& s) { return hex_line(s); });
}

}  // namespace
}  // namespace tabrix::formula
