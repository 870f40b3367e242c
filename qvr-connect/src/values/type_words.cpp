/*
 * Maps the type name a database reports to a column kind, and writes typed values and SQL Server
 * type declarations as text. `tabrix_type_of` normalises the name once and then hands it to a
 * product's table, to the Oracle rules or to the ODBC number reader. In the other direction
 * `value_type_and_text` visits a value with one overload per alternative, and the date and time
 * overloads all write through `WallText`. The only data shared between calls are the constant
 * tables.
 */
#include "values/type_words.hpp"

#include <charconv>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/float_digits.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "values/wall_text.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {
namespace type_words {

// One table row. The name must be in lower case and without outer white space, because `look_up`
// compares it exactly with a name already normalised that way; a row with a capital letter would
// not match.
struct NamedKind {
  std::string_view name;
  connect::ColumnKind kind;
};

using K = connect::ColumnKind;

constexpr NamedKind kSqlServer[] = {
    {"xml", K::Text},         {"char", K::Text},           {"text", K::Text},
    {"nchar", K::Text},       {"ntext", K::Text},          {"varchar", K::Text},
    {"sysname", K::Text},     {"nvarchar", K::Text},       {"bit", K::Boolean},
    {"int", K::Integer},      {"bigint", K::Integer},      {"tinyint", K::Integer},
    {"smallint", K::Integer}, {"money", K::Decimal},       {"decimal", K::Decimal},
    {"numeric", K::Decimal},  {"smallmoney", K::Decimal},  {"real", K::Float},
    {"float", K::Float},      {"date", K::Date},           {"time", K::Time},
    {"datetime", K::DateTime}, {"datetime2", K::DateTime}, {"smalldatetime", K::DateTime},
    {"datetimeoffset", K::DateTimeOffset},                 {"uniqueidentifier", K::Guid},
};

// Aliases are not resolved anywhere, so each spelling needs its own row: `int4` and `integer`, or
// `timestamptz` and `timestamp with time zone`.
constexpr NamedKind kPostgreSql[] = {
    {"xml", K::Text},
    {"char", K::Text},
    {"text", K::Text},
    {"name", K::Text},
    {"json", K::Text},
    {"inet", K::Text},
    {"cidr", K::Text},
    {"jsonb", K::Text},
    {"bpchar", K::Text},
    {"citext", K::Text},
    {"varchar", K::Text},
    {"macaddr", K::Text},
    {"macaddr8", K::Text},
    {"character", K::Text},
    {"character varying", K::Text},
    {"oid", K::Integer},
    {"int2", K::Integer},
    {"int4", K::Integer},
    {"int8", K::Integer},
    {"bigint", K::Integer},
    {"integer", K::Integer},
    {"smallint", K::Integer},
    {"money", K::Decimal},
    {"numeric", K::Decimal},
    {"decimal", K::Decimal},
    {"real", K::Float},
    {"float4", K::Float},
    {"float8", K::Float},
    {"double precision", K::Float},
    {"bool", K::Boolean},
    {"boolean", K::Boolean},
    {"date", K::Date},
    {"time", K::Time},
    {"interval", K::Time},
    {"time without time zone", K::Time},
    {"timestamp", K::DateTime},
    {"timestamp without time zone", K::DateTime},
    {"timestamptz", K::DateTimeOffset},
    {"timestamp with time zone", K::DateTimeOffset},
    {"uuid", K::Guid},
};

// The same name can have another kind in another product, which rules out one merged table: `bit`
// is an integer here but a Boolean for SQL Server.
constexpr NamedKind kMySql[] = {
    {"set", K::Text},         {"char", K::Text},       {"text", K::Text},
    {"enum", K::Text},        {"json", K::Text},       {"varchar", K::Text},
    {"tinytext", K::Text},    {"longtext", K::Text},   {"mediumtext", K::Text},
    {"int", K::Integer},      {"bit", K::Integer},     {"year", K::Integer},
    {"bigint", K::Integer},   {"tinyint", K::Integer}, {"integer", K::Integer},
    {"smallint", K::Integer}, {"mediumint", K::Integer}, {"dec", K::Decimal},
    {"fixed", K::Decimal},    {"decimal", K::Decimal}, {"numeric", K::Decimal},
    {"real", K::Float},       {"float", K::Float},     {"double", K::Float},
    {"double precision", K::Float}, {"bool", K::Boolean}, {"boolean", K::Boolean},
    {"date", K::Date},        {"time", K::Time},       {"datetime", K::DateTime},
    {"timestamp", K::DateTime},
};

// Holds just the names that `oracle_kind` does not settle by rule before it looks here. `int`,
// `integer` and `smallint` are decimals because Oracle stores them as NUMBER with up to 38 digits,
// more than a 64-bit integer can hold.
constexpr NamedKind kOracle[] = {
    {"char", K::Text},      {"clob", K::Text},        {"long", K::Text},
    {"nchar", K::Text},     {"nclob", K::Text},       {"rowid", K::Text},
    {"urowid", K::Text},    {"varchar", K::Text},     {"varchar2", K::Text},
    {"nvarchar2", K::Text}, {"int", K::Decimal},      {"integer", K::Decimal},
    {"decimal", K::Decimal}, {"numeric", K::Decimal}, {"smallint", K::Decimal},
    {"float", K::Float},    {"binary_float", K::Float}, {"binary_double", K::Float},
    {"boolean", K::Boolean}, {"date", K::DateTime},
};

connect::ColumnKind look_up(std::span<const NamedKind> table, std::string_view name) {
  for (const NamedKind& row : table) {
    if (row.name == name) return row.kind;
  }
  // Reached for an empty name too, as no table has an empty row.
  return K::Unsupported;
}

connect::ColumnKind oracle_kind(std::string_view name, std::optional<std::int32_t> precision,
                       std::optional<std::int32_t> scale) {
  if (name == "number") {
    // Eighteen nines are below 2^63 - 1 (about 9.22 * 10^18), while a nineteen-digit number can
    // exceed it. So precision 18 with scale 0 is an integer, and precision 19 with scale 0 or
    // precision 10 with scale 2 is a decimal.
    const bool whole = precision && scale && *scale == 0 && *precision >= 1 && *precision <= 18;
    return whole ? K::Integer : K::Decimal;
  }
  // A prefix test, since the reported name can carry a precision in its middle, as in
  // "timestamp(6) with time zone".
  if (name.size() >= 9 && name.starts_with("timestamp")) {
    // This test must precede the next one: "local time zone" also contains "time zone", so in the
    // other order a local-zone timestamp would become `DateTimeOffset`.
    if (name.find("local time zone") != std::string_view::npos) return K::DateTime;
    return name.find("time zone") != std::string_view::npos ? K::DateTimeOffset : K::DateTime;
  }
  if (name.size() >= 8 && name.starts_with("interval")) return K::Time;
  return look_up(kOracle, name);
}

connect::ColumnKind odbc_kind(std::string_view name) {
  // `std::from_chars` reads a leading "-" but not a "+", so the plus is taken off by hand.
  const bool plus = name.starts_with('+');
  const std::string_view digits = plus ? name.substr(1) : name;
  std::int64_t code = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // Without the sign test "+-5" would read as -5. The emptiness test guards `front()`, and the
  // test of `end` refuses trailing characters, as in "12x"; a number too large for 64 bits is
  // refused through `error`.
  if (digits.empty() || (plus && digits.front() == '-') || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return K::Unsupported;
  }
  switch (code) {
    case 1: case 12: case -1: case -8: case -9: case -10: return K::Text;
    case 4: case 5: case -5: case -6: return K::Integer;
    case 2: case 3: return K::Decimal;
    case 6: case 7: case 8: return K::Float;
    case -7: return K::Boolean;
    case 9: case 91: return K::Date;
    case 10: case 92: return K::Time;
    case 11: case 93: return K::DateTime;
    case -155: return K::DateTimeOffset;
    case -11: return K::Guid;
    // 101 to 113 are ODBC's interval types, which share the kind of a time of day.
    default: return code >= 101 && code <= 113 ? K::Time : K::Unsupported;
  }
}

std::string offset_text(const SourceDateTimeOffset& value) {
  // A whole-minute offset keeps a leap second as one; any other offset is only moved by.
  const auto local = core::OffsetDateTime::from_utc(value.utc, value.offset_seconds);
  const auto moved = local ? std::optional(local->local())
                           : value.utc.wall().add_seconds(value.offset_seconds);
  std::string out(WallText(moved.value_or(value.utc.wall())).date_time());
  // The value is widened before it is negated, so the lowest 32-bit offset cannot overflow. The
  // sign is split off because division and remainder would otherwise both carry it: -19800 has
  // magnitude 19800, which gives 5 hours and 330 % 60 = 30 minutes, written "-05:30".
  const std::int64_t magnitude = value.offset_seconds < 0 ? -std::int64_t{value.offset_seconds}
                                                          : value.offset_seconds;
  out += fmt::format("{}{:02}:{:02}", value.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                     magnitude / 60 % 60);
  return out;
}

std::string guid_text(const SourceGuid& guid) {
  // The bytes are written in the order they are held, with no swapping within the first three
  // groups, so `SourceGuid` must already hold them in text order. The groups take 4 + 2 + 2 + 2 +
  // 6 = 16 bytes, which make 32 digits and, with four hyphens, 36 characters.
  const std::span<const std::uint8_t> bytes(guid.bytes);
  std::string out;
  out.reserve(36);
  core::append_hex(out, bytes.subspan(0, 4));
  for (const std::size_t group : {4, 6, 8}) {
    out.push_back('-');
    core::append_hex(out, bytes.subspan(group, 2));
  }
  out.push_back('-');
  core::append_hex(out, bytes.subspan(10, 6));
  return out;
}

// The visitor for `SourceValue`. `std::visit` needs a callable overload for every alternative, so
// a new alternative must get one here. Each overload returns an owned string, because the views of
// a temporary `WallText` end with the full expression.
struct ValueText {
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(std::int64_t n) const { return std::to_string(n); }
  std::string operator()(const Decimal& d) const { return d.to_text(); }
  std::string operator()(double f) const { return core::plain_float_text(f); }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(const SourceDate& d) const { return std::string(WallText(d.midnight).date()); }
  std::string operator()(const core::NaiveDateTime& t) const {
    return std::string(WallText(t).date_time());
  }
  std::string operator()(const SourceDateTimeOffset& t) const { return offset_text(t); }
  std::string operator()(const SourceTime& t) const {
    // Day 0 only serves to make a full wall clock for `WallText`, and its date part is dropped. If
    // `from_days` refuses the values, the text is empty.
    const auto wall = core::NaiveDateTime::from_days(0, t.second_of_day, t.nanosecond);
    return wall ? std::string(WallText(*wall).time()) : std::string();
  }
  std::string operator()(const SourceGuid& g) const { return guid_text(g); }
};

}  // namespace type_words
}  // namespace

