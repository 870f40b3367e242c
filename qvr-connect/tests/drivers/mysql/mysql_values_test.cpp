/*
 * Checks the conversions that stand between MySQL and the connector: error numbers to connector
 * errors, fetched cells to text, source values to protocol values, catalogue cells to counts, and
 * type codes to names. Most tests are tables whose rows go through one function in a loop, with a
 * failure message that tells the row. No session is opened and no state is kept between tests, so
 * their order does not matter. Time cells pass through two functions, the one that builds the cell
 * and the one that prints it, so a wrong text there can come from either.
 */
#include "drivers/mysql/mysql_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "qvr-connect/drivers/mysql/mysql_session.hpp"

namespace qvr::connect {
namespace {

using K = ConnectorErrorKind;
namespace core = tabrix::core;

// One row of the mapping table. With `coded` true the expected error also carries the number as
// text, as 1045 gives "1045"; the client's own numbers have it false and leave the code as the
// kind alone sets it.
struct MySqlErrorCase {
  unsigned number;
  std::string_view description;
  ConnectorErrorKind kind;
  bool coded;
};

// The number decides first, and the wording counts only for some numbers. A lost connection (2013)
// is `unreachable` when its text speaks of the initial packet but `tlsUntrusted` when it speaks of
// the SSL handshake. Number 2026 is `tlsUntrusted` even with an empty text, while 2059 stays
// `unknown` although its text ends in "ssl".
TEST(MySqlErrorMapping, ServerAndClientErrorsByNumber) {
  constexpr MySqlErrorCase kCases[] = {
      {1044, "Access denied for user 'a'@'%' to database 'd'", K::authFailed, true},
      {1045, "Access denied for user 'a'@'localhost' (using password: YES)", K::authFailed, true},
      {1698, "Access denied for user 'root'@'localhost'", K::authFailed, true},
      {1054, "Unknown column 'x' in 'field list'", K::shapeChanged, true},
      {1146, "Table 'shop.t' doesn't exist", K::shapeChanged, true},
      {1142, "SELECT command denied to user", K::permissionDenied, true},
      {1143, "SELECT command denied to user for column", K::permissionDenied, true},
      {1227, "Access denied; you need the SUPER privilege", K::permissionDenied, true},
      {1792, "Cannot execute statement in a READ ONLY transaction", K::operationNotAllowed, true},
      {3024, "Query execution was interrupted, maximum statement execution time exceeded", K::timeout, true},
      {1969, "Query execution was interrupted (max_statement_time exceeded)", K::timeout, true},
      // Unlisted server errors, also ones whose wording names TLS.
      {1064, "You have an error in your SQL syntax", K::unknown, true},
      {3159, "Connections using insecure transport are prohibited while --require_secure_transport=ON.", K::unknown,
       true},
      {4031, "The client was disconnected by the server because of inactivity.", K::unknown, true},
      // The client's own.
      {2026, "TLS/SSL error: Fingerprint verification of server certificate failed", K::tlsUntrusted, false},
      {2026, "", K::tlsUntrusted, false},
      {2002, "Can't connect to server on '127.0.0.1' (111)", K::unreachable, false},
      {2003, "Can't connect to server on '10.0.0.1' (110)", K::unreachable, false},
      {2005, "Unknown server host 'nowhere.test' (-2)", K::unreachable, false},
      {2006, "Server has gone away", K::unreachable, false},
      {2013, "Lost connection to server at 'handshake: reading initial communication packet', system error: 0",
       K::unreachable, false},
      {2013, "Lost connection to server during SSL handshake", K::tlsUntrusted, false},
      {2006, "server has gone away: Certificate unknown", K::tlsUntrusted, false},
      {2002, "TLS read failed", K::tlsUntrusted, false},
      {2031, "No data supplied for parameters in prepared statement", K::unknown, false},
      {2000, "Unknown MySQL error", K::unknown, false},
      {2059, "Plugin caching_sha2_password could not be loaded: ssl", K::unknown, false},
      {5001, "Unknown or unsupported option", K::unknown, false},
      {0, "", K::unknown, false},
  };
  for (const MySqlErrorCase& c : kCases) {
    // The expectation starts from the kind's standard error and is compared as a whole, so a
    // message or another field that strays from that standard fails the row too, not just a wrong
    // kind.
    ConnectorError want = connect_error_from_kind(c.kind);
    if (c.coded) want.code = std::to_string(c.number);
    EXPECT_EQ(mysql_error_to_connect_error({c.number, std::string(c.description)}), want) << c.number << " " << c.description;
  }
}

// The same input maps differently by stage: 2006 with "Certificate unknown" is `tlsUntrusted` in
// the table above and `unreachable` here, and so is 2026. Once the handshake has succeeded the
// certificate was already accepted, so a later TLS failure means a broken connection. Numbers that
// do not speak of the connection keep their mapping, such as 1045 with its code.
TEST(MySqlErrorMapping, OnceTheHandshakeIsDoneALostConnectionIsNeverTheCertificates) {
  ConnectorError denied = connect_error_from_kind(K::authFailed);
  denied.code = "1045";
  const std::pair<MySqlClientError, ConnectorError> kCases[] = {
      {{2013, "Lost connection to server during query (TLS/SSL error: Resource temporarily unavailable)"},
       connect_error_from_kind(K::unreachable)},
      {{2006, "server has gone away: Certificate unknown"}, connect_error_from_kind(K::unreachable)},
      {{2013, "Lost connection to server during query"}, connect_error_from_kind(K::unreachable)},
      {{2026, "TLS/SSL error: Resource temporarily unavailable"}, connect_error_from_kind(K::unreachable)},
      {{1045, "Access denied"}, denied},
      {{2031, "No data supplied for parameters in prepared statement"}, connect_error_from_kind(K::unknown)},
  };
  for (const auto& [error, want] : kCases) {
    EXPECT_EQ(mysql_error_after_handshake(error), want) << error.number << " " << error.description;
  }
}

// The server's text can hold user names and host addresses. The message must therefore depend on
// the kind alone, and the text must not slip through in `detail` either. The second input checks
// the same for the `unknown` kind, where part of the user's SQL would otherwise show.
TEST(MySqlErrorMapping, KeepsNothingOfTheServersWording) {
  const ConnectorError got = mysql_error_to_connect_error({1045, "Access denied for user 'ann'@'10.1.2.3'"});
  EXPECT_EQ(got.message,
            "The database refused the sign-in. Check the user name and password, or that your Windows account has "
            "access.");
  EXPECT_EQ(got.code, "1045");
  EXPECT_FALSE(got.certificate);
  EXPECT_FALSE(got.detail);
  EXPECT_EQ(mysql_error_to_connect_error({1064, "near 'SELEC' at line 1"}).message, "The database reported an error.");
}

// An absent `text` stands for SQL NULL, which must stay distinct from an empty string, whose text
// is "".
struct MySqlTextCase {
  MySqlValue value;
  std::optional<std::string> text;
};

// Bytes that are not UTF-8 are replaced one by one with U+FFFD, so the result can be used as UTF-8
// text. Dates print six fraction digits even when they are zero, while times leave the fraction
// out when it is zero. Days of a time are folded into its hours: 1 day and 2 hours print as 26,
// and 34 days and 22 hours as 34 * 24 + 22 = 838.
TEST(MySqlValueText, EachKindOfTheBinaryProtocol) {
  // The type of each literal picks the variant's alternative, so the casts and suffixes matter.
  // 0.1f must be printed as a float: widened to double first, its shortest text would be
  // 0.10000000149011612 instead of 0.1.
  const MySqlTextCase kCases[] = {
      {MySqlNull{}, std::nullopt},
      {std::string(), ""},
      {std::string("Zoë"), "Zoë"},
      {std::string("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::int64_t{0}, "0"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {2.5, "2.5"},
      {3.0, "3"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {0.1f, "0.1"},
      {3.0f, "3"},
      {MySqlDate{2024, 2, 29, 0, 0, 0, 0}, "2024-02-29 00:00:00.000000"},
      {MySqlDate{5, 1, 2, 3, 4, 5, 6}, "0005-01-02 03:04:05.000006"},
      {MySqlTime{true, 1, 2, 3, 4, 0}, "-26:03:04"},
      {MySqlTime{true, 1, 2, 3, 4, 5}, "-26:03:04.000005"},
      {MySqlTime{false, 0, 8, 0, 0, 500}, "08:00:00.000500"},
      {MySqlTime{false, 34, 22, 59, 59, 0}, "838:59:59"},
  };
  for (const MySqlTextCase& c : kCases) {
    EXPECT_EQ(mysql_value_text(c.value), c.text) << c.value.index();
  }
}

// The library's time structure carries the days and the hours apart, and a day count near its
// 32-bit limit with more hours than a day holds more days than 32 bits do.
TEST(MySqlTimeCell, TheHoursBeyondADayGoToTheDays) {
  struct Case {
    MySqlTime cell;
    std::string_view text;
  };
  // 838 hours become 34 days and 22 hours and print as 838 again. In the fourth row 4294967295
  // days and 24 hours make 4294967296 days, which is 103079215104 hours; a 32-bit day count would
  // wrap to 0 there. In the last row days and hours are both 4294967295, so the total is 25 times
  // that number, 107374182375 hours.
  const Case kCases[] = {
      {mysql_time_cell(false, 0, 838, 59, 59, 0), "838:59:59"},
      {mysql_time_cell(true, 34, 22, 59, 59, 5), "-838:59:59.000005"},
      {mysql_time_cell(false, 1, 50, 0, 0, 0), "74:00:00"},
      {mysql_time_cell(false, 0xFFFF'FFFF, 24, 0, 0, 0), "103079215104:00:00"},
      {mysql_time_cell(true, 0xFFFF'FFFF, 0xFFFF'FFFF, 1, 2, 0), "-107374182375:01:02"},
  };
  for (const Case& c : kCases) EXPECT_EQ(mysql_value_text(c.cell), c.text);
  // The text cannot show whether the hours were carried over, since 1 day and 50 hours also add up
  // to 74. Comparing the fields does: 50 hours are 2 days and 2 hours, giving 3 days and 2 hours.
  EXPECT_EQ(mysql_time_cell(false, 1, 50, 7, 8, 9), (MySqlTime{false, 3, 2, 7, 8, 9}));
}

// The result of `from_civil` is dereferenced unchecked, so callers must pass a date and time that
// exist in the calendar.
core::NaiveDateTime mysql_test_at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                                  std::uint32_t ns) {
  return *core::NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns);
}

struct MySqlParamCase {
  SourceValue value;
  MySqlValue sent;
};

// Decimals go as text and keep their scale, so "0.10" does not become "0.1", and booleans go as
// the integers 1 and 0. Nanoseconds are cut to microseconds, not rounded: 999'999'999 gives
// 999'999, because rounding up would move the value into the next second.
TEST(MySqlParamValue, EachVariant) {
  SourceGuid guid;
  // Sixteen different bytes, 0xA0 to 0xAF, make a swapped or reordered group visible in the text.
  // The expected text keeps them in storage order.
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) guid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  const MySqlParamCase kCases[] = {
      {std::string("Zoë"), std::string("Zoë")},
      {std::int64_t{-7}, std::int64_t{-7}},
      {*Decimal::parse("0.10"), std::string("0.10")},
      {*Decimal::parse("7"), std::string("7")},
      {*Decimal::parse("-12.50"), std::string("-12.50")},
      {2.5, 2.5},
      {true, std::int64_t{1}},
      {false, std::int64_t{0}},
      {SourceDate{mysql_test_at(2024, 2, 29, 0, 0, 0, 0)}, MySqlDate{2024, 2, 29, 0, 0, 0, 0}},
      {mysql_test_at(2024, 3, 1, 13, 14, 15, 123'456'789), MySqlDate{2024, 3, 1, 13, 14, 15, 123'456}},
      // 01:30 at +02:00 is held as its UTC wall clock, and sent so.
      {SourceDateTimeOffset{core::UtcDateTime(mysql_test_at(2023, 12, 31, 23, 30, 0, 0)), 7200},
       MySqlDate{2023, 12, 31, 23, 30, 0, 0}},
      {SourceTime{8 * 3600 + 5 * 60 + 9, 999'999'999}, MySqlTime{false, 0, 8, 5, 9, 999'999}},
      {guid, std::string("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf")},
  };
  for (const MySqlParamCase& c : kCases) {
    // `mysql_param_value` returns an expected; comparing it with a plain value holds only if the
    // conversion succeeded, so no separate check for an error is needed.
    EXPECT_EQ(mysql_param_value(c.value), c.sent) << source_value_word(c.value);
  }
}

// Both ends of the range are included: the years 0 and 9999 pass, -1 and 10000 do not. The rows
// with an offset show that local time does not count. 23:30 UTC on the last day of year -1 is
// already year 0 at +01:00, and 00:30 UTC on the first day of 10000 is still 9999 at -01:00, yet
// both are refused.
TEST(MySqlParamValue, DatesOutsideTheServersYearsAreRefusedInsteadOfWrapped) {
  // Builds the whole expected error, so the year named in the message is checked too, with its
  // sign.
  const auto refused = [](std::int64_t year) {
    return connect_error(ConnectorErrorKind::invalidInput,
                         "MySQL dates run from the year 0 to 9999; the year " + std::to_string(year) +
                             " is outside them.");
  };
  // 75536 would wrap to the year 10000 in the protocol's 16 bits, and 70000 to 4464.
  const std::pair<SourceValue, std::expected<MySqlValue, ConnectorError>> kCases[] = {
      {SourceDate{mysql_test_at(1000, 1, 1, 0, 0, 0, 0)}, MySqlDate{1000, 1, 1, 0, 0, 0, 0}},
      {mysql_test_at(9999, 12, 31, 23, 59, 59, 999'999'999), MySqlDate{9999, 12, 31, 23, 59, 59, 999'999}},
      // The server stores years before 1000 as given (checked against MariaDB 10.11).
      {SourceDate{mysql_test_at(999, 12, 31, 0, 0, 0, 0)}, MySqlDate{999, 12, 31, 0, 0, 0, 0}},
      {SourceDate{mysql_test_at(0, 1, 1, 0, 0, 0, 0)}, MySqlDate{0, 1, 1, 0, 0, 0, 0}},
      {mysql_test_at(10000, 1, 1, 0, 0, 0, 0), std::unexpected(refused(10000))},
      {mysql_test_at(70000, 1, 1, 0, 0, 0, 0), std::unexpected(refused(70000))},
      {mysql_test_at(-1, 6, 1, 0, 0, 0, 0), std::unexpected(refused(-1))},
      // Its UTC wall clock is what is sent, whatever its offset.
      {SourceDateTimeOffset{core::UtcDateTime(mysql_test_at(-1, 12, 31, 23, 30, 0, 0)), 3600},
       std::unexpected(refused(-1))},
      {SourceDateTimeOffset{core::UtcDateTime(mysql_test_at(10000, 1, 1, 0, 30, 0, 0)), -3600},
       std::unexpected(refused(10000))},
  };
  for (const auto& [value, sent] : kCases) EXPECT_EQ(mysql_param_value(value), sent) << source_value_word(value);
}

// At most one sign and then digits only: blanks, a second sign or a decimal point give no value
// rather than a partly read one. A number too large for 32 bits is clamped, as 4294967295 becomes
// 2147483647, but one that does not even fit a signed 64-bit integer, such as 2 to the power of
// 63, gives no value.
TEST(MySqlCatalogCells, CountsAsThirtyTwoBits) {
  const std::pair<std::optional<std::string>, std::optional<std::int32_t>> kCases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"40", 40},
      {"+7", 7},
      {"-3", -3},
      {"4294967295", 2147483647},
      {"2147483647", 2147483647},
      {"9223372036854775808", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [cell, want] : kCases) EXPECT_EQ(cell_as_int32(cell), want) << cell.value_or("NULL");
}

// Several codes share a name, so the name cannot be turned back into the code: 0 and 246 are both
// "decimal", and the text and binary codes all come out as "varchar".
TEST(MySqlColumnTypeNames, ByProtocolCode) {
  const std::pair<unsigned, std::string_view> kCases[] = {
      {0, "decimal"},    {1, "tinyint"},  {2, "smallint"}, {3, "int"},       {4, "float"},     {5, "double"},
      {6, "varchar"},    {7, "timestamp"}, {8, "bigint"},  {9, "mediumint"}, {10, "date"},     {11, "time"},
      {12, "datetime"},  {13, "year"},    {14, "varchar"}, {15, "varchar"},  {16, "varchar"},  {17, "varchar"},
      {19, "varchar"},   {244, "varchar"}, {245, "json"},  {246, "decimal"}, {247, "varchar"}, {252, "varchar"},
      {255, "varchar"},
  };
  for (const auto& [code, name] : kCases) EXPECT_EQ(mysql_column_type_name(code), name) << code;
}

}  // namespace
}  // namespace qvr::connect
