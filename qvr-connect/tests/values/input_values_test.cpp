/*
 * Turns JSON literals, decimal texts, relative date tokens and local times into source values and
 * compares the outcome with expected text or offsets. The literal tables go through one helper
 * that parses, reads and coerces in that order and gives back either the rendered value or the
 * refusal, so acceptance and rejection share a single string comparison. Relative dates pass
 * through a similar helper that keeps just the calendar date. Zone offsets are checked twice: by
 * hand-picked Berlin times, and against Python's zoneinfo around real transitions. No state is
 * shared between the tests; the zone tests need the tz database, and the last one python3 as well.
 */
#include "values/input_values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::RelativeToken;
using core::ValueType;

// Pads to at least two digits, so March is "03" and the fields of a rendered time keep fixed
// positions.
std::string input_values_two(unsigned n) { return fmt::format("{:02}", n); }

// Has a fixed width for four-digit years: the date fills the first ten characters, which
// input_values_relative cuts out, and the nanoseconds take nine digits, so half a second reads
// ".500000000".
std::string input_values_wall_text(const core::NaiveDateTime& at) {
  return fmt::format("{:04}-{}-{}T{}:{}:{}.{:09}", at.year(), input_values_two(at.month()),
                     input_values_two(at.day()), input_values_two(at.hour()), input_values_two(at.minute()),
                     input_values_two(at.second()), at.nanosecond());
}

// The value as the test tables write it: its type word, then its payload.
std::string input_values_shown(const SourceValue& value) {
  // std::visit compiles only if some overload accepts each alternative of SourceValue. Exact
  // matches win, which keeps bool apart from the integers, but a new arithmetic alternative could
  // convert silently into one of these overloads, so give it its own.
  struct Show {
    std::string operator()(const std::string& s) const { return "text " + s; }
    std::string operator()(std::int64_t i) const { return fmt::format("int {}", i); }
    // The scale is part of the text, so 12.50 and 12.5 count as different results in the tables.
    std::string operator()(const Decimal& d) const { return "decimal " + d.to_text_with_scale(); }
    std::string operator()(double f) const { return fmt::format("float {}", f); }
    std::string operator()(bool b) const { return b ? "bool true" : "bool false"; }
    // The midnight is printed with its time part, so a date that carried a stray hour would fail
    // its row.
    std::string operator()(const SourceDate& d) const { return "date " + input_values_wall_text(d.midnight); }
    std::string operator()(const core::NaiveDateTime& at) const { return "datetime " + input_values_wall_text(at); }
    // Prints the UTC reading followed by the offset in seconds, not the local reading. Adding the
    // two gives the local time back: 00:30 with 3600 stands for 01:30 local.
    std::string operator()(const SourceDateTimeOffset& o) const {
      return fmt::format("datetimeoffset {} {}", input_values_wall_text(o.utc.wall()), o.offset_seconds);
    }
    // The time is a count of seconds since midnight plus a separate fraction: 7:05 is 7 * 3600 + 5
    // * 60 = 25500, with nanosecond 0.
    std::string operator()(const SourceTime& t) const { return fmt::format("time {} {}", t.second_of_day, t.nanosecond); }
    std::string operator()(const SourceGuid& g) const {
      std::string out = "guid ";
      // Two digits per byte keep leading zeros, so the first byte of the sample GUIDs shows as
      // "00" and not as "0".
      for (std::uint8_t b : g.bytes) out += fmt::format("{:02x}", b);
      return out;
    }
  };
  return std::visit(Show{}, value);
}

