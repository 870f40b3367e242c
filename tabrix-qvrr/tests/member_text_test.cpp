// The bytes of a report file's JSON members: the pretty documents and the compact lines, and the
// text of every kind of value they hold. A golden schema fixture pins the whole document.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "dataset_schema_document.hpp"
#include "member_text.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::qvrr::member_text_test {
namespace {

namespace json = core::json;

json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The escape example: quote, backslash, tab, 0x01, 0x7F, slash, e with acute accent.
const std::string kEscapeExample = "\"\\\t\x01\x7f/\xc3\xa9";
const std::string kEscapeExampleWritten = "\"\\\"\\\\\\t\\u0001\x7f/\xc3\xa9\"";

TEST(MemberText, PrettyAndCompactLayouts) {
  const json::Value example = parsed(R"({"a":1,"b":[true,null],"c":{}})");
  EXPECT_EQ(to_pretty_json(example),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": {}\n}");
  std::string line;
  append_json_line(line, example);
  EXPECT_EQ(line, "{\"a\":1,\"b\":[true,null],\"c\":{}}\n");
  EXPECT_EQ(line.size(), 31u);

  const struct {
    const char* in;
    const char* pretty;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"e":[],"o":{}})", "{\n  \"e\": [],\n  \"o\": {}\n}"},
      {R"({"l":["x"]})", "{\n  \"l\": [\n    \"x\"\n  ]\n}"},
      {R"([[[]]])", "[\n  [\n    []\n  ]\n]"},
      // A free value keeps its members' order.
      {R"({"z":1,"a":2})", "{\n  \"z\": 1,\n  \"a\": 2\n}"},
      // Whole numbers in full, held unsigned or signed alike.
      {"[18446744073709551615,-9223372036854775808,0,-1]",
       "[\n  18446744073709551615,\n  -9223372036854775808,\n  0,\n  -1\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pretty_json(parsed(c.in)), c.pretty) << c.in;
}

TEST(MemberText, TextsAreEscapedOnlyWhereJsonMust) {
  json::Object o;
  o.insert(kEscapeExample, json::Value(kEscapeExample));
  o.insert("line\nfeed", json::Value("\b\f\n\r\x1f"));
  const json::Value v(std::move(o));
  EXPECT_EQ(to_pretty_json(v), "{\n  " + kEscapeExampleWritten + ": " + kEscapeExampleWritten +
                                   ",\n  \"line\\nfeed\": \"\\b\\f\\n\\r\\u001f\"\n}");
  std::string line;
  append_json_line(line, v);
  EXPECT_EQ(line, "{" + kEscapeExampleWritten + ":" + kEscapeExampleWritten +
                      ",\"line\\nfeed\":\"\\b\\f\\n\\r\\u001f\"}\n");
}

TEST(MemberText, FloatsInShortestDigits) {
  const struct {
    double d;
    const char* text;
  } cases[] = {
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e20, "-2.5e+20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_pretty_json(json::Value(c.d)), c.text) << c.text;
    std::string line;
    append_json_line(line, json::Value(c.d));
    EXPECT_EQ(line, std::string(c.text) + "\n");
  }
}

std::string date_time_text(const auto& time) {
  std::string out;
  json::CompactSink sink(out);
  core::write_json(sink, time);
  return out;
}

TEST(MemberText, DateTimesInRfc3339) {
  const struct {
    const char* in;
    const char* utc;
  } utc_cases[] = {
      {"2024-05-01T10:00:00Z", "\"2024-05-01T10:00:00Z\""},
      {"2024-05-01T10:00:00.25Z", "\"2024-05-01T10:00:00.250Z\""},
      {"2024-05-01T10:00:00.000001Z", "\"2024-05-01T10:00:00.000001Z\""},
      {"2024-05-01T10:00:00.000000001Z", "\"2024-05-01T10:00:00.000000001Z\""},
      {"2024-05-01T11:00:00.5+01:00", "\"2024-05-01T10:00:00.500Z\""},
      {"+10000-01-01T00:00:00Z", "\"+10000-01-01T00:00:00Z\""},
      {"-0001-12-31T23:59:60Z", "\"-0001-12-31T23:59:60Z\""},
  };
  for (const auto& c : utc_cases) {
    auto t = core::parse_rfc3339_utc(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error();
    EXPECT_EQ(date_time_text(*t), c.utc) << c.in;
  }
  // A fixed-offset time is written as the local time of its offset: 23:30 UTC at +01:00 falls on
  // the next day; at offset zero it ends in Z.
  auto instant = core::parse_rfc3339_utc("2024-05-01T23:30:00Z");
  ASSERT_TRUE(instant);
  auto ahead = core::OffsetDateTime::from_utc(*instant, 3600);
  auto behind = core::OffsetDateTime::from_utc(*instant, -(9 * 3600 + 30 * 60));
  auto zero = core::OffsetDateTime::from_utc(*instant, 0);
  ASSERT_TRUE(ahead && behind && zero);
  EXPECT_EQ(date_time_text(*ahead), "\"2024-05-02T00:30:00+01:00\"");
  EXPECT_EQ(date_time_text(*behind), "\"2024-05-01T14:00:00-09:30\"");
  EXPECT_EQ(date_time_text(*zero), "\"2024-05-01T23:30:00Z\"");

  // In a record's document: the UTC member ends in Z, the offset one keeps its offset.
  core::RefreshState state;
  state.last_run_at = core::parse_rfc3339_utc("2024-05-01T10:00:00.250Z").value();
  state.reload_since_at = *ahead;
  EXPECT_EQ(to_pretty_json(state),
            "{\n  \"lastRunAt\": \"2024-05-01T10:00:00.250Z\",\n  \"lastStatus\": \"never\",\n"
            "  \"lastRows\": 0,\n  \"reloadSinceAt\": \"2024-05-02T00:30:00+01:00\"\n}");
  std::string line;
  append_json_line(line, state);
  EXPECT_EQ(line,
            "{\"lastRunAt\":\"2024-05-01T10:00:00.250Z\",\"lastStatus\":\"never\",\"lastRows\":0,"
            "\"reloadSinceAt\":\"2024-05-02T00:30:00+01:00\"}\n");
}

TEST(MemberText, LineMembersEndEveryLine) {
  EXPECT_EQ(json_lines_text({}), "");
  const std::vector<json::Value> rows = {parsed(R"({"b":1,"a":"x"})"), parsed("[]"), parsed("{}")};
  EXPECT_EQ(json_lines_text(rows), "{\"b\":1,\"a\":\"x\"}\n[]\n{}\n");
}

// --- The golden schema document

// A schema whose values reach every writing rule: floats at the edges of both notations, NaN,
// the largest whole number, a fraction of a second, the escape example in a field name and in a
// map key, a map given out of order, a free value whose members are out of order.
core::DatasetSchema golden_schema() {
  auto schema = deserialize_dataset_schema(std::string(R"({
    "datasetId": 18446744073709551615, "name": "Sales \u00e9", "nextFieldId": 3, "nextFilterId": 2,
    "fields": [{"fieldId": 1, "name": "id", "type": "number"}, {"fieldId": 2, "name": "ESCAPE", "type": "text"}],
    "filters": [{"filterId": 1, "fieldId": 1, "valueType": "number", "caseFold": false, "sources": ["key"]}],
    "binding": {"mode": "kept", "home": "document", "rows": 18446744073709551615,
                "importedAt": "2024-05-01T12:00:00.25+02:00",
                "reload": {"keys": {"fields": ["id"]}, "kind": "incremental"}},
    "rows": {"input": {"keyFields": ["id"], "sourceDatasetName": "S"}},
    "display": {"columnFormats": {"b": {"decimals": 2}, "ESCAPE": {"symbol": "ESCAPE"}, "B": {"style": "percent"}, "a": {}}},
    "writeback": {"keyFields": ["id"], "actions": [{"name": "set", "operation": "update",
      "target": {"object": {"name": "orders", "type": "table"}, "kind": "table", "dataSourceId": 4},
      "createdAt": "2024-05-01T10:00:00.250Z",
      "bindings": [{"parameter": "@v", "source": "const",
                    "value": {"z": [1.0, 1e16, 1e-6, -0.0, 1e15, 0.00001, 18446744073709551615, -9223372036854775808],
                              "a": {"ESCAPE": "ESCAPE"}}}]}]}
  })"));
  EXPECT_TRUE(schema) << schema.error().to_string();
  if (!schema) return {};
  // Escapes are placed after reading so that the fixture's text need not spell them twice.
  schema->fields[1].name = kEscapeExample;
  auto& formats = schema->display.column_formats;
  auto escaped = formats.extract("ESCAPE");
  escaped.key() = kEscapeExample;
  escaped.mapped().symbol = kEscapeExample;
  formats.insert(std::move(escaped));
  json::Value& value = *schema->writeback->actions[0].bindings[0].value;
  value.if_object()->find("z")->if_array()->push_back(json::Value(std::nan("")));
  json::Object inner;
  inner.insert(kEscapeExample, json::Value(kEscapeExample));
  *value.if_object()->find("a") = json::Value(std::move(inner));
  return *schema;
}

const std::filesystem::path kGolden = std::filesystem::path(TABRIX_TEST_DATA) / "golden_schema.json";

TEST(MemberText, GoldenSchemaDocument) {
  const std::string golden = read_file(kGolden);
  ASSERT_FALSE(golden.empty()) << kGolden;
  const core::DatasetSchema schema = golden_schema();
  EXPECT_EQ(to_pretty_json(schema), golden);
  EXPECT_NE(golden.back(), '\n');
  // Read again and written again: the same bytes (NaN came back as null, written as null again).
  auto back = deserialize_dataset_schema(golden);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(to_pretty_json(*back), golden);
}

// Python's own reader takes the golden document and finds in it what we meant to write.
TEST(MemberText, PythonReadsTheGoldenDocument) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string golden = read_file(kGolden);
  const std::string program = R"(import json, sys
text = bytes.fromhex(open(sys.argv[1]).read().split()[0]).decode('utf-8')
doc = json.loads(text)
value = doc['writeback']['actions'][0]['bindings'][0]['value']
print(doc['datasetId'] == 2**64 - 1 and doc['binding']['rows'] == 2**64 - 1)
print(repr(value['z']))
print(doc['fields'][1]['name'] == '"\\\t\x01\x7f/\u00e9')
print(list(doc['display']['columnFormats']))
print(list(value) == ['z', 'a'], list(value['a'].values()) == ['"\\\t\x01\x7f/\u00e9'])
print(doc['binding']['importedAt'], doc['writeback']['actions'][0]['createdAt'])
)";
  const std::vector<std::string> lines = {core::test::hex_line(golden)};
  const auto out = core::test::python_output(program, lines);
  ASSERT_TRUE(out) << "python3 failed on the golden document";
  EXPECT_EQ(*out,
            "True\n"
            "[1.0, 1e+16, 1e-06, -0.0, 1000000000000000.0, 1e-05, 18446744073709551615, -9223372036854775808, None]\n"
            "True\n"
            "['\"\\\\\\t\\x01\\x7f/é', 'B', 'a', 'b']\n"
            "True True\n"
            "2024-05-01T10:00:00.250Z 2024-05-01T10:00:00.250Z\n");
}

}  // namespace
}  // namespace tabrix::qvrr::member_text_test
