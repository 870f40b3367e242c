/*
 * Checks three translations around column types. tabrix_type_of maps a database product and its
 * type name, with precision and scale, to a column kind. value_type_and_text turns a typed value
 * into a type word and its text. sql_type_declaration builds the type part of a SQL Server column
 * from its description. Each has a table of inputs with expected results that one loop walks, so a
 * new case is a new row.
 */
#include "values/type_words.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace qvr::connect {
namespace type_words_test {

namespace core = tabrix::core;
using K = connect::ColumnKind;
using S = core::SourceType;

// One type name as a product reports it and the kind it must give. Names are trimmed and matched
// without regard to case, as " NVARCHAR " and "Character Varying" show. A name outside its
// product's list is Unsupported and never guessed from a similar one: "interva" is refused next to
// Oracle's "interval".
struct TypeRow {
  // The product decides what a name means. "timestamp" is Unsupported for SQL Server but a
  // DateTime for PostgreSQL, MySQL and Oracle; "bit" is Boolean for SQL Server and Integer for
  // MySQL; and "date" is a DateTime for Oracle, whose dates carry a time of day.
  S source;
  // For Odbc this is a number written as text. Spaces around it and one plus sign are accepted, so
  // " 93 " and "+93" both mean 93, while "+-93", "93x", an empty text and a number too long for an
  // integer are Unsupported.
  std::string_view name;
  // Precision and scale decide the kind only for Oracle's number, which is an Integer when the
  // scale is 0 and the precision runs from 1 to 18. Eighteen nines fit a signed 64-bit integer and
  // nineteen do not, so number(19,0) is a Decimal.
  std::optional<std::int32_t> precision;
  // A missing scale is not taken as 0: Oracle's number with precision 18 and no scale stays
  // Decimal, and so does one with scale 0 and no precision.
  std::optional<std::int32_t> scale;
  K kind;
};

// Stands for a precision, scale or length that was not reported, which is a different input from
// 0.
constexpr std::nullopt_t kNone = std::nullopt;

// Every name of each product's table, and the names next to them that are not in it.
const std::vector<TypeRow> kTypeRows = {
    // SQL Server.
    {S::SqlServer, "xml", kNone, kNone, K::Text},
    {S::SqlServer, "char", kNone, kNone, K::Text},
    {S::SqlServer, "text", kNone, kNone, K::Text},
    {S::SqlServer, "nchar", kNone, kNone, K::Text},
    {S::SqlServer, "ntext", kNone, kNone, K::Text},
    {S::SqlServer, "varchar", kNone, kNone, K::Text},
    {S::SqlServer, "sysname", kNone, kNone, K::Text},
    {S::SqlServer, " NVARCHAR ", kNone, kNone, K::Text},
    {S::SqlServer, "bit", kNone, kNone, K::Boolean},
    {S::SqlServer, "int", kNone, kNone, K::Integer},
    {S::SqlServer, "bigint", kNone, kNone, K::Integer},
    {S::SqlServer, "tinyint", kNone, kNone, K::Integer},
    {S::SqlServer, "smallint", kNone, kNone, K::Integer},
    {S::SqlServer, "money", kNone, kNone, K::Decimal},
    {S::SqlServer, "decimal", 10, 2, K::Decimal},
    {S::SqlServer, "numeric", kNone, kNone, K::Decimal},
    {S::SqlServer, "smallmoney", kNone, kNone, K::Decimal},
    {S::SqlServer, "real", kNone, kNone, K::Float},
    {S::SqlServer, "float", kNone, kNone, K::Float},
    {S::SqlServer, "date", kNone, kNone, K::Date},
    {S::SqlServer, "time", kNone, kNone, K::Time},
    {S::SqlServer, "datetime", kNone, kNone, K::DateTime},
    {S::SqlServer, "datetime2", kNone, kNone, K::DateTime},
    {S::SqlServer, "smalldatetime", kNone, kNone, K::DateTime},
    {S::SqlServer, "datetimeoffset", kNone, kNone, K::DateTimeOffset},
    {S::SqlServer, "uniqueidentifier", kNone, kNone, K::Guid},
    {S::SqlServer, "varbinary", kNone, kNone, K::Unsupported},
    {S::SqlServer, "image", kNone, kNone, K::Unsupported},
    {S::SqlServer, "sql_variant", kNone, kNone, K::Unsupported},
    {S::SqlServer, "timestamp", kNone, kNone, K::Unsupported},
    // PostgreSQL.
    {S::PostgreSql, "xml", kNone, kNone, K::Text},
    {S::PostgreSql, "char", kNone, kNone, K::Text},
    {S::PostgreSql, "text", kNone, kNone, K::Text},
    {S::PostgreSql, "name", kNone, kNone, K::Text},
    {S::PostgreSql, "json", kNone, kNone, K::Text},
    {S::PostgreSql, "inet", kNone, kNone, K::Text},
    {S::PostgreSql, "cidr", kNone, kNone, K::Text},
    {S::PostgreSql, "jsonb", kNone, kNone, K::Text},
    {S::PostgreSql, "bpchar", kNone, kNone, K::Text},
    {S::PostgreSql, "citext", kNone, kNone, K::Text},
    {S::PostgreSql, "varchar", kNone, kNone, K::Text},
    {S::PostgreSql, "macaddr", kNone, kNone, K::Text},
    {S::PostgreSql, "macaddr8", kNone, kNone, K::Text},
    {S::PostgreSql, "character", kNone, kNone, K::Text},
    {S::PostgreSql, "Character Varying", kNone, kNone, K::Text},
    {S::PostgreSql, "oid", kNone, kNone, K::Integer},
    {S::PostgreSql, "int2", kNone, kNone, K::Integer},
    {S::PostgreSql, "int4", kNone, kNone, K::Integer},
    {S::PostgreSql, "int8", kNone, kNone, K::Integer},
    {S::PostgreSql, "bigint", kNone, kNone, K::Integer},
    {S::PostgreSql, "integer", kNone, kNone, K::Integer},
    {S::PostgreSql, "smallint", kNone, kNone, K::Integer},
    {S::PostgreSql, "money", kNone, kNone, K::Decimal},
    {S::PostgreSql, "numeric", kNone, kNone, K::Decimal},
    {S::PostgreSql, "decimal", kNone, kNone, K::Decimal},
    {S::PostgreSql, "real", kNone, kNone, K::Float},
    {S::PostgreSql, "float4", kNone, kNone, K::Float},
    {S::PostgreSql, "float8", kNone, kNone, K::Float},
    {S::PostgreSql, "double precision", kNone, kNone, K::Float},
    {S::PostgreSql, "bool", kNone, kNone, K::Boolean},
    {S::PostgreSql, "boolean", kNone, kNone, K::Boolean},
    {S::PostgreSql, "date", kNone, kNone, K::Date},
    {S::PostgreSql, "time", kNone, kNone, K::Time},
    {S::PostgreSql, "interval", kNone, kNone, K::Time},
    {S::PostgreSql, "time without time zone", kNone, kNone, K::Time},
    {S::PostgreSql, "timestamp", kNone, kNone, K::DateTime},
    {S::PostgreSql, "timestamp without time zone", kNone, kNone, K::DateTime},
    {S::PostgreSql, "timestamptz", kNone, kNone, K::DateTimeOffset},
    {S::PostgreSql, "timestamp with time zone", kNone, kNone, K::DateTimeOffset},
    {S::PostgreSql, "uuid", kNone, kNone, K::Guid},
    {S::PostgreSql, "time with time zone", kNone, kNone, K::Unsupported},
    {S::PostgreSql, "bytea", kNone, kNone, K::Unsupported},
    {S::PostgreSql, "int", kNone, kNone, K::Unsupported},
    // MySQL.
    {S::MySql, "set", kNone, kNone, K::Text},
    {S::MySql, "char", kNone, kNone, K::Text},
    {S::MySql, "text", kNone, kNone, K::Text},
    {S::MySql, "enum", kNone, kNone, K::Text},
    {S::MySql, "json", kNone, kNone, K::Text},
    {S::MySql, "varchar", kNone, kNone, K::Text},
    {S::MySql, "tinytext", kNone, kNone, K::Text},
    {S::MySql, "longtext", kNone, kNone, K::Text},
    {S::MySql, "mediumtext", kNone, kNone, K::Text},
    {S::MySql, "int", kNone, kNone, K::Integer},
    {S::MySql, "bit", kNone, kNone, K::Integer},
    {S::MySql, "year", kNone, kNone, K::Integer},
    {S::MySql, "bigint", kNone, kNone, K::Integer},
    {S::MySql, "tinyint", kNone, kNone, K::Integer},
    {S::MySql, "integer", kNone, kNone, K::Integer},
    {S::MySql, "smallint", kNone, kNone, K::Integer},
    {S::MySql, "mediumint", kNone, kNone, K::Integer},
    {S::MySql, "dec", kNone, kNone, K::Decimal},
    {S::MySql, "fixed", kNone, kNone, K::Decimal},
    {S::MySql, "decimal", kNone, kNone, K::Decimal},
    {S::MySql, "numeric", kNone, kNone, K::Decimal},
    {S::MySql, "real", kNone, kNone, K::Float},
    {S::MySql, "float", kNone, kNone, K::Float},
    {S::MySql, "double", kNone, kNone, K::Float},
    {S::MySql, "double precision", kNone, kNone, K::Float},
    {S::MySql, "bool", kNone, kNone, K::Boolean},
    {S::MySql, "boolean", kNone, kNone, K::Boolean},
    {S::MySql, "date", kNone, kNone, K::Date},
    {S::MySql, "time", kNone, kNone, K::Time},
    {S::MySql, "datetime", kNone, kNone, K::DateTime},
    {S::MySql, "timestamp", kNone, kNone, K::DateTime},
    {S::MySql, "blob", kNone, kNone, K::Unsupported},
    {S::MySql, "uuid", kNone, kNone, K::Unsupported},
    // Oracle.
    {S::Oracle, "char", kNone, kNone, K::Text},
    {S::Oracle, "clob", kNone, kNone, K::Text},
    {S::Oracle, "long", kNone, kNone, K::Text},
    {S::Oracle, "nchar", kNone, kNone, K::Text},
    {S::Oracle, "nclob", kNone, kNone, K::Text},
    {S::Oracle, "rowid", kNone, kNone, K::Text},
    {S::Oracle, "urowid", kNone, kNone, K::Text},
    {S::Oracle, "varchar", kNone, kNone, K::Text},
    {S::Oracle, "varchar2", kNone, kNone, K::Text},
    {S::Oracle, "nvarchar2", kNone, kNone, K::Text},
    {S::Oracle, "NUMBER", 10, 0, K::Integer},
    {S::Oracle, "number", 1, 0, K::Integer},
    {S::Oracle, "Number", 18, 0, K::Integer},
    {S::Oracle, "number", 19, 0, K::Decimal},
    {S::Oracle, "number", 18, 2, K::Decimal},
    {S::Oracle, "number", 19, 2, K::Decimal},
    {S::Oracle, "number", 18, kNone, K::Decimal},
    {S::Oracle, "number", kNone, 0, K::Decimal},
    {S::Oracle, "number", kNone, kNone, K::Decimal},
    {S::Oracle, "number", 0, 0, K::Decimal},
    {S::Oracle, "int", kNone, kNone, K::Decimal},
    {S::Oracle, "integer", kNone, kNone, K::Decimal},
    {S::Oracle, "decimal", kNone, kNone, K::Decimal},
    {S::Oracle, "numeric", kNone, kNone, K::Decimal},
    {S::Oracle, "smallint", kNone, kNone, K::Decimal},
    {S::Oracle, "float", kNone, kNone, K::Float},
    {S::Oracle, "binary_float", kNone, kNone, K::Float},
    {S::Oracle, "binary_double", kNone, kNone, K::Float},
    {S::Oracle, "boolean", kNone, kNone, K::Boolean},
    {S::Oracle, "date", kNone, kNone, K::DateTime},
    {S::Oracle, "timestamp", kNone, kNone, K::DateTime},
    {S::Oracle, "timestamp(6)", kNone, kNone, K::DateTime},
    {S::Oracle, "TIMESTAMP(6) WITH LOCAL TIME ZONE", kNone, kNone, K::DateTime},
    {S::Oracle, "timestamp(6) with time zone", kNone, kNone, K::DateTimeOffset},
    {S::Oracle, "interval day(2) to second(6)", kNone, kNone, K::Time},
    {S::Oracle, "interval", kNone, kNone, K::Time},
    {S::Oracle, "interva", kNone, kNone, K::Unsupported},
    {S::Oracle, "blob", kNone, kNone, K::Unsupported},
    // ODBC: SQL data type numbers.
    {S::Odbc, "1", kNone, kNone, K::Text},
    {S::Odbc, "12", kNone, kNone, K::Text},
    {S::Odbc, "-1", kNone, kNone, K::Text},
    {S::Odbc, "-8", kNone, kNone, K::Text},
    {S::Odbc, "-9", kNone, kNone, K::Text},
    {S::Odbc, "-10", kNone, kNone, K::Text},
    {S::Odbc, "4", kNone, kNone, K::Integer},
    {S::Odbc, "5", kNone, kNone, K::Integer},
    {S::Odbc, "-5", kNone, kNone, K::Integer},
    {S::Odbc, "-6", kNone, kNone, K::Integer},
    {S::Odbc, "2", kNone, kNone, K::Decimal},
    {S::Odbc, "3", kNone, kNone, K::Decimal},
    {S::Odbc, "6", kNone, kNone, K::Float},
    {S::Odbc, "7", kNone, kNone, K::Float},
    {S::Odbc, "8", kNone, kNone, K::Float},
    {S::Odbc, "-7", kNone, kNone, K::Boolean},
    {S::Odbc, "9", kNone, kNone, K::Date},
    {S::Odbc, "91", kNone, kNone, K::Date},
    {S::Odbc, "10", kNone, kNone, K::Time},
    {S::Odbc, "92", kNone, kNone, K::Time},
    {S::Odbc, "101", kNone, kNone, K::Time},
    {S::Odbc, "113", kNone, kNone, K::Time},
    {S::Odbc, "114", kNone, kNone, K::Unsupported},
    {S::Odbc, "100", kNone, kNone, K::Unsupported},
    {S::Odbc, "11", kNone, kNone, K::DateTime},
    {S::Odbc, "93", kNone, kNone, K::DateTime},
    {S::Odbc, "+93", kNone, kNone, K::DateTime},
    {S::Odbc, " 93 ", kNone, kNone, K::DateTime},
    {S::Odbc, "-155", kNone, kNone, K::DateTimeOffset},
    {S::Odbc, "-11", kNone, kNone, K::Guid},
    {S::Odbc, "-2", kNone, kNone, K::Unsupported},
    {S::Odbc, "varchar", kNone, kNone, K::Unsupported},
    {S::Odbc, "", kNone, kNone, K::Unsupported},
    {S::Odbc, "+-93", kNone, kNone, K::Unsupported},
    {S::Odbc, "93x", kNone, kNone, K::Unsupported},
    {S::Odbc, "99999999999999999999", kNone, kNone, K::Unsupported},
};

TEST(TypeWords, EachProductsTypeNamesGiveTheirKind) {
  for (const TypeRow& row : kTypeRows) {
    // In the failure message -999 marks a missing precision or scale, so that it cannot be
    // mistaken for a reported 0.
    EXPECT_EQ(tabrix_type_of(row.source, row.name, row.precision, row.scale), row.kind)
        << "source " << static_cast<int>(row.source) << " type '" << row.name << "' precision "
        << row.precision.value_or(-999) << " scale " << row.scale.value_or(-999);
  }
}

// Builds a decimal for the table of values below. The check has to be an EXPECT, since ASSERT only
// works in functions that return void. After a failure the zero decimal lets the rest of the table
// be built and compared.
Decimal type_words_decimal(std::string_view text) {
  const auto d = Decimal::parse_plain(text);
  EXPECT_TRUE(d) << text;
  return d.value_or(Decimal());
}

// Short form for the rows below. It calls value() with no check before it, so the arguments have
// to make a real date and time.
core::NaiveDateTime type_words_time(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                    unsigned s, std::uint32_t ns = 0) {
  return core::NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns).value();
}

