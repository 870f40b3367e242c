/*
 * Checks how decimal and money values are read from wire bytes and how decimals are written as
 * text. Tables of hand-made bytes go through decode_checking_cuts, which also tries the shorter
 * prefixes, so asking for more bytes is tested along with the values. The text form is checked
 * against fixed strings first. Then Python's decimal module produces thousands of random wire
 * values with their text, and both decoding and printing must agree with it.
 */
#include "tesmark/tds/codec/numeric.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tds/codec/decode_cuts.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tesmark {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 2^127 - 1, the largest __int128. The low half is an unsigned literal so that it widens with
// zeros; a signed -1 would set the upper bits too.
constexpr __int128 kNumericMax = (static_cast<__int128>(0x7FFFFFFFFFFFFFFF) << 64) | 0xFFFFFFFFFFFFFFFFull;

// The length byte counts the sign as well, so eight magnitude bytes go with length 9. It is passed
// in, not computed, and the caller must keep the two in step.
Bytes numeric_bytes(std::uint8_t length, std::uint8_t sign, Bytes magnitude) {
  Bytes out{length, sign};
  out.insert(out.end(), magnitude.begin(), magnitude.end());
  return out;
}

TEST(DecodeNumeric, ReadsSignAndMagnitudeAndRefusesWhatTheFormCannotHold) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint8_t scale;
    // The two levels differ: an empty outer optional means an error is expected, while a filled
    // outer one holding an empty inner one means a successfully read NULL.
    std::optional<std::optional<Numeric>> value;  ///< none: refused
    // Compared for decoded values; the refused cases put 0 here and it is not looked at.
    std::size_t consumed;
    const char* error;
  };
  // Magnitudes are little-endian, so the last byte is the highest. 0x80 there makes exactly 2^127,
  // one more than fits, and 0x7F above fifteen 0xFF bytes makes 2^127 - 1, which still fits.
  Bytes top_set(15, 0x00);
  top_set.push_back(0x80);
  Bytes top_clear(15, 0xFF);
  top_clear.push_back(0x7F);
  // Sign byte 1 is positive and 0 negative: 39 30 00 00 is 0x3039 = 12345, which at scale 2 is
  // 123.45. With bytes 06 02 both length and sign are wrong, and the sign error must win. The NULL
  // case has a spare byte after it that must stay unread.
  const Case cases[] = {
      {"NULL takes its length byte", {0x00, 0x01}, 2, std::optional<Numeric>{}, 1, nullptr},
      {"123.45", {0x05, 0x01, 0x39, 0x30, 0x00, 0x00}, 2, Numeric{12345, 2}, 6, nullptr},
      {"-123.45", {0x05, 0x00, 0x39, 0x30, 0x00, 0x00}, 2, Numeric{-12345, 2}, 6, nullptr},
      {"eight bytes", numeric_bytes(9, 1, Bytes(8, 0xFF)), 0, Numeric{static_cast<__int128>(~0ull), 0}, 10, nullptr},
      {"twelve bytes: 2^64", numeric_bytes(13, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), 4,
       Numeric{-(static_cast<__int128>(1) << 64), 4}, 14, nullptr},
      {"sixteen bytes below 2^127", numeric_bytes(17, 1, top_clear), 38, Numeric{kNumericMax, 38}, 18, nullptr},
      {"sixteen bytes at 2^127", numeric_bytes(17, 1, top_set), 0, {}, 0,
       "decimal/numeric: magnitude exceeds the representable range"},
      {"length 6, after the sign", {0x06, 0x01, 0, 0, 0, 0, 0}, 0, {}, 0, "decimal/numeric: invalid length of 6 received"},
      {"sign 2 before the length", {0x06, 0x02}, 0, {}, 0, "decimal: invalid sign"},
      {"sign 2 of a good length", {0x05, 0x02, 0, 0, 0, 0}, 0, {}, 0, "decimal: invalid sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto step = test::decode_checking_cuts(c.bytes, [&](auto span) { return decode_numeric(span, c.scale); });
    if (c.value) {
      ASSERT_TRUE(step.done());
      EXPECT_EQ(step.value(), *c.value);
      EXPECT_EQ(step.consumed(), c.consumed);
    } else {
      ASSERT_NE(step.error(), nullptr);
      EXPECT_EQ(*step.error(), TdsError::protocol(c.error));
    }
  }
}

