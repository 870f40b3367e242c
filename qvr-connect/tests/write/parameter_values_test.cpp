/*
 * Checks how one edited row becomes the typed values of a statement's parameters, first step by
 * step and then in one call. binding_value picks a JSON value from the row or the run context,
 * binding_list_value decides how a list is sent, and typed_parameter_value and
 * convert_value_for_column fit a value to the column's kind or refuse it with a message. The last
 * test gets the finished parameters from statement_parameter_values. The tables compare texts:
 * small writers turn each typed value or refusal into one line. Time zone offsets are also
 * compared with Python where it is installed.
 */
#include "qvr-connect/write/parameter_values.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "values/source_cells.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect {
namespace parameter_values_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::Binding;
using connect::ColumnKind;
using core::ListMode;
using core::WriteOperation;
using Source = core::BindingValueSource;

json::Value parsed(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

json::Object parsed_object(std::string_view text) { return *parsed(text).if_object(); }

// Names the parameter after its field, or p where it has none. Patch, value, list mode and
// delimiter stay at their defaults, so tests set just what they are about.
Binding bound(Source source, std::optional<std::string> field = std::nullopt) {
  Binding b;
  // Reads the field before the move below empties it.
  b.parameter = field ? *field : "p";
  b.source = source;
  b.field = std::move(field);
  return b;
}

// One readable line per typed value, so that tables compare whole values, kind and all.
std::string scalar_text(const SourceValue& value) {
  // One overload for each kind of value, chosen by std::visit at the end. The prefix keeps
  // equal-looking values apart: the integer 1 gives int:1 and the text 1 gives text:1. A new kind
  // needs its own overload, since an arithmetic one could otherwise be converted and print under a
  // wrong prefix.
  struct Writer {
    std::string operator()(const std::string& text) const { return "text:" + text; }
    std::string operator()(std::int64_t whole) const { return fmt::format("int:{}", whole); }
    std::string operator()(const Decimal& decimal) const { return "decimal:" + decimal.to_text_with_scale(); }
    std::string operator()(double number) const { return fmt::format("float:{}", number); }
    std::string operator()(bool flag) const { return flag ? "bool:true" : "bool:false"; }
    std::string operator()(const SourceDate& date) const {
      return "date:" + format_date_time_millis(date.midnight).substr(0, 10);
    }
    std::string operator()(const core::NaiveDateTime& at) const { return "datetime:" + format_date_time_millis(at); }
    std::string operator()(const SourceDateTimeOffset& at) const {
      std::string out = "datetimeoffset:";
      core::write_rfc3339(out, at.utc);
      // Writes the instant in UTC and the offset in seconds beside it, so a case can tell a wrong
      // instant from a lost offset: 10:00+02:00 ends in 08:00:00Z@7200.
      return out + fmt::format("@{}", at.offset_seconds);
    }
    std::string operator()(const SourceTime& time) const {
      // 13:05:09.25 gives 13 * 3600 + 5 * 60 + 9 = 47109 seconds and 250000000 nanoseconds.
      return fmt::format("time:{}+{}ns", time.second_of_day, time.nanosecond);
    }
    std::string operator()(const SourceGuid& guid) const {
      std::string out = "guid:";
      for (const std::uint8_t b : guid.bytes) out += fmt::format("{:02x}", b);
      return out;
    }
  };
  return std::visit(Writer{}, value);
}

// Nulls and lists print their column kind as the enumerator's number, where Text is 0, Integer 1,
// Decimal 2 and Unsupported 10. Reordering ColumnKind therefore changes the expected texts. What
// is none of the first three alternatives must be a list, and std::get throws if it is not.
std::string value_text(const ParamValue& value) {
  if (const auto* scalar = std::get_if<SourceValue>(&value)) return scalar_text(*scalar);
  if (const auto* null = std::get_if<TypedNull>(&value)) return fmt::format("null:{}", static_cast<int>(null->kind));
  if (const auto* wide = std::get_if<DecimalText>(&value)) return "wideDecimal:" + wide->text;
  const auto& list = std::get<ValueList>(value);
  std::string out = fmt::format("list:{}[", static_cast<int>(list.kind));
  for (std::size_t i = 0; i < list.values.size(); ++i) out += (i > 0 ? ", " : "") + scalar_text(list.values[i]);
  return out + "]";
}

// Folds success and refusal into one text, so a table can hold both; the word refused keeps a
// message from passing for a value.
std::string outcome_text(const std::expected<ParamValue, std::string>& result) {
  return result ? value_text(*result) : "refused:" + result.error();
}

// The fields are chosen to separate the lookup rules: name was edited, qty was not, note was
// edited under the name Note, and gone has an old value but was cleared. The row id is 2^53 + 1,
// which a double cannot hold.
core::ChangeRow edited_row() {
  core::ChangeRow row;
  row.row_index = 4;
  row.row_id = 9007199254740993ULL;
  row.key = parsed_object(R"({"id":17,"region":"north"})");
  row.old = parsed_object(R"({"name":"Old name","note":"old note","qty":3,"gone":"was here"})");
  row.new_ = parsed_object(R"({"name":"New name","Note":"edited note"})");
  row.cleared = {"gone"};
  return row;
}

// Filled by position: the user id 42, the e-mail, the display name, the run 7 and the time text,
// as the user, run and now cases below read them back.
const WriteRunContext kContext{42, "ana@example.com", "Ana Lopes", 7, "2024-05-01T10:00:00Z"};

// With patch unset or true, a New binding sees only edits under the exact name, so qty and note
// give null. With patch false it finds the edit whatever its case, gives null for a cleared field,
// and otherwise falls back to the old value: note gives the edited text, gone gives null though
// its old value is there, and qty gives 3. A field found nowhere is null, not an error.
TEST(BindingValue, EverySource) {
  struct Case {
    const char* what;
    Binding binding;
    WriteOperation operation;
    std::string value;  // compact JSON
  };
  const auto unpatched = [](std::string field) {
    Binding b = bound(Source::New, std::move(field));
    b.patch = false;
    return b;
  };
  Binding patch_true = bound(Source::New, "qty");
  patch_true.patch = true;
  Binding const_value = bound(Source::Const);
  const_value.value = parsed(R"({"a":[1,2]})");
  Binding const_null = bound(Source::Const);
  const_null.value = json::Value();
  Binding user_name = bound(Source::User);
  user_name.value = json::Value("displayName");
  Binding user_email = bound(Source::User);
  user_email.value = json::Value("email");
  // A user value other than displayName or email gives the user id, as does a binding with no
  // value.
  Binding user_other = bound(Source::User);
  user_other.value = json::Value("id");
  // Cleared gives 1 or 0 rather than a boolean, and the name must match exactly, so Gone gives 0.
  // The what texts are printed when a row fails, since many rows share an expected value.
  const Case cases[] = {
      {"key", bound(Source::Key, "id"), WriteOperation::Update, "17"},
      {"key missing", bound(Source::Key, "nope"), WriteOperation::Update, "null"},
      {"old", bound(Source::Old, "qty"), WriteOperation::Update, "3"},
      {"old missing", bound(Source::Old, "nope"), WriteOperation::Update, "null"},
      {"new patch absent, edited", bound(Source::New, "name"), WriteOperation::Update, "\"New name\""},
      {"new patch absent, not edited", bound(Source::New, "qty"), WriteOperation::Update, "null"},
      {"new patch true, not edited", patch_true, WriteOperation::Update, "null"},
      {"new patch absent, edited under another case", bound(Source::New, "note"), WriteOperation::Update, "null"},
      {"new patch false, edited", unpatched("name"), WriteOperation::Update, "\"New name\""},
      {"new patch false, not edited: the value before", unpatched("qty"), WriteOperation::Update, "3"},
      {"new patch false, cleared", unpatched("gone"), WriteOperation::Update, "null"},
      {"new patch false, nowhere", unpatched("missing"), WriteOperation::Update, "null"},
      {"new patch false, edited under another case", unpatched("note"), WriteOperation::Update,
       "\"edited note\""},
      {"cleared field", bound(Source::Cleared, "gone"), WriteOperation::Update, "1"},
      {"cleared, other field", bound(Source::Cleared, "name"), WriteOperation::Update, "0"},
      {"cleared compares exactly", bound(Source::Cleared, "Gone"), WriteOperation::Update, "0"},
      {"const", const_value, WriteOperation::Insert, R"({"a":[1,2]})"},
      {"const null", const_null, WriteOperation::Insert, "null"},
      {"const absent", bound(Source::Const), WriteOperation::Insert, "null"},
      {"user display name", user_name, WriteOperation::Update, "\"Ana Lopes\""},
      {"user e-mail", user_email, WriteOperation::Update, "\"ana@example.com\""},
      {"user other", user_other, WriteOperation::Update, "42"},
      {"user without value", bound(Source::User), WriteOperation::Update, "42"},
      {"run", bound(Source::Run), WriteOperation::Update, "7"},
      {"operation update", bound(Source::Operation), WriteOperation::Update, "\"update\""},
      {"operation insert", bound(Source::Operation), WriteOperation::Insert, "\"insert\""},
      {"operation delete", bound(Source::Operation), WriteOperation::Delete, "\"delete\""},
      {"now", bound(Source::Now), WriteOperation::Update, "\"2024-05-01T10:00:00Z\""},
      {"record id, beyond 2^53", bound(Source::RecordId), WriteOperation::Update, "9007199254740993"},
  };
  const core::ChangeRow row = edited_row();
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_compact(binding_value(c.binding, row, kContext, c.operation)), c.value) << c.what;
  }
}

