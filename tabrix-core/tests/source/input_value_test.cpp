// The JSON form of typed input values: what is written, what is read back, and the refusals with
// their texts, through JSON text, a parsed value and content held aside by an enclosing union.

#include <gtest/gtest.h>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::relative_input;

using json::Dialect;

using test::from_buffered;
using test::from_parsed;
using test::from_text;

// Each value is written and compared with exact text, then read back from that text and from a
// parsed value and compared with the starting value. Members come out in the fixed order kind,
// type, value, values, token, days, and an unset member leaves no key. The array form tested below
// goes by the same order, so moving a member changes both forms.
TEST(InputValueForm, WritesOnlyWhatIsPresentInDeclarationOrder) {
  InputValue full;
  full.kind = ValueKind::Fixed;
  full.type = ValueType::Datetime;
  full.value = json::Value("2024-05-01T10:00:00");
  // A null inside the list is an element of its own and is written as null. That differs from a
  // null given for a whole member, which reads as if the member were absent, so this list must
  // keep three entries through both round trips.
  full.values = json::Array{json::Value(1), json::Value("a"), json::Value(nullptr)};
  // The form does not tie members to a kind: a fixed value with a token and a negative day count
  // is written and read like the others. Whether the combination makes sense is not decided at
  // this level.
  full.token = RelativeToken::StartOfLastMonth;
  full.days = -3;
  InputValue null_kind;
  null_kind.kind = ValueKind::Null;
  InputValue empty_list;
  // A list that is present but empty is not the same as no list. This one is written as
  // "values":[], while the default value in the first row below writes no values key at all.
  empty_list.values = json::Array{};

  // The first row pins down the default: an InputValue with nothing set has the kind fixed, and
  // the kind is written even then. It has to be, because a text without kind is refused on
  // reading.
  const std::pair<InputValue, std::string_view> cases[] = {
      {InputValue{}, R"({"kind":"fixed"})"},
      {null_kind, R"({"kind":"null"})"},
      {empty_list, R"({"kind":"fixed","values":[]})"},
      {relative_input(RelativeToken::DaysAgo, 7), R"({"kind":"relative","token":"daysAgo","days":7})"},
      {full, R"({"kind":"fixed","type":"datetime","value":"2024-05-01T10:00:00","values":[1,"a",null],)"
             R"("token":"startOfLastMonth","days":-3})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::write_json_text(value), text);
    // The read-back compares InputValue objects, not text, and the input text is printed on
    // failure because the loop gives no other sign of which row was at fault.
    EXPECT_EQ(json::read_json_text<InputValue>(text).value(), value) << text;
    // The same round trip with no text in between: the value becomes a json::Value and is read
    // from that, so the value writer and the value reader must agree with each other too.
    EXPECT_EQ(json::read_json_value<InputValue>(json::write_json_value(value)).value(), value) << text;
  }
}

// Each input is read in three ways and must give one and the same text when written back. The
// expected text is in the writer's order with absent members dropped, so it often differs from the
// input: days, token, kind on the way in becomes kind, token, days on the way out. Only accepted
// inputs belong in this table.
TEST(InputValueForm, ReadsObjectsAndArraysFromEverySource) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In the array form the position names the member: 0 kind, 1 type, 2 value, 3 values, 4 token, 5
  // days. So ["relative",null,null,null,"daysAgo",9223372036854775807] skips three members with
  // null and then sets token and days. An array may stop early once kind is given, and the rest
  // stay absent. The two long day counts are the largest and smallest i64. Keys inside a value
  // object keep their own order, as {"b":1,"a":2} shows.
  const Case cases[] = {
      // A null value is no value at all: NULL is the kind "null".
      {R"({"kind":"fixed","value":null})", R"({"kind":"fixed"})"},
      {R"({"days":7,"token":"daysAgo","kind":"relative"})", R"({"kind":"relative","token":"daysAgo","days":7})"},
      {R"({"days":-2,"token":"today","values":[1,2],"value":{"b":1,"a":2},"type":"int","kind":"lastRun"})",
       R"({"kind":"lastRun","type":"int","value":{"b":1,"a":2},"values":[1,2],"token":"today","days":-2})"},
      {R"({"kind":"fixed","type":null,"values":null,"token":null,"days":null})", R"({"kind":"fixed"})"},
      // Keys outside the form are skipped, whatever they hold.
      {R"({"kind":"fixed","value":"a","note":{"x":[1,{"y":null}]}})", R"({"kind":"fixed","value":"a"})"},
      {R"({"kind":{"relative":null},"token":{"startOfQuarter":null}})",
       R"({"kind":"relative","token":"startOfQuarter"})"},
      {R"(["null"])", R"({"kind":"null"})"},
      {R"(["relative",null,null,null,"daysAgo",9223372036854775807])",
       R"({"kind":"relative","token":"daysAgo","days":9223372036854775807})"},
      {R"(["fixed","date","2024-02-29"])", R"({"kind":"fixed","type":"date","value":"2024-02-29"})"},
      {R"({"kind":"relative","token":"daysAgo","days":-9223372036854775808})",
       R"({"kind":"relative","token":"daysAgo","days":-9223372036854775808})"},
      {R"(["fixed","int",null,[1,2]])", R"({"kind":"fixed","type":"int","values":[1,2]})"},
      {R"({"kind":{"lastRun":null}})", R"({"kind":"lastRun"})"},
      {R"({"kind":"fixed","type":{"datetime":null}})", R"({"kind":"fixed","type":"datetime"})"},
      // Keys match exactly: another spelling is an unknown key.
      {R"({"Kind":"x","kind":"fixed"})", R"({"kind":"fixed"})"},
      {R"({"kind":"fixed","values":[]})", R"({"kind":"fixed","values":[]})"},
      {R"({"kind":"fixed","values":[null,"a",null]})", R"({"kind":"fixed","values":[null,"a",null]})"},
      {R"({"kind":"fixed","value":[1,2]})", R"({"kind":"fixed","value":[1,2]})"},
      {R"({"kind":"fixed","type":"date","value":"2024-03-31"})",
       R"({"kind":"fixed","type":"date","value":"2024-03-31"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<InputValue>(c.in), c.out) << c.in;
    EXPECT_EQ(from_parsed<InputValue>(c.in), c.out) << c.in;
    // The buffered read keeps the content aside before the form looks at it. Its result is held
    // against the same expected text, so a rule added to one reader alone shows up here.
    EXPECT_EQ(from_buffered<InputValue>(c.in), c.out) << c.in;
  }
}

// The messages are compared in full, so a change to a word list, to the order of the words or to a
// position breaks these rows. Adding a token, type or kind means updating each row that lists the
// words.
TEST(InputValueForm, RefusalsNameWhatWasExpected) {
  struct Case {
    std::string_view in;
    std::string_view text;      // read from JSON text, with the position
    std::string_view parsed;    // read from a parsed value
  };
  // The column tells how far the reader had got. For a number it is the last digit: in
  // {"kind":"relative","days":1e2} the value ends at column 29. For a list or object of the wrong
  // type it is the character before the bracket, as with column 26 for "days":[3]. A missing field
  // is reported at the closing brace. A number written with a fraction or exponent is a floating
  // point even when whole, so 7.0 is a wrong type, while 9223372036854775808, one past the i64
  // maximum, is a wrong value.
  const Case cases[] = {
      {R"({"token":"today"})", "missing field `kind` at line 1 column 17", "missing field `kind`"},
      {R"([])", "invalid length 0, expected struct InputValue with 6 elements at line 1 column 2",
       "invalid length 0, expected struct InputValue with 6 elements"},
      {R"({"kind":"relative","token":"daysAgo","days":7.0})",
       "invalid type: floating point `7.0`, expected i64 at line 1 column 47",
       "invalid type: floating point `7.0`, expected i64"},
      {R"({"kind":"relative","days":1e2})", "invalid type: floating point `100.0`, expected i64 at line 1 column 29",
       "invalid type: floating point `100.0`, expected i64"},
      {R"({"kind":"relative","days":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"relative","days":"7"})", R"(invalid type: string "7", expected i64 at line 1 column 29)",
       R"(invalid type: string "7", expected i64)"},
      {R"({"kind":"Fixed"})",
       "unknown variant `Fixed`, expected one of `fixed`, `relative`, `null`, `lastRun` at line 1 column 15",
       "unknown variant `Fixed`, expected one of `fixed`, `relative`, `null`, `lastRun`"},
      {R"({"kind":"relative","token":"DaysAgo"})",
       "unknown variant `DaysAgo`, expected one of `today`, `yesterday`, `startOfWeek`, `startOfMonth`, "
       "`startOfQuarter`, `startOfYear`, `startOfLastMonth`, `daysAgo` at line 1 column 36",
       "unknown variant `DaysAgo`, expected one of `today`, `yesterday`, `startOfWeek`, `startOfMonth`, "
       "`startOfQuarter`, `startOfYear`, `startOfLastMonth`, `daysAgo`"},
      {R"({"kind":"fixed","type":"Date"})",
       "unknown variant `Date`, expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool` at line 1 "
       "column 29",
       "unknown variant `Date`, expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool`"},
      {R"({"kind":null})", "expected value at line 1 column 9",
       "invalid type: null, expected string or map"},
      {R"({"kind":"fixed","values":{}})", "invalid type: map, expected a sequence at line 1 column 25",
       "invalid type: map, expected a sequence"},
      {R"("fixed")", R"(invalid type: string "fixed", expected struct InputValue at line 1 column 7)",
       R"(invalid type: string "fixed", expected struct InputValue)"},
      {R"(["fixed",null,null,null,null,null,null])", "trailing characters at line 1 column 35",
       "invalid length 7, expected fewer elements in array"},
      {R"({"type":"int"})", "missing field `kind` at line 1 column 14", "missing field `kind`"},
      {R"({"kind":"fixed","type":" int"})",
       "unknown variant ` int`, expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool` at line 1 "
       "column 29",
       "unknown variant ` int`, expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool`"},
      {R"({"kind":"relative","token":"startofweek"})",
       "unknown variant `startofweek`, expected one of `today`, `yesterday`, `startOfWeek`, `startOfMonth`, "
       "`startOfQuarter`, `startOfYear`, `startOfLastMonth`, `daysAgo` at line 1 column 40",
       "unknown variant `startofweek`, expected one of `today`, `yesterday`, `startOfWeek`, `startOfMonth`, "
       "`startOfQuarter`, `startOfYear`, `startOfLastMonth`, `daysAgo`"},
      {R"({"kind":{"Fixed":null}})",
       "unknown variant `Fixed`, expected one of `fixed`, `relative`, `null`, `lastRun` at line 1 column 16",
       "unknown variant `Fixed`, expected one of `fixed`, `relative`, `null`, `lastRun`"},
      {R"({"kind":{"lastRun":1}})", "invalid type: integer `1`, expected unit at line 1 column 20",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":"fixed","type":{"int":"x"}})", R"(invalid type: string "x", expected unit at line 1 column 33)",
       R"(invalid type: string "x", expected unit)"},
      // An enumeration neither a text nor an object of one key, and `kind` given as null, are
      // refused from text in the reader's syntax words; a parsed value names what it found.
      {R"({"kind":{}})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"fixed":null,"null":null}})", "expected value at line 1 column 21",
       "invalid value: map, expected map with a single key"},
      {R"([null])", "expected value at line 1 column 2", "invalid type: null, expected string or map"},
      {R"({"kind":5})", "expected value at line 1 column 9", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":true})", "expected value at line 1 column 9", "invalid type: boolean `true`, expected string or map"},
      {R"({"kind":["fixed"]})", "expected value at line 1 column 9", "invalid type: sequence, expected string or map"},
      {R"({"kind":"fixed","type":1.5})", "expected value at line 1 column 24",
       "invalid type: floating point `1.5`, expected string or map"},
      {R"({"kind":"fixed","values":"a"})", R"(invalid type: string "a", expected a sequence at line 1 column 28)",
       R"(invalid type: string "a", expected a sequence)"},
      {R"({"kind":"fixed","values":5})", "invalid type: integer `5`, expected a sequence at line 1 column 26",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"kind":"relative","days":2.0})", "invalid type: floating point `2.0`, expected i64 at line 1 column 29",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"kind":"relative","days":true})", "invalid type: boolean `true`, expected i64 at line 1 column 30",
       "invalid type: boolean `true`, expected i64"},
      {R"({"kind":"relative","days":[3]})", "invalid type: sequence, expected i64 at line 1 column 26",
       "invalid type: sequence, expected i64"},
      {R"({"kind":"relative","days":{}})", "invalid type: map, expected i64 at line 1 column 26",
       "invalid type: map, expected i64"},
      {R"({"kind":"relative","days":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 46",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"null", "invalid type: null, expected struct InputValue at line 1 column 4",
       "invalid type: null, expected struct InputValue"},
      {"true", "invalid type: boolean `true`, expected struct InputValue at line 1 column 4",
       "invalid type: boolean `true`, expected struct InputValue"},
      {"5", "invalid type: integer `5`, expected struct InputValue at line 1 column 1",
       "invalid type: integer `5`, expected struct InputValue"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct InputValue at line 1 column 4",
       "invalid type: floating point `-1.5`, expected struct InputValue"},
      {R"("2024-03-31")", R"(invalid type: string "2024-03-31", expected struct InputValue at line 1 column 12)",
       R"(invalid type: string "2024-03-31", expected struct InputValue)"},
  };
  // Two expected texts are needed because a parsed value has no positions, and because some
  // refusals differ in wording as well: a seventh array element is "trailing characters" in text
  // but "invalid length 7" in a parsed value.
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<InputValue>(c.in), c.text) << c.in;
    EXPECT_EQ(from_parsed<InputValue>(c.in), c.parsed) << c.in;
  }
}

