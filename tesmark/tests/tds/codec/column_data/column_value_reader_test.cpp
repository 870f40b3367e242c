// Column values by their column's type, each byte example decoded over buffered bytes at every
// cut, then read from the packet reader whole and one byte per packet, where it must stop exactly
// at the value's last byte.

#include "tds/codec/column_data/var_len.hpp"

#include <gtest/gtest.h>

#include "tds/codec/decode_cuts.hpp"
#include "tds/stream/packet_feed.hpp"

namespace tesmark {
namespace {

namespace asio = boost::asio;
using ValueBytes = std::vector<std::uint8_t>;

// Follows every expected value in the packet stream. A reader that stops early returns one of the
// value's own bytes instead, and one that runs on finds no marker left, so reading 0xAB back shows
// the value ended where it should.
constexpr std::uint8_t kValueMarker = 0xAB;
// The first number is the LCID and the second the sort ID, as the unknown-collation row's message
// spells out. Under this pair byte 0xE9 decodes to U+00E9.
const Collation kValueLatin{0x0409, 52};
const Collation kValueThai{0x041E, 0};

// What `len` means depends on the code: a byte count for intn or varbinary, the scale for time,
// datetime2 and datetimeoffset, and 0xFFFF for a (max) column, whose values then arrive as PLP
// chunks.
ColumnType var(VarLenCode code, std::uint64_t len, std::optional<Collation> collation = {}) {
  return VarLenContext{code, len, collation};
}

// One row of a table. Either `value` or `error` must be set, because the checker dereferences
// `error` as soon as `value` is empty. An error of kind Io has a special meaning: the bytes end
// inside the value, so the buffered decoders are expected to ask for more and only the packet
// reader reports the error.
struct ValueReadCase {
  const char* what;
  ColumnType type;
  ValueBytes bytes;
  std::optional<ColumnValue> value;  ///< none: refused with `error`
  // Compared only when a value is expected, so refused rows leave it at 0. It counts the prefix
  // too: intn {2, 0xFE, 0xFF} consumes 3.
  std::size_t consumed = 0;
  std::optional<TdsError> error = {};
  bool lenient = false;
};

// The value and the byte after it, read from the packet reader.
asio::awaitable<std::expected<std::pair<ColumnValue, std::uint8_t>, TdsError>> value_then_marker(
    PacketReader& reader, const ColumnType& type, ValueOptions options) {
  // `reader` and `type` are held by reference across each suspension, so both must outlive the
  // run; callers pass objects that live until `feed.run` returns.
  auto value = co_await read_column_value(reader, type, options);
  if (!value) co_return std::unexpected(std::move(value.error()));
  // Reached only after the value succeeded, so a refusal comes back as the value's own error and
  // never as a failure to read the marker.
  auto next = co_await read_uint_le(reader, 1);
  if (!next) co_return std::unexpected(std::move(next.error()));
  co_return std::pair{std::move(*value), static_cast<std::uint8_t>(*next)};
}

// Puts each row through three routes that must agree: a decode from buffered bytes, a decode into
// an existing value, and a read from packets. The ASSERT macros return from this function, so a
// row that fails one of them also ends the rows after it.
void check_value_reads(std::span<const ValueReadCase> cases) {
  for (const ValueReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ValueOptions options{c.lenient};
    const auto decode = [&](std::span<const std::uint8_t> b) { return decode_column_value(b, c.type, options); };
    // `value` is tested first because `error` is empty in rows that expect a value.
    const bool cut_short = !c.value && c.error->kind() == TdsError::Kind::Io;
    // Bytes cut short of their value have no whole answer to hold the cuts to.
    const auto step = cut_short ? decode(c.bytes) : test::decode_checking_cuts(c.bytes, decode);
    if (c.value) {
      // `error()` is null when the step merely wants more bytes, so the message has to test it
      // before calling `display()`.
      ASSERT_TRUE(step.done()) << (step.error() ? step.error()->display() : "needs more");
      EXPECT_EQ(step.value(), *c.value) << fmt::format("{}", step.value());
      EXPECT_EQ(step.consumed(), c.consumed);
    } else if (cut_short) {
      EXPECT_NE(step.need(), nullptr);  // the stream's end is the reader's to find
    } else {
      ASSERT_NE(step.error(), nullptr);
      EXPECT_EQ(*step.error(), *c.error) << step.error()->display();
    }
    // Written over a value that holds something already (a row's value before), of the same kind
    // or another, the answer is the same and nothing of the old value stays.
    for (const ColumnValue& before : {ColumnValue::of<std::string>(std::string(300, 'x')), ColumnValue::of<std::int32_t>(9),
                                      ColumnValue::of(Numeric{-7, 3}), ColumnValue::null<std::string>(),
                                      ColumnValue::of<std::vector<std::uint8_t>>({1, 2, 3})}) {
      SCOPED_TRACE(fmt::format("written over {}", before));
      // A fresh copy for each pass, since the decoder writes into it. What it holds after a
      // refusal or a request for more is not checked.
      ColumnValue into = before;
      // The step carries only the outcome and the byte count here; the decoded value lands in
      // `into`, which is why its value type is `std::monostate`.
      const DecodeStep<std::monostate> filled = decode_column_value_into(c.bytes, c.type, options, into);
      if (c.value) {
        ASSERT_TRUE(filled.done()) << (filled.error() ? filled.error()->display() : "needs more");
        EXPECT_EQ(into, *c.value) << fmt::format("{}", into);
        EXPECT_EQ(filled.consumed(), c.consumed);
      } else if (cut_short) {
        EXPECT_NE(filled.need(), nullptr);
      } else {
        ASSERT_NE(filled.error(), nullptr);
        EXPECT_EQ(*filled.error(), *c.error) << filled.error()->display();
      }
    }
    ValueBytes payload = c.bytes;
    // Refused rows go out exactly as listed. A row that ends inside its value must meet the end of
    // the stream there, with no extra byte supplied.
    if (c.value) payload.push_back(kValueMarker);
    // One slice holds the whole payload, the other size forces a wait between any two bytes. For
    // the NULL type the payload is the marker alone, so both sizes are 1. A refused row with no
    // bytes would make the first size 0; no table has one.
    for (const std::size_t slice : {payload.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << "slices of " << slice);
      // A new feed for each size, so bytes left unread after a refusal cannot reach the next run.
      test::PacketFeed feed;
      const auto got = feed.run(payload, slice, value_then_marker(feed.reader(), c.type, options));
      if (c.value) {
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->first, *c.value) << fmt::format("{}", got->first);
        EXPECT_EQ(got->second, kValueMarker);
      } else {
        ASSERT_FALSE(got.has_value());
        // The packet route must give the same error as the buffered one. For a row cut short this
        // is the only place where its Io error is compared.
        EXPECT_EQ(got.error(), *c.error) << got.error().display();
      }
    }
  }
}

std::optional<TdsError> protocol(const char* text) { return TdsError::protocol(text); }

// Joins byte runs in order, so a row can put a shared PLP or collation prefix before its own
// bytes.
ValueBytes concat(std::initializer_list<ValueBytes> parts) {
  ValueBytes out;
  for (const ValueBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The received length picks the type of a value, while the declared one picks the type of a NULL:
// two bytes in a bigint column give an int16, but a zero length there gives a NULL int64.
// Datetimen differs in its message, which names the declared 8 although 5 was received. Rows such
// as guid {15} list the prefix alone, so the length must be refused before its value bytes are
// asked for.
TEST(ColumnValues, LengthPrefixedValuesTakeTheirLengthsAndRefuseOthers) {
  // Numbers are little-endian. The time(7) bytes 0, 0, 0, 0, 1 make 2^32 = 4294967296 units.
  // Smallmoney 0x2710 is 10000 ten-thousandths, hence 1.0. The decimal has sign byte 1 and
  // magnitude 0x3039 = 12345, which scale 2 reads as 123.45. The guid has its first three groups
  // reversed, 00 11 22 33 becoming 33 22 11 00, and its last eight bytes kept in order.
  // Datetimeoffset(0) splits its 8 bytes into 3 of time, 3 of date and 2 of signed offset, 0xFFFF
  // being -1 minute.
  const ValueReadCase cases[] = {
      {"intn NULL of a bigint", var(VarLenCode::Intn, 8), {0}, ColumnValue::null<std::int64_t>(), 1},
      {"intn NULL of a tinyint", var(VarLenCode::Intn, 1), {0}, ColumnValue::null<std::uint8_t>(), 1},
      {"intn 2 bytes", var(VarLenCode::Intn, 8), {2, 0xFE, 0xFF}, ColumnValue::of(std::int16_t{-2}), 3},
      {"intn 8 bytes", var(VarLenCode::Intn, 8), {8, 1, 0, 0, 0, 0, 0, 0, 0x80},
       ColumnValue::of(std::int64_t{-9223372036854775807} - 1 + 1), 9},
      {"intn length 3", var(VarLenCode::Intn, 4), {3, 1, 2, 3}, std::nullopt, 0, protocol("intn: length of 3 is invalid")},
      {"intn ending inside its value", var(VarLenCode::Intn, 4), {4, 1, 2}, std::nullopt, 0,
       tds_error_from_io({IoErrorKind::UnexpectedEof, "No more packets in the wire"})},
      {"floatn NULL of a float", var(VarLenCode::Floatn, 8), {0}, ColumnValue::null<double>(), 1},
      {"floatn NULL of a real", var(VarLenCode::Floatn, 4), {0}, ColumnValue::null<float>(), 1},
      {"floatn 4 bytes", var(VarLenCode::Floatn, 8), {4, 0, 0, 0xC0, 0x3F}, ColumnValue::of(1.5F), 5},
      {"floatn length 2", var(VarLenCode::Floatn, 8), {2, 0, 0}, std::nullopt, 0, protocol("floatn: length of 2 is invalid")},
      {"bitn 0x02 is true", var(VarLenCode::Bitn, 1), {1, 2}, ColumnValue::of(true), 2},
      {"bitn length 2", var(VarLenCode::Bitn, 1), {2, 0, 0}, std::nullopt, 0, protocol("bitn: length of 2 is invalid")},
      {"guid in its wire order", var(VarLenCode::Guid, 16),
       {16, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       ColumnValue::of(Guid{{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                              0xFF}}),
       17},
      {"guid length 15", var(VarLenCode::Guid, 16), {15}, std::nullopt, 0, protocol("guid: length of 15 is invalid")},
      {"date", var(VarLenCode::Daten, 3), {3, 1, 2, 3}, ColumnValue::of(Date{0x030201}), 4},
      {"date length 4", var(VarLenCode::Daten, 3), {4}, std::nullopt, 0, protocol("daten: length of 4 is invalid")},
      {"time(7)", var(VarLenCode::Timen, 7), {5, 0, 0, 0, 0, 1}, ColumnValue::of(Time{4294967296, 7}), 6},
      {"time length 6", var(VarLenCode::Timen, 7), {6}, std::nullopt, 0, protocol("timen: invalid value length 6")},
      {"datetime2 NULL", var(VarLenCode::Datetime2, 7), {0}, ColumnValue::null<DateTime2>(), 1},
      {"datetime2 length 2", var(VarLenCode::Datetime2, 7), {2}, std::nullopt, 0,
       protocol("datetime2: invalid value length 2")},
      {"datetime2(3)", var(VarLenCode::Datetime2, 3), {7, 0, 0, 0, 0, 0x0A, 0, 0},
       ColumnValue::of(DateTime2{Date{10}, Time{0, 3}}), 8},
      {"datetimeoffset length 4", var(VarLenCode::DatetimeOffsetn, 7), {4}, std::nullopt, 0,
       protocol("datetimeoffset: invalid value length 4")},
      {"datetimeoffset(0)", var(VarLenCode::DatetimeOffsetn, 0), {8, 1, 0, 0, 2, 0, 0, 0xFF, 0xFF},
       ColumnValue::of(DateTimeOffset{{Date{2}, Time{1, 0}}, -1}), 9},
      {"money NULL is a float NULL", var(VarLenCode::Money, 8), {0}, ColumnValue::null<double>(), 1},
      {"smallmoney", var(VarLenCode::Money, 4), {4, 0x10, 0x27, 0, 0}, ColumnValue::of(1.0), 5},
      {"datetimen NULL of a smalldatetime", var(VarLenCode::Datetimen, 4), {0}, ColumnValue::null<SmallDateTime>(), 1},
      {"datetimen 8 bytes", var(VarLenCode::Datetimen, 8), {8, 0, 0, 0, 0, 0x2C, 1, 0, 0},
       ColumnValue::of(DateTime{0, 300}), 9},
      {"datetimen length 5 names the declared length", var(VarLenCode::Datetimen, 8), {5}, std::nullopt, 0,
       protocol("datetimen: length of 8 is invalid")},
      {"decimal(5,2) 123.45", VarLenSizedPrecision{VarLenCode::Decimaln, 17, 5, 2}, {5, 1, 0x39, 0x30, 0, 0},
       ColumnValue::of(Numeric{12345, 2}), 6},
      {"int4", FixedLenCode::Int4, {5, 0, 0, 0}, ColumnValue::of(std::int32_t{5}), 4},
      {"the NULL type takes no byte", FixedLenCode::Null, {}, ColumnValue::null<std::int32_t>(), 0},
      {"xml through the variable-length path", var(VarLenCode::Xml, 0), {0}, std::nullopt, 0,
       protocol("unsupported column type: Xml")},
  };
  check_value_reads(cases);
}

// The eight-byte PLP total 0xFFFFFFFFFFFFFFFE, meaning the length is not known in advance. It is
// one less than the all-0xFF total that marks NULL. Chunks follow, each with a four-byte length,
// until a chunk of length 0.
const ValueBytes kPlpUnknown{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Sized columns use a two-byte length with 0xFFFF for NULL, (max) columns use PLP, and text, ntext
// and image start with a pointer length whose 0 means NULL. Lenient decoding turns a lone
// surrogate into U+FFFD in nvarchar and ntext, but xml still refuses it.
TEST(ColumnValues, BytesTextAndPlpFollowTheirPrefixesAndTheColumnsCollation) {
  // 0xA1 is a letter in the Thai code page and 0xDB is unassigned, so the row using this column
  // shows that one bad byte refuses the whole value.
  const auto thai = var(VarLenCode::BigVarChar, 50, kValueThai);
  // The same schema object goes into the column type and the expected value, so the xml row passes
  // only if the decoder carries the column's schema into its result.
  const auto shared_schema = std::make_shared<const XmlSchema>(XmlSchema{"d", "o", "x"});
  // The chunks of 3 and 2 consume 8 + (4 + 3) + (4 + 2) + 4 = 25 bytes. In the size row, 1 byte
  // taken plus 0x7FFFFFFF announced makes 2^31, one past the limit, and the length alone must
  // cause the refusal since none of that chunk's bytes follow. The split pair is D83D in one chunk
  // and DE00 in the next; decoding each chunk separately would see two lone surrogates instead of
  // U+1F600. The text row adds up to 1 + 2 + 8 + 4 + 2 = 17.
  const ValueReadCase cases[] = {
      {"varbinary(100) NULL", var(VarLenCode::BigVarBin, 100), {0xFF, 0xFF},
       ColumnValue::null<std::vector<std::uint8_t>>(), 2},
      {"varbinary(100) empty", var(VarLenCode::BigVarBin, 100), {0, 0}, ColumnValue::of(std::vector<std::uint8_t>{}),
       2},
      {"varbinary(max) of total 0 is empty, not NULL", var(VarLenCode::BigVarBin, 0xFFFF),
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ColumnValue::of(std::vector<std::uint8_t>{}), 12},
      {"varbinary(max) NULL", var(VarLenCode::BigVarBin, 0xFFFF), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       ColumnValue::null<std::vector<std::uint8_t>>(), 8},
      {"PLP of unknown total in chunks of 3 and 2", var(VarLenCode::BigVarBin, 0xFFFF),
       concat({kPlpUnknown, {3, 0, 0, 0, 1, 2, 3, 2, 0, 0, 0, 4, 5, 0, 0, 0, 0}}),
       ColumnValue::of(std::vector<std::uint8_t>{1, 2, 3, 4, 5}), 25},
      {"PLP chunks passing 2^31 - 1 refused at the announcement", var(VarLenCode::BigVarBin, 0xFFFF),
       concat({kPlpUnknown, {1, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0x7F}}), std::nullopt, 0,
       protocol("PLP value exceeds the maximum supported size of 2147483647 bytes")},
      {"nvarchar of 3 bytes", var(VarLenCode::NVarchar, 40), {3, 0, 'a', 0, 'b'}, std::nullopt, 0,
       protocol("nvarchar: invalid plp length")},
      {"nvarchar holding D800", var(VarLenCode::NVarchar, 40), {2, 0, 0x00, 0xD8}, std::nullopt, 0,
       protocol("nvarchar: invalid UTF-16 sequence")},
      {"nvarchar holding D800, lenient", var(VarLenCode::NVarchar, 40), {2, 0, 0x00, 0xD8},
       ColumnValue::of(std::string("\uFFFD")), 4, {}, true},
      {"nvarchar(max) in two chunks splitting a pair", var(VarLenCode::NVarchar, 0xFFFF),
       concat({kPlpUnknown, {2, 0, 0, 0, 0x3D, 0xD8, 2, 0, 0, 0, 0x00, 0xDE, 0, 0, 0, 0}}),
       ColumnValue::of(std::string("\U0001F600")), 24},
      {"xml is strict even on a lenient connection", XmlType{}, concat({kPlpUnknown, {2, 0, 0, 0, 0x00, 0xD8, 0, 0, 0, 0}}),
       std::nullopt, 0, protocol("nvarchar: invalid UTF-16 sequence"), true},
      {"xml keeps its column's schema", XmlType{shared_schema}, concat({kPlpUnknown, {2, 0, 0, 0, 'x', 0, 0, 0, 0, 0}}),
       ColumnValue::of(XmlData{"x", shared_schema}), 18},
      {"varchar through the column's code page", var(VarLenCode::BigVarChar, 50, kValueLatin), {2, 0, 'a', 0xE9},
       ColumnValue::of(std::string("a\u00e9")), 4},
      {"varchar with a byte its code page lacks", thai, {2, 0, 0xA1, 0xDB}, std::nullopt, 0,
       TdsError::encoding("invalid sequence")},
      {"varchar without a collation consumes its bytes first", var(VarLenCode::BigChar, 50), {1, 0, 'a'}, std::nullopt,
       0, protocol("string column missing collation")},
      {"varchar under an unknown collation", var(VarLenCode::BigVarChar, 50, Collation{0x0409, 1}), {1, 0, 'a'},
       std::nullopt, 0, TdsError::encoding("encoding: unspported encoding (LCID: 0x409, sort ID: 1)")},
      {"text NULL takes one byte", var(VarLenCode::Text, 0x7FFFFFFF, kValueLatin), {0},
       ColumnValue::null<std::string>(), 1},
      {"text", var(VarLenCode::Text, 0x7FFFFFFF, kValueLatin),
       {2, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 'h', 0xE9}, ColumnValue::of(std::string("h\u00e9")), 17},
      {"ntext of odd length", var(VarLenCode::NText, 0x7FFFFFFF, kValueLatin),
       {1, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 5, 0, 0, 0}, std::nullopt, 0, protocol("ntext: odd byte length 5 is invalid")},
      {"ntext with a lone surrogate", var(VarLenCode::NText, 0x7FFFFFFF, kValueLatin),
       {1, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 0x00, 0xDC}, std::nullopt, 0, TdsError::utf16()},
      {"ntext with a lone surrogate, lenient", var(VarLenCode::NText, 0x7FFFFFFF, kValueLatin),
       {1, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 0x00, 0xDC}, ColumnValue::of(std::string("\uFFFD")), 16, {}, true},
      {"image NULL takes one byte", var(VarLenCode::Image, 0x7FFFFFFF), {0},
       ColumnValue::null<std::vector<std::uint8_t>>(), 1},
      {"image", var(VarLenCode::Image, 0x7FFFFFFF), {1, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0, 0, 7, 8, 9},
       ColumnValue::of(std::vector<std::uint8_t>{7, 8, 9}), 17},
      {"a user type of 20 bytes still travels as PLP", UdtInfo{20, "d", "s", "t", "a"},
       {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xCA, 0xFE, 0, 0, 0, 0}, ColumnValue::of(std::vector<std::uint8_t>{0xCA, 0xFE}),
       18},
  };
  check_value_reads(cases);
}

// `total` counts the base type byte, the property count, the properties and the value, but not its
// own four bytes. Decimal(5,2) has 1 + 1 + 2 + 5 = 9 and so consumes 13. It is written as given
// and never checked against `rest`, which lets a row announce more than it holds.
ValueBytes variant(std::uint32_t total, std::uint8_t base, ValueBytes rest) {
  // The casts keep the low byte of each shift, giving little-endian order: 8004 is 0x1F44 and goes
  // out as 44 1F 00 00.
  ValueBytes out{static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
                 static_cast<std::uint8_t>(total >> 16), static_cast<std::uint8_t>(total >> 24), base};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The value's length is never sent; it is what remains of the total after the base byte, the count
// byte and the properties. Each subtraction therefore needs its own check, and many rows stop
// right after the byte that must cause the refusal.
TEST(ColumnValues, SqlVariantsCheckEveryLengthAndCountBeforeTrustingIt) {
  const ColumnType t = var(VarLenCode::SSVariant, 8016);
  // 8004 is 1 + 1 + 2 + 8000, the two property bytes 0x40 0x1F being 8000 again. This is the
  // longest value accepted.
  ValueBytes binary8000 = variant(8004, 0xA5, {2, 0x40, 0x1F});
  binary8000.resize(binary8000.size() + 8000, 0x5A);
  // Only the header, with no value bytes: 8005 - 4 = 8001 must be refused from the lengths alone,
  // not after waiting for the data.
  ValueBytes binary8001 = variant(8005, 0xA5, {2, 0x41, 0x1F});
  // The five collation bytes as they travel: a little-endian LCID of 0x0409, then sort ID 52. With
  // the two-byte maximum length after them they make the 7 property bytes of the character rows.
  const ValueBytes latin{0x09, 0x04, 0x00, 0x00, 52};
  const ValueBytes thai{0x1E, 0x04, 0x00, 0x00, 0};
  // The datetimeoffset total 264 leaves 261 value bytes, and 261 - 5 for date and offset is a time
  // part of 256, one more than a byte can hold. The datetime2 total 262 reaches the same 256 by
  // 262 - 3 - 3; narrowed to a byte it would become 0. The magnitude of sixteen bytes ending in
  // 0x80 is 2^127, one past the largest signed 128-bit number.
  const ValueReadCase cases[] = {
      {"total 0 is a NULL text", t, {0, 0, 0, 0}, ColumnValue::null<std::string>(), 4},
      {"total 1", t, {1, 0, 0, 0}, std::nullopt, 0, protocol("sql_variant: invalid total length 1")},
      {"int 5", t, {6, 0, 0, 0, 0x38, 0, 5, 0, 0, 0}, ColumnValue::of(std::int32_t{5}), 10},
      {"an int with a property byte", t, variant(6, 0x38, {1, 0, 5, 0, 0, 0}), std::nullopt, 0,
       protocol("sql_variant: fixed base type Int4 must not carry property bytes")},
      {"an int of five bytes", t, variant(7, 0x38, {0, 5, 0, 0, 0, 0}), std::nullopt, 0,
       protocol("sql_variant: expected value length 4, got 5")},
      {"the NULL type", t, variant(2, 0x1F, {0}), ColumnValue::null<std::int32_t>(), 6},
      {"intn base", t, variant(3, 0x26, {0, 1}), std::nullopt, 0, protocol("sql_variant: unsupported base type Intn")},
      {"base 0x05", t, variant(3, 0x05, {0, 1}), std::nullopt, 0, protocol("sql_variant: unknown base type 0x05")},
      {"total too small for its properties", t, variant(3, 0x6A, {2, 5}), std::nullopt, 0,
       protocol("sql_variant: total length 3 too small for 2 property bytes")},
      {"a value of 8000 bytes", t, binary8000, ColumnValue::of(std::vector<std::uint8_t>(8000, 0x5A)), 8008},
      {"a value of 8001 bytes", t, binary8001, std::nullopt, 0,
       protocol("sql_variant: value length 8001 exceeds the maximum")},
      {"guid with a property byte", t, variant(19, 0x24, {1, 0}), std::nullopt, 0,
       protocol("sql_variant: expected 0 property byte(s), got 1")},
      {"guid of 15 bytes", t, variant(17, 0x24, {0}), std::nullopt, 0,
       protocol("sql_variant: expected value length 16, got 15")},
      {"guid", t, variant(18, 0x24, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       ColumnValue::of(Guid{{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}}), 22},
      {"decimal(5,2) 123.45", t, variant(9, 0x6A, {2, 5, 2, 1, 0x39, 0x30, 0, 0}), ColumnValue::of(Numeric{12345, 2}),
       13},
      {"decimal(5,2) -123.45", t, variant(9, 0x6A, {2, 5, 2, 0, 0x39, 0x30, 0, 0}),
       ColumnValue::of(Numeric{-12345, 2}), 13},
      {"decimal of a 5-byte magnitude", t, variant(10, 0x6A, {2, 5, 2, 1, 1, 2, 3, 4, 5}), std::nullopt, 0,
       protocol("sql_variant: invalid numeric magnitude length 5")},
      {"decimal of sign 2", t, variant(9, 0x6C, {2, 5, 2, 2}), std::nullopt, 0,
       protocol("sql_variant: invalid numeric sign")},
      {"decimal of scale 39", t, variant(9, 0x6A, {2, 5, 39}), std::nullopt, 0,
       protocol("sql_variant: invalid numeric scale 39")},
      {"decimal with no value", t, variant(4, 0x6A, {2, 5, 2}), std::nullopt, 0,
       protocol("sql_variant: empty numeric value")},
      {"decimal of 2^127", t,
       variant(21, 0x6A, {2, 38, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}), std::nullopt, 0,
       protocol("sql_variant: numeric magnitude out of range")},
      {"nchar of 3 bytes", t, concat({variant(12, 0xEF, {7}), latin, {3, 0, 'a', 0, 'b'}}), std::nullopt, 0,
       protocol("sql_variant: invalid nchar length")},
      {"nvarchar stays strict on a lenient connection", t, concat({variant(11, 0xE7, {7}), latin, {2, 0, 0x00, 0xD8}}),
       std::nullopt, 0, TdsError::utf16(), true},
      {"nvarchar", t, concat({variant(13, 0xE7, {7}), latin, {4, 0, 'h', 0, 'i', 0}}), ColumnValue::of(std::string("hi")),
       17},
      {"varchar in its code page", t, concat({variant(11, 0xA7, {7}), latin, {2, 0, 'a', 0xE9}}),
       ColumnValue::of(std::string("a\u00e9")), 15},
      {"varchar with a byte its code page lacks", t, concat({variant(10, 0xA7, {7}), thai, {1, 0, 0xDB}}), std::nullopt,
       0, TdsError::encoding("sql_variant: invalid sequence")},
      {"datetimeoffset of 4 value bytes", t, variant(7, 0x2B, {1, 7, 0, 0, 0, 0}), std::nullopt, 0,
       protocol("sql_variant: datetimeoffset value too short")},
      {"datetimeoffset of 261 value bytes", t, variant(264, 0x2B, {1, 7}), std::nullopt, 0,
       protocol("sql_variant: datetimeoffset time length too large")},
      {"datetime2(3)", t, variant(10, 0x2A, {1, 3, 0, 0, 0, 0, 0x0A, 0, 0}),
       ColumnValue::of(DateTime2{Date{10}, Time{0, 3}}), 14},
      {"a time part longer than any scale takes", t, variant(262, 0x2A, {1, 3}), std::nullopt, 0,
       protocol("timen: invalid length 3")},
      {"date", t, variant(5, 0x28, {0, 1, 2, 3}), ColumnValue::of(Date{0x030201}), 9},
  };
  check_value_reads(cases);
}

// Records how much the reader it stands before ever held: a value taken as it arrives keeps the
// buffer at about a packet.
class ValueReaderHighWater final : public PacketReader {
 public:
  // Keeps a reference, so the inner reader must outlive this one; the test declares the feed first
  // for that order of destruction.
  explicit ValueReaderHighWater(PacketReader& inner) : inner_(inner) {}
  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override { return inner_.buffered(); }
  void consume(std::size_t n) noexcept override { inner_.consume(n); }
  asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
    auto filled = co_await inner_.buffer_at_least(n);
    // Measured straight after a fill, when the buffer is fullest, because `consume` can only
    // shrink it. A failed fill is measured too.
    most_ = std::max(most_, inner_.buffered().size());
    co_return filled;
  }
  [[nodiscard]] std::size_t most() const { return most_; }

 private:
  PacketReader& inner_;
  std::size_t most_ = 0;
};

// The decoder has to drain a chunk while it is still arriving: one chunk of 8,000 bytes is nearly
// two packets, so waiting for a whole chunk would already break the limit checked at the end.
TEST(ColumnValues, ALongPlpValueIsTakenAsItsPacketsArrive) {
  // 200,000 bytes of nvarchar(max) in chunks of 8,000 bytes, in packets of 4,088 payload bytes.
  ValueBytes payload = kPlpUnknown;
  std::string expected;
  for (int chunk = 0; chunk < 25; ++chunk) {
    payload.insert(payload.end(), {0x40, 0x1F, 0, 0});
    for (int i = 0; i < 4000; ++i) {
      // Each chunk starts one letter later than the one before, 'a' then 'b', and 25 chunks fit
      // within 26 letters, so a chunk lost, repeated or out of place changes the text.
      const char c = static_cast<char>('a' + (chunk + i) % 26);
      payload.insert(payload.end(), {static_cast<std::uint8_t>(c), 0});
      expected.push_back(c);
    }
  }
  // The zero-length chunk ends the value, and the marker after it must be left unread by the
  // decoder.
  payload.insert(payload.end(), {0, 0, 0, 0, kValueMarker});
  const ColumnType type = var(VarLenCode::NVarchar, 0xFFFF, kValueLatin);
  test::PacketFeed feed;
  ValueReaderHighWater reader(feed.reader());
  // The payload goes into the feed's own reader, while the coroutine sees it through the measuring
  // wrapper.
  const auto got = feed.run(payload, 4088, value_then_marker(reader, type, ValueOptions{}));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->first, ColumnValue::of(expected));
  EXPECT_EQ(got->second, kValueMarker);
  // Packets and chunk lengths both start on multiples of 4, so no length field is split between
  // packets. Other sizes could leave a few bytes waiting while the next packet is added, which
  // would take the buffer past 4,088.
  EXPECT_LE(reader.most(), 4088u);
}

}  // namespace
}  // namespace tesmark