// A delimited list becomes one text, its numbers written as ECMAScript would, so 3.0 becomes 3.
// Each element's text is searched for the whole delimiter: 2.5 is refused with a point, while a:b
// is fine with two colons. An empty list gives an empty text, not null, and a null, list or object
// element is refused.
TEST(BindingListValue, ListModes) {
  struct Case {
    const char* what;
    std::optional<ListMode> mode;
    std::optional<std::string> delimiter;
    std::string value;
    std::string result;  // compact JSON, or the refusal
  };
  // Native lists stay JSON lists for the later typing step, and refuse a null element with their
  // own message.
  const Case cases[] = {
      {"scalar unchanged", std::nullopt, std::nullopt, "\"a,b\"", "\"a,b\""},
      {"null unchanged", std::nullopt, std::nullopt, "null", "null"},
      {"no list mode", std::nullopt, std::nullopt, "[1]",
       "'ids' is a list, and the binding does not say how to send one."},
      {"delimited, default comma", ListMode::Delimited, std::nullopt, R"([1, 2.5, "x"])", "\"1,2.5,x\""},
      {"delimited, booleans", ListMode::Delimited, "|", "[true,false]", "\"true|false\""},
      {"delimited, large ids exact", ListMode::Delimited, ";", "[9007199254740993,18446744073709551615,-9007199254740993]",
       "\"9007199254740993;18446744073709551615;-9007199254740993\""},
      {"delimited, numbers as ECMAScript", ListMode::Delimited, " ", "[1e21,0.000001,1e-7,-0.0,3.0]",
       "\"1e+21 0.000001 1e-7 0 3\""},
      {"delimited, empty list", ListMode::Delimited, std::nullopt, "[]", "\"\""},
      {"delimited, element holds the delimiter", ListMode::Delimited, std::nullopt, R"(["a,b"])",
       "'ids' has a value containing its delimiter."},
      {"delimited, number holds the delimiter", ListMode::Delimited, ".", "[2.5]",
       "'ids' has a value containing its delimiter."},
      {"delimited, multi-character delimiter", ListMode::Delimited, "::", R"(["a:b","c"])", "\"a:b::c\""},
      {"delimited, null element", ListMode::Delimited, std::nullopt, "[1,null]",
       "'ids' has a list element that is not a value."},
      {"delimited, nested list", ListMode::Delimited, std::nullopt, "[[1]]",
       "'ids' has a list element that is not a value."},
      {"delimited, object element", ListMode::Delimited, std::nullopt, R"([{"a":1}])",
       "'ids' has a list element that is not a value."},
      {"native kept", ListMode::Native, std::nullopt, "[1,2]", "[1,2]"},
      {"native, null element", ListMode::Native, std::nullopt, "[1,null]", "'ids' has an empty list element."},
  };
  for (const Case& c : cases) {
    Binding binding = bound(Source::Key, "ids");
    // Differs from the field so that the expected messages prove the field's name is preferred.
    binding.parameter = "@p";
    binding.list_mode = c.mode;
    binding.delimiter = c.delimiter;
    const auto result = binding_list_value(binding, parsed(c.value));
    EXPECT_EQ(result ? json::to_compact(*result) : result.error(), c.result) << c.what;
  }
}

