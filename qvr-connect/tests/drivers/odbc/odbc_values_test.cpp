// The ODBC driver's parameters and fetched texts, and the row texts of a client that reads one
// column at a time.

#include "drivers/odbc/odbc_values.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvr-connect/drivers/driver_values.hpp"
#include "qvr-connect/values/decimal.hpp"

namespace qvr::connect {
namespace odbc_values_test {

// Builds the parameter a text should turn into. The indicator counts bytes and the column size
// counts UTF-16 units: "x" gives 2 and 1, and a character outside the basic plane takes two units
// and gives 4 and 2.
OdbcParameter odbc_wide_expected(std::u16string units, SQLSMALLINT sql_type = SQL_WVARCHAR) {
  OdbcParameter p;
  p.c_type = SQL_C_WCHAR;
  p.indicator = static_cast<SQLLEN>(units.size() * 2);
  p.sql_type = sql_type;
  // An empty text has an indicator of 0 but still declares a size of 1, the same size the null
  // parameter declares.
  p.column_size = std::max<SQLULEN>(1, units.size());
  // The move comes last because the lines above read the size of `units`, which is unspecified
  // once it has been moved from.
  p.value = std::move(units);
  return p;
}

// Integers and doubles keep their binary form, while text, booleans and decimals travel as wide
// text. The decimal "12.50" loses its trailing zero on the way and arrives as "12.5".
TEST(OdbcParameters, EachValueKindHasItsForm) {
  // A null has no value to take a type from, so it is declared as a narrow text of size 1 and the
  // indicator alone marks it as null.
  OdbcParameter null_param;
  null_param.c_type = SQL_C_CHAR;
  null_param.value = std::u16string();
  null_param.indicator = SQL_NULL_DATA;
  null_param.sql_type = SQL_VARCHAR;
  null_param.column_size = 1;
  // Only the types and the value are set for numbers. Indicator and column size stay at their
  // defaults, and the comparison covers them as well.
  OdbcParameter seven;
  seven.c_type = SQL_C_SBIGINT;
  seven.value = std::int64_t{7};
  seven.sql_type = SQL_BIGINT;
  OdbcParameter half;
  half.c_type = SQL_C_DOUBLE;
  half.value = 2.5;
  half.sql_type = SQL_DOUBLE;
  const std::vector<std::optional<SourceValue>> values{std::nullopt, SourceValue(std::int64_t{7}), SourceValue(2.5),
                                                       SourceValue(std::string("x")), SourceValue(true),
                                                       SourceValue(*Decimal::parse("12.50")),
                                                       SourceValue(std::string("\xF0\x9F\x99\x82"))};
  EXPECT_EQ(odbc_parameters_for_write(values),
            (std::vector<OdbcParameter>{null_param, seven, half, odbc_wide_expected(u"x"), odbc_wide_expected(u"true"),
                                        // a decimal travels as its text, never as a double
                                        odbc_wide_expected(u"12.5"), odbc_wide_expected(u"\U0001F642")}));
  EXPECT_EQ(odbc_parameters_for_read({SourceValue(std::int64_t{7}), SourceValue(std::string(""))}),
            (std::vector<OdbcParameter>{seven, odbc_wide_expected(u"")}));
  EXPECT_TRUE(odbc_parameters_for_write({}).empty());
}

// The limit counts UTF-16 units, and 4000 itself still fits the ordinary type. For 5000 letters
// the column size is 5000 units and the indicator 10000 bytes.
TEST(OdbcParameters, TextsAbove4000UnitsAreDeclaredLong) {
  EXPECT_EQ(odbc_value_parameter(SourceValue(std::string(4000, 'a'))).sql_type, SQL_WVARCHAR);
  EXPECT_EQ(odbc_value_parameter(SourceValue(std::string(4001, 'a'))).sql_type, SQL_WLONGVARCHAR);
  const OdbcParameter long_one = odbc_value_parameter(SourceValue(std::string(5000, 'a')));
  EXPECT_EQ(long_one.sql_type, SQL_WLONGVARCHAR);
  EXPECT_EQ(long_one.column_size, 5000u);
  EXPECT_EQ(long_one.indicator, 10000);
}

// The two directions treat bad input differently. A byte that is not UTF-8 is replaced with U+FFFD
// and the rest of the text survives, but a surrogate without its partner makes the whole text
// absent, whether it is a high one or a low one.
TEST(OdbcTexts, Utf16BothWays) {
  EXPECT_EQ(odbc_wide_text("a\xC3\xA9\xF0\x9F\x99\x82"), u"a\u00e9\U0001F642");
  EXPECT_EQ(odbc_wide_text("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(odbc_narrow_text(u"a\u00e9\U0001F642"), std::optional<std::string>("a\xC3\xA9\xF0\x9F\x99\x82"));
  EXPECT_EQ(odbc_narrow_text(std::u16string(1, u'\xD800')), std::nullopt);
  EXPECT_EQ(odbc_narrow_text(std::u16string{u'\xDC00', u'a'}), std::nullopt);
}

TEST(OdbcTexts, CellRoomByDescribedType) {
  struct Case {
    SQLSMALLINT type;
    SQLULEN size;
    SQLSMALLINT digits;
    SQLLEN display;
    std::size_t bytes;
  };
  // Text gets four bytes for each character, so 40 gives 160, with a ceiling of 65536 that 20000
  // characters reach. Long types get the ceiling whatever their size. With size 0 the display size
  // is used, and without that the ceiling. A size of 2 to the power of 62 times four would wrap to
  // 0 in 64 bits, so it must be limited before multiplying. Numerics need two more than their
  // digits, for sign and point, and binary needs two hex digits a byte.
  const std::vector<Case> cases{
      {SQL_VARCHAR, 40, 0, 0, 160},           {SQL_WLONGVARCHAR, 8190, 0, 0, 65536},
      {SQL_WVARCHAR, 20000, 0, 0, 65536},     {SQL_VARCHAR, 0, 0, 12, 12},
      {SQL_VARCHAR, 0, 0, 0, 65536},          {SQL_VARCHAR, 1ull << 62, 0, 0, 65536},
      {SQL_NUMERIC, 10, 2, 0, 12},            {SQL_INTEGER, 10, 0, 0, 11},
      {SQL_SMALLINT, 5, 0, 0, 6},             {SQL_TINYINT, 3, 0, 0, 4},
      {SQL_BIGINT, 19, 0, 0, 20},             {SQL_BIT, 1, 0, 0, 1},
      {SQL_REAL, 7, 0, 0, 14},                {SQL_DOUBLE, 15, 0, 0, 24},
      {SQL_VARBINARY, 16, 0, 0, 32},   {SQL_LONGVARBINARY, 16, 0, 0, 65536},          {SQL_TYPE_DATE, 10, 0, 0, 10},
      {SQL_TYPE_TIME, 8, 0, 0, 8},            {SQL_TYPE_TIME, 15, 6, 0, 15},
      {SQL_TYPE_TIMESTAMP, 19, 0, 0, 19},     {SQL_TYPE_TIMESTAMP, 26, 6, 0, 26},
      {SQL_GUID, 36, 0, 36, 36},              {SQL_GUID, 36, 0, -1, 65536},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(odbc_cell_bytes(c.type, c.size, c.digits, c.display), c.bytes) << c.type << " " << c.size;
  }
}

// Forty long text columns would otherwise ask for 2.6 GB before the first row.
TEST(OdbcTexts, AReadBlockStaysWithinSixtyFourMebibytes) {
  const std::vector<std::size_t> one_long{kOdbcMaxCellBytes};
  const std::vector<std::size_t> forty_long(40, kOdbcMaxCellBytes);
  const std::vector<std::size_t> narrow{11, 20, 160};
  const std::vector<std::size_t> huge{std::size_t{1} << 40};
  EXPECT_EQ(odbc_read_block_rows(one_long), 1000u);
  // The added byte is the terminator each cell has room for. With cells of 65536 bytes, 64 MiB
  // divided by 40 * 65537 gives 25 rows. A single such column needs about 65.5 million bytes for
  // 1000 rows and just stays within the limit, so the row above keeps the full block.
  EXPECT_EQ(odbc_read_block_rows(forty_long), (std::size_t{64} << 20) / (40 * (kOdbcMaxCellBytes + 1)));
  EXPECT_EQ(odbc_read_block_rows(narrow), 1000u);
  // A row larger than the whole limit still gives a block of one row; with zero the read could
  // never move on.
  EXPECT_EQ(odbc_read_block_rows(huge), 1u);
  EXPECT_EQ(odbc_read_block_rows({}), 1000u);
}

TEST(OdbcTexts, RowTextsReadEachCellOnItsOwn) {
  OdbcTextRows rows({4, 3, 2}, 2);
  // Writes a cell as a driver would: rows of a column lie `width + 1` bytes apart, and the
  // reported length is stored separately, so it can disagree with the bytes. No terminator is
  // added, and `bytes` must not be longer than the width plus one or it would run into the next
  // row's cell.
  const auto put = [&](std::size_t row, std::size_t column, std::string_view bytes, SQLLEN length) {
    std::memcpy(rows.data(column) + row * (rows.width(column) + 1), bytes.data(), bytes.size());
    rows.lengths(column)[row] = length;
  };
  put(0, 0, "abcd", 9);            // cut to its room
  put(0, 1, "\xE9t\xE9", 3);       // a single-byte code page: absent
  put(0, 2, "ok", 2);
  put(1, 0, "", SQL_NULL_DATA);
  put(1, 1, "\xC3\xA9" "x", SQL_NO_TOTAL);
  put(1, 2, "\xC3\xA9", 2);
  // The cell that is not UTF-8 is absent as a whole, not patched with replacement characters, and
  // its neighbours still come through.
  EXPECT_EQ(odbc_row_texts(rows, 0, 0, 3), (std::vector<std::optional<std::string>>{"abcd", std::nullopt, "ok"}));
  EXPECT_EQ(odbc_row_texts(rows, 1, 0, 3),
            (std::vector<std::optional<std::string>>{std::nullopt, "\xC3\xA9x", "\xC3\xA9"}));
  // The last two arguments are the first column and the one after the last, so 1 and 2 read a
  // single column and 2 and 2 read none.
  EXPECT_EQ(odbc_row_texts(rows, 1, 1, 2), (std::vector<std::optional<std::string>>{"\xC3\xA9x"}));
  EXPECT_TRUE(odbc_row_texts(rows, 0, 2, 2).empty());
  // Of the negative lengths checked, only the two markers ODBC defines for them are accepted; -5
  // has no meaning as a length.
  EXPECT_TRUE(odbc_length_is_sound(SQL_NO_TOTAL) && odbc_length_is_sound(SQL_NULL_DATA) && odbc_length_is_sound(0));
  EXPECT_FALSE(odbc_length_is_sound(-5));
}

// Catalogue names are read more leniently than row cells: null gives an empty text instead of an
// absent one, and a byte that is not UTF-8 is replaced. A length beyond the buffer, or none at
// all, falls back to the terminator.
TEST(OdbcTexts, CatalogTexts) {
  struct Case {
    std::string buffer;
    SQLLEN length;
    std::string text;
  };
  // The explicit count of 10 keeps the zero bytes in the buffer; without it the string would end
  // at the first of them.
  const std::vector<Case> cases{
      {std::string("orders\0\0\0\0", 10), 6, "orders"},
      {std::string("orders\0\0\0\0", 10), SQL_NULL_DATA, ""},
      {std::string("ord\0\0\0\0\0\0\0", 10), 200, "ord"},             // cut by the driver
      {std::string("a\xFF" "b\0\0\0\0\0\0\0", 10), 3, "a\xEF\xBF\xBD" "b"},
      {std::string("abcdefghij", 10), 10, "abcdefghij"},               // no terminator: the whole buffer
      {std::string("abcdefghi\0", 10), SQL_NO_TOTAL, "abcdefghi"},
  };
  for (const Case& c : cases) EXPECT_EQ(odbc_catalog_text(c.buffer.data(), c.buffer.size(), c.length), c.text);
}

// A client row with one column that throws, one that is null and readable ones around them. The
// readable texts hold their column number, so a shifted column would show.
class OdbcValuesRow final : public ColumnTextReader {
 public:
  std::optional<std::string> column_text(std::size_t column) const override {
    if (column == 1) throw std::runtime_error("unreadable");
    if (column == 2) return std::nullopt;
    return "c" + std::to_string(column);
  }
};

// A column that throws and a column that is null look the same in the result, and the columns
// after them are still read. The end of the range is exclusive, so 3 and 4 give the last column
// only.
TEST(OracleRowTexts, AFailedColumnIsAbsentAndTheRowStillComes) {
  const OdbcValuesRow row;
  EXPECT_EQ(oracle_row_texts(row, 0, 4), (std::vector<std::optional<std::string>>{"c0", std::nullopt, std::nullopt, "c3"}));
  EXPECT_EQ(oracle_row_texts(row, 3, 4), (std::vector<std::optional<std::string>>{"c3"}));
  EXPECT_TRUE(oracle_row_texts(row, 2, 2).empty());
}

TEST(InvalidValueError, CarriesItsMessageAlone) {
  EXPECT_EQ(invalid_value_error("ODBC has no list parameters; send the list delimited."),
            (ConnectorError{ConnectorErrorKind::invalidInput, "ODBC has no list parameters; send the list delimited.",
                            std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace odbc_values_test
}  // namespace qvr::connect