// Both steps, as a caller runs them for one literal; a refusal shows its kind and message.
std::string input_values_convert(std::string_view json, ValueType type, ColumnKind kind,
                                 std::optional<std::int32_t> max_length = std::nullopt,
                                 const std::optional<core::TimeZone>& zone = std::nullopt) {
  auto value = core::json::parse_value(json);
  // No table row expects this word, so a literal that is broken JSON fails its row instead of
  // passing for a refusal by the reader.
  if (!value) return "unparsed";
  // The name "P" is what the refusal messages quote. Both steps get the same target, so the
  // expected text does not depend on which of them refuses.
  const ValueTarget target{"P", max_length, kind};
  // A refusal returns at once, so coercion sees only values that were read successfully. The order
  // matters for the message: the string "1e3" for an Integer column reports that a number is
  // needed, not a whole number.
  auto typed = read_input_value(*value, type, target);
  if (!typed) return std::string(connector_error_kind_word(typed.error().kind)) + ": " + typed.error().message;
  // Without a zone a local time counts as UTC. The zone matters where a date or date-time goes
  // into a DateTimeOffset column, as the Berlin cases further down show.
  auto coerced = coerce_to_type(*typed, type, target, zone);
  if (!coerced) return std::string(connector_error_kind_word(coerced.error().kind)) + ": " + coerced.error().message;
  return input_values_shown(*coerced);
}

// One row of the conversion table. The views point at string literals, which outlive the vector; a
// temporary string put here would dangle.
struct ConversionCase {
  std::string_view json;
  ValueType type;
  ColumnKind kind;
  std::string_view shown;
  // Stands last and has a default, so rows that do not test a length can leave it out.
  std::optional<std::int32_t> max_length = std::nullopt;
};

