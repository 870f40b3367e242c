/*
 * Checks the wire records for dates and times: their diagnostic text, their encoding, and the
 * conversions between scales and to the legacy datetime. The inputs sit on the edges of each
 * field, where the last accepted value and the first refused one differ by one. Encoders append to
 * a buffer the caller owns, so the encoding cases compare the buffer as well as the result.
 * Conversions truncate and never round up, and the expected numbers depend on it.
 */
#include "tesmark/date_time.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tesmark {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The extremes show that the days of a DateTime are signed 32-bit and its fragments unsigned
// 32-bit, and that both fields of a SmallDateTime print as numbers.
TEST(DateTimeText, DiagnosticsShowBothPartsInDecimalAtTheirWidthsEnds) {
  EXPECT_EQ(fmt::format("{}", DateTime{-53690, 0}), "DateTime { days: -53690, seconds_fragments: 0 }");
  EXPECT_EQ(fmt::format("{}", DateTime{std::numeric_limits<std::int32_t>::min(), 4294967295u}),
            "DateTime { days: -2147483648, seconds_fragments: 4294967295 }");
  EXPECT_EQ(fmt::format("{}", SmallDateTime{65535, 1439}), "SmallDateTime { days: 65535, seconds_fragments: 1439 }");
  EXPECT_EQ(fmt::format("{}", SmallDateTime{}), "SmallDateTime { days: 0, seconds_fragments: 0 }");
}

TEST(DateTimeText, NewerRecordsPrintTheirFieldsByNameAndDateInParentheses) {
  const DateTime2 d2{Date{730119}, Time{863999999999, 7}};
  EXPECT_EQ(fmt::format("{}", Date{16777215}), "Date(16777215)");
  EXPECT_EQ(fmt::format("{}", Time{0, 0}), "Time { increments: 0, scale: 0 }");
  EXPECT_EQ(fmt::format("{}", d2),
            "DateTime2 { date: Date(730119), time: Time { increments: 863999999999, scale: 7 } }");
  EXPECT_EQ(fmt::format("{}", DateTimeOffset{d2, -840}),
            "DateTimeOffset { datetime2: DateTime2 { date: Date(730119), time: Time { increments: 863999999999, "
            "scale: 7 } }, offset: -840 }");
}

// Scales 0 to 2 take three bytes, 3 and 4 take four, and 5 to 7 take five: each is the smallest
// whole number of bytes that holds a day at the largest scale of its group.
TEST(TimeByteLength, FollowsTheScaleAndRefusesScalesAboveSeven) {
  const std::pair<std::uint8_t, std::uint8_t> lengths[] = {{0, 3}, {1, 3}, {2, 3}, {3, 4}, {4, 4},
                                                           {5, 5}, {6, 5}, {7, 5}};
  // int{scale} makes a failure print the number; a std::uint8_t would be streamed as a character.
  for (const auto& [scale, len] : lengths) EXPECT_EQ(Time::byte_len(scale), len) << int{scale};
  for (const std::uint8_t scale : {8, 9, 255}) {
    EXPECT_EQ(Time::byte_len(scale).error(), TdsError::protocol(fmt::format("timen: invalid scale {}", scale)));
  }
}

// One record encoded into a buffer that already holds a byte, so that a failing encoder is seen
// to leave what was there.
struct EncodeCase {
  const char* what;
  std::function<std::expected<void, TdsError>(Bytes&)> encode;
  Bytes bytes;                     ///< after the leading 0xAA
  // Empty when the encoding must succeed.
  std::optional<std::string> error;  ///< the protocol or conversion text
};