// A repeated key can be noticed only while both entries exist. Text and buffered content still
// have the two, but a parsed object has already dropped the first, so the same input is refused
// twice and accepted once.
TEST(InputValueForm, KeyGivenTwiceIsRefusedWhereTheSourceStillHoldsBoth) {
  const std::string_view twice = R"({"kind":"fixed","kind":"null"})";
  // Column 22 is the closing quote of the second "kind", so the refusal comes from the key itself,
  // before its value is read. Two equal values would be refused just the same.
  EXPECT_EQ(from_text<InputValue>(twice), "duplicate field `kind` at line 1 column 22");
  EXPECT_EQ(from_buffered<InputValue>(twice), "duplicate field `kind`");
  // A parsed object holds each key once: the later one.
  EXPECT_EQ(from_parsed<InputValue>(twice), R"({"kind":"null"})");
  // The check is not special to kind: an optional member given twice is refused too, again at the
  // end of the second key, here column 34.
  EXPECT_EQ(from_text<InputValue>(R"({"kind":"relative","days":1,"days":2})"),
            "duplicate field `days` at line 1 column 34");
}

// Each word of the three enumerations reads in both its forms and is written back as its word.
TEST(InputValueForm, EveryWordReadsAndWritesBack) {
  // The head is JSON text up to the place where the key goes, with its object still open. For "{",
  // "kind" and "fixed" the two inputs are {"kind":"fixed"} and {"kind":{"fixed":null}}.
  const auto words_read = [](std::string_view head, std::string_view key, std::string_view word) {
    const std::string plain = std::string(head) + "\"" + std::string(key) + "\":\"" + std::string(word) + "\"}";
    const std::string object = std::string(head) + "\"" + std::string(key) + "\":{\"" + std::string(word) + "\":null}}";
    // The plain text is both input and expected output, which works only because the head lists
    // its members in the order the writer uses.
    EXPECT_EQ(from_text<InputValue>(plain), plain);
    EXPECT_EQ(from_parsed<InputValue>(plain), plain);
    // The one-key object form is accepted on reading but never written in these cases: it comes
    // back as the plain word.
    EXPECT_EQ(from_text<InputValue>(object), plain);
    EXPECT_EQ(from_parsed<InputValue>(object), plain);
  };
  for (std::string_view kind : {"fixed", "relative", "null", "lastRun"}) words_read("{", "kind", kind);
  // Type and token cannot be tested alone, since kind is required, so the head supplies a kind
  // first.
  for (std::string_view type : {"text", "int", "decimal", "date", "datetime", "bool"})
    words_read(R"({"kind":"fixed",)", "type", type);
  for (std::string_view token : {"today", "yesterday", "startOfWeek", "startOfMonth", "startOfQuarter",
                                 "startOfYear", "startOfLastMonth", "daysAgo"})
    words_read(R"({"kind":"relative",)", "token", token);
}

