/*
 * Checks Decimal, a sign, a magnitude below 2^96 and a scale from 0 to 28, whose value is the
 * magnitude divided by ten to the scale. Short tables first fix reading, refusal, writing,
 * rounding and ordering on chosen edges. The last test then sends the whole corpus through
 * Python's decimal module and through this code, and compares the two line by line. Refused texts
 * come back as invalidInput errors carrying one of the fixed messages.
 */
#include "qvr-connect/values/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "values/decimal_corpus.hpp"

namespace qvr::connect {
namespace decimal_test {

namespace test = tabrix::core::test;

// Magnitudes run up to 2^96 - 1, more than a 64-bit integer holds, so the digits are peeled off
// the low end and put in front: 305 builds 5, 05, 305. The do-while makes zero come out as 0 and
// not as an empty text.
std::string magnitude_text(Decimal::Magnitude m) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<unsigned>(m % 10)));
    m /= 10;
  } while (m != 0);
  return out;
}


TEST(Decimal, ReadsPlainAndExponentForms) {
  struct Case {
    std::string_view text;
    bool negative;
    std::string_view magnitude;
    std::uint32_t scale;
  };
  // The scale is the count of digits after the point less the exponent. 1.5E-2 has one such digit
  // and exponent -2, so 15 at scale 3; 1.20e1 gives 120 at scale 1, its trailing zero kept. Where
  // that would go below zero the magnitude grows instead: 1e3 is 1000 at scale 0. With zero digits
  // a huge positive exponent changes nothing, so it is accepted.
  const Case cases[] = {
      {"12.50", false, "1250", 2},
      {"1e3", false, "1000", 0},
      {"1.5E-2", false, "15", 3},
      {"-0.50", true, "50", 2},
      {"+3", false, "3", 0},
      {"12.", false, "12", 0},
      {".5", false, "5", 1},
      {"-.5", true, "5", 1},
      {"007.10", false, "710", 2},
      {"-0.00", false, "0", 2},  // zero has no sign
      {"1.20e1", false, "120", 1},
      {"1E+2", false, "100", 0},
      {"0e-28", false, "0", 28},
      {"0e99999999999999999999", false, "0", 0},
      {kLargest, false, kLargest, 0},
      {"-7922816251426433759354395033.5", true, kLargest, 1},
      {"0.0000000000000000000000000001", false, "1", 28},
  };
  for (const Case& c : cases) {
    const auto d = parse_decimal_text(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message;
    EXPECT_EQ(d->negative(), c.negative) << c.text;
    EXPECT_EQ(magnitude_text(d->magnitude()), c.magnitude) << c.text;
    EXPECT_EQ(d->scale(), c.scale) << c.text;
  }
}

TEST(Decimal, RefusesWhatItCannotHoldWithTheReadersWords) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Some rows break two rules and fix which is reported. 1 followed by 29 decimal zeros is 10^29
  // as a magnitude and also has scale 29: overflow wins. With all zeros the magnitude fits, so the
  // scale is named. 792281625142643375935439503.36e2 loses its point to the exponent and becomes
  // exactly 2^96, one too many.
  const Case cases[] = {
      {"", kDecimalEmptyMessage},
      {"abc", kDecimalUnknownCharacterMessage},
      {" 1", kDecimalUnknownCharacterMessage},
      {"1 ", kDecimalUnknownCharacterMessage},
      {"1_000", kDecimalUnknownCharacterMessage},
      {"+-1", kDecimalUnknownCharacterMessage},
      {"-", kDecimalNoDigitsMessage},
      {".", kDecimalNoDigitsMessage},
      {"1..2", kDecimalTwoPointsMessage},
      {"1e", kDecimalExponentMessage},
      {"1e+", kDecimalExponentMessage},
      {"1e5e3", kDecimalExponentMessage},
      {"e5", kDecimalNoDigitsMessage},
      {"-e5", kDecimalNoDigitsMessage},
      {"NaN", kDecimalUnknownCharacterMessage},
      {"inf", kDecimalUnknownCharacterMessage},
      {std::string(kTooLarge), kDecimalOverflowMessage},
      {"-" + std::string(kTooLarge), kDecimalOverflowMessage},
      {"792281625142643375935439503.36e2", kDecimalOverflowMessage},
      {"1e29", kDecimalOverflowMessage},
      {"0.00000000000000000000000000001", kDecimalScaleMessage},
      {"1.00000000000000000000000000000", kDecimalOverflowMessage},
      {"0.00000000000000000000000000000", kDecimalScaleMessage},
      {"1e-29", kDecimalScaleMessage},
  };
  for (const Case& c : cases) {
    const auto d = parse_decimal_text(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error(), connect_error(ConnectorErrorKind::invalidInput, std::string(c.message))) << c.text;
  }
  // A plain reading that fails without an "e" keeps its own refusal; the exponent reader is not
  // asked.
  EXPECT_EQ(Decimal::parse_scientific("abc").error().message, kDecimalExponentMessage);
  // parse_decimal_text reads this same text as 1000; the plain reader alone does not take an
  // exponent.
  EXPECT_FALSE(Decimal::parse_plain("1e3").has_value());
}