TEST(DateTimeEncode, WritesLittleEndianFieldsAndRefusesWhatTheFieldCannotHold) {
  // The record is captured by value because the closure is stored in the table and called after
  // the argument has gone.
  const auto dt2 = [](DateTime2 v) { return [v](Bytes& b) { return v.encode(b); }; };
  // Fields are written lowest byte first: day 730119 is 0x0B2407 and becomes 07 24 0B, and 300
  // fragments are 0x12C and become 2C 01 00 00. The limits follow the field width, not the length
  // of a day, so 16777215 increments pass at scale 2 although a day has 8640000.
  const EncodeCase cases[] = {
      {"scale 2 at its largest", [](Bytes& b) { return Time{16777215, 2}.encode(b); }, {0xFF, 0xFF, 0xFF}, {}},
      {"scale 2 one past", [](Bytes& b) { return Time{16777216, 2}.encode(b); }, {},
       "time increments 16777216 do not fit the 3-byte field for scale 2"},
      {"scale 4 at its largest", [](Bytes& b) { return Time{0xFFFFFFFF, 4}.encode(b); }, {0xFF, 0xFF, 0xFF, 0xFF}, {}},
      {"scale 3 one past", [](Bytes& b) { return Time{0x100000000, 3}.encode(b); }, {},
       "time increments 4294967296 do not fit the 4-byte field for scale 3"},
      {"scale 7, a tick before midnight", [](Bytes& b) { return Time{863999999999, 7}.encode(b); },
       {0xFF, 0xBF, 0x69, 0x2A, 0xC9}, {}},
      {"scale 5 one past 40 bits", [](Bytes& b) { return Time{1ull << 40, 5}.encode(b); }, {},
       "time increments 1099511627776 do not fit the 5-byte field for scale 5"},
      {"scale 8", [](Bytes& b) { return Time{1, 8}.encode(b); }, {}, "timen: invalid scale 8"},
      {"date at its largest", [](Bytes& b) { return Date{16777215}.encode(b); }, {0xFF, 0xFF, 0xFF}, {}},
      {"date one past", [](Bytes& b) { return Date{16777216}.encode(b); }, {},
       "date day count 16777216 is out of the 3-byte range"},
      {"datetime2 at scale 3", dt2({Date{10}, Time{0, 3}}), {0, 0, 0, 0, 0x0A, 0, 0}, {}},
      // The time's bytes stay when the date fails after them; a bad time writes nothing.
      {"datetime2 with a bad date", dt2({Date{16777216}, Time{1, 0}}), {1, 0, 0},
       "date day count 16777216 is out of the 3-byte range"},
      {"datetime2 with a bad time", dt2({Date{16777216}, Time{1, 9}}), {}, "timen: invalid scale 9"},
      // 2000-01-01 00:00 UTC at scale 0, offset -60: 3 + 3 + 2 bytes, the offset C4 FF.
      {"datetimeoffset", [](Bytes& b) { return DateTimeOffset{{Date{730119}, Time{0, 0}}, -60}.encode(b); },
       {0, 0, 0, 0x07, 0x24, 0x0B, 0xC4, 0xFF}, {}},
      {"datetime", [](Bytes& b) { DateTime{-1, 300}.encode(b); return std::expected<void, TdsError>{}; },
       {0xFF, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0, 0}, {}},
      {"smalldatetime", [](Bytes& b) { SmallDateTime{0x1234, 1439}.encode(b); return std::expected<void, TdsError>{}; },
       {0x34, 0x12, 0x9F, 0x05}, {}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out{0xAA};
    const auto r = c.encode(out);
    Bytes expected{0xAA};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    // Compared before the result is looked at, so a failing case also pins down which bytes it
    // left behind.
    EXPECT_EQ(out, expected);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), TdsError::protocol(*c.error));
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
}

