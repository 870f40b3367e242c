// Column descriptions read from the packet reader, each whole and one byte per packet, with the
// column name after them read from where the description left the stream.

#include "tesmark/tds/codec/type_info.hpp"

#include <gtest/gtest.h>

#include "tds/stream/packet_feed.hpp"

namespace tesmark {
namespace {

namespace asio = boost::asio;
using TypeInfoBytes = std::vector<std::uint8_t>;

// The name is kept beside the description because it shows where the description ended: a
// description that takes one byte too few or too many leaves the name's count byte in the wrong
// place.
struct DescribedColumn {
  BaseMetaDataColumn base;
  std::string name;
};

// Both reads draw on the same reader in stream order, so the name must be read after the
// description. An error from either one is passed on unchanged, which lets the cases compare it
// whole.
asio::awaitable<std::expected<DescribedColumn, TdsError>> type_info_read_column(PacketReader& reader) {
  auto base = co_await read_base_column(reader);
  if (!base) co_return std::unexpected(std::move(base.error()));
  // The name comes as one count byte and then that many UTF-16 units, so the bytes 1, 'c', 0 read
  // back as "c".
  auto name = co_await read_counted_text(reader, 1);
  if (!name) co_return std::unexpected(std::move(name.error()));
  co_return DescribedColumn{std::move(*base), std::move(*name)};
}

// User type 0, the flags, then the type bytes, then the name "c".
TypeInfoBytes type_info_column(std::uint16_t flags, TypeInfoBytes type) {
  // The four zeros are the user type; the flags follow low byte first, so 0x0001 goes out as 01
  // 00.
  TypeInfoBytes out{0, 0, 0, 0, static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8)};
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), {1, 'c', 0});
  return out;
}

// Exactly one of `column` and `error` is filled in. A refused case has to give its error, because
// the loop dereferences it without asking.
struct TypeInfoCase {
  const char* what;
  TypeInfoBytes bytes;
  std::optional<BaseMetaDataColumn> column;  ///< none: refused with `error`
  std::optional<TdsError> error = {};
};

const Collation kLatin{0x0409, 52};
// The same collation as `kLatin` in stream form: 0x0409 as four bytes, low byte first, then 52.
// The two must change together.
constexpr std::uint8_t kLatinBytes[] = {0x09, 0x04, 0x00, 0x00, 52};

