/*
 * Pins the exact bytes that column values are written as, and the exact errors for values that
 * cannot be written. `encode_column_value` is called in two ways: without a column, where the
 * output starts with its own type description, and with a column type, where the output has only
 * the form that column expects. Expected output stands in the tables as hex text, which `hex`
 * expands and `same_bytes` compares. The last test feeds the column-typed output to the decoder
 * and expects the value it began with.
 */
#include "tds/codec/value_encoding.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tds/codec/column_data/var_len.hpp"
#include "tesmark/tds/codec/rpc.hpp"

namespace tesmark {
namespace value_encoding_test {

using Bytes = std::vector<std::uint8_t>;

/// "26 04 00" as bytes; "x12" repeats the byte before it 12 times in all ("00x16").
Bytes hex(std::string_view text) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == 'x') {
      // The count runs up to the next space or the end of the text, so a repeat may be followed by
      // a space but not directly by another byte.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != ' ') ++j;
      const auto count = std::stoul(std::string(text.substr(i + 1, j - i - 1)));
      // The byte is already in the output once, so count - 1 copies are added: "00x24" gives 24
      // zeros. The count must be at least 1 and a byte must come before it. A space between them
      // does no harm, since the byte is taken from the output: "FF x8" is eight FF.
      out.insert(out.end(), count - 1, out.back());
      i = j;
      continue;
    }
    // Each byte must be written with two digits. `std::stoul` throws on text that is no hex
    // number, so such a typing slip in a table fails the test.
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string show(const Bytes& bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

/// Equal bytes, or where they first differ (long values stay readable).
testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  // Ends at the first unequal byte, or at the shorter length when one side is the beginning of the
  // other.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const auto window = [&](const Bytes& b) {
    // Shows up to eight bytes before the difference and eight from it on: a difference at 20 shows
    // bytes 12 to 27. The limits are cut to each side's own size, because the two may differ in
    // length.
    const std::size_t from = at < 8 ? 0 : at - 8;
    return show(Bytes(b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())),
                      b.begin() + static_cast<std::ptrdiff_t>(std::min(at + 8, b.size()))));
  };
  return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                     << ", first difference at " << at << ": " << window(actual) << " vs "
                                     << window(expected);
}

Bytes self_described(const ColumnValue& value) {
  Bytes out;
  auto written = encode_column_value(value, out);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the bytes written so far still go back to the caller.
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
  return out;
}