TEST(BindingListValue, NamesTheParameterWithoutAField) {
  Binding binding = bound(Source::Const);
  binding.parameter = "@ids";
  const auto result = binding_list_value(binding, parsed("[1]"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "'@ids' is a list, and the binding does not say how to send one.");
}

struct ConvertCase {
  std::string value;  // JSON
  ColumnKind kind;
  std::string result;
  // Last and defaulted, so that a row names a length only where the column has one.
  std::optional<std::int32_t> length = std::nullopt;
};

void expect_conversions(std::span<const ConvertCase> cases, const std::optional<core::TimeZone>& zone) {
  for (const ConvertCase& c : cases) {
    const ParameterSpec spec{"col", c.length, c.kind};
    EXPECT_EQ(outcome_text(convert_value_for_column(parsed(c.value), spec, zone)), c.result)
        << c.value << " as kind " << static_cast<int>(c.kind);
  }
}

// A null is taken even by an Unsupported column, while a list or an object is refused here; lists
// are accepted by typed_parameter_value. A number reaches an Integer column only when it is whole
// and fits 64 signed bits: 3.0 and the text 1e3 pass, 3.5 and 9223372036854775808 do not.
TEST(ConvertValueForColumn, ScalarsByKind) {
  const std::string refused = "refused:'col' does not take this value.";
  // The largest Decimal is 79228162514264337593543950335, or 2^96 - 1. One more, or more digits
  // than fit, is passed on as trimmed text under wideDecimal, still checked to be a number, so a
  // trailing x is refused. A length of 0 or -1 sets no limit. Booleans become 1 or 0 for an
  // Integer column but are refused for Decimal and Float, and the texts inf, NaN and 1e400 are
  // refused as floats.
  const ConvertCase cases[] = {
      {"null", ColumnKind::Decimal, "null:2"},
      {"null", ColumnKind::Text, "null:0"},
      {"[1]", ColumnKind::Text, refused},
      {R"({"a":1})", ColumnKind::Text, refused},
      // text
      {R"("it's \"quoted\" 😀")", ColumnKind::Text, "text:it's \"quoted\" 😀"},
      {"true", ColumnKind::Text, "text:true"},
      {"12.5", ColumnKind::Text, "text:12.5"},
      {"9007199254740993", ColumnKind::Text, "text:9007199254740993"},
      {R"("0123456789")", ColumnKind::Text, "text:0123456789", 10},
      {R"("01234567890")", ColumnKind::Text, "refused:'col' takes at most 10 characters.", 10},
      {R"("😀😀😀")", ColumnKind::Text, "text:😀😀😀", 3},  // characters, not bytes or UTF-16 units
      {R"("01234567890")", ColumnKind::Text, "text:01234567890", 0},
      {R"("01234567890")", ColumnKind::Text, "text:01234567890", -1},
      // integer
      {"3", ColumnKind::Integer, "int:3"},
      {"3.0", ColumnKind::Integer, "int:3"},
      {"3.5", ColumnKind::Integer, refused},
      {"-9223372036854775808", ColumnKind::Integer, "int:-9223372036854775808"},
      {"9223372036854775808", ColumnKind::Integer, refused},
      {"true", ColumnKind::Integer, "int:1"},
      {"false", ColumnKind::Integer, "int:0"},
      {R"(" +42 ")", ColumnKind::Integer, "int:42"},
      {R"("-7")", ColumnKind::Integer, "int:-7"},
      {R"("7.00")", ColumnKind::Integer, "int:7"},
      {R"("1e3")", ColumnKind::Integer, "int:1000"},
      {R"("-")", ColumnKind::Integer, refused},
      {R"("+")", ColumnKind::Integer, refused},
      {R"("12abc")", ColumnKind::Integer, refused},
      // decimal
      {R"("12.50")", ColumnKind::Decimal, "decimal:12.50"},
      {R"(" 1.5E-2 ")", ColumnKind::Decimal, "decimal:0.015"},
      {"7", ColumnKind::Decimal, "decimal:7"},
      {"0.1", ColumnKind::Decimal, "decimal:0.1"},
      {R"("1234567890123456789012.12345678")", ColumnKind::Decimal, "wideDecimal:1234567890123456789012.12345678"},
      {R"("-99999999999999999999999999999999")", ColumnKind::Decimal, "wideDecimal:-99999999999999999999999999999999"},
      {R"(" 1.5E40 ")", ColumnKind::Decimal, "wideDecimal:1.5E40"},
      {R"("79228162514264337593543950335")", ColumnKind::Decimal, "decimal:79228162514264337593543950335"},
      {R"("79228162514264337593543950336")", ColumnKind::Decimal, "wideDecimal:79228162514264337593543950336"},
      {R"("1234567890123456789012.12345678x")", ColumnKind::Decimal, refused},
      {R"("1,5")", ColumnKind::Decimal, refused},
      {R"("")", ColumnKind::Decimal, refused},
      {"true", ColumnKind::Decimal, refused},
      // float
      {"2.5", ColumnKind::Float, "float:2.5"},
      {R"(" -1e3 ")", ColumnKind::Float, "float:-1000"},
      {R"("+0.5")", ColumnKind::Float, "float:0.5"},
      {R"("inf")", ColumnKind::Float, refused},
      {R"("NaN")", ColumnKind::Float, refused},
      {R"("1e400")", ColumnKind::Float, refused},
      {"true", ColumnKind::Float, refused},
      // boolean
      {R"("true")", ColumnKind::Boolean, "bool:true"},
      {R"("TRUE")", ColumnKind::Boolean, "bool:true"},
      {R"("True")", ColumnKind::Boolean, "bool:true"},
      {R"("1")", ColumnKind::Boolean, "bool:true"},
      {"1", ColumnKind::Boolean, "bool:true"},
      {R"("false")", ColumnKind::Boolean, "bool:false"},
      {"0", ColumnKind::Boolean, "bool:false"},
      {"true", ColumnKind::Boolean, "bool:true"},
      {R"("yes")", ColumnKind::Boolean, refused},
      {"2", ColumnKind::Boolean, refused},
      // time, guid, only from texts
      {R"("13:05:09.25")", ColumnKind::Time, "time:47109+250000000ns"},
      {R"("13:05")", ColumnKind::Time, "time:47100+0ns"},
      {R"("25:00")", ColumnKind::Time, refused},
      {"1305", ColumnKind::Time, refused},
      {R"("{6F9619FF-8B86-D011-B42D-00C04FC964FF}")", ColumnKind::Guid, "guid:6f9619ff8b86d011b42d00c04fc964ff"},
      {R"("6f9619ff8b86d011b42d00c04fc964ff")", ColumnKind::Guid, "guid:6f9619ff8b86d011b42d00c04fc964ff"},
      {R"("urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff")", ColumnKind::Guid,
       "guid:6f9619ff8b86d011b42d00c04fc964ff"},
      {R"("6f9619ff-8b86")", ColumnKind::Guid, refused},
      {"true", ColumnKind::Guid, refused},
      // unsupported
      {R"("x")", ColumnKind::Unsupported, refused},
      {"null", ColumnKind::Unsupported, "null:10"},
  };
  expect_conversions(cases, std::nullopt);
}

// With no zone, a text without an offset is read as UTC, and a text with one is moved to UTC
// before its offset is dropped. 23:30 at -02:00 is 01:30 UTC on the next day, so the Date column
// gets the next day. A DateTimeOffset column keeps the offset: -05:30 is -(5 * 3600 + 30 * 60) =
// -19800 seconds. Numbers are refused, whatever date their digits could spell.
TEST(ConvertValueForColumn, DatesAndTimesWithoutZone) {
  const std::string refused = "refused:'col' does not take this value.";
  const ConvertCase cases[] = {
      {R"("2024-05-01")", ColumnKind::DateTime, "datetime:2024-05-01T00:00:00"},
      {R"("2024-05-01 13:05")", ColumnKind::DateTime, "datetime:2024-05-01T13:05:00"},
      {R"("2024-05-01T13:05:09.25")", ColumnKind::DateTime, "datetime:2024-05-01T13:05:09.250"},
      {R"(" 2024-05-01T13:05:09 ")", ColumnKind::DateTime, "datetime:2024-05-01T13:05:09"},
      {R"("01.05.2024")", ColumnKind::DateTime, refused},
      {R"("2024-02-30")", ColumnKind::DateTime, refused},
      {"20240501", ColumnKind::DateTime, refused},
      {R"("2024-05-01T13:05:09")", ColumnKind::Date, "date:2024-05-01"},
      {R"("2024-05-01T23:30:00-02:00")", ColumnKind::Date, "date:2024-05-02"},
      {R"("2024-03-01T10:00:00+02:00")", ColumnKind::DateTime, "datetime:2024-03-01T08:00:00"},
      {R"("2024-03-01T10:00+02:00")", ColumnKind::DateTime, "datetime:2024-03-01T08:00:00"},
      {R"("2024-03-01T10:00:00Z")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-03-01T10:00:00Z@0"},
      {R"("2024-03-01T10:00:00")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-03-01T10:00:00Z@0"},
      // Its own offset is kept, and not applied twice.
      {R"("2024-03-01T10:00:00+02:00")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-03-01T08:00:00Z@7200"},
      {R"("2024-03-01 10:00:00-05:30")", ColumnKind::DateTimeOffset,
       "datetimeoffset:2024-03-01T15:30:00Z@-19800"},
      {"1709280000", ColumnKind::DateTimeOffset, refused},
  };
  expect_conversions(cases, std::nullopt);
}

TEST(ConvertValueForColumn, DatesAndTimesInAZone) {
  const auto berlin = core::TimeZone::find("Europe/Berlin");
  // Stops here when the zone cannot be found, because an empty zone would mean UTC and make the
  // rows below fail for a confusing reason.
  ASSERT_TRUE(berlin.has_value());
  // Berlin is 3600 seconds ahead in winter and 7200 in summer. At 02:30 in the skipped or repeated
  // hour both offsets are possible, and 3600 gives 01:30 UTC. A text with its own offset keeps it,
  // so a winter text with +02:00 stays at 7200 although the zone would give 3600. For DateTime,
  // 10:00 UTC in summer becomes 12:00, and a text without an offset is left as it is.
  const ConvertCase cases[] = {
      {R"("2024-01-15T12:00:00")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-01-15T11:00:00Z@3600"},
      {R"("2024-07-15T12:00:00")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-07-15T10:00:00Z@7200"},
      // The hour the clocks skip, and the hour they repeat: the smaller offset.
      {R"("2024-03-31T02:30:00")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-03-31T01:30:00Z@3600"},
      {R"("2024-10-27T02:30:00")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-10-27T01:30:00Z@3600"},
      {R"("2024-03-01T10:00:00+02:00")", ColumnKind::DateTimeOffset, "datetimeoffset:2024-03-01T08:00:00Z@7200"},
      // A text with an offset read as the zone's wall clock.
      {R"("2024-07-15T10:00:00Z")", ColumnKind::DateTime, "datetime:2024-07-15T12:00:00"},
      {R"("2024-07-15T23:30:00Z")", ColumnKind::Date, "date:2024-07-16"},
      {R"("2024-07-15T12:00:00")", ColumnKind::DateTime, "datetime:2024-07-15T12:00:00"},
  };
  expect_conversions(cases, berlin);
}

// The offsets a zone gives local times, checked against Python's zoneinfo; of the two readings of
// a repeated or skipped local time the smaller offset is taken.
TEST(ConvertValueForColumn, ZoneOffsetsAgreeWithPythonZoneinfo) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // The Berlin times sit on both sides of each change as well as inside it. Lord Howe shifts by
  // half an hour only, Apia skipped a whole day, and Kolkata has no change at all, so an assumed
  // one-hour shift would show.
  const std::vector<std::string> cases{
      "Europe/Berlin 2024-03-31T01:59:59", "Europe/Berlin 2024-03-31T02:00:00", "Europe/Berlin 2024-03-31T02:59:59",
      "Europe/Berlin 2024-03-31T03:00:00", "Europe/Berlin 2024-10-27T01:59:59", "Europe/Berlin 2024-10-27T02:00:00",
      "Europe/Berlin 2024-10-27T02:59:59", "Europe/Berlin 2024-10-27T03:00:00", "America/New_York 2024-03-10T02:30:00",
      "America/New_York 2024-11-03T01:30:00", "Australia/Lord_Howe 2024-04-07T01:45:00",
      "Asia/Kolkata 2024-06-01T09:00:00", "Europe/London 1996-06-01T12:00:00", "Pacific/Apia 2011-12-30T12:00:00",
  };
  // Python's fold picks the first or second reading of a repeated or skipped time, and min takes
  // the smaller offset. The printed line has the form of outcome_text, so the two can be compared
  // as texts. The cases come from a file named by the first argument.
  const char* program = R"(
import sys, datetime, zoneinfo
for line in open(sys.argv[1]):
    name, text = line.split()
    zone = zoneinfo.ZoneInfo(name)
    local = datetime.datetime.fromisoformat(text)
    offset = min(local.replace(tzinfo=zone, fold=f).utcoffset() for f in (0, 1))
    utc = (local - offset).strftime("%Y-%m-%dT%H:%M:%SZ")
    print(f"datetimeoffset:{utc}@{int(offset.total_seconds())}")
)";
  const auto printed = core::test::python_output(program, cases);
  ASSERT_TRUE(printed.has_value());
  std::istringstream lines(*printed);
  for (const std::string& c : cases) {
    // Declared inside the loop so that it is empty when the output runs short, and the case then
    // fails instead of meeting the line before it.
    std::string expected;
    std::getline(lines, expected);
    const std::string name = c.substr(0, c.find(' '));
    const std::string text = c.substr(c.find(' ') + 1);
    const ParameterSpec spec{"at", std::nullopt, ColumnKind::DateTimeOffset};
    // An unknown zone would be passed on as an empty one and read as UTC, which matches none of
    // these cases because no offset here is zero.
    EXPECT_EQ(outcome_text(convert_value_for_column(json::Value(text), spec, core::TimeZone::find(name))), expected)
        << c;
  }
}

