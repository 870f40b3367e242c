/*
 * Checks the conversions between what the SQL Server client library hands over and the connector's
 * own types: errors into ConnectorError, cells into texts and bits, whole rows into TextRow, and
 * catalog rows into source objects. Everything is built in memory, with rows_row making rows whose
 * column count and value count can differ. Errors are compared through rows_error_text as one line
 * of kind, message and code.
 */
#include "drivers/sqlserver/sqlserver_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvr::connect {
namespace sqlserver_rows_test {

using tesmark::ColumnValue;
using tesmark::ResultRow;
using tesmark::TdsError;

// The column count is given apart from the values so that a test can make the two disagree. Each
// column is declared NVarchar whatever its value holds, so the expected results follow the type of
// the value and not that of the column.
ResultRow rows_row(std::size_t columns, std::vector<ColumnValue> values) {
  auto list = std::make_shared<std::vector<tesmark::ResultColumn>>();
  for (std::size_t i = 0; i < columns; ++i) list->push_back({fmt::format("c{}", i), tesmark::SqlColumnType::NVarchar});
  return ResultRow{std::move(list), std::move(values), 0};
}

// A missing code prints as "-", which keeps it apart from the server's error number 0, printed as
// "0".
std::string rows_error_text(const ConnectorError& e) {
  return fmt::format("{}|{}|{}", connector_error_kind_word(e.kind), e.message, e.code.value_or("-"));
}

TEST(SqlServerErrorToConnectError, ServerNumbersAndClientFailures) {
  const std::string sign_in =
      "authFailed|The database refused the sign-in. Check the user name and password, or that your Windows account "
      "has access.|";
  const std::string cannot_read = "permissionDenied|The account cannot read that object.|";
  const std::string changed = "shapeChanged|The object's columns have changed since the read was set up.|";
  const std::string not_allowed = "operationNotAllowed|That is not allowed on this connection.|";
  const std::string unknown = "unknown|The database reported an error.|";
  struct Case {
    std::uint32_t number;
    std::string expected;
  };
  // The mapping goes by exact number and not by range: 3909 and 4059 lie right beside mapped
  // numbers and still come out as unknown. The largest 32-bit number checks that the code is
  // printed unsigned and not as -1.
  const std::vector<Case> cases = {
      {18452, sign_in + "18452"}, {18456, sign_in + "18456"},   {18470, sign_in + "18470"},
      {18486, sign_in + "18486"}, {18487, sign_in + "18487"},   {18488, sign_in + "18488"},
      {229, cannot_read + "229"}, {230, cannot_read + "230"},   {262, cannot_read + "262"},
      {297, cannot_read + "297"}, {916, cannot_read + "916"},   {4060, cannot_read + "4060"},
      {207, changed + "207"},     {208, changed + "208"},       {2812, changed + "2812"},
      {3906, not_allowed + "3906"}, {3910, not_allowed + "3910"}, {3909, unknown + "3909"},
      {4059, unknown + "4059"},   {50000, unknown + "50000"},   {0, unknown + "0"},
      {4294967295U, unknown + "4294967295"},
  };
  for (const Case& c : cases) {
    tesmark::TokenError token;
    token.code = c.number;
    // This text appears in none of the expected strings, so a conversion that passed the server's
    // message on would fail every case.
    token.message = "the server's own words";
    EXPECT_EQ(rows_error_text(sqlserver_error_to_connect_error(TdsError::server(token))), c.expected) << c.number;
  }

  const std::string unreachable = "unreachable|The server could not be reached from this computer.|-";
  const std::string decoding = "unknown|The database reported an error.|-";
  // Client-side failures carry no code. The I/O kinds listed share one message, a redirect has its
  // own message that leaves out the address it was given, and data that could not be decoded is
  // reported as unknown.
  const std::vector<std::pair<TdsError, std::string>> failures = {
      {TdsError::io(tesmark::IoErrorKind::ConnectionRefused, "refused"), unreachable},
      {TdsError::io(tesmark::IoErrorKind::ConnectionReset, "reset"), unreachable},
      {TdsError::io(tesmark::IoErrorKind::TimedOut, "timed out"), unreachable},
      {TdsError::io(tesmark::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"), unreachable},
      {TdsError::tls("handshake failed"),
       "tlsUntrusted|The server's certificate is not trusted. Check it and pin it, or supply the CA that issued it.|-"},
      {TdsError::routing("elsewhere.example", 1444),
       "unreachable|The server redirected the connection; connect to the address it names.|-"},
      {TdsError::protocol("bad token"), decoding},
      {TdsError::encoding("code page"), decoding},
      {TdsError::conversion("cannot interpret"), decoding},
      {TdsError::utf8(), decoding},
      {TdsError::utf16(), decoding},
      {TdsError::parse_int(tesmark::ParseIntFailure::InvalidDigit), decoding},
      {TdsError::bulk_input("too long"), decoding},
  };
  for (const auto& [error, expected] : failures) {
    EXPECT_EQ(rows_error_text(sqlserver_error_to_connect_error(error)), expected) << error.debug_text();
  }
}

TEST(TdsRowReaders, OnlyTextsAndSetBitsReadAsValues) {
  // The six values have indices 0 to 5, so 6 is the first index past the end and 99 is far beyond
  // it.
  const ResultRow row = rows_row(6, {ColumnValue::of(std::string("dbo")), ColumnValue::of(std::string()),
                                     ColumnValue::null<std::string>(), ColumnValue::of(std::int32_t{5}),
                                     ColumnValue::of(true), ColumnValue::null<bool>()});
  EXPECT_EQ(tds_row_text(row, 0), "dbo");
  // An empty text is a value and must not be confused with the nullopt that a NULL gives.
  EXPECT_EQ(tds_row_text(row, 1), "");
  EXPECT_EQ(tds_row_text(row, 2), std::nullopt);
  EXPECT_EQ(tds_row_text(row, 3), std::nullopt);
  EXPECT_EQ(tds_row_text(row, 4), std::nullopt);
  EXPECT_EQ(tds_row_text(row, 6), std::nullopt);
  EXPECT_EQ(tds_row_text(row, 99), std::nullopt);

  // Only a bit that is set reads as true. NULL, another type, an index past the end and a stored
  // false all look the same to the caller.
  EXPECT_TRUE(tds_row_bool(row, 4));
  EXPECT_FALSE(tds_row_bool(row, 5));  // NULL bit, not false read as a value
  EXPECT_FALSE(tds_row_bool(row, 3));  // an integer 5 is no bit
  EXPECT_FALSE(tds_row_bool(row, 0));
  EXPECT_FALSE(tds_row_bool(row, 6));
  EXPECT_FALSE(tds_row_bool(rows_row(1, {ColumnValue::of(false)}), 0));

  // Fewer values than columns, and fewer columns than values: neither reaches past the shorter.
  const ResultRow short_values = rows_row(3, {ColumnValue::of(true)});
  EXPECT_FALSE(tds_row_bool(short_values, 1));
  EXPECT_EQ(tds_row_text(short_values, 2), std::nullopt);
  const ResultRow short_columns = rows_row(1, {ColumnValue::of(std::string("a")), ColumnValue::of(true)});
  EXPECT_FALSE(tds_row_bool(short_columns, 1));
  // The result is as long as the shorter of the two lists: one column with two values gives one
  // cell, and three columns with one value also give one. A TextRow can therefore have fewer cells
  // than the row has columns.
  EXPECT_EQ(tds_row_to_cells(short_columns), (TextRow{"a"}));
  EXPECT_EQ(tds_row_to_cells(short_values), (TextRow{"1"}));
}

// Each value keeps its position, and NULL and binary data both leave an absent cell there. A bit
// is written as "0" or "1", and Numeric{12345, 2} is 12345 with two decimal places, so "123.45".
TEST(TdsRowToCells, EachValueAsItsTextNullAndBytesAbsent) {
  const ResultRow row = rows_row(7, {ColumnValue::of(std::int64_t{-12}), ColumnValue::null<std::int32_t>(),
                                     ColumnValue::of(std::vector<std::uint8_t>{1, 2}), ColumnValue::of(false),
                                     ColumnValue::of(tesmark::Numeric{12345, 2}), ColumnValue::of(std::string("x")),
                                     ColumnValue::of(2.5)});
  EXPECT_EQ(tds_row_to_cells(row), (TextRow{"-12", std::nullopt, std::nullopt, "0", "123.45", "x", "2.5"}));
}

// The type is trimmed and then compared exactly: "U" is a table, "V" a view, and any other text a
// procedure, including "UU" and a lower-case "u".
TEST(ObjectRowToSourceObject, TypeLettersNamesAndRefusals) {
  using tabrix::core::ObjectKind;
  struct Case {
    std::optional<std::string> schema, name, type;
    std::optional<SourceObject> expected;
  };
  // A name part is quoted when it needs it, as with a space, a quote or a leading digit, and
  // quotes inside it are doubled. A NULL in any of the three cells, a control character or a blank
  // name gives no object instead of a partial one.
  const std::vector<Case> cases = {
      {"dbo", "Sales", "U ", SourceObject{"dbo.Sales", ObjectKind::Table}},
      {"dbo", "Sales", " V", SourceObject{"dbo.Sales", ObjectKind::View}},
      {"dbo", "Run", "P ", SourceObject{"dbo.Run", ObjectKind::Procedure}},
      {"dbo", "Run", "UU", SourceObject{"dbo.Run", ObjectKind::Procedure}},
      {"dbo", "Run", "u", SourceObject{"dbo.Run", ObjectKind::Procedure}},
      {"my schema", "Order \"Lines\"", "U", SourceObject{"\"my schema\".\"Order \"\"Lines\"\"\"", ObjectKind::Table}},
      {"sales", "2024", "U", SourceObject{"sales.\"2024\"", ObjectKind::Table}},
      {std::nullopt, "Sales", "U", std::nullopt},
      {"dbo", std::nullopt, "U", std::nullopt},
      {"dbo", "Sales", std::nullopt, std::nullopt},
      {"dbo", "bad\x01name", "U", std::nullopt},
      {"dbo", "   ", "U", std::nullopt},
  };
  for (const Case& c : cases) {
    // An absent part becomes a NULL text cell and not a missing one, so the row keeps three values
    // and the others stay in place.
    auto cell = [](const std::optional<std::string>& text) {
      return text ? ColumnValue::of(*text) : ColumnValue::null<std::string>();
    };
    const ResultRow row = rows_row(3, {cell(c.schema), cell(c.name), cell(c.type)});
    EXPECT_EQ(object_row_to_source_object(row), c.expected) << c.name.value_or("(null)");
  }
  // A type column of another type reads as absent: no entry.
  EXPECT_EQ(object_row_to_source_object(rows_row(3, {ColumnValue::of(std::string("dbo")),
                                                     ColumnValue::of(std::string("t")), ColumnValue::of(std::int32_t{85})})),
            std::nullopt);
}

// Types that store two bytes a character halve the byte count, so nchar with 20 bytes gives 10,
// while -1 for unlimited passes through unchanged. The type must already be lower-case: "NVARCHAR"
// is not recognised and gives no length, the same as int, decimal and text.
TEST(TextLengthOfType, BytesOrCharactersOrNone) {
  struct Case {
    const char* type;
    std::int32_t bytes;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {"char", 10, 10},      {"binary", 16, 16},   {"varchar", 50, 50}, {"varbinary", -1, -1}, {"varchar", -1, -1},
      {"nchar", 20, 10},     {"nvarchar", 100, 50}, {"nvarchar", -1, -1}, {"int", 4, std::nullopt},
      {"decimal", 9, std::nullopt}, {"NVARCHAR", 100, std::nullopt}, {"text", 16, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(text_length_of_type(c.type, c.bytes), c.expected) << c.type << " " << c.bytes;
}

}  // namespace sqlserver_rows_test
}  // namespace qvr::connect