// For ASCII only: each char becomes the low byte of a unit with a zero above it, which would be
// wrong for the bytes of a longer UTF-8 sequence.
Bytes utf16(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sixteen different bytes, so that any reordering shows. In the output the first four are
// reversed, the next two pairs are each swapped, and the last eight stay as they are.
const Guid kSampleGuid{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

TEST(SelfDescribingValue, EachKindHasItsTypeDescriptionAndItsNullForm) {
  struct Case {
    const char* what;
    ColumnValue value;
    const char* bytes;
  };
  // Taking 123.45 apart: 6C is the type, 05 the greatest length, 05 and 02 the precision and
  // scale, 05 the length of this value, 01 the sign (00 when negative), and 39 30 00 00 is 12345
  // low byte first. A NULL number, bit or GUID keeps its type and ends in a zero length, while a
  // NULL text, date, numeric or binary is the single byte 1F. In datetime2 of scale 3 the length
  // 07 is four bytes of time and three of date.
  const Case cases[] = {
      {"I32 1", ColumnValue::of<std::int32_t>(1), "26 04 04 01 00 00 00"},
      {"NULL I32 keeps its type", ColumnValue::null<std::int32_t>(), "26 04 00"},
      {"U8", ColumnValue::of<std::uint8_t>(0xFE), "26 01 01 FE"},
      {"I16 -2", ColumnValue::of<std::int16_t>(-2), "26 02 02 FE FF"},
      {"I64", ColumnValue::of<std::int64_t>(0x0102030405060708), "26 08 08 08 07 06 05 04 03 02 01"},
      {"F32 1.0", ColumnValue::of<float>(1.0F), "6D 04 04 00 00 80 3F"},
      {"F64 1.0", ColumnValue::of<double>(1.0), "6D 08 08 00 00 00 00 00 00 F0 3F"},
      {"NULL F64", ColumnValue::null<double>(), "6D 08 00"},
      {"bit true", ColumnValue::of(true), "68 01 01 01"},
      {"bit false", ColumnValue::of(false), "68 01 01 00"},
      {"NULL bit", ColumnValue::null<bool>(), "68 01 00"},
      {"GUID reordered", ColumnValue::of(kSampleGuid),
       "24 10 10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
      {"NULL GUID", ColumnValue::null<Guid>(), "24 10 00"},
      {"abc", ColumnValue::of(std::string("abc")), "E7 40 1F 00 00 00 00 00 06 00 61 00 62 00 63 00"},
      {"empty text is short", ColumnValue::of(std::string()), "E7 40 1F 00 00 00 00 00 00 00"},
      {"U+1F600 is a surrogate pair", ColumnValue::of(std::string("\xF0\x9F\x98\x80")),
       "E7 40 1F 00 00 00 00 00 04 00 3D D8 00 DE"},
      {"NULL text", ColumnValue::null<std::string>(), "1F"},
      {"NULL date", ColumnValue::null<Date>(), "1F"},
      {"NULL numeric", ColumnValue::null<Numeric>(), "1F"},
      {"NULL binary", ColumnValue::null<std::vector<std::uint8_t>>(), "1F"},
      {"short binary", ColumnValue::of(Bytes{1, 2}), "A5 40 1F 02 00 01 02"},
      {"123.45", ColumnValue::of(Numeric{12345, 2}), "6C 05 05 02 05 01 39 30 00 00"},
      {"-123.45", ColumnValue::of(Numeric{-12345, 2}), "6C 05 05 02 05 00 39 30 00 00"},
      {"10^20 has precision 21 and length 13", ColumnValue::of(Numeric{static_cast<__int128>(1e20), 0}),
       "6C 0D 15 00 0D 01 00 00 10 63 2D 5E C7 6B 05 00 00 00"},
      {"empty xml", ColumnValue::of(XmlData{}), "F1 00 FE FF FF FF FF FF FF FF 00 00 00 00"},
      {"xml", ColumnValue::of(XmlData{"<a/>", nullptr}),
       "F1 00 FE FF FF FF FF FF FF FF 08 00 00 00 3C 00 61 00 2F 00 3E 00 00 00 00 00"},
      {"datetime", ColumnValue::of(DateTime{1, 2}), "6F 08 08 01 00 00 00 02 00 00 00"},
      {"smalldatetime", ColumnValue::of(SmallDateTime{1, 2}), "6F 04 04 01 00 02 00"},
      {"time of scale 7", ColumnValue::of(Time{1, 7}), "29 07 05 01 00 00 00 00"},
      {"date", ColumnValue::of(Date{693'595}), "28 03 5B 95 0A"},
      {"datetime2 of scale 3", ColumnValue::of(DateTime2{Date{1}, Time{2, 3}}), "2A 03 07 02 00 00 00 01 00 00"},
      {"datetimeoffset", ColumnValue::of(DateTimeOffset{DateTime2{Date{1}, Time{2, 0}}, -60}),
       "2B 00 08 02 00 00 01 00 00 C4 FF"},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_bytes(self_described(c.value), hex(c.bytes))) << c.what;
}

TEST(SelfDescribingValue, TextsAndBytesSwitchToOneChunkPastTheShortLimits) {
  const std::string four_thousand(4'000, 'a');
  // 4,000 characters make 8,000 bytes, 0x1F40, which is both the declared length and the length of
  // this value.
  EXPECT_TRUE(same_bytes(self_described(ColumnValue::of(four_thousand)), concat({hex("E7 40 1F 00 00 00 00 00 40 1F"), utf16(four_thousand)})));
  const std::string four_thousand_one(4'001, 'a');
  // One character more changes the declared length to FF FF. Then come eight bytes FE FF … where a
  // total length would be, a four-byte chunk length of 0x1F42 (8,002), the chunk, and a chunk of
  // length zero that ends the value.
  EXPECT_TRUE(same_bytes(self_described(ColumnValue::of(four_thousand_one)), concat({hex("E7 FF FF 00 00 00 00 00 FE FF FF FF FF FF FF FF 42 1F 00 00"), utf16(four_thousand_one),
                         hex("00 00 00 00")})));
  // The switch counts UTF-8 bytes: 1,334 characters of three bytes are 4,002 bytes.
  std::string wide;
  for (int i = 0; i < 1'334; ++i) wide += "\xE2\x82\xAC";  // U+20AC
  Bytes wide_units;
  for (int i = 0; i < 1'334; ++i) wide_units.insert(wide_units.end(), {0xAC, 0x20});
  // The units take only 2,668 bytes (0x0A6C), far below 8,000, and still go out as a chunk because
  // the UTF-8 form is past 4,000 bytes.
  EXPECT_TRUE(same_bytes(self_described(ColumnValue::of(wide)), concat({hex("E7 FF FF 00 00 00 00 00 FE FF FF FF FF FF FF FF 6C 0A 00 00"), wide_units,
                         hex("00 00 00 00")})));
  const Bytes eight_thousand(8'000, 0x5A);
  EXPECT_TRUE(same_bytes(self_described(ColumnValue::of(eight_thousand)), concat({hex("A5 40 1F 40 1F"), eight_thousand})));
  const Bytes eight_thousand_one(8'001, 0x5A);
  // For binary the limit is counted in the bytes themselves: 8,000 keeps the short form, and 8,001
  // (0x1F41) takes the chunk. There is no collation between the declared length and the value.
  EXPECT_TRUE(same_bytes(self_described(ColumnValue::of(eight_thousand_one)), concat({hex("A5 FF FF FE FF FF FF FF FF FF FF 41 1F 00 00"), eight_thousand_one, hex("00 00 00 00")})));
}

// The zero before the point is no digit numeric(38,38) needs: what such a column holds goes back,
// self-described, declared and inside a sql_variant; one digit more is refused in the variant too.
TEST(SelfDescribingValue, AFractionOfThirtyEightDigitsIsNumeric38Of38) {
  // Precision and scale are both 0x26, which is 38, and the length 0x11 is one sign byte and
  // sixteen bytes of magnitude. The sign byte is 00, so the magnitude is plain 1 and not a two's
  // complement number.
  const Bytes tiny = self_described(ColumnValue::of(Numeric{-1, 38}));
  EXPECT_TRUE(same_bytes(tiny, hex("6C 11 26 26 11 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
  const std::vector<ColumnValue> declared{ColumnValue::of(Numeric{1, 38})};
  EXPECT_EQ(declaration_text(declared).value(), "@P1 numeric(38,38)");
  const auto variant = sql_variant_body(ColumnValue::of(Numeric{1, 38}));
  ASSERT_TRUE(variant.has_value()) << variant.error().display();
  // The body begins at the type code, without the four length bytes that a variant column puts
  // before it. Index 0 is the type, index 1 the count of property bytes, and index 2 the
  // precision.
  EXPECT_EQ((*variant)[2], 38) << "the precision in the variant's head";
  // No integer literal reaches 10^38, so it is built as a product. 10^19 is exact as a double, and
  // 10^38 still fits in a signed 128-bit integer, whose largest value is about 1.7 * 10^38.
  const __int128 ten_to_38 = static_cast<__int128>(1e19) * static_cast<__int128>(1e19);
  EXPECT_EQ(sql_variant_body(ColumnValue::of(Numeric{ten_to_38, 0})).error(),
            TdsError::conversion("numeric: precision 39 is above 38"));
}

TEST(SelfDescribingValue, RefusesWhatNoTypeCanCarry) {
  struct Case {
    const char* what;
    ColumnValue value;
    TdsError error;
  };
  const __int128 ten_to_38 = static_cast<__int128>(1e19) * static_cast<__int128>(1e19);
  // In the numeric cases the digits of the unscaled value decide: 10^38 has 39 of them, and the
  // error names 39 at scale 0, 1 and 38 alike. The date is the first day count that three bytes
  // cannot hold, 2^24.
  const Case cases[] = {
      {"39 digits", ColumnValue::of(Numeric{ten_to_38, 0}),
       TdsError::conversion("numeric: precision 39 is above 38")},
      {"40 with the scale", ColumnValue::of(Numeric{ten_to_38, 1}),
       TdsError::conversion("numeric: precision 39 is above 38")},
      {"one at scale 38", ColumnValue::of(Numeric{ten_to_38, 38}),
       TdsError::conversion("numeric: precision 39 is above 38")},
      {"time scale 8", ColumnValue::of(Time{0, 8}), TdsError::protocol("timen: invalid scale 8")},
      {"date past 24 bits", ColumnValue::of(Date{0x1000000}),
       TdsError::protocol("date day count 16777216 is out of the 3-byte range")},
  };
  for (const Case& c : cases) {
    Bytes out;
    auto written = encode_column_value(c.value, out);
    // This ASSERT ends the whole test at the first value that is wrongly accepted, since the next
    // line reads an error that would not be there.
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error(), c.error) << c.what << ": " << written.error().display();
  }
  // 10^38 - 1 is 38 nines, the largest magnitude with an allowed precision.
  EXPECT_EQ(Numeric(ten_to_38 - 1, 0).precision(), 38);
  // 0.001 counts the zero before the point, so its precision is one above its scale. At scale 38
  // that would give 39, and there the zero is left out, as the numeric(38,38) test expects.
  EXPECT_EQ(Numeric(1, 3).precision(), 4);
}

// The length is the column's own, in bytes: nvarchar(5) is given as 10, and 0xFFFF is the (max)
// form. Without a third argument the column has no collation, which the varchar refusal relies on.
ColumnType var(VarLenCode type, std::uint64_t len, std::optional<Collation> collation = std::nullopt) {
  return VarLenContext{type, len, collation};
}

const Collation kLatin1{0x00D00409, 0};     // 1252 by the locale
// The pair separates two outcomes for one text: é is the byte E9 in code page 1252 and has no byte
// in 1251. The read-back test uses a Cyrillic letter for the opposite direction.
const Collation kCyrillic{0x00D00419, 0};   // 1251

struct TypedCase {
  const char* what;
  ColumnValue value;
  ColumnType column;
  std::string bytes;  ///< or "!", the error's kind ("bulk", "protocol", …), ":" and its text
};

std::string_view kind_word(TdsError::Kind kind) {
  switch (kind) {
    case TdsError::Kind::BulkInput: return "bulk";
    case TdsError::Kind::Protocol: return "protocol";
    case TdsError::Kind::Encoding: return "encoding";
    case TdsError::Kind::Conversion: return "conversion";
    // Another kind becomes a word that no table uses, so it shows up as a plain mismatch in the
    // comparison.
    default: return "other";
  }
}

// A failed ASSERT in here leaves only this helper, so the loops that call it go on to their
// remaining cases.
void check_typed(const TypedCase& c) {
  Bytes out;
  auto written = encode_column_value(c.value, out, c.column);
  if (c.bytes.starts_with("!")) {
    ASSERT_FALSE(written.has_value()) << c.what;
    // The error is put together in the same form as the table entry, so a case pins both its kind
    // and its full text.
    EXPECT_EQ(fmt::format("!{}:{}", kind_word(written.error().kind()), written.error().text()), c.bytes) << c.what;
    return;
  }
  ASSERT_TRUE(written.has_value()) << c.what << ": " << written.error().display();
  EXPECT_TRUE(same_bytes(out, hex(c.bytes))) << c.what;
}

// Money is counted in ten-thousandths: 1.5 is 15,000, or 0x3A98. The eight-byte form puts the
// upper four bytes first, hence 00 00 00 00 98 3A 00 00. Digits past the fourth place are rounded,
// with ties going away from zero: 1.23455 is 12,345.5 and becomes 12,346 (3A 30), and its negative
// becomes -12,346 (C6 CF FF FF). The smallmoney refusal uses 2^31, one more than a signed
// four-byte count holds.
TEST(ColumnTypedValue, WritesTheColumnsFormAndRefusesWhatItCannotTake) {
  // Scales are not all reduced alike. Numeric rounds, so 1.25 at one place is 13 (0D) and 1.24 is
  // 12 (0C). Datetime2 cuts off: 12,345,678 at scale 7 is 1,234.5678 at scale 3 and is written as
  // 1,234 (D2 04). A plain time is not rescaled at all and keeps five bytes in a column of scale
  // 3. Likewise some values keep their own length prefix where the column is wider or narrower,
  // such as 01 for a U8 in a four-byte Intn.
  const TypedCase cases[] = {
      {"I32 into Int4", ColumnValue::of<std::int32_t>(7), FixedLenCode::Int4, "07 00 00 00"},
      {"I32 into Intn", ColumnValue::of<std::int32_t>(7), var(VarLenCode::Intn, 4), "04 07 00 00 00"},
      {"NULL I32 into Intn", ColumnValue::null<std::int32_t>(), var(VarLenCode::Intn, 4), "00"},
      {"NULL I32 into Int4", ColumnValue::null<std::int32_t>(), FixedLenCode::Int4,
       "!bulk:invalid data type, expecting Some(FixedLen(Int4)) but found I32(None)"},
      {"U8 keeps its own prefix in Intn of 4", ColumnValue::of<std::uint8_t>(9), var(VarLenCode::Intn, 4), "01 09"},
      {"F64 keeps prefix 08 in Floatn of 4", ColumnValue::of(1.0), var(VarLenCode::Floatn, 4),
       "08 00 00 00 00 00 00 F0 3F"},
      {"F64 1.5 into money", ColumnValue::of(1.5), FixedLenCode::Money, "00 00 00 00 98 3A 00 00"},
      {"F64 1.5 into nullable money of 4", ColumnValue::of(1.5), var(VarLenCode::Money, 4), "04 98 3A 00 00"},
      {"F64 1.23456 rounds to 12346", ColumnValue::of(1.23456), FixedLenCode::Money4, "3A 30 00 00"},
      {"numeric 1.23456 into money", ColumnValue::of(Numeric{123456, 5}), FixedLenCode::Money4, "3A 30 00 00"},
      {"numeric 1.23455 ties away", ColumnValue::of(Numeric{123455, 5}), FixedLenCode::Money4, "3A 30 00 00"},
      {"numeric -1.23455 ties away", ColumnValue::of(Numeric{-123455, 5}), FixedLenCode::Money4, "C6 CF FF FF"},
      {"numeric 1.5 into nullable money of 8", ColumnValue::of(Numeric{15, 1}), var(VarLenCode::Money, 8),
       "08 00 00 00 00 98 3A 00 00"},
      {"NULL into nullable money", ColumnValue::null<double>(), var(VarLenCode::Money, 8), "00"},
      {"2^31 ten-thousandths into smallmoney", ColumnValue::of(Numeric{2'147'483'648, 4}), FixedLenCode::Money4,
       "!bulk:money: value 214748.3648 is out of range for smallmoney (-214_748.3648 ..= 214_748.3647)"},
      {"NaN into money", ColumnValue::of(std::nan("")), FixedLenCode::Money,
       "!bulk:money: value NaN is not finite (NaN/Inf cannot be encoded)"},
      {"é into varchar 1252", ColumnValue::of(std::string("\xC3\xA9")), var(VarLenCode::BigVarChar, 10, kLatin1),
       "01 00 E9"},
      {"é into varchar 1251", ColumnValue::of(std::string("\xC3\xA9")), var(VarLenCode::BigVarChar, 10, kCyrillic),
       "!encoding:unrepresentable character"},
      {"varchar without collation", ColumnValue::of(std::string("a")), var(VarLenCode::BigVarChar, 10),
       "!protocol:string column missing collation"},
      {"six letters into nvarchar(5)", ColumnValue::of(std::string("abcdef")), var(VarLenCode::NVarchar, 10),
       "!bulk:Encoded string length 12 exceed column limit 10"},
      {"six letters into nvarchar(max)", ColumnValue::of(std::string("abcdef")), var(VarLenCode::NVarchar, 0xFFFF),
       "FE FF FF FF FF FF FF FF 0C 00 00 00 61 00 62 00 63 00 64 00 65 00 66 00 00 00 00 00"},
      {"empty into nvarchar(max)", ColumnValue::of(std::string()), var(VarLenCode::NVarchar, 0xFFFF),
       "FE FF FF FF FF FF FF FF 00 00 00 00"},
      {"NULL into nvarchar(max)", ColumnValue::null<std::string>(), var(VarLenCode::NVarchar, 0xFFFF), "FF x8"},
      {"NULL into nvarchar(100)", ColumnValue::null<std::string>(), var(VarLenCode::NVarchar, 200), "FF FF"},
      {"nchar is not padded", ColumnValue::of(std::string("a")), var(VarLenCode::NChar, 20), "02 00 61 00"},
      {"text into ntext", ColumnValue::of(std::string("ab")), var(VarLenCode::NText, 0x7FFFFFFF),
       "10 00x24 04 00 00 00 61 00 62 00"},
      {"text into text 1252", ColumnValue::of(std::string("\xC3\xA9")), var(VarLenCode::Text, 0x7FFFFFFF, kLatin1),
       "10 00x24 01 00 00 00 E9"},
      {"NULL into text", ColumnValue::null<std::string>(), var(VarLenCode::Text, 0x7FFFFFFF, kLatin1), "00"},
      {"bytes into varbinary(2)", ColumnValue::of(Bytes{1, 2, 3}), var(VarLenCode::BigVarBin, 2),
       "!bulk:Binary length 3 exceed column limit 2"},
      {"bytes into varbinary(max)", ColumnValue::of(Bytes{1, 2, 3}), var(VarLenCode::BigVarBin, 0xFFFF),
       "FE FF FF FF FF FF FF FF 03 00 00 00 01 02 03 00 00 00 00"},
      {"bytes into binary(4)", ColumnValue::of(Bytes{1}), var(VarLenCode::BigBinary, 4), "01 00 01"},
      {"GUID", ColumnValue::of(kSampleGuid), var(VarLenCode::Guid, 16),
       "10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
      {"1.25 to one place", ColumnValue::of(Numeric{125, 2}), VarLenSizedPrecision{VarLenCode::Decimaln, 5, 5, 1},
       "05 01 0D 00 00 00"},
      {"-1.25 to one place", ColumnValue::of(Numeric{-125, 2}), VarLenSizedPrecision{VarLenCode::Decimaln, 5, 5, 1},
       "05 00 0D 00 00 00"},
      {"1.24 to one place", ColumnValue::of(Numeric{124, 2}), VarLenSizedPrecision{VarLenCode::Numericn, 5, 5, 1},
       "05 01 0C 00 00 00"},
      {"2 at scale 38 overflows", ColumnValue::of(Numeric{2, 0}),
       VarLenSizedPrecision{VarLenCode::Numericn, 17, 38, 38}, "!protocol:numeric rescale overflow"},
      {"1 at scale 38 takes 17 bytes", ColumnValue::of(Numeric{1, 0}),
       VarLenSizedPrecision{VarLenCode::Numericn, 17, 38, 38},
       "11 01 00 00 00 00 40 22 8A 09 7A C4 86 5A A8 4C 3B 4B"},
      {"NULL numeric", ColumnValue::null<Numeric>(), VarLenSizedPrecision{VarLenCode::Numericn, 17, 38, 2}, "00"},
      {"datetime2 of 7 into scale 3", ColumnValue::of(DateTime2{Date{1}, Time{12'345'678, 7}}),
       var(VarLenCode::Datetime2, 3), "07 D2 04 00 00 01 00 00"},
      {"time keeps its own scale", ColumnValue::of(Time{1, 7}), var(VarLenCode::Timen, 3), "05 01 00 00 00 00"},
      {"datetime2 into datetime", ColumnValue::of(DateTime2{Date{Date::kDay1900 + 1}, Time{0, 7}}),
       var(VarLenCode::Datetimen, 8), "08 01 00 00 00 00 00 00 00"},
      {"datetime2 of 1899 into datetime", ColumnValue::of(DateTime2{Date{Date::kDay1900 - 1}, Time{0, 7}}),
       var(VarLenCode::Datetimen, 8),
       "!conversion:invalid datetime, expecting a date not earlier than 1900-01-01 but got 693594 days after year 1"},
      {"smalldatetime keeps prefix 04 in datetimen 8", ColumnValue::of(SmallDateTime{1, 2}),
       var(VarLenCode::Datetimen, 8), "04 01 00 02 00"},
      {"date", ColumnValue::of(Date{5}), var(VarLenCode::Daten, 0), "03 05 00 00"},
      {"xml into xml", ColumnValue::of(XmlData{"<a/>", nullptr}), XmlType{},
       "FE FF FF FF FF FF FF FF 08 00 00 00 3C 00 61 00 2F 00 3E 00 00 00 00 00"},
      {"NULL xml", ColumnValue::null<XmlData>(), XmlType{}, "FF x8"},
      {"text into int", ColumnValue::of(std::string("1")), var(VarLenCode::Intn, 4),
       "!bulk:invalid data type, expecting Some(VarLenSized(VarLenContext { type: Intn, len: 4, collation: None })) but "
       "found String(Some(\"1\"))"},
      {"anything into the NULL type", ColumnValue::of<std::int32_t>(1), FixedLenCode::Null,
       "!bulk:invalid data type, expecting Some(FixedLen(Null)) but found I32(Some(1))"},
      {"variant of I32 5", ColumnValue::of<std::int32_t>(5), var(VarLenCode::SSVariant, 8016),
       "06 00 00 00 38 00 05 00 00 00"},
      {"variant of ab", ColumnValue::of(std::string("ab")), var(VarLenCode::SSVariant, 8016),
       "0D 00 00 00 E7 07 00 00 00 00 00 40 1F 61 00 62 00"},
      {"variant of NULL", ColumnValue::null<std::string>(), var(VarLenCode::SSVariant, 8016), "00 00 00 00"},
      {"variant of xml", ColumnValue::of(XmlData{"<a/>", nullptr}), var(VarLenCode::SSVariant, 8016),
       "!conversion:sql_variant: xml is not a valid sql_variant base type"},
      {"variant of 123.45", ColumnValue::of(Numeric{12345, 2}), var(VarLenCode::SSVariant, 8016),
       "09 00 00 00 6C 02 05 02 01 39 30 00 00"},
      {"variant of datetimeoffset", ColumnValue::of(DateTimeOffset{DateTime2{Date{1}, Time{2, 0}}, -60}),
       var(VarLenCode::SSVariant, 8016), "0B 00 00 00 2B 01 00 02 00 00 01 00 00 C4 FF"},
  };
  for (const TypedCase& c : cases) check_typed(c);
}

TEST(ColumnTypedValue, VariantTextsAndMoneyLimits) {
  // Text is measured in UTF-16 bytes, so 4,001 letters are 8,002 and pass the variant's 8,000. The
  // largest money is the largest signed 64-bit count; with the upper half first, its 7F is the
  // fourth byte and not the last. The last case fails earlier than the range check: a 128-bit
  // maximum divided by 100 cannot be multiplied by 10,000 within 128 bits.
  const TypedCase cases[] = {
      {"variant of 4,001 units", ColumnValue::of(std::string(4'001, 'a')), var(VarLenCode::SSVariant, 8016),
       "!conversion:sql_variant: string of 8002 bytes exceeds the 8000 byte limit"},
      {"variant of 8,001 bytes", ColumnValue::of(Bytes(8'001, 1)), var(VarLenCode::SSVariant, 8016),
       "!conversion:sql_variant: binary of 8001 bytes exceeds the 8000 byte limit"},
      {"money past 64 bits", ColumnValue::of(1e16), FixedLenCode::Money,
       "!bulk:money: value 10000000000000000 is out of range for money (-922_337_203_685_477.5808 ..= "
       "922_337_203_685_477.5807)"},
      {"infinity", ColumnValue::of(std::numeric_limits<double>::infinity()), FixedLenCode::Money,
       "!bulk:money: value inf is not finite (NaN/Inf cannot be encoded)"},
      {"money's largest", ColumnValue::of(Numeric{std::numeric_limits<std::int64_t>::max(), 4}), FixedLenCode::Money,
       "FF FF FF 7F FF FF FF FF"},
      {"numeric of scale 0 grows", ColumnValue::of(Numeric{std::numeric_limits<__int128>::max() / 100, 0}),
       FixedLenCode::Money, "!bulk:money: value 1701411834604692317316873037158841057.0 overflows while rescaling to money"},
  };
  for (const TypedCase& c : cases) check_typed(c);
}

// What the decoders (checked against FreeTDS through the peer) read back is what went in.
TEST(ColumnTypedValue, TheDecodersReadBackEachForm) {
  struct Case {
    ColumnValue value;
    ColumnType column;
  };
  // Each column can hold its value without loss, which the comparison needs: scales agree, lengths
  // suffice and the code page has the characters. A value that gets rounded or cut on the way in
  // would not come back as it was. The 5,000 letters and the NULL text go through the (max) form,
  // and the last two check that a variant gives back the kind of value it was made from.
  const Case cases[] = {
      {ColumnValue::of<std::int16_t>(-300), var(VarLenCode::Intn, 2)},
      {ColumnValue::of<std::int64_t>(-5), FixedLenCode::Int8},
      {ColumnValue::of(2.5), var(VarLenCode::Floatn, 8)},
      {ColumnValue::of(true), FixedLenCode::Bit},
      {ColumnValue::of(kSampleGuid), var(VarLenCode::Guid, 16)},
      {ColumnValue::of(std::string("h\xC3\xA9llo \xF0\x9F\x98\x80")), var(VarLenCode::NVarchar, 100)},
      {ColumnValue::of(std::string("h\xC3\xA9llo")), var(VarLenCode::BigVarChar, 100, kLatin1)},
      {ColumnValue::of(std::string("\xD0\x96")), var(VarLenCode::BigChar, 100, kCyrillic)},
      {ColumnValue::of(std::string(5'000, 'z')), var(VarLenCode::NVarchar, 0xFFFF)},
      {ColumnValue::null<std::string>(), var(VarLenCode::NVarchar, 0xFFFF)},
      {ColumnValue::of(Bytes{0, 1, 2}), var(VarLenCode::BigVarBin, 0xFFFF)},
      {ColumnValue::of(Numeric{-12345, 2}), VarLenSizedPrecision{VarLenCode::Decimaln, 9, 18, 2}},
      {ColumnValue::of(DateTime2{Date{700'000}, Time{123, 7}}), var(VarLenCode::Datetime2, 7)},
      {ColumnValue::of(DateTimeOffset{DateTime2{Date{700'000}, Time{123, 7}}, 330}), var(VarLenCode::DatetimeOffsetn, 7)},
      {ColumnValue::of(Date{700'000}), var(VarLenCode::Daten, 0)},
      {ColumnValue::of(DateTime{5, 6}), FixedLenCode::Datetime},
      {ColumnValue::of<std::int32_t>(5), var(VarLenCode::SSVariant, 8016)},
      {ColumnValue::of(std::string("ab")), var(VarLenCode::SSVariant, 8016)},
  };
  for (const Case& c : cases) {
    Bytes out;
    // Decoding half-written output would mean nothing, so a failed encode ends the test here.
    ASSERT_TRUE(encode_column_value(c.value, out, c.column).has_value()) << fmt::format("{}", c.value);
    auto step = decode_column_value(out, c.column, ValueOptions{});
    // The decoder gets the complete output in one call, so it has to finish without asking for
    // more.
    ASSERT_TRUE(step.done()) << fmt::format("{}", c.value);
    // Every written byte must be taken up. A terminator or padding left behind would be read as
    // the start of the next value in a row.
    EXPECT_EQ(step.consumed(), out.size()) << fmt::format("{}", c.value);
    // Values are compared through their formatted text, so the check sees a difference only where
    // that text shows it.
    EXPECT_EQ(fmt::format("{}", step.value()), fmt::format("{}", c.value));
  }
}

}  // namespace value_encoding_test
}  // namespace tesmark
