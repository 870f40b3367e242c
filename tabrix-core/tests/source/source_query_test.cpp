// The JSON forms of what a dataset reads from its source: filters, query and text parameters, the
// objects and query texts it reads. Each form is read from JSON text (as part of a stored
// document), from a parsed value, and from content held aside by an enclosing tagged union (a
// binding source), where the readers differ only as their sources do.

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using json::Dialect;

// Readers that give the value written back as compact text, or the refusal's text.
using Reader = std::string (*)(std::string_view);

using test::from_buffered;
using test::from_text;

// Readers of parsed values take `{}` for a word's null, as the front end may send it.
template <class T>
std::string from_front_end_value(std::string_view in) {
  return test::from_parsed<T>(in, Dialect{.empty_object_as_unit_in_value = true});
}

struct QueryCase {
  Reader read;
  std::string_view in;
  std::string out;  // the value written back, or the refusal
};

void run_query_cases(std::span<const QueryCase> cases) {
  for (const QueryCase& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

constexpr std::string_view kOperators =
    "expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `between`, `in`, `isBlank`, `startsWith`, `contains`";
constexpr std::string_view kTypes = "expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool`";

TEST(SourceQueryForm, WritesMembersInOrderLeavingOutWhatTheFormSkips) {
  InputValue ago;
  ago.kind = ValueKind::Relative;
  ago.token = RelativeToken::DaysAgo;
  ago.days = 7;
  EXPECT_EQ(json::write_json_text(Filter{"c", FilterOperator::IsBlank, std::nullopt}),
            R"({"column":"c","operator":"isBlank"})");
  EXPECT_EQ(json::write_json_text(Filter{"changed", FilterOperator::Ge, ago}),
            R"({"column":"changed","operator":"ge","value":{"kind":"relative","token":"daysAgo","days":7}})");
  EXPECT_EQ(json::write_json_text(QueryParameter{"@p", std::nullopt, false, std::nullopt}),
            R"({"name":"@p","value":null})");
  EXPECT_EQ(json::write_json_text(QueryParameter{"@p", ValueType::Date, true, ago}),
            R"({"name":"@p","type":"date","hasDefault":true,"value":{"kind":"relative","token":"daysAgo","days":7}})");
  EXPECT_EQ(json::write_json_text(TextParameter{"ids", ValueType::Int, true, ",", false, std::nullopt}),
            R"({"name":"ids","type":"int","list":true,"delimiter":","})");
  EXPECT_EQ(json::write_json_text(TextParameter{"d", ValueType::Bool, false, std::nullopt, true, json::Value(false)}),
            R"({"name":"d","type":"bool","required":true,"default":false})");
  EXPECT_EQ(json::write_json_text(ObjectRef{"[dbo].[Sales]", ObjectKind::Procedure}),
            R"({"name":"[dbo].[Sales]","type":"procedure"})");
  EXPECT_EQ(json::write_json_text(QueryText{}), R"({"name":""})");
  const QueryText full{5, "n", "select 1", "select 2", "ab12",
                       {TextParameter{"p", ValueType::Text, false, std::nullopt, false, std::nullopt}}};
  const std::string_view full_text =
      R"({"queryTextId":5,"name":"n","inline":"select 1","statement":"select 2","textHash":"ab12",)"
      R"("parameters":[{"name":"p","type":"text"}]})";
  EXPECT_EQ(json::write_json_text(full), full_text);
  EXPECT_EQ(json::read_json_value<QueryText>(json::write_json_value(full)).value(), full);
  EXPECT_EQ(json::read_json_text<QueryText>(full_text).value(), full);
}

TEST(SourceQueryForm, FiltersAndParametersReadFromText) {
  const QueryCase cases[] = {
      {from_text<Filter>, R"({"operator":"isBlank","column":"c","value":null})", R"({"column":"c","operator":"isBlank"})"},
      {from_text<Filter>, R"(["c","in",["fixed",null,null,[1,2]]])",
       R"({"column":"c","operator":"in","value":{"kind":"fixed","values":[1,2]}})"},
      {from_text<Filter>, R"({"column":"c","operator":{"startsWith":null},"extra":[{}]})",
       R"({"column":"c","operator":"startsWith"})"},
      {from_text<Filter>, R"({"column":"c","operator":"isblank"})",
       "unknown variant `isblank`, " + std::string(kOperators) + " at line 1 column 34"},
      {from_text<Filter>, R"({"column":"c"})", "missing field `operator` at line 1 column 14"},
      {from_text<Filter>, R"({"column":5,"operator":"eq"})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {from_text<Filter>, R"(["c"])", "invalid length 1, expected struct Filter with 3 elements at line 1 column 5"},
      {from_text<Filter>, R"({"column":"c","operator":"eq","value":{"kind":"fixed","days":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 64"},
      {from_text<QueryParameter>, R"({"name":"@p","hasDefault":false})", R"({"name":"@p","value":null})"},
      {from_text<QueryParameter>, R"(["@p",null,true,{"kind":"lastRun"}])",
       R"({"name":"@p","hasDefault":true,"value":{"kind":"lastRun"}})"},
      {from_text<QueryParameter>, R"({"name":"@p","hasDefault":null})",
       "invalid type: null, expected a boolean at line 1 column 30"},
      {from_text<QueryParameter>, R"({"type":"int"})", "missing field `name` at line 1 column 14"},
      {from_text<QueryParameter>, R"([])",
       "invalid length 0, expected struct QueryParameter with 4 elements at line 1 column 2"},
      {from_text<TextParameter>, R"({"name":"ids","type":"int","list":true,"delimiter":",","required":false,"default":null})",
       R"({"name":"ids","type":"int","list":true,"delimiter":","})"},
      {from_text<TextParameter>, R"({"name":"ids","list":true,"delimiter":","})", "missing field `type` at line 1 column 42"},
      {from_text<TextParameter>, R"({"name":"ids","type":"INT"})",
       "unknown variant `INT`, " + std::string(kTypes) + " at line 1 column 26"},
      {from_text<TextParameter>, R"({"name":"ids","type":"int","required":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 43)"},
  };
  run_query_cases(cases);
}

// The rules of readers that take these records from a binding source's held content.
TEST(SourceQueryForm, ParameterRecordsReadFromHeldContent) {
  const QueryCase cases[] = {
      {from_buffered<TextParameter>, R"({"name":"p","type":"int"})", R"({"name":"p","type":"int"})"},
      {from_buffered<TextParameter>, R"({"name":"p","type":"int","list":null})", "invalid type: null, expected a boolean"},
      {from_buffered<TextParameter>, R"({"name":"p","type":"int","default":null})", R"({"name":"p","type":"int"})"},
      {from_buffered<TextParameter>, R"({"name":"p","type":"int","default":{"b":1,"a":[2]}})",
       R"({"name":"p","type":"int","default":{"b":1,"a":[2]}})"},
      {from_buffered<TextParameter>, R"({"x":{"name":1},"name":"p","type":{"int":{}},"y":null})",
       R"({"name":"p","type":"int"})"},
      {from_buffered<TextParameter>, R"({"name":"p","list":true})", "missing field `type`"},
      {from_buffered<TextParameter>, R"({"list":true})", "missing field `name`"},
      {from_buffered<TextParameter>, R"({"name":"p","name":"q","type":"int"})", "duplicate field `name`"},
      {from_buffered<TextParameter>, R"(["p","date",true,";",true,"x"])",
       R"({"name":"p","type":"date","list":true,"delimiter":";","required":true,"default":"x"})"},
      {from_buffered<TextParameter>, R"(["p"])", "invalid length 1, expected struct TextParameter with 6 elements"},
      {from_buffered<TextParameter>, R"(["p","date",true,";",true,"x",1])", "invalid length 7, expected 6 elements in sequence"},
      {from_buffered<TextParameter>, R"("p")", R"(invalid type: string "p", expected struct TextParameter)"},
      {from_buffered<TextParameter>, R"({"name":"p","type":{}})", "invalid value: map, expected map with a single key"},
      {from_buffered<TextParameter>, R"({"name":"p","type":{"int":null,"text":null}})",
       "invalid value: map, expected map with a single key"},
      {from_buffered<TextParameter>, R"({"name":"p","type":{"int":1}})", "invalid type: integer `1`, expected unit"},
      {from_buffered<TextParameter>, R"({"name":"p","type":true})", "invalid type: boolean `true`, expected string or map"},
      {from_buffered<TextParameter>, R"({"name":"p","type":"long"})", "unknown variant `long`, " + std::string(kTypes)},
      {from_buffered<TextParameter>, R"({"name":5,"type":"int"})", "invalid type: integer `5`, expected a string"},
      {from_buffered<QueryParameter>, R"({"name":"@p"})", R"({"name":"@p","value":null})"},
      {from_buffered<QueryParameter>, R"({"name":"@p","type":null,"value":null})", R"({"name":"@p","value":null})"},
      {from_buffered<QueryParameter>, R"({"name":"@p","type":{"date":{}},"value":{"kind":{"null":{}}}})",
       R"({"name":"@p","type":"date","value":{"kind":"null"}})"},
      {from_buffered<QueryParameter>, R"({"name":"@p","hasDefault":null})", "invalid type: null, expected a boolean"},
      {from_buffered<QueryParameter>, R"(["@p",null,false,null,1])", "invalid length 5, expected 4 elements in sequence"},
      {from_buffered<QueryParameter>, R"(null)", "invalid type: null, expected struct QueryParameter"},
      {from_buffered<Filter>, R"({"column":"c"})", "missing field `operator`"},
      {from_buffered<Filter>, R"({"column":"c","operator":{"eq":null},"value":null})", R"({"column":"c","operator":"eq"})"},
      {from_buffered<Filter>, R"(["c",{"between":{}},{"kind":"fixed","values":["a","b"]}])",
       R"({"column":"c","operator":"between","value":{"kind":"fixed","values":["a","b"]}})"},
      {from_buffered<Filter>, R"({"column":"c","operator":"contains","operator":"eq"})", "duplicate field `operator`"},
      {from_buffered<Filter>, R"({"column":"c","operator":3})", "invalid type: integer `3`, expected string or map"},
      {from_buffered<Filter>, R"(["c"])", "invalid length 1, expected struct Filter with 3 elements"},
      {from_buffered<Filter>, R"(7)", "invalid type: integer `7`, expected struct Filter"},
  };
  run_query_cases(cases);
}

TEST(SourceQueryForm, ObjectsAndQueryTextsReadFromParsedValues) {
  const QueryCase cases[] = {
      {from_front_end_value<ObjectRef>, R"({"type":{"view":null},"name":"v"})", R"({"name":"v","type":"view"})"},
      {from_front_end_value<ObjectRef>, R"({"name":"v","type":{"view":{}}})", R"({"name":"v","type":"view"})"},
      {from_front_end_value<ObjectRef>, R"(["v","procedure"])", R"({"name":"v","type":"procedure"})"},
      {from_front_end_value<ObjectRef>, R"({"name":"v","type":"VIEW"})",
       "unknown variant `VIEW`, expected one of `table`, `view`, `procedure`"},
      {from_front_end_value<ObjectRef>, R"({"name":"v","type":{"view":null,"table":null}})",
       "invalid value: map, expected map with a single key"},
      {from_front_end_value<ObjectRef>, R"({"name":"v","type":{}})", "invalid value: map, expected map with a single key"},
      {from_front_end_value<ObjectRef>, R"({"name":"v","type":{"view":[]}})", "invalid type: sequence, expected unit"},
      {from_front_end_value<ObjectRef>, R"({"name":"v","type":1})", "invalid type: integer `1`, expected string or map"},
      {from_front_end_value<ObjectRef>, R"({"name":"v"})", "missing field `type`"},
      {from_front_end_value<ObjectRef>, R"(["v"])", "invalid length 1, expected struct ObjectRef with 2 elements"},
      {from_front_end_value<ObjectRef>, R"("v")", R"(invalid type: string "v", expected struct ObjectRef)"},
      {from_front_end_value<QueryText>, R"({})", R"({"name":""})"},
      {from_front_end_value<QueryText>, R"([])", R"({"name":""})"},
      {from_front_end_value<QueryText>, R"({"queryTextId":0,"inline":null,"statement":"","textHash":"","parameters":[]})",
       R"({"name":""})"},
      {from_front_end_value<QueryText>, R"({"queryTextId":18446744073709551615,"name":"n"})",
       R"({"queryTextId":18446744073709551615,"name":"n"})"},
      {from_front_end_value<QueryText>, R"({"queryTextId":-1})", "invalid value: integer `-1`, expected u64"},
      {from_front_end_value<QueryText>, R"({"name":null})", "invalid type: null, expected a string"},
      {from_front_end_value<QueryText>, R"({"parameters":null})", "invalid type: null, expected a sequence"},
      {from_front_end_value<QueryText>, R"({"parameters":{"name":"p","type":"int"}})", "invalid type: map, expected a sequence"},
      {from_front_end_value<QueryText>, R"(5)", "invalid type: integer `5`, expected struct QueryText"},
      {from_buffered<QueryText>, R"({"parameters":[{"name":"p","type":"int"},"q"]})",
       R"(invalid type: string "q", expected struct TextParameter)"},
      {from_text<QueryText>, R"({"parameters":[{"name":"p","type":"int"},"q"]})",
       R"(invalid type: string "q", expected struct TextParameter at line 1 column 44)"},
  };
  run_query_cases(cases);
}

}  // namespace
}  // namespace tabrix::core

namespace tabrix::core {
namespace {

/// Read from buffered content, then written by each of the three writers; the writers must agree.
template <class T>
std::string buffered_then_written(std::string_view text) {
  json::Scanner scanner(text);
  auto held = json::read_buffered_value(scanner);
  if (!held) return "unparsed: " + held.error().to_string();
  json::ValueSource source(*held, json::Source::Kind::Buffered, {});
  T out{};
  if (auto r = json::read_json(source, out); !r) return r.error().to_string();
  const std::string compact = json::write_json_text(out);
  const std::string from_value = json::write_json_text(json::write_json_value(out));
  auto reparsed = json::parse_value(json::write_json_pretty(out));
  const std::string from_pretty = reparsed ? json::write_json_text(*reparsed) : "unparsed pretty text";
  if (from_value != compact || from_pretty != compact) return "writers differ: " + from_value + " / " + from_pretty;
  return compact;
}

TEST(SourceQueryForm, ReadFromBufferedAndWrittenInEveryStyle) {
  struct WrittenCase {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view shown;
  };
  const WrittenCase cases[] = {
      {buffered_then_written<Query>, "{}", R"({"columns":[],"filters":[],"parameters":[]})"},
      {buffered_then_written<Query>, R"({"columns":["a"],"other":1})", R"({"columns":["a"],"filters":[],"parameters":[]})"},
      {buffered_then_written<Query>, R"({"columns":null})", "invalid type: null, expected a sequence"},
      {buffered_then_written<Query>, R"({"columns":[],"columns":[]})", "duplicate field `columns`"},
      {buffered_then_written<QueryParameter>, R"({"name":"@p"})", R"({"name":"@p","value":null})"},
      {buffered_then_written<QueryParameter>, R"({"name":"@p","value":null})", R"({"name":"@p","value":null})"},
      {buffered_then_written<Filter>, R"({"column":"c","operator":"eq"})", R"({"column":"c","operator":"eq"})"},
      {buffered_then_written<Filter>, R"({"column":"c","operator":"eq","value":null})", R"({"column":"c","operator":"eq"})"},
      {buffered_then_written<Filter>, R"({"column":"c","operator":"EQ"})",
       "unknown variant `EQ`, expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `between`, `in`, `isBlank`, `startsWith`, `contains`"},
      {buffered_then_written<Filter>, R"({"column":"c","operator":"like"})",
       "unknown variant `like`, expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `between`, `in`, `isBlank`, `startsWith`, `contains`"},
      {buffered_then_written<QueryText>, R"({"name":"Totals"})", R"({"name":"Totals"})"},
      {buffered_then_written<QueryText>, R"({"queryTextId":0,"name":"Totals"})", R"({"name":"Totals"})"},
      {buffered_then_written<InputValue>, R"({"token":"daysAgo"})", "missing field `kind`"},
      {buffered_then_written<InputValue>, R"({"kind":"relative","token":"daysAgo","days":-3})",
       R"({"kind":"relative","token":"daysAgo","days":-3})"},
      {buffered_then_written<InputValue>, R"({"kind":"relative","token":"DaysAgo"})",
       "unknown variant `DaysAgo`, expected one of `today`, `yesterday`, `startOfWeek`, `startOfMonth`, "
       "`startOfQuarter`, `startOfYear`, `startOfLastMonth`, `daysAgo`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tabrix::core