// The type that a SourceValue holds picks the type word, and the text has one fixed form for each
// type. The rows cover the values where such forms tend to differ: trailing zeros, large and small
// floats, fractions of a second, and offsets that move the date.
TEST(TypeWords, ValuesAsTypeWordAndText) {
  SourceGuid guid;
  // Sixteen different bytes, from a0 in steps of 3 up to cd, so any two that change places show in
  // the text. The expected guid lists them in stored order, with no group reversed.
  for (std::uint8_t i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
  // SourceDateTimeOffset takes the instant in UTC and the offset in seconds, and its text shows
  // the local time. Noon UTC with 7200 is 14:00:00+02:00, and with -19800 it is 06:30:00-05:30. In
  // the last such row 23:30 UTC plus one hour passes midnight, so the date moves to 2 March.
  const core::UtcDateTime noon_utc(type_words_time(2024, 3, 1, 12, 0, 0));
  const struct {
    // The literals are typed with care because the type held decides the word: 0.1 is a "float",
    // while the same digits parsed as Decimal would be a "decimal". A SourceDate holds a full
    // date-time, but only its date is written.
    SourceValue value;
    // The word depends on the type alone and not on the value, so NaN and minus infinity are still
    // "float".
    std::string_view type;
    // Decimals lose their trailing zeros: 12.340 is 12.34 and 0.00 is 0. Floats are written out
    // without an exponent, so 1e21 becomes a 1 with 21 zeros. Seconds get a fraction of three, six
    // or nine digits, the shortest that loses nothing: 120 ms gives .120, 1,000 ns gives .000001
    // and 7 ns gives .000000007. This differs from the cells made from source text, which stop at
    // milliseconds.
    std::string_view text;
  } rows[] = {
      {std::string(" a\"b "), "text", " a\"b "},
      {std::int64_t{-42}, "int", "-42"},
      {std::numeric_limits<std::int64_t>::min(), "int", "-9223372036854775808"},
      {type_words_decimal("100"), "decimal", "100"},
      {type_words_decimal("-0.50"), "decimal", "-0.5"},
      {type_words_decimal("0.00"), "decimal", "0"},
      {type_words_decimal("12.340"), "decimal", "12.34"},
      {0.1, "float", "0.1"},
      {1e21, "float", "1000000000000000000000"},
      {-1e-7, "float", "-0.0000001"},
      {std::nan(""), "float", "NaN"},
      {-std::numeric_limits<double>::infinity(), "float", "-inf"},
      {true, "bool", "true"},
      {false, "bool", "false"},
      {SourceDate{type_words_time(2024, 2, 29, 0, 0, 0)}, "date", "2024-02-29"},
      {type_words_time(2024, 3, 1, 13, 45, 0, 120'000'000), "datetime", "2024-03-01T13:45:00.120"},
      {type_words_time(2024, 3, 1, 13, 45, 0, 1'000), "datetime", "2024-03-01T13:45:00.000001"},
      {type_words_time(2024, 3, 1, 13, 45, 0, 7), "datetime", "2024-03-01T13:45:00.000000007"},
      {type_words_time(2024, 3, 1, 13, 45, 0), "datetime", "2024-03-01T13:45:00"},
      {SourceDateTimeOffset{noon_utc, 7200}, "datetimeoffset", "2024-03-01T14:00:00+02:00"},
      {SourceDateTimeOffset{noon_utc, -(5 * 3600 + 30 * 60)}, "datetimeoffset",
       "2024-03-01T06:30:00-05:30"},
      {SourceDateTimeOffset{noon_utc, 0}, "datetimeoffset", "2024-03-01T12:00:00+00:00"},
      {SourceDateTimeOffset{core::UtcDateTime(type_words_time(2024, 3, 1, 23, 30, 0, 500'000'000)),
                            3600},
       "datetimeoffset", "2024-03-02T00:30:00.500+01:00"},
      {SourceTime{13 * 3600 + 5 * 60, 0}, "time", "13:05:00"},
      {SourceTime{0, 500'000'000}, "time", "00:00:00.500"},
      {SourceTime{86'399, 123'456'000}, "time", "23:59:59.123456"},
      {guid, "guid", "a0a3a6a9-acaf-b2b5-b8bb-bec1c4c7cacd"},
  };
  for (const auto& row : rows) {
    const ValueTypeAndText got = value_type_and_text(row.value);
    // Each check prints the other expected field, which is enough to find the row in the table.
    EXPECT_EQ(got.type, row.type) << row.text;
    EXPECT_EQ(got.text, row.text) << row.type;
  }
}

// Three groups of names behave differently. Character and binary types take a length, decimal and
// numeric take precision and scale, and the rest are written as the bare name even when numbers
// are given: int with length 4 and precision 10 stays "int", and the scale 7 of datetimeoffset is
// left out.
TEST(TypeWords, SqlServerDeclarations) {
  // Fills only the four fields that the rows vary; everything else in the description keeps its
  // default.
  const auto column = [](std::string data_type, std::optional<std::int32_t> max_length,
                         std::optional<std::int32_t> precision, std::optional<std::int32_t> scale) {
    connect::ColumnDescription c;
    c.data_type = std::move(data_type);
    // A missing length and -1 both give "(max)", but 0 is written as it is, so varchar with 0
    // becomes varchar(0).
    c.max_length = max_length;
    // Without a precision a decimal gets 18, and without a scale it gets 0. Each is filled in on
    // its own, so precision 9 with no scale gives decimal(9,0).
    c.precision = precision;
    c.scale = scale;
    return c;
  };
  const struct {
    connect::ColumnDescription column;
    // The name is copied with its case. "NVARCHAR" with length 5 comes out bare, because the names
    // that take a length are matched in lower case here, unlike in tabrix_type_of, which ignores
    // case.
    std::string_view declaration;
  } rows[] = {
      {column("nvarchar", kNone, kNone, kNone), "nvarchar(max)"},
      {column("nvarchar", -1, kNone, kNone), "nvarchar(max)"},
      {column("nvarchar", 50, kNone, kNone), "nvarchar(50)"},
      {column("char", 1, kNone, kNone), "char(1)"},
      {column("nchar", 10, kNone, kNone), "nchar(10)"},
      {column("binary", 16, kNone, kNone), "binary(16)"},
      {column("varchar", 0, kNone, kNone), "varchar(0)"},
      {column("varbinary", -1, kNone, kNone), "varbinary(max)"},
      {column("decimal", kNone, kNone, kNone), "decimal(18,0)"},
      {column("numeric", kNone, 10, 2), "numeric(10,2)"},
      {column("decimal", kNone, 9, kNone), "decimal(9,0)"},
      {column("int", 4, 10, 0), "int"},
      {column("datetimeoffset", kNone, kNone, 7), "datetimeoffset"},
      {column("NVARCHAR", 5, kNone, kNone), "NVARCHAR"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sql_type_declaration(row.column), row.declaration) << row.column.data_type;
  }
}

}  // namespace type_words_test
}  // namespace qvr::connect