TEST(DecodeMoney, DividesTenThousandthsAndRefusesOtherLengthsBeforeReading) {
  struct Case {
    Bytes bytes;
    std::uint8_t length;
    std::optional<std::optional<double>> value;
    std::size_t consumed;
  };
  // Eight-byte money sends its high 32 bits first, each half little-endian. FF FF FF FF F0 D8 FF
  // FF is high -1 and low 0xFFFFD8F0, together -10000, so -1.0. A lone 1 in the high half is 2^32
  // / 10000 = 429496.7296. Length 0 is NULL and leaves the 0x99 unread.
  const Case cases[] = {
      {{0x10, 0x27, 0x00, 0x00}, 4, 1.0, 4},
      {{0xF0, 0xD8, 0xFF, 0xFF}, 4, -1.0, 4},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xD8, 0xFF, 0xFF}, 8, -1.0, 8},
      {{0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00}, 8, 1.0, 8},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 8, 429496.7296, 8},
      {{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, 8, 922337203685477.5807, 8},
      {{0x99}, 0, std::optional<double>{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << int{c.length});
    const auto step = test::decode_checking_cuts(c.bytes, [&](auto span) { return decode_money(span, c.length); });
    ASSERT_TRUE(step.done());
    EXPECT_EQ(step.value(), *c.value);
    EXPECT_EQ(step.consumed(), c.consumed);
  }
  for (const std::uint8_t length : {1, 5, 16}) {
    const auto step = decode_money({}, length);
    ASSERT_NE(step.error(), nullptr) << "nothing is awaited for a length that is refused anyway";
    EXPECT_EQ(*step.error(), TdsError::protocol(fmt::format("money: length of {} is invalid", length)));
  }
}

TEST(NumericText, PadsTheFractionToTheScaleAndKeepsAPointAtScaleZero) {
  // The minus sign must survive a zero whole part: -5 at scale 1 is "-0.5". For -1 at scale 38, 37
  // zeros stand between the point and the 1.
  const std::pair<Numeric, const char*> cases[] = {
      {{12345, 2}, "123.45"},
      {{-5, 1}, "-0.5"},
      {{7, 0}, "7.0"},
      {{123, 0}, "123.0"},
      {{0, 3}, "0.000"},
      {{-1, 38}, "-0.00000000000000000000000000000000000001"},
      {{kNumericMax, 0}, "170141183460469231731687303715884105727.0"},
      {{-kNumericMax, 38}, "-1.70141183460469231731687303715884105727"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.to_text(), text);
  EXPECT_EQ(fmt::format("{}", Numeric{-12345, 2}), "Numeric { value: -12345, scale: 2 }");
}

// Python's decimal writes the number of random wire bytes; ours must read and write the same.
constexpr std::string_view kNumericOracle = R"PY(
import random
from decimal import Decimal, getcontext
getcontext().prec = 80
rng = random.Random(102)
for _ in range(3000):
    bits = rng.choice([1, 31, 32, 63, 64, 95, 96, 126, 127, rng.randrange(1, 128)])
    magnitude = rng.randrange(0, 1 << bits)
    sign = rng.randrange(0, 2)
    scale = rng.randrange(0, 39)
    width = 4 if magnitude < 1 << 32 else 8 if magnitude < 1 << 64 else 12 if magnitude < 1 << 96 else 16
    wire = bytes([width + 1, sign]) + magnitude.to_bytes(width, "little")
    text = format(Decimal(magnitude if sign else -magnitude).scaleb(-scale), "f")
    if scale == 0:
        text += ".0"
    if not sign and magnitude == 0:
        text = text.lstrip("-")
    print(wire.hex(), scale, text)
)PY";

TEST(NumericOracle, WireBytesReadAsPythonsDecimalWritesThem) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto printed = tabrix::core::test::python_output(kNumericOracle, {});
  ASSERT_TRUE(printed.has_value()) << "the oracle failed";
  std::istringstream lines(*printed);
  std::size_t compared = 0;
  // Each printed line holds the wire bytes in hex, the scale and the expected text. The loop ends
  // when no further hex word can be read.
  for (std::string hex, text; lines >> hex;) {
    unsigned scale = 0;
    lines >> scale >> text;
    Bytes wire;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      wire.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    const auto step = decode_numeric(wire, static_cast<std::uint8_t>(scale));
    ASSERT_TRUE(step.done()) << hex;
    ASSERT_TRUE(step.value().has_value());
    EXPECT_EQ(step.consumed(), wire.size());
    // A zero magnitude with a negative sign byte is expected without a minus, since the integer
    // value has no negative zero.
    EXPECT_EQ(step.value()->to_text(), text) << hex << " at scale " << scale;
    ++compared;
  }
  // Without this count, empty or shortened output from Python would pass after comparing few lines
  // or none.
  EXPECT_EQ(compared, 3000u);
}

}  // namespace
}  // namespace tesmark