// A field list built as JSON names each field's type by these words.
TEST(InputValueForm, DatasetFieldTypeWords) {
  EXPECT_EQ(json::write_json_text(FieldType::Text), R"("text")");
  // These words are a different set from the types of an input value: "number" is a field type,
  // whereas InputValue offers int and decimal and would refuse it.
  EXPECT_EQ(json::write_json_text(FieldType::Number), R"("number")");
  EXPECT_EQ(json::write_json_text(FieldType::Date), R"("date")");
  EXPECT_EQ(from_text<FieldType>(R"("date")"), R"("date")");
}

// A word given as an object needs a null beside its key. Whether {} may stand in for that null
// depends on the source and, for a parsed value, on the dialect, so the one input has three
// outcomes with default settings fixed here.
TEST(InputValueForm, WordObjectsTakeAnEmptyObjectOnlyOutsideText) {
  const std::string_view empty_unit = R"({"kind":{"null":{}}})";
  // The position is the colon before the inner object: {"kind":{"null": takes 16 characters.
  EXPECT_EQ(from_text<InputValue>(empty_unit), "invalid type: map, expected unit at line 1 column 16");
  EXPECT_EQ(from_buffered<InputValue>(empty_unit), R"({"kind":"null"})");
  EXPECT_EQ(from_parsed<InputValue>(empty_unit), "invalid type: map, expected unit");
  // Here the value is parsed first and then read with one dialect option switched on; the other
  // options keep their defaults. The input refused just above is then accepted, which shows that
  // the option alone decides it.
  auto parsed = json::parse_value(empty_unit);
  EXPECT_EQ(test::shown(json::read_json_value<InputValue>(*parsed, Dialect{.empty_object_as_unit_in_value = true})),
            R"({"kind":"null"})");
}

}  // namespace
}  // namespace tabrix::core