TEST(Decimal, FromPartsChecksTheBoundaries) {
  const Decimal::Magnitude limit = Decimal::kMagnitudeLimit;
  EXPECT_TRUE(Decimal::from_parts(false, limit - 1, 28).has_value());
  EXPECT_EQ(Decimal::from_parts(true, limit, 0).error().message, kDecimalOverflowMessage);
  EXPECT_EQ(Decimal::from_parts(false, 1, 29).error().message, kDecimalScaleMessage);
  EXPECT_FALSE(Decimal::from_parts(true, 0, 3)->negative());
  // The least int64 has no positive counterpart in int64, so its magnitude, 2^63, must be formed
  // without negating it in that type.
  EXPECT_EQ(Decimal::from_int(INT64_MIN).to_text(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_int(0), Decimal());
}

TEST(Decimal, TextsNormalisedAndWithScale) {
  struct Case {
    std::string_view text;
    std::string_view normalised;
    std::string_view with_scale;
  };
  // to_text drops zeros only after the point: 12.50 is 1250 at scale 2 and becomes 125 at scale 1,
  // while 100 at scale 0 stays whole. to_text_with_scale writes as many decimals as the scale
  // says. Neither turns to an exponent for 1e21, which is written out in full.
  const Case cases[] = {
      {"100", "100", "100"},
      {"-0.50", "-0.5", "-0.50"},
      {"0.00", "0", "0.00"},
      {"12.50", "12.5", "12.50"},
      {"3.000", "3", "3.000"},
      {"0.10", "0.1", "0.10"},
      {"-0.0000000000000000000000000001", "-0.0000000000000000000000000001", "-0.0000000000000000000000000001"},
      {"1e21", "1000000000000000000000", "1000000000000000000000"},
      {"1000.0", "1000", "1000.0"},
  };
  for (const Case& c : cases) {
    const Decimal d = parse_decimal_text(c.text).value();
    EXPECT_EQ(d.to_text(), c.normalised) << c.text;
    EXPECT_EQ(d.to_text_with_scale(), c.with_scale) << c.text;
  }
  EXPECT_EQ(Decimal::from_parts(false, 100, 0)->to_text(), "100");
}

TEST(Decimal, WholeValuesAndDoubles) {
  EXPECT_EQ(parse_decimal_text("5.00")->to_int64(), 5);
  EXPECT_EQ(parse_decimal_text("5.5")->to_int64(), std::nullopt);
  EXPECT_EQ(parse_decimal_text("9223372036854775807")->to_int64(), INT64_MAX);
  // The magnitude here is 9223372036854775808000, past 64 bits until the three decimal zeros are
  // taken off. The range check must therefore apply to the whole value, not to the stored
  // magnitude.
  EXPECT_EQ(parse_decimal_text("-9223372036854775808.000")->to_int64(), INT64_MIN);
  EXPECT_EQ(parse_decimal_text("9223372036854775808")->to_int64(), std::nullopt);
  EXPECT_EQ(parse_decimal_text("-9223372036854775809")->to_int64(), std::nullopt);
  EXPECT_EQ(parse_decimal_text("0.1")->to_double(), 0.1);
  EXPECT_EQ(parse_decimal_text("-2.5e-3")->to_double(), -0.0025);
  // A double keeps 53 significant bits, so 2^96 - 1 rounds up to 2^96.
  EXPECT_EQ(parse_decimal_text(kLargest)->to_double(), 79228162514264337593543950336.0);
  // Exactly halfway between two doubles: ties go to the even one.
  EXPECT_EQ(parse_decimal_text("9007199254740993")->to_double(), 9007199254740992.0);
}

TEST(Decimal, RescalesTiesAwayFromZeroAndRefusesOverflow) {
  // Rounding to even would give 2 here and 0.12 for 0.125 below.
  EXPECT_EQ(parse_decimal_text("2.5")->rescaled(0)->to_text_with_scale(), "3");
  EXPECT_EQ(parse_decimal_text("-2.5")->rescaled(0)->to_text_with_scale(), "-3");
  EXPECT_EQ(parse_decimal_text("0.125")->rescaled(2)->to_text_with_scale(), "0.13");
  EXPECT_EQ(parse_decimal_text("-0.004")->rescaled(2)->to_text_with_scale(), "0.00");
  EXPECT_EQ(parse_decimal_text("1.5")->rescaled(3)->to_text_with_scale(), "1.500");
  EXPECT_EQ(parse_decimal_text(kLargest)->rescaled(1).error().message, kDecimalOverflowMessage);
  EXPECT_EQ(parse_decimal_text("1")->rescaled(29).error().message, kDecimalScaleMessage);
  EXPECT_EQ(parse_decimal_text("7922816251426433759354395033.5")->rescaled(0)->to_text(), "7922816251426433759354395034");
}

TEST(Decimal, OrdersByValue) {
  const auto d = [](std::string_view text) { return parse_decimal_text(text).value(); };
  // Equality goes by value and ignores the scale, which is why tests that care about the scale
  // compare it separately.
  EXPECT_EQ(d("1.0"), d("1.00"));
  EXPECT_EQ(d("-0.0"), d("0"));
  EXPECT_LT(d("-1"), d("0.0000000000000000000000000001"));
  EXPECT_LT(d("-2"), d("-1.5"));
  // Bringing both to scale 1 would multiply kLargest by ten, past what a Decimal holds, so
  // ordering cannot rely on rescaled().
  EXPECT_LT(d("7922816251426433759354395033.4"), d(kLargest));
  EXPECT_GT(d("0.3"), d("0.2999999999999999999999999999"));
}

// For each text: "E" when refused, else the sign and magnitude, the scale, the normalised text,
// the comparison with the next text, and the value rescaled to two scales (by the case's index),
// "E" where that overflows.
constexpr std::string_view kDecimalOracle = R"(
import sys
from decimal import Decimal, Context, ROUND_HALF_UP, InvalidOperation
ctx = Context(prec=200, rounding=ROUND_HALF_UP, Emax=999999, Emin=-999999)
LIMIT = 2 ** 96
def read(text):
    d = ctx.create_decimal(text)
    sign, digits, exp = d.as_tuple()
    mag = int(''.join(map(str, digits)))
    scale = 0 if exp > 0 else -exp
    if exp > 0:
        mag *= 10 ** exp
    if mag >= LIMIT or scale > 28:
        return None
    return (sign == 1 and mag != 0, mag, scale)
def text(v):
    neg, mag, scale = v
    s = str(mag).rjust(scale + 1, '0')
    if scale:
        s = s[:-scale] + '.' + s[-scale:]
    return ('-' if neg else '') + s
def value(v):
    neg, mag, scale = v
    return Decimal(-mag if neg else mag).scaleb(-scale, ctx)
def rescale(v, s):
    q = ctx.quantize(value(v), Decimal(1).scaleb(-s))
    sign, digits, exp = q.as_tuple()
    mag = int(''.join(map(str, digits)))
    if mag >= LIMIT:
        return 'E'
    return text((sign == 1 and mag != 0, mag, s))
texts = open(sys.argv[1]).read().split('\n')[:-1]
values = [read(t) for t in texts]
out = []
for i, v in enumerate(values):
    if v is None:
        out.append('E')
        continue
    neg, mag, scale = v
    norm = (neg, mag, scale)
    while norm[2] > 0 and norm[1] % 10 == 0:
        norm = (norm[0], norm[1] // 10, norm[2] - 1)
    nxt = values[i + 1] if i + 1 < len(values) else None
    if nxt is None:
        cmp = '?'
    else:
        a, b = value(v), value(nxt)
        cmp = '<' if a < b else ('>' if a > b else '=')
    out.append(' '.join([('-' if neg else '+') + str(mag), str(scale), text(norm), cmp,
                         rescale(v, i % 29), rescale(v, (i * 7 + 3) % 29)]))
print('\n'.join(out))
)";

TEST(Decimal, AgreesWithPythonsDecimalOverSixtyThousandTexts) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> texts = decimal_oracle_texts();
  const auto printed = test::python_output(kDecimalOracle, texts);
  ASSERT_TRUE(printed.has_value());
  std::istringstream lines(*printed);
  // Everything is parsed before comparing, because each case is also ordered against its
  // successor; a refused text keeps its place as nullopt so indexes stay in step with Python's
  // lines.
  std::vector<std::optional<Decimal>> values;
  for (const std::string& t : texts) {
    auto d = parse_decimal_text(t);
    values.push_back(d ? std::optional<Decimal>(*d) : std::nullopt);
  }
  int mismatches = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string expected;
    // Read for refused texts too: the oracle prints one line per text, and skipping one would
    // shift all later comparisons.
    ASSERT_TRUE(std::getline(lines, expected)) << "the oracle printed too few lines";
    std::string mine = "E";
    if (const auto& v = values[i]) {
      // The text with scale reads back as the very same digits and scale.
      const auto again = Decimal::parse_plain(v->to_text_with_scale());
      EXPECT_TRUE(again && again->magnitude() == v->magnitude() && again->scale() == v->scale() &&
                  again->negative() == v->negative())
          << texts[i];
      const auto next = i + 1 < values.size() ? values[i + 1] : std::nullopt;
      const char* cmp = !next ? "?" : (*v < *next ? "<" : (*v > *next ? ">" : "="));
      // The two calls below use i % 29 and (i * 7 + 3) % 29, which keep to the valid scales 0 to
      // 28; case 4 is rescaled to 4 and to 2.
      const auto rescale = [&](std::uint32_t s) {
        const auto r = v->rescaled(s);
        return r ? r->to_text_with_scale() : std::string("E");
      };
      mine = (v->negative() ? "-" : "+") + magnitude_text(v->magnitude()) + " " + std::to_string(v->scale()) + " " +
             v->to_text() + " " + cmp + " " + rescale(static_cast<std::uint32_t>(i % 29)) + " " +
             rescale(static_cast<std::uint32_t>((i * 7 + 3) % 29));
    } else {
      ++refused;
    }
    // ++mismatches runs only when the lines differ, so every difference is counted but just the
    // first ten are printed.
    if (mine != expected && ++mismatches <= 10) ADD_FAILURE() << texts[i] << ": " << mine << " but Python " << expected;
  }
  EXPECT_EQ(mismatches, 0);
  // Both sides of the boundary are exercised, not only one.
  EXPECT_GT(refused, 1000u);
  // More than half refused would mean the corpus mostly tests refusal and leaves the arithmetic
  // thinly covered.
  EXPECT_LT(refused, texts.size() / 2);
}

}  // namespace decimal_test
}  // namespace qvr::connect
