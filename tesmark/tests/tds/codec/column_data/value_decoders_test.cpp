// Time, date, fixed-length and datetime values read out of buffered bytes, each byte example
// checked at every cut.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "tds/codec/decode_cuts.hpp"
#include "tds/codec/column_data/fixed_len.hpp"
#include "tds/codec/time.hpp"

namespace tesmark {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Decoder = std::function<DecodeStep<ColumnValue>(std::span<const std::uint8_t>)>;

// A row pairs its bytes with a decoder already bound to its scale, length or code, so one checker
// serves them all. When `value` is empty, `error` must be a real string, since it is handed to
// `TdsError::protocol`; every refusal here is a protocol error.
struct ValueCase {
  const char* what;
  Decoder decode;
  Bytes bytes;
  std::optional<ColumnValue> value;  ///< none: refused with `error`
  // May be less than the bytes listed: several rows add a trailing byte that the decoder must
  // leave alone.
  std::size_t consumed;
  const char* error;
};

void check_value_cases(std::span<const ValueCase> cases) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto step = test::decode_checking_cuts(c.bytes, c.decode);
    if (c.value) {
      ASSERT_TRUE(step.done()) << (step.error() ? step.error()->display() : "needs more");
      EXPECT_EQ(step.value(), *c.value) << fmt::format("{}", step.value());
      EXPECT_EQ(step.consumed(), c.consumed);
    } else {
      // A step that merely asks for more has no error either and fails here, so each refused row
      // must be refused on the bytes it lists.
      ASSERT_NE(step.error(), nullptr);
      EXPECT_EQ(*step.error(), TdsError::protocol(c.error));
    }
  }
}

// Adapts a decoder of one type to the table's common `ColumnValue` form. `T` has to be named by
// the caller, because a lambda gives nothing to deduce it from.
template <class T>
Decoder as_value(std::function<DecodeStep<T>(std::span<const std::uint8_t>)> decode) {
  // Captured by copy, as the returned function outlives the parameter.
  return [decode](std::span<const std::uint8_t> bytes) {
    return decode(bytes).template map<ColumnValue>([](T v) { return ColumnValue::of(v); });
  };
}

// Scale and length are separate arguments so that a row can make them disagree.
Decoder time_of(std::uint8_t scale, std::uint8_t length) {
  return as_value<Time>([=](auto b) { return decode_time(b, scale, length); });
}
Decoder datetime2_of(std::uint8_t scale, std::uint8_t length) {
  return as_value<DateTime2>([=](auto b) { return decode_datetime2(b, scale, length); });
}
Decoder datetimeoffset_of(std::uint8_t scale, std::uint8_t length) {
  return as_value<DateTimeOffset>([=](auto b) { return decode_datetimeoffset(b, scale, length); });
}

// The scale fixes how many bytes the time takes: 3 for scale 0, 4 for 3 and 4, and 5 for 7. A
// length that does not match is refused with a message naming the scale, not the length.
TEST(TimeDecoders, ReadTheTimeByItsScaleThenTheDayCountThenTheOffset) {
  // 7F 51 01 is 0x01517F = 86399, the last second of a day at scale 0. The last row is one unit
  // short of midnight at scale 7, 863999999999, then day 0x0B2407 = 730119, then 0x0348 = 840
  // minutes, or 14 hours.
  const ValueCase cases[] = {
      {"scale 7, five bytes", time_of(7, 5), {0, 0, 0, 0, 1}, ColumnValue::of(Time{4294967296, 7}), 5, nullptr},
      {"scale 0, 23:59:59", time_of(0, 3), {0x7F, 0x51, 0x01}, ColumnValue::of(Time{86399, 0}), 3, nullptr},
      {"scale 4, four bytes", time_of(4, 4), {1, 2, 3, 4, 9}, ColumnValue::of(Time{0x04030201, 4}), 4, nullptr},
      {"scale 2 with four bytes shows the scale", time_of(2, 4), {0, 0, 0, 0}, {}, 0, "timen: invalid length 2"},
      {"scale 8 whatever the length", time_of(8, 5), {0, 0, 0, 0, 0}, {}, 0, "timen: invalid length 8"},
      {"date", as_value<Date>([](auto b) { return decode_date(b); }), {1, 2, 3, 4},
       ColumnValue::of(Date{0x030201}), 3, nullptr},
      {"datetime2 at scale 3: midnight of day 10", datetime2_of(3, 4), {0, 0, 0, 0, 0x0A, 0, 0},
       ColumnValue::of(DateTime2{Date{10}, Time{0, 3}}), 7, nullptr},
      {"datetime2 whose time length disagrees", datetime2_of(3, 3), {0, 0, 0, 0, 0, 0}, {}, 0,
       "timen: invalid length 3"},
      {"datetimeoffset of -1 minute", datetimeoffset_of(0, 3), {1, 0, 0, 2, 0, 0, 0xFF, 0xFF},
       ColumnValue::of(DateTimeOffset{{Date{2}, Time{1, 0}}, -1}), 8, nullptr},
      {"datetimeoffset at scale 7", datetimeoffset_of(7, 5), {0xFF, 0xBF, 0x69, 0x2A, 0xC9, 0x07, 0x24, 0x0B, 0x48, 0x03},
       ColumnValue::of(DateTimeOffset{{Date{730119}, Time{863999999999, 7}}, 840}), 10, nullptr},
  };
  check_value_cases(cases);
}