connect::ColumnKind tabrix_type_of(core::SourceType source, std::string_view type_name,
                          std::optional<std::int32_t> precision, std::optional<std::int32_t> scale) {
  const std::string name = core::lower_case(core::trim_white_space(type_name));
  switch (source) {
    case core::SourceType::SqlServer: return type_words::look_up(type_words::kSqlServer, name);
    case core::SourceType::PostgreSql: return type_words::look_up(type_words::kPostgreSql, name);
    case core::SourceType::MySql: return type_words::look_up(type_words::kMySql, name);
    case core::SourceType::Oracle: return type_words::oracle_kind(name, precision, scale);
    case core::SourceType::Odbc: return type_words::odbc_kind(name);
  }
  // The switch has no default label, so a compiler can warn when a new source type lacks a case.
  // This line covers a value outside the enumerators.
  return connect::ColumnKind::Unsupported;
}

ValueTypeAndText value_type_and_text(const SourceValue& value) {
  return {source_value_word(value), std::visit(type_words::ValueText{}, value)};
}

std::string sql_type_declaration(const connect::ColumnDescription& column) {
  const std::string& name = column.data_type;
  // Compared exactly, with no trimming or case folding as in `tabrix_type_of`: "NVARCHAR" would
  // pass through unchanged and lose its length.
  if (name == "char" || name == "nchar" || name == "binary" || name == "varchar" ||
      name == "nvarchar" || name == "varbinary") {
    if (column.max_length && *column.max_length != -1) {
      return fmt::format("{}({})", name, *column.max_length);
    }
    return name + "(max)";
  }
  if (name == "decimal" || name == "numeric") {
    // 18 and 0 are SQL Server's own defaults, so a column without either number is declared as a
    // bare `decimal` would be. Precision 10 without a scale gives "decimal(10,0)".
    return fmt::format("{}({},{})", name, column.precision.value_or(18), column.scale.value_or(0));
  }
  return name;
}

}  // namespace qvr::connect