// A list is typed element by element for the same column: one element that does not fit refuses
// the whole list, and the length counts for each element, so abcd fails a limit of 3. An empty
// list still carries its kind. A null as a whole is a typed null, but a null inside a list is
// refused.
TEST(TypedParameterValue, NullsListsAndScalars) {
  const ParameterSpec ints{"ids", std::nullopt, ColumnKind::Integer};
  const ParameterSpec names{"names", 3, ColumnKind::Text};
  const ParameterSpec amounts{"amounts", std::nullopt, ColumnKind::Decimal};
  struct Case {
    std::string value;
    const ParameterSpec* spec;
    std::string result;
  };
  const Case cases[] = {
      {"null", &ints, "null:1"},
      {"[1, 2.0, \"3\"]", &ints, "list:1[int:1, int:2, int:3]"},
      {"[]", &ints, "list:1[]"},
      {"[1, 2.5]", &ints, "refused:'ids' does not take this value."},
      {"[1, null]", &ints, "refused:'ids' has an empty list element."},
      {"[\"abc\", \"abcd\"]", &names, "refused:'names' takes at most 3 characters."},
      {"\"12\"", &ints, "int:12"},
      // A wide decimal's digits go into a list as they are; the list's kind types them.
      {"[\"1.50\", \"1234567890123456789012.12345678\"]", &amounts,
       "list:2[decimal:1.50, text:1234567890123456789012.12345678]"},
      {"\"1234567890123456789012.12345678\"", &amounts, "wideDecimal:1234567890123456789012.12345678"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_text(typed_parameter_value(parsed(c.value), *c.spec, std::nullopt)), c.result) << c.value;
  }
}