Decoder fixed_of(FixedLenCode code) {
  return [code](std::span<const std::uint8_t> b) { return decode_fixed_len_value(b, code); };
}
// Both lengths have the same type, so swapped arguments would still compile: the received one
// comes first, the declared one second.
Decoder datetimen_of(std::uint8_t received, std::uint8_t declared) {
  return [=](std::span<const std::uint8_t> b) { return decode_datetimen(b, received, declared); };
}

TEST(FixedLenDecoders, ReadEachCodesBytesAsItsKind) {
  using F = FixedLenCode;
  // Money sends its high half first: FFFFFFFF, then FFFFD8F0, together -10000 ten-thousandths, or
  // -1.0. Datetime holds signed days from 1900 and 300ths of a second, so 0x012C = 300 is one
  // second. Smalldatetime counts minutes, 0x059F = 1439 being 23:59.
  const ValueCase cases[] = {
      {"the NULL type takes no byte", fixed_of(F::Null), {0x05}, ColumnValue::null<std::int32_t>(), 0, nullptr},
      {"int1 is unsigned", fixed_of(F::Int1), {0xFE}, ColumnValue::of(std::uint8_t{254}), 1, nullptr},
      {"bit 0xFF is true", fixed_of(F::Bit), {0xFF}, ColumnValue::of(true), 1, nullptr},
      {"bit 0x00 is false", fixed_of(F::Bit), {0x00}, ColumnValue::of(false), 1, nullptr},
      {"int2 FE FF", fixed_of(F::Int2), {0xFE, 0xFF}, ColumnValue::of(std::int16_t{-2}), 2, nullptr},
      {"int4", fixed_of(F::Int4), {0x00, 0x00, 0x00, 0x80}, ColumnValue::of(std::numeric_limits<std::int32_t>::min()), 4,
       nullptr},
      {"int8", fixed_of(F::Int8), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       ColumnValue::of(std::numeric_limits<std::int64_t>::max()), 8, nullptr},
      {"float4 0.1", fixed_of(F::Float4), {0xCD, 0xCC, 0xCC, 0x3D}, ColumnValue::of(0.1f), 4, nullptr},
      {"float8 -2.5", fixed_of(F::Float8), {0, 0, 0, 0, 0, 0, 0x04, 0xC0}, ColumnValue::of(-2.5), 8, nullptr},
      {"money", fixed_of(F::Money), {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xD8, 0xFF, 0xFF}, ColumnValue::of(-1.0), 8, nullptr},
      {"smallmoney", fixed_of(F::Money4), {0x10, 0x27, 0, 0}, ColumnValue::of(1.0), 4, nullptr},
      {"datetime: a second after 1900", fixed_of(F::Datetime), {0, 0, 0, 0, 0x2C, 0x01, 0, 0},
       ColumnValue::of(DateTime{0, 300}), 8, nullptr},
      {"datetime before 1900", fixed_of(F::Datetime), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       ColumnValue::of(DateTime{-1, 0}), 8, nullptr},
      {"smalldatetime", fixed_of(F::Datetime4), {0x01, 0x00, 0x9F, 0x05}, ColumnValue::of(SmallDateTime{1, 1439}), 4,
       nullptr},
  };
  check_value_cases(cases);
}

// No length byte is among the bytes, as the caller has already read it; a NULL therefore consumes
// nothing. The declared length picks the NULL's type, and 6 is refused even then because it names
// neither type.
TEST(DatetimenDecoder, TheReceivedLengthChoosesAndTheDeclaredOneNamesTheFault) {
  const ValueCase cases[] = {
      {"NULL of a datetime column", datetimen_of(0, 8), {0x01}, ColumnValue::null<DateTime>(), 0, nullptr},
      {"NULL of a smalldatetime column", datetimen_of(0, 4), {}, ColumnValue::null<SmallDateTime>(), 0, nullptr},
      {"four bytes in a column of eight", datetimen_of(4, 8), {0x02, 0x00, 0x3C, 0x00},
       ColumnValue::of(SmallDateTime{2, 60}), 4, nullptr},
      {"eight bytes", datetimen_of(8, 8), {0x01, 0, 0, 0, 0x2C, 0x01, 0, 0}, ColumnValue::of(DateTime{1, 300}), 8, nullptr},
      {"five bytes", datetimen_of(5, 8), {0, 0, 0, 0, 0}, {}, 0, "datetimen: length of 8 is invalid"},
      {"NULL of a column of six", datetimen_of(0, 6), {}, {}, 0, "datetimen: length of 6 is invalid"},
  };
  check_value_cases(cases);
}

// These two values stay out of the table because `==` cannot judge them: a NaN differs even from
// itself, and -0.0 equals 0.0.
TEST(FixedLenDecoders, FloatsKeepTheirBitsAndKinds) {
  const auto nan = decode_fixed_len_value(Bytes{0x00, 0x00, 0xC0, 0x7F}, FixedLenCode::Float4);
  ASSERT_TRUE(nan.done());
  const auto* f = nan.value().get_if<float>();
  ASSERT_NE(f, nullptr);
  // Comparing the bits shows that the NaN came through unchanged, with no conversion through
  // another float type altering it.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(**f), 0x7FC00000u);
  const auto negative_zero = decode_fixed_len_value(Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}, FixedLenCode::Float8);
  ASSERT_TRUE(negative_zero.done());
  // Only the sign bit tells -0.0 from 0.0, so it is tested directly.
  EXPECT_TRUE(std::signbit(**negative_zero.value().get_if<double>()));
}

}  // namespace
}  // namespace tesmark