// The collation sits between the type code with its length and whatever follows, such as the table
// name parts of a text column.
TypeInfoBytes with_latin(TypeInfoBytes head, TypeInfoBytes tail = {}) {
  head.insert(head.end(), std::begin(kLatinBytes), std::end(kLatinBytes));
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ColumnDescriptions, ReadTypesLengthsCollationsAndSchemasWhereverPacketsBreak) {
  const auto protocol = [](const char* text) { return std::optional<TdsError>(TdsError::protocol(text)); };
  // Flags 0xFFFF come back as 0xED3F, so bits 6, 7, 9 and 12 are the ones dropped. Code 0x27 is
  // the 39 of the refusal. The table name tail reads as two parts, each with a two-byte unit
  // count: 3 units "dbo", then 1 unit "t". The expected column has no room for them, so only the
  // column name after them shows that they were consumed.
  const TypeInfoCase cases[] = {
      {"unknown flag bits are dropped", type_info_column(0xFFFF, {0x38}),
       BaseMetaDataColumn{0xED3F, FixedLenCode::Int4, {}}},
      {"nullable intn(4)", type_info_column(0x0001, {0x26, 4}),
       BaseMetaDataColumn{column_flag::Nullable, VarLenContext{VarLenCode::Intn, 4, {}}, {}}},
      {"a legacy varchar code", type_info_column(0, {0x27, 10}), std::nullopt,
       protocol("invalid or unsupported column type: 39")},
      {"date takes no length byte", type_info_column(0, {0x28}),
       BaseMetaDataColumn{0, VarLenContext{VarLenCode::Daten, 3, {}}, {}}},
      {"datetime2(7) keeps its scale as length", type_info_column(0, {0x2A, 7}),
       BaseMetaDataColumn{0, VarLenContext{VarLenCode::Datetime2, 7, {}}, {}}},
      {"decimal(38,38)", type_info_column(0, {0x6A, 17, 38, 38}),
       BaseMetaDataColumn{0, VarLenSizedPrecision{VarLenCode::Decimaln, 17, 38, 38}, {}}},
      {"numeric(0,0)", type_info_column(0, {0x6C, 5, 0, 0}),
       BaseMetaDataColumn{0, VarLenSizedPrecision{VarLenCode::Numericn, 5, 0, 0}, {}}},
      {"decimal(39,0)", type_info_column(0, {0x6A, 17, 39, 0}), std::nullopt,
       protocol("decimal/numeric: invalid precision 39 / scale 0")},
      {"numeric(10,11)", type_info_column(0, {0x6C, 9, 10, 11}), std::nullopt,
       protocol("decimal/numeric: invalid precision 10 / scale 11")},
      {"nvarchar(max) with its collation", type_info_column(0, with_latin({0xE7, 0xFF, 0xFF})),
       BaseMetaDataColumn{0, VarLenContext{VarLenCode::NVarchar, 0xFFFF, kLatin}, {}}},
      {"varbinary(100) has no collation", type_info_column(0, {0xA5, 100, 0}),
       BaseMetaDataColumn{0, VarLenContext{VarLenCode::BigVarBin, 100, {}}, {}}},
      {"text with a two-part table name, dropped",
       type_info_column(0, with_latin({0x23, 0xFF, 0xFF, 0xFF, 0x7F}, {2, 3, 0, 'd', 0, 'b', 0, 'o', 0, 1, 0, 't', 0})),
       BaseMetaDataColumn{0, VarLenContext{VarLenCode::Text, 0x7FFF'FFFF, kLatin}, {}}},
      {"image with no table name parts", type_info_column(0, {0x22, 0xFF, 0xFF, 0xFF, 0x7F, 0}),
       BaseMetaDataColumn{0, VarLenContext{VarLenCode::Image, 0x7FFF'FFFF, {}}, {}}},
      {"a table name part that is no UTF-16",
       type_info_column(0, with_latin({0x63, 0xFF, 0xFF, 0xFF, 0x7F}, {1, 1, 0, 0x00, 0xDC})), std::nullopt,
       tds_error_from_io({IoErrorKind::InvalidData, "Invalid UTF-16 data."})},
      {"xml whose schema flag is 2 has no schema", type_info_column(0, {0xF1, 2}),
       BaseMetaDataColumn{0, XmlType{}, {}}},
      {"xml with a schema collection",
       type_info_column(0, {0xF1, 1, 1, 'd', 0, 2, 'o', 0, 'w', 0, 1, 0, 'x', 0}),
       BaseMetaDataColumn{0, XmlType{std::make_shared<const XmlSchema>(XmlSchema{"d", "ow", "x"})}, {}}},
      {"a user type", type_info_column(0, {0xF0, 20, 0, 1, 'd', 0, 1, 's', 0, 1, 't', 0, 1, 0, 'a', 0}),
       BaseMetaDataColumn{0, UdtInfo{20, "d", "s", "t", "a"}, {}}},
  };
  for (const TypeInfoCase& c : cases) {
    // Slices of one byte put a packet break inside each multi-byte length, collation and UTF-16
    // unit, so the reader has to carry on in the middle of a field.
    for (const std::size_t slice : {c.bytes.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.what << ", slices of " << slice);
      // A new feed for each run keeps bytes that a refused description left unread out of the next
      // case.
      test::PacketFeed feed;
      const auto got = feed.run(c.bytes, slice, type_info_read_column(feed.reader()));
      if (c.column) {
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->base, *c.column);
        // This fails if the description consumed a wrong number of bytes, even where its own
        // fields came out right.
        EXPECT_EQ(got->name, "c");
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *c.error);
      }
    }
  }
}

// The four info bytes are there and the fifth collation byte is missing, so the stream ends inside
// a field rather than between two.
TEST(ColumnDescriptions, ADescriptionCutOffInsideItsCollationIsTheEndOfTheStream) {
  // user type, flags, varchar(10), then only the four bytes of the collation's info
  const TypeInfoBytes bytes{0, 0, 0, 0, 0, 0, 0xA7, 10, 0, 0x09, 0x04, 0, 0};
  for (const std::size_t slice : {bytes.size(), std::size_t{1}}) {
    test::PacketFeed feed;
    // The description is read alone, since no name follows it here and the end must be met by the
    // description itself.
    const auto got = feed.run(bytes, slice, read_base_column(feed.reader()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), tds_error_from_io({IoErrorKind::UnexpectedEof, "No more packets in the wire"}));
  }
}

}  // namespace
}  // namespace tesmark