// Joins name and value in the order of the result, so a case also checks the order and number of
// parameters.
std::string params_text(const std::expected<std::vector<SqlParam>, std::string>& result) {
  if (!result) return "refused:" + result.error();
  std::string out;
  for (const SqlParam& p : *result) out += (out.empty() ? "" : "; ") + p.name + "=" + value_text(p.value);
  return out;
}

// Each parameter holds the index of its binding, and its spec is the one at the same position. For
// v2 that is index 3: the constant list is joined to 9007199254740993,2 and sent as text. For v3
// it is index 0, and the key 17 becomes a decimal.
TEST(StatementParameterValues, FillsEachParameterFromItsBinding) {
  Binding name = bound(Source::New, "name");
  Binding gone = bound(Source::Cleared, "gone");
  Binding ids = bound(Source::Const);
  ids.parameter = "ids";
  ids.value = parsed("[9007199254740993, 2]");
  // Needed because without a list mode the constant list would be refused.
  ids.list_mode = ListMode::Delimited;
  const std::vector<Binding> bindings{bound(Source::Key, "id"), name, gone, ids, bound(Source::Run)};
  // In statement order, which is not the bindings' order.
  const std::vector<StatementParameter> parameters{{"v0", "name", 1}, {"v1", "gone", 2}, {"v2", "ids", 3},
                                                   {"v3", "id", 0},   {"v4", "run", 4}};
  const std::vector<ParameterSpec> specs{{"Name", 20, ColumnKind::Text},
                                         {"gone", std::nullopt, ColumnKind::Integer},
                                         {"ids", std::nullopt, ColumnKind::Text},
                                         {"id", std::nullopt, ColumnKind::Decimal},
                                         {"run", std::nullopt, ColumnKind::Integer}};
  const core::ChangeRow row = edited_row();
  EXPECT_EQ(params_text(statement_parameter_values(parameters, specs, bindings, WriteOperation::Update, row, kContext,
                                                   std::nullopt)),
            "v0=text:New name; v1=int:1; v2=text:9007199254740993,2; v3=decimal:17; v4=int:7");

  // As many as the shorter list holds.
  EXPECT_EQ(params_text(statement_parameter_values(parameters, std::span(specs).first(2), bindings,
                                                   WriteOperation::Update, row, kContext, std::nullopt)),
            "v0=text:New name; v1=int:1");
  // Here the parameters are the shorter list, and the remaining specs are ignored.
  EXPECT_EQ(params_text(statement_parameter_values(std::span(parameters).first(1), specs, bindings,
                                                   WriteOperation::Update, row, kContext, std::nullopt)),
            "v0=text:New name");

  // The first refused value ends the row, named by its column.
  std::vector<ParameterSpec> narrow = specs;
  narrow[0].length = 3;
  // The id 17 does not fit a Boolean column either, but the name is refused first, at 8 characters
  // against 3, and only that message comes back.
  narrow[3].value_type = ColumnKind::Boolean;
  EXPECT_EQ(params_text(statement_parameter_values(parameters, narrow, bindings, WriteOperation::Update, row, kContext,
                                                   std::nullopt)),
            "refused:'Name' takes at most 3 characters.");

  // A stray binding index is refused, never read.
  const std::vector<StatementParameter> stray{{"v0", "x", 9}};
  // Index 9 lies past the five bindings. The message names the column, Name, and neither x nor v0.
  EXPECT_EQ(params_text(statement_parameter_values(stray, specs, bindings, WriteOperation::Update, row, kContext,
                                                   std::nullopt)),
            "refused:'Name' has no binding.");
}

}  // namespace parameter_values_test
}  // namespace qvr::connect