// Day 693595, counted from 0001-01-01 as day 0, is 1900-01-01 and becomes day 0 of the legacy
// type. Its time unit is 1/300 of a second: noon is 432000000000 increments at scale 7, or 43200
// seconds, which gives 12960000 fragments.
TEST(DateTime2ToDateTime, CountsFrom1900AndTruncatesFragments) {
  struct Case {
    DateTime2 in;
    // Each case sets one of out and error; the loop reads error unchecked when out is empty.
    std::optional<DateTime> out;
    std::optional<TdsError> error;
  };
  // The pair at scale 9 brackets one fragment: 3333333 ns times 300 is just under 10^9 and gives
  // 0, while 3333334 ns is just over and gives 1.
  const Case cases[] = {
      {{Date{693594}, Time{0, 7}}, {},
       TdsError::conversion(
           "invalid datetime, expecting a date not earlier than 1900-01-01 but got 693594 days after year 1")},
      {{Date{693595}, Time{432000000000, 7}}, DateTime{0, 12960000}, {}},
      {{Date{693595}, Time{863999999999, 7}}, DateTime{0, 25919999}, {}},
      // A third of a fragment short of the next one stays with the earlier.
      {{Date{693596}, Time{3333333, 9}}, DateTime{1, 0}, {}},
      {{Date{693596}, Time{3333334, 9}}, DateTime{1, 1}, {}},
      {{Date{693595}, Time{1, 8}}, DateTime{0, 0}, {}},
      {{Date{693595}, Time{1, 10}}, {}, TdsError::protocol("invalid datetime2 scale 10, expected 0..=9")},
      // The date is checked before the scale; no upper bound applies.
      {{Date{0}, Time{1, 10}}, {},
       TdsError::conversion("invalid datetime, expecting a date not earlier than 1900-01-01 but got 0 days after year 1")},
      {{Date{16777215}, Time{86399, 0}}, DateTime{16777215 - 693595, 25919700}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.in));
    const auto r = datetime2_to_datetime(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(RescaleTime, ScalesThroughDoublesAndTruncates) {
  // Going from scale 7 to 3 divides by 10^4: 12345.6789 is cut to 12345. The way back multiplies
  // and cannot restore the lost digits, giving 123450000.
  EXPECT_EQ(rescale_time({123456789, 7}, 3), (Time{12345, 3}));
  EXPECT_EQ(rescale_time({12345, 3}, 7), (Time{123450000, 7}));
  EXPECT_EQ(rescale_time({999, 3}, 0), (Time{0, 0}));
  // The product is far beyond 64 bits and stops at the largest value instead of wrapping.
  EXPECT_EQ(rescale_time({18446744073709551615ull, 0}, 7), (Time{18446744073709551615ull, 7}));
  // The same scale returns the time as it is, even where doubles would lose digits.
  EXPECT_EQ(rescale_time({18446744073709551615ull, 7}, 7), (Time{18446744073709551615ull, 7}));
  // A declared scale of 8 is refused by the length that follows, not here.
  const Time eight = rescale_time({123456789, 7}, 8);
  EXPECT_EQ(eight, (Time{1234567890, 8}));
  EXPECT_EQ(Time::byte_len(eight.scale).error(), TdsError::protocol("timen: invalid scale 8"));
}

// The factor is 10^(9 - scale), so one increment at scale 7 is 100 ns. From scale 9 upwards the
// factor stays 1, which is why 5 at scale 12 is still 5.
TEST(TimeNanoseconds, MultipliesBySecondsScaleAndSaturates) {
  EXPECT_EQ(time_nanoseconds({1, 7}), 100u);
  EXPECT_EQ(time_nanoseconds({5, 9}), 5u);
  EXPECT_EQ(time_nanoseconds({5, 12}), 5u);
  EXPECT_EQ(time_nanoseconds({86399, 0}), 86399000000000u);
  // The ceiling is the largest signed 64-bit value, although the increments themselves are
  // unsigned; the next case shows that the ceiling itself passes unchanged.
  EXPECT_EQ(time_nanoseconds({18446744073709551615ull, 0}), 9223372036854775807u);
  EXPECT_EQ(time_nanoseconds({9223372036854775807ull, 9}), 9223372036854775807u);
}

}  // namespace
}  // namespace tesmark
