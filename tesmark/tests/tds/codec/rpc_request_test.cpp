/*
 * Compares encoded procedure calls with bytes written as hex text. The tests go from the inside
 * out: the leading headers, whole requests, counted names, the SQL type declared for each value,
 * and then table-valued parameters with their column descriptions. Both sides of most byte
 * comparisons pass through show(), so a failure prints two readable hex strings. Limits are tested
 * on both sides, and refused input must give the exact error.
 */
#include "tesmark/tds/codec/rpc.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesmark/tds/codec/table_valued_parameter.hpp"

namespace tesmark {
namespace rpc_request_test {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time and skips spaces between the pairs. A single digit left at the
// end is ignored, and text that is not hex makes std::stoul throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string show(const Bytes& bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

// 22 bytes, little-endian: the total length 0x16, one header's length 0x12 = 18, its type 2, the
// eight-byte transaction descriptor and a count of 1.
constexpr std::string_view kAllHeadersZero = "16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00";

TEST(RpcRequest, AllHeadersCarryTheTransactionDescriptor) {
  Bytes out;
  write_all_headers(0, out);
  EXPECT_EQ(show(out), show(hex(kAllHeadersZero)));
  out.clear();
  // Eight different bytes make the order visible: the descriptor goes out lowest byte first, and
  // the fields around it stay the same.
  write_all_headers(0x0102030405060708, out);
  EXPECT_EQ(show(out), show(hex("16 00 00 00 12 00 00 00 02 00 08 07 06 05 04 03 02 01 01 00 00 00")));
}

TEST(RpcRequest, ExecuteSqlOfOneTextAndProcedureNames) {
  RpcRequest request;
  request.parameters.push_back({"stmt", 0, ColumnValue::of(std::string("x"))});
  Bytes out;
  ASSERT_TRUE(request.encode(out).has_value());
  // With no procedure name set, FF FF and the id 0A 00 stand in its place, followed by two option
  // bytes. The parameter is its name with a count of 4 units, a flags byte, type E7 with a maximum
  // of 0x1F40 = 8000 bytes, five collation bytes, and the value's length of 2 bytes before "x".
  EXPECT_EQ(show(out), show(hex(std::string(kAllHeadersZero) +
                                " FF FF 0A 00 00 00 04 73 00 74 00 6D 00 74 00 00 E7 40 1F 00 00 00 00 00 02 00 78 00")));

  RpcRequest named;
  named.procedure = std::string("p");
  named.option_flags = 2;
  named.parameters.push_back({"", 1, ColumnValue::null<std::int32_t>()});
  out.clear();
  ASSERT_TRUE(encode_rpc_request(named, out).has_value());
  // A named procedure starts with its length in units, 01 00. The NULL int keeps its type and
  // size, 26 04, and has a value length of 0 with no data behind it.
  EXPECT_EQ(show(out), show(hex(std::string(kAllHeadersZero) + " 01 00 70 00 02 00 00 01 26 04 00")));

  named.procedure = std::string(65'535, 'p');
  out.clear();
  EXPECT_TRUE(encode_rpc_request(named, out).has_value());
  // One unit above what a 16-bit count can hold.
  named.procedure = std::string(65'536, 'p');
  out.clear();
  auto refused = encode_rpc_request(named, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            TdsError::protocol("RPC procedure name is too long (65536 UTF-16 code units, max 65535)"));
  // A refused request still leaves the 22 header bytes in out, so a caller cannot count on an
  // untouched buffer after an error.
  EXPECT_EQ(out.size(), 22U) << "nothing after the headers";
}

TEST(RpcRequest, NamesAreCountedInUtf16CodeUnits) {
  struct Case {
    std::string name;
    std::optional<std::size_t> units;  ///< none: refused
  };
  std::string astral_128;
  // Each character is four UTF-8 bytes but two UTF-16 units, so 128 of them make 256 units, one
  // too many. Cutting off the first four bytes removes one whole character and leaves 254.
  for (int i = 0; i < 128; ++i) astral_128 += "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"", 0},
      {std::string(255, 'n'), 255},
      {std::string(256, 'n'), std::nullopt},
      {astral_128.substr(4), 254},
      {astral_128, std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes out;
    auto written = write_b_varchar(c.name, out);
    if (!c.units) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), TdsError::protocol("string is too long for a B_VARCHAR (256 UTF-16 code units, max 255)"));
      // The length must be checked before anything is written, because the count byte goes out
      // ahead of the text.
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_TRUE(written.has_value());
    // One count byte, then two bytes for each unit.
    ASSERT_EQ(out.size(), 1 + 2 * *c.units);
    EXPECT_EQ(out[0], *c.units);
  }
  Bytes out;
  auto us = write_us_varchar(std::string(65'536, 'u'), out);
  ASSERT_FALSE(us.has_value());
  EXPECT_EQ(us.error(), TdsError::protocol("string is too long for a US_VARCHAR (65536 UTF-16 code units, max 65535)"));
  // out is not cleared after the refusal, so leftovers of the refused string would spoil this
  // exact match.
  ASSERT_TRUE(write_us_varchar("ab", out).has_value());
  EXPECT_EQ(show(out), "02 00 61 00 62 00");
}

TEST(RpcRequest, DeclaredTypesFollowTheValues) {
  struct Case {
    ColumnValue value;
    const char* declared;
  };
  // The declared type depends on the value as well as its C++ type. Numeric 12345 at scale 2 has
  // five digits and becomes numeric(5,2), while 1 at scale 3 needs a precision of one more than
  // the scale, numeric(4,3). Text changes to max above 4000 and binary above 8000. A NULL text is
  // declared as nvarchar(4000), but a NULL binary as varbinary(max).
  const Case cases[] = {
      {ColumnValue::of<std::int32_t>(5), "int"},
      {ColumnValue::of(std::string("a")), "nvarchar(4000)"},
      {ColumnValue::of(Numeric{12345, 2}), "numeric(5,2)"},
      {ColumnValue::null<std::string>(), "nvarchar(4000)"},
      {ColumnValue::of(std::string(4'000, 'a')), "nvarchar(4000)"},
      {ColumnValue::of(std::string(4'001, 'a')), "nvarchar(max)"},
      {ColumnValue::null<Bytes>(), "varbinary(max)"},
      {ColumnValue::of(Bytes(8'000, 0)), "varbinary(8000)"},
      {ColumnValue::of(Bytes(8'001, 0)), "varbinary(max)"},
      {ColumnValue::of(Numeric{1, 3}), "numeric(4,3)"},
      {ColumnValue::null<Numeric>(), "numeric"},
      {ColumnValue::of<std::uint8_t>(1), "tinyint"},
      {ColumnValue::of<std::int16_t>(1), "smallint"},
      {ColumnValue::of<std::int64_t>(1), "bigint"},
      {ColumnValue::of(1.0F), "float(24)"},
      {ColumnValue::of(1.0), "float(53)"},
      {ColumnValue::of(true), "bit"},
      {ColumnValue::null<Guid>(), "uniqueidentifier"},
      {ColumnValue::null<XmlData>(), "xml"},
      {ColumnValue::null<DateTime>(), "datetime"},
      {ColumnValue::null<SmallDateTime>(), "smalldatetime"},
      {ColumnValue::null<Time>(), "time"},
      {ColumnValue::null<Date>(), "date"},
      {ColumnValue::null<DateTime2>(), "datetime2"},
      {ColumnValue::null<DateTimeOffset>(), "datetimeoffset"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_type_name(c.value), c.declared) << fmt::format("{}", c.value);
  // A text past 2^30 UTF-8 bytes is still nvarchar(max): there is no ntext(max).
  EXPECT_EQ(text_sql_type_name(std::size_t{1} << 30), "nvarchar(max)");
  EXPECT_EQ(text_sql_type_name((std::size_t{1} << 30) + 1), "nvarchar(max)");

  const std::vector<ColumnValue> two{ColumnValue::of<std::int32_t>(5), ColumnValue::of(std::string("a"))};
  // Parameters are numbered from 1 in the order of the values, and an empty list gives an empty
  // text, not an error.
  EXPECT_EQ(declaration_text(two).value(), "@P1 int,@P2 nvarchar(4000)");
  EXPECT_EQ(declaration_text({}).value(), "");
  // 10^38 has 39 digits, one over the limit, yet still fits in an __int128. It is built from two
  // factors of 1e19, which a double holds exactly, because no integer literal is that wide.
  const __int128 ten_to_38 = static_cast<__int128>(1e19) * static_cast<__int128>(1e19);
  const std::vector<ColumnValue> too_wide{ColumnValue::of(Numeric{ten_to_38, 0})};
  EXPECT_EQ(declaration_text(too_wide).error(), TdsError::conversion("numeric: precision 39 is above 38"));
}

// The column name is set on purpose: the expected bytes below contain an empty name, so they would
// differ if it were written.
MetaDataColumn column_of(ColumnType type, std::uint16_t flags = 0) {
  MetaDataColumn column;
  column.base.flags = flags;
  column.base.ty = std::move(type);
  column.col_name = "ignored";
  return column;
}

TEST(TableValuedParameterEncoding, WritesNamesColumnsAndRows) {
  TableValuedParameter tvp{"dbo", "T", std::vector{column_of(VarLenContext{VarLenCode::Intn, 4, std::nullopt})},
                           {{ColumnValue::of<std::int32_t>(5)}}};
  Bytes out;
  ASSERT_TRUE(tvp.encode(out).has_value());
  // After F3 come an empty name, "dbo" and "T", then one column: four zero bytes, two flag bytes,
  // type 26 04 and an empty name. A 00 ends the columns, 01 starts a row, 04 is the value's length
  // ahead of the 5, and the last 00 ends the rows.
  EXPECT_EQ(show(out), show(hex("F3 00 03 64 00 62 00 6F 00 01 54 00 01 00 00 00 00 00 00 00 26 04 00 00 01 04 05 00 "
                                "00 00 00")));
  tvp.rows.clear();
  out.clear();
  ASSERT_TRUE(tvp.encode(out).has_value());
  // With no rows, the marker that ends them is still written straight after the one that ends the
  // columns.
  EXPECT_EQ(show(out), show(hex("F3 00 03 64 00 62 00 6F 00 01 54 00 01 00 00 00 00 00 00 00 26 04 00 00 00")));

  TableValuedParameter bare{"dbo", "T", std::nullopt, {}};
  out.clear();
  ASSERT_TRUE(bare.encode(out).has_value());
  // FF FF takes the place of the column count when there are no columns; both end markers remain.
  EXPECT_EQ(show(out), show(hex("F3 00 03 64 00 62 00 6F 00 01 54 00 FF FF 00 00")));
  // Without columns the values go self-described.
  bare.rows = {{ColumnValue::of<std::int32_t>(1)}};
  out.clear();
  ASSERT_TRUE(bare.encode(out).has_value());
  // The row's value now brings its own type, 26 04, ahead of its length and data. With columns
  // given, the type stands just once, in the column description.
  EXPECT_EQ(show(out), show(hex("F3 00 03 64 00 62 00 6F 00 01 54 00 FF FF 00 01 26 04 04 01 00 00 00 00")));

  // Too many values are refused as well as too few. The row number in the error counts from 0.
  tvp.rows = {{ColumnValue::of<std::int32_t>(1), ColumnValue::of<std::int32_t>(2)}};
  out.clear();
  auto refused = tvp.encode(out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TdsError::bulk_input("table-valued parameter row 0 has 2 values for 1 columns"));
  // The first row is good, so the error must name row 1: each row is checked, not just the first.
  tvp.rows = {{ColumnValue::of<std::int32_t>(1)}, {}};
  out.clear();
  refused = tvp.encode(out);
  ASSERT_FALSE(refused.has_value()) << "a short row would have the end marker read as its value";
  EXPECT_EQ(refused.error(), TdsError::bulk_input("table-valued parameter row 1 has 0 values for 1 columns"));

  // A TVP travels as the value of a procedure-call parameter.
  RpcParameter parameter{"@t", 0, TableValuedParameter{"dbo", "T", std::nullopt, {}}};
  out.clear();
  ASSERT_TRUE(encode_rpc_parameter(parameter, out).has_value());
  // The name "@t" with its count and one flags byte come first, then the same bytes as the table
  // without columns or rows above.
  EXPECT_EQ(show(out), show(hex("02 40 00 74 00 00 F3 00 03 64 00 62 00 6F 00 01 54 00 FF FF 00 00")));
}

TEST(TableValuedParameterEncoding, ColumnDescriptionsByType) {
  struct Case {
    const char* what;
    ColumnType type;
    std::vector<std::string> table_name;
    const char* bytes;  ///< or "!" and the error
  };
  // What follows the type byte depends on the type. nvarchar(50) has a two-byte size of 100 and
  // five collation bytes, decimal has size 17, precision 38 and scale 4, datetime2 has its scale,
  // and date has nothing. Text types take a four-byte size and then a table name, where 00 00 is
  // an empty one. In the xml schema and the udt, the last name has a two-byte count while the
  // names before it have one byte.
  const Case cases[] = {
      {"nvarchar(50) with collation", VarLenContext{VarLenCode::NVarchar, 100, Collation{0x00D00409, 0x34}}, {},
       "00 00 E7 64 00 09 04 D0 00 34"},
      {"xml without schema", XmlType{}, {}, "00 00 F1 00"},
      {"xml with schema", XmlType{std::make_shared<XmlSchema>(XmlSchema{"d", "o", "c"}), 0}, {},
       "00 00 F1 01 01 64 00 01 6F 00 01 00 63 00"},
      {"decimal(38,4)", VarLenSizedPrecision{VarLenCode::Decimaln, 17, 38, 4}, {}, "00 00 6A 11 26 04"},
      {"fixed int", FixedLenCode::Int4, {}, "00 00 38"},
      {"text without table name", VarLenContext{VarLenCode::Text, 0x7FFFFFFF, Collation{0x00D00409, 0}}, {},
       "00 00 23 FF FF FF 7F 09 04 D0 00 00 00 00"},
      {"ntext with table name", VarLenContext{VarLenCode::NText, 0x7FFFFFFF, Collation{0x00D00409, 0}}, {"t"},
       "00 00 63 FF FF FF 7F 09 04 D0 00 00 01 00 74 00"},
      {"datetime2(3)", VarLenContext{VarLenCode::Datetime2, 3, std::nullopt}, {}, "00 00 2A 03"},
      {"date", VarLenContext{VarLenCode::Daten, 0, std::nullopt}, {}, "00 00 28"},
      {"udt", UdtInfo{10, "d", "s", "t", "a"}, {}, "00 00 F0 0A 00 01 64 00 01 73 00 01 74 00 01 00 61 00"},
      {"nvarchar without collation", VarLenContext{VarLenCode::NVarchar, 100, std::nullopt}, {},
       "!BULK UPLOAD input failure: a column of type NVarchar needs its collation"},
      {"int with a collation", VarLenContext{VarLenCode::Intn, 4, Collation{0x00D00409, 0x34}}, {},
       "!BULK UPLOAD input failure: a column of type Intn takes no collation"},
      {"udt in a var-len context", VarLenContext{VarLenCode::Udt, 1, std::nullopt}, {},
       "!Protocol error: encoding a Udt var-len context is not supported"},
      {"text table name too long", VarLenContext{VarLenCode::Image, 0x7FFFFFFF, std::nullopt},
       {std::string(65'536, 'x')}, "!BULK UPLOAD input failure: table name is too long (65536 UTF-16 code units, max 65535)"},
  };
  for (const Case& c : cases) {
    BaseMetaDataColumn column;
    column.ty = c.type;
    column.table_name = c.table_name;
    Bytes out;
    auto written = encode_base_column(column, out);
    // Expected hex never starts with '!', so the mark tells errors apart; it is skipped before the
    // text is compared. The text includes the prefix for the kind of error, so the kind is checked
    // too.
    if (c.bytes[0] == '!') {
      ASSERT_FALSE(written.has_value()) << c.what;
      EXPECT_EQ(written.error().display(), std::string(c.bytes + 1)) << c.what;
      continue;
    }
    ASSERT_TRUE(written.has_value()) << c.what << ": " << written.error().display();
    EXPECT_EQ(show(out), show(hex(c.bytes))) << c.what;
  }
}

}  // namespace rpc_request_test
}  // namespace tesmark