// Crosses the type a literal is read as with the kind of column it is meant for. The bare names in
// the third position are column kinds, through the using declaration, while value types are
// spelled out; Decimal and Date exist in both.
TEST(InputValues, ReadAndCoercedAsTheirTypesSay) {
  using enum ColumnKind;
  // Limits are tried from both sides: 9223372036854775807 is taken and one more is refused, not
  // wrapped; likewise 79228162514264337593543950335 for decimals. Seconds take seven fraction
  // digits and refuse eight. Text length is counted in UTF-16 units: "aé" fits a limit of 2
  // although it has three UTF-8 bytes, while "ab😀" is 4 units and exceeds 3 although it has three
  // code points. A limit of 0 or -1 means no limit.
  const std::vector<ConversionCase> cases = {
      // Whole numbers: a JSON integer, or digits after an optional sign, nothing else.
      {"5", ValueType::Int, Integer, "int 5"},
      {R"("-42")", ValueType::Int, Integer, "int -42"},
      {R"("+7")", ValueType::Int, Integer, "int 7"},
      {"-9223372036854775808", ValueType::Int, Integer, "int -9223372036854775808"},
      {"9223372036854775807", ValueType::Int, Decimal, "decimal 9223372036854775807"},
      {"9223372036854775808", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {R"("9223372036854775808")", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {R"(" 5")", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {R"("1,000")", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {R"("-")", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {R"("")", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {"5.0", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {"1e3", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {"true", ValueType::Int, Integer, "invalidInput: 'P' needs a whole number."},
      {"3", ValueType::Int, Float, "float 3"},
      // Decimals: strings as typed, numbers as their shortest text.
      {R"("12.")", ValueType::Decimal, Decimal, "decimal 12"},
      {R"(".5")", ValueType::Decimal, Decimal, "decimal 0.5"},
      {R"("-.5")", ValueType::Decimal, Decimal, "decimal -0.5"},
      {R"("+3")", ValueType::Decimal, Decimal, "decimal 3"},
      {R"("12.50")", ValueType::Decimal, Decimal, "decimal 12.50"},
      {R"("1e3")", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {R"(".")", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {R"("1.2.3")", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {R"("--1")", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {R"(" 1")", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {R"("79228162514264337593543950336")", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {R"("79228162514264337593543950335")", ValueType::Decimal, Decimal, "decimal 79228162514264337593543950335"},
      {"1e3", ValueType::Decimal, Decimal, "decimal 1000.0"},
      {"7", ValueType::Decimal, Decimal, "decimal 7"},
      {"0.1", ValueType::Decimal, Decimal, "decimal 0.1"},
      {"-2.5e-7", ValueType::Decimal, Decimal, "decimal -0.00000025"},
      {"1e300", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {"null", ValueType::Decimal, Decimal, "invalidInput: 'P' needs a number."},
      {"5.0", ValueType::Decimal, Integer, "int 5"},
      {"5.5", ValueType::Decimal, Integer, "invalidInput: 'P' needs a whole number."},
      {R"("1e3")", ValueType::Decimal, Integer, "invalidInput: 'P' needs a number."},
      {"0.5", ValueType::Decimal, Float, "float 0.5"},
      // Dates and date-times: exact shapes, real dates, no leap second.
      {R"("2024-02-29")", ValueType::Date, Date, "date 2024-02-29T00:00:00.000000000"},
      {R"("2023-02-29")", ValueType::Date, Date, "invalidInput: 'P' needs a date (yyyy-MM-dd)."},
      {R"("2024-02-30")", ValueType::Date, Date, "invalidInput: 'P' needs a date (yyyy-MM-dd)."},
      {R"("2024-2-29")", ValueType::Date, Date, "invalidInput: 'P' needs a date (yyyy-MM-dd)."},
      {R"("2024-02-29T00:00")", ValueType::Date, Date, "invalidInput: 'P' needs a date (yyyy-MM-dd)."},
      {"20240229", ValueType::Date, Date, "invalidInput: 'P' needs a date (yyyy-MM-dd)."},
      {R"("2024-02-29")", ValueType::Date, DateTime, "datetime 2024-02-29T00:00:00.000000000"},
      {R"("2024-03-31T10:15")", ValueType::Datetime, DateTime, "datetime 2024-03-31T10:15:00.000000000"},
      {R"("2024-03-31T10:15:30")", ValueType::Datetime, DateTime, "datetime 2024-03-31T10:15:30.000000000"},
      {R"("2024-03-31T10:15:30.5")", ValueType::Datetime, DateTime, "datetime 2024-03-31T10:15:30.500000000"},
      {R"("2024-03-31T10:15:30.1234567")", ValueType::Datetime, DateTime,
       "datetime 2024-03-31T10:15:30.123456700"},
      {R"("2024-03-31T10:15:30.12345678")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31T10:15:30.")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31 10:15")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31t10:15")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31T10:15Z")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31T23:59:60")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31T24:00")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31")", ValueType::Datetime, DateTime,
       "invalidInput: 'P' needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])."},
      {R"("2024-03-31T10:15")", ValueType::Datetime, Date, "invalidInput: 'P' does not take a date and time value."},
      {R"("2024-03-31")", ValueType::Date, Integer, "invalidInput: 'P' does not take a date value."},
      // Without a zone a local time is UTC.
      {R"("2024-01-01T01:30")", ValueType::Datetime, DateTimeOffset,
       "datetimeoffset 2024-01-01T01:30:00.000000000 0"},
      // true/false.
      {"true", ValueType::Bool, Boolean, "bool true"},
      {R"("  TRUE ")", ValueType::Bool, Boolean, "bool true"},
      {R"("False")", ValueType::Bool, Boolean, "bool false"},
      {R"("yes")", ValueType::Bool, Boolean, "invalidInput: 'P' needs true or false."},
      {"1", ValueType::Bool, Boolean, "invalidInput: 'P' needs true or false."},
      {"true", ValueType::Bool, Text, "invalidInput: 'P' does not take a true/false value."},
      // Texts, and the kinds read from texts.
      {R"(" a ")", ValueType::Text, Text, "text  a "},
      {"5", ValueType::Text, Text, "invalidInput: 'P' needs a text value."},
      {R"(["a"])", ValueType::Text, Text, "invalidInput: 'P' needs a text value."},
      {R"("abc")", ValueType::Text, Text, "text abc", 3},
      {R"("abcd")", ValueType::Text, Text, "invalidInput: 'P' takes at most 3 characters.", 3},
      {R"("ab😀")", ValueType::Text, Text, "invalidInput: 'P' takes at most 3 characters.", 3},
      {R"("aé")", ValueType::Text, Text, "text aé", 2},
      {R"("abcd")", ValueType::Text, Text, "text abcd", 0},
      {R"("abcd")", ValueType::Text, Text, "text abcd", -1},
      {"5", ValueType::Int, Text, "invalidInput: 'P' does not take a whole number value."},
      {R"("7:05")", ValueType::Text, Time, "time 25500 0"},
      {R"("07:05:09.5")", ValueType::Text, Time, "time 25509 500000000"},
      {R"("23:59:59.9999999")", ValueType::Text, Time, "time 86399 999999900"},
      {R"("24:00")", ValueType::Text, Time, "invalidInput: 'P' needs a time (HH:mm[:ss])."},
      {R"("12:60")", ValueType::Text, Time, "invalidInput: 'P' needs a time (HH:mm[:ss])."},
      {R"("1205")", ValueType::Text, Time, "invalidInput: 'P' needs a time (HH:mm[:ss])."},
      {R"("12:5")", ValueType::Text, Time, "invalidInput: 'P' needs a time (HH:mm[:ss])."},
      {R"("012:05")", ValueType::Text, Time, "invalidInput: 'P' needs a time (HH:mm[:ss])."},
      {R"("12:05:09.12345678")", ValueType::Text, Time, "invalidInput: 'P' needs a time (HH:mm[:ss])."},
      {R"(" 12:05")", ValueType::Text, Time, "invalidInput: 'P' needs a time (HH:mm[:ss])."},
      {R"("00112233445566778899aAbBcCdDeEfF")", ValueType::Text, Guid, "guid 00112233445566778899aabbccddeeff"},
      {R"("00112233-4455-6677-8899-aabbccddeeff")", ValueType::Text, Guid, "guid 00112233445566778899aabbccddeeff"},
      {R"("{00112233-4455-6677-8899-AABBCCDDEEFF}")", ValueType::Text, Guid,
       "guid 00112233445566778899aabbccddeeff"},
      {R"("URN:Uuid:00112233-4455-6677-8899-aabbccddeeff")", ValueType::Text, Guid,
       "guid 00112233445566778899aabbccddeeff"},
      {R"("00112233-4455-6677-8899-aabbccddeeff0")", ValueType::Text, Guid, "invalidInput: 'P' needs a GUID."},
      {R"("0011223344-55-6677-8899-aabbccddeeff")", ValueType::Text, Guid, "invalidInput: 'P' needs a GUID."},
      {R"("{00112233445566778899aabbccddeeff}")", ValueType::Text, Guid, "invalidInput: 'P' needs a GUID."},
      {R"("0011223344556677889900aabbccddeg")", ValueType::Text, Guid, "invalidInput: 'P' needs a GUID."},
      {R"("x")", ValueType::Text, Unsupported, "invalidInput: 'P' does not take a text value."},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // literal and type identify the row that failed.
  for (const ConversionCase& c : cases)
    EXPECT_EQ(input_values_convert(c.json, c.type, c.kind, c.max_length), c.shown)
        << c.json << " as " << value_type_display_name(c.type);
}

// The write-back statements' reader takes exponents, which a typed decimal string does not.
TEST(InputValues, DecimalTextForTarget) {
  const ValueTarget amount{"Amount", std::nullopt, ColumnKind::Decimal};
  // 1.5E-2 moves the point two places left to 0.015, and 1e3 becomes 1000 with no fraction digits.
  // Negative zero loses its sign but keeps its scale, giving "0.0". An exponent does not widen the
  // range: 1e99 is refused just like letters or an empty text.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"12.50", "12.50"}, {"1.5E-2", "0.015"}, {"1e3", "1000"}, {"-0.0", "0.0"},
      {"abc", "'Amount' needs a number."}, {"", "'Amount' needs a number."}, {"1e99", "'Amount' needs a number."},
  };
  for (const auto& [text, shown] : cases) {
    auto d = parse_decimal_for_target(amount, text);
    // A refusal is compared by its message alone here, without the kind word that the conversion
    // helper puts in front.
    EXPECT_EQ(d ? d->to_text_with_scale() : d.error().message, shown) << text;
  }
}

// The result of from_civil is dereferenced without a check, so callers must pass a date and time
// that exist.
core::UtcDateTime input_values_utc(std::int64_t y, unsigned m, unsigned d, unsigned h = 0, unsigned min = 0) {
  return core::UtcDateTime(*core::NaiveDateTime::from_civil(y, m, d, h, min));
}

// Days has a meaning for DaysAgo and stays empty for the other tokens in the table. An empty zone
// makes the date the UTC one.
std::string input_values_relative(const core::UtcDateTime& now, RelativeToken token,
                                  std::optional<std::int64_t> days = std::nullopt,
                                  const std::optional<core::TimeZone>& zone = std::nullopt) {
  auto date = resolve_relative_date(now, token, days, zone);
  if (!date) return std::string(connector_error_kind_word(date.error().kind)) + ": " + date.error().message;
  // Keeps the ten characters of yyyy-MM-dd, so the time of day of the result is not compared. A
  // refusal has already returned above, with its full text.
  return input_values_wall_text(*date).substr(0, 10);
}

TEST(InputValues, RelativeDates) {
  // 18 March 2024 is a Monday, so the start of its week is the day itself; noon keeps it clear of
  // either midnight.
  const auto monday = input_values_utc(2024, 3, 18, 12);
  // In January the start of last month must step back a year as well, to 2023-12-01.
  const auto january = input_values_utc(2024, 1, 15, 12);
  // The last minute of the same week: weeks run from Monday to Sunday, so its start is still the
  // 18th.
  const auto sunday = input_values_utc(2024, 3, 24, 23, 59);
  struct Case {
    core::UtcDateTime now;
    RelativeToken token;
    std::optional<std::int64_t> days;
    std::string_view date;
  };
  // The same refusal covers a count below 0, a count above 36500 and a missing count. Both ends of
  // the range are themselves allowed.
  const std::string_view kRefused = "invalidInput: daysAgo needs days between 0 and 36500.";
  // From 18 March, 17 days back is 1 March and the 18th lands on 29 February, because 2024 is a
  // leap year. A full century back to 18 March 1924 is 36525 days, so 36500 days stop 25 days
  // short of it, on 12 April 1924.
  const std::vector<Case> cases = {
      {monday, RelativeToken::Today, std::nullopt, "2024-03-18"},
      {monday, RelativeToken::Yesterday, std::nullopt, "2024-03-17"},
      {monday, RelativeToken::StartOfWeek, std::nullopt, "2024-03-18"},
      {sunday, RelativeToken::StartOfWeek, std::nullopt, "2024-03-18"},
      {monday, RelativeToken::StartOfMonth, std::nullopt, "2024-03-01"},
      {input_values_utc(2024, 8, 31), RelativeToken::StartOfQuarter, std::nullopt, "2024-07-01"},
      {monday, RelativeToken::StartOfYear, std::nullopt, "2024-01-01"},
      {january, RelativeToken::StartOfLastMonth, std::nullopt, "2023-12-01"},
      {monday, RelativeToken::DaysAgo, 0, "2024-03-18"},
      {monday, RelativeToken::DaysAgo, 18, "2024-02-29"},
      {monday, RelativeToken::DaysAgo, 36500, "1924-04-12"},
      {monday, RelativeToken::DaysAgo, 36501, kRefused},
      {monday, RelativeToken::DaysAgo, -1, kRefused},
      {monday, RelativeToken::DaysAgo, std::nullopt, kRefused},
  };
  // The token is streamed as its number, so a failure has to be matched to the enumerator's value.
  for (const Case& c : cases)
    EXPECT_EQ(input_values_relative(c.now, c.token, c.days), c.date) << static_cast<int>(c.token);
}

// The day is the zone's: east of UTC it has already turned, west of it not yet.
TEST(InputValues, TodayIsTheZonesDate) {
  const auto tokyo = core::TimeZone::find("Asia/Tokyo");
  const auto new_york = core::TimeZone::find("America/New_York");
  // Stops the test here, because an empty zone would be taken as UTC and the later comparisons
  // would fail for a misleading reason.
  ASSERT_TRUE(tokyo && new_york) << "the tz database is missing";
  // At 00:05 UTC New York, four hours behind in March, still reads 20:05 on the 17th.
  const auto just_after_midnight = input_values_utc(2024, 3, 18, 0, 5);
  EXPECT_EQ(input_values_relative(just_after_midnight, RelativeToken::Today), "2024-03-18");
  // 23:55 UTC on the 17th is 08:55 on the 18th in Tokyo, nine hours ahead.
  EXPECT_EQ(input_values_relative(input_values_utc(2024, 3, 17, 23, 55), RelativeToken::Today, {}, tokyo),
            "2024-03-18");
  EXPECT_EQ(input_values_relative(just_after_midnight, RelativeToken::Today, {}, new_york), "2024-03-17");
  // Just after Tokyo's midnight the UTC date is still the day before.
  EXPECT_EQ(input_values_relative(input_values_utc(2024, 3, 17, 15, 5), RelativeToken::Today, {}, tokyo),
            "2024-03-18");
  // The same instant without a zone gives the 17th, which shows that the zone alone moves the
  // date.
  EXPECT_EQ(input_values_relative(input_values_utc(2024, 3, 17, 15, 5), RelativeToken::Today), "2024-03-17");
  // Tokyo's Monday begins at 15:00 UTC on Sunday.
  EXPECT_EQ(input_values_relative(input_values_utc(2024, 3, 17, 15, 0), RelativeToken::StartOfWeek, {}, tokyo),
            "2024-03-18");
  // One minute earlier it is 23:59 on Sunday in Tokyo, so the week is still the one that began on
  // the 11th.
  EXPECT_EQ(input_values_relative(input_values_utc(2024, 3, 17, 14, 59), RelativeToken::StartOfWeek, {}, tokyo),
            "2024-03-11");
}

// A local time becomes its instant and offset; the repeated hour reads in standard time and a time
// in a gap with the offset before it.
TEST(InputValues, DateTimeOffsetTakesTheZonesOffset) {
  const auto berlin = core::TimeZone::find("Europe/Berlin");
  // Without the zone the cases would be computed as UTC with offset 0, so there is no point in
  // going on.
  ASSERT_TRUE(berlin) << "the tz database is missing";
  struct Case {
    std::string_view local;
    std::string_view shown;
  };
  // On 31 March Berlin's clocks jump from 02:00 to 03:00, so 02:30 does not exist; with the
  // earlier offset of 3600 it becomes 01:30 UTC. On 27 October 02:30 occurs twice, and 3600 picks
  // the second, again 01:30 UTC, where 7200 would give 00:30. A plain date counts as local
  // midnight, which falls on the previous day in UTC.
  const std::vector<Case> cases = {
      {R"("2024-01-01T01:30")", "datetimeoffset 2024-01-01T00:30:00.000000000 3600"},
      {R"("2024-07-01T12:00")", "datetimeoffset 2024-07-01T10:00:00.000000000 7200"},
      {R"("2024-03-31T02:30")", "datetimeoffset 2024-03-31T01:30:00.000000000 3600"},
      {R"("2024-10-27T02:30")", "datetimeoffset 2024-10-27T01:30:00.000000000 3600"},
      {R"("2024-01-01")", "datetimeoffset 2023-12-31T23:00:00.000000000 3600"},
  };
  for (const Case& c : cases) {
    // The literals include their JSON quotes: a date is 10 characters plus 2, making 12, while a
    // date with hours and minutes has 18.
    const ValueType type = c.local.size() == 12 ? ValueType::Date : ValueType::Datetime;
    EXPECT_EQ(input_values_convert(c.local, type, ColumnKind::DateTimeOffset, std::nullopt, berlin), c.shown)
        << c.local;
  }
}

// Writes, for every transition of 2000-2030 in each zone, the local times from an hour before the
// earlier wall-clock reading of the transition to an hour after the later one, in quarter hours,
// each with the smaller of the offsets its two folds give.
constexpr std::string_view kZoneOracle = R"(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

def offset(zone, t):
    return int(t.replace(tzinfo=timezone.utc).astimezone(zone).utcoffset().total_seconds())

for name in open(sys.argv[1]).read().split():
    zone = ZoneInfo(name)
    t = datetime(2000, 1, 1)
    end = datetime(2031, 1, 1)
    hour = timedelta(hours=1)
    quarter = timedelta(minutes=15)
    while t < end:
        if offset(zone, t) != offset(zone, t + hour):
            at = t
            while offset(zone, at) == offset(zone, t):
                at += quarter
            before, after = offset(zone, t), offset(zone, at)
            first = at + timedelta(seconds=min(before, after)) - hour
            last = at + timedelta(seconds=max(before, after)) + hour
            local = first
            while local <= last:
                folds = [int(local.replace(tzinfo=zone, fold=f).utcoffset().total_seconds()) for f in (0, 1)]
                print(name, local.strftime('%Y-%m-%dT%H:%M'), min(folds))
                local += quarter
        t += hour
)";

TEST(InputValues, ZoneOffsetOfLocalAgreesWithZoneinfo) {
  // A machine without python3 skips the comparison instead of failing it; a script that fails to
  // run is a failure.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // Lord Howe shifts by half an hour, not a whole one. The tz database can treat Dublin's summer
  // time as standard and its winter time as the exception, so picking an offset by a
  // daylight-saving flag could go wrong there.
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                          "Europe/Dublin"};
  const auto out = core::test::python_output(kZoneOracle, zones);
  ASSERT_TRUE(out) << "python3 could not run the zone oracle";
  std::istringstream lines(*out);
  std::string name, local;
  std::int32_t expected = 0;
  std::size_t checked = 0, mismatched = 0;
  std::map<std::string, std::size_t> per_zone;
  // The script prints a zone name, a local time and an offset per line, none containing spaces.
  // The loop also ends quietly at a line that does not fit this shape, which is why the number of
  // checks per zone is tested afterwards.
  while (lines >> name >> local >> expected) {
    const auto zone = core::TimeZone::find(name);
    ASSERT_TRUE(zone) << name;
    // The quotes make the printed time a JSON string, so it goes through the same reader as a
    // user's literal and not through a separate parser.
    auto parsed = core::json::parse_value("\"" + local + "\"");
    ASSERT_TRUE(parsed);
    const ValueTarget target{"P", std::nullopt, ColumnKind::DateTimeOffset};
    auto at = read_input_value(*parsed, ValueType::Datetime, target);
    ASSERT_TRUE(at) << local;
    // The expected offset is the smaller of two candidates, which covers both odd cases: in a gap
    // it is the offset from before the jump, and in a repeated hour the later, standard reading.
    // For Berlin that is 3600 against 7200 each time.
    const std::int32_t got = zone_offset_of_local(zone, std::get<core::NaiveDateTime>(*at));
    // The count goes up only on a difference, since && skips the increment otherwise. The first 20
    // are reported one by one; later ones are still counted, so a systematic error does not flood
    // the log.
    if (got != expected && ++mismatched <= 20) ADD_FAILURE() << name << " " << local << ": " << got << " != " << expected;
    ++checked;
    ++per_zone[name];
  }
  // 31 years of two transitions a year, about eleven quarter hours each (Lord Howe's half hour less).
  for (const std::string& zone : zones) EXPECT_GT(per_zone[zone], 500u) << zone;
  // Gives the scale of a failure, as the total of mismatches beside the number of times checked,
  // even where the single reports were cut off at 20.
  EXPECT_EQ(mismatched, 0u) << "of " << checked;
}

}  // namespace
}  // namespace qvr::connect
