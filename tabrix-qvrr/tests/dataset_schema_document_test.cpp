// Reading a report file's "schema.json" straight from its text and writing it back indented: the
// file's reading rules at the edges a file written by another program version can reach.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "dataset_schema_document.hpp"
#include "json_forms.hpp"
#include "member_text.hpp"

namespace tabrix::qvrr::dataset_schema_document_test {
namespace {

// The required members only; `with` adds one member after them.
const std::string kRequired =
    R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":{"mode":"kept","home":"document"})";
const std::string kRequiredBack =
    R"({"datasetId":7,"name":"n","deleted":false,"fields":[],"nextFieldId":1,"filters":[],"nextFilterId":1,)"
    R"("binding":{"mode":"kept","home":"document","workspaceId":0,"datasetId":0,"source":null},)"
    R"("rows":{"dateTimeMode":"wallClock"},"display":{})";

std::string with(std::string_view member) { return kRequired + "," + std::string(member) + "}"; }
std::string back_with(std::string_view member) { return kRequiredBack + "," + std::string(member) + "}"; }
// The required members written back, with one of them in place of its default.
std::string back_replacing(std::string_view member_default, std::string_view member) {
  std::string out = kRequiredBack;
  out.replace(out.find(member_default), member_default.size(), member);
  return out + "}";
}
std::string back_rows(std::string_view rows) {
  return back_replacing(R"("rows":{"dateTimeMode":"wallClock"})", "\"rows\":" + std::string(rows));
}
std::string back_display(std::string_view display) {
  return back_replacing(R"("display":{})", "\"display\":" + std::string(display));
}

// The schema read, written back compact; or the refusal with its position.
std::string read_back(std::string_view text) {
  auto schema = deserialize_dataset_schema(text);
  return schema ? core::json::write_json_text(*schema) : schema.error().to_string();
}

struct Case {
  std::string text;
  std::string back;  // the schema written back, or the refusal
};

void check(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(read_back(c.text), c.back) << c.text;
}

// `depth` arrays one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DatasetSchemaDocument, RequiredMembersOnlyTakeEveryDefault) {
  auto schema = deserialize_dataset_schema(kRequired + "}");
  ASSERT_TRUE(schema) << schema.error().to_string();
  EXPECT_FALSE(schema->ask);
  EXPECT_FALSE(schema->writeback);
  EXPECT_FALSE(schema->query_definition);
  EXPECT_TRUE(schema->filters.empty());
  EXPECT_TRUE(schema->query_editors.empty());
  EXPECT_EQ(schema->rows, core::RowsPolicy{});
  EXPECT_EQ(schema->display, core::Display{});
  EXPECT_EQ(to_pretty_json(*schema),
            "{\n"
            "  \"datasetId\": 7,\n"
            "  \"name\": \"n\",\n"
            "  \"deleted\": false,\n"
            "  \"fields\": [],\n"
            "  \"nextFieldId\": 1,\n"
            "  \"filters\": [],\n"
            "  \"nextFilterId\": 1,\n"
            "  \"binding\": {\n"
            "    \"mode\": \"kept\",\n"
            "    \"home\": \"document\",\n"
            "    \"workspaceId\": 0,\n"
            "    \"datasetId\": 0,\n"
            "    \"source\": null\n"
            "  },\n"
            "  \"rows\": {\n"
            "    \"dateTimeMode\": \"wallClock\"\n"
            "  },\n"
            "  \"display\": {}\n"
            "}");
}

TEST(DatasetSchemaDocument, RecordsNullsAndDefaults) {
  const Case cases[] = {
      // Null is none only where a member is optional.
      {with(R"("ask":null)"), kRequiredBack + "}"},
      {with(R"("ask":{})"), back_with(R"("ask":{})")},
      {with(R"("writeback":null,"queryDefinition":null)"), kRequiredBack + "}"},
      {with(R"("rows":{"snapshot":null})"), kRequiredBack + "}"},
      {with(R"("rows":{"snapshot":{"retention":null}})"),
       back_rows(R"({"snapshot":{"field":"","stamped":false,"lockOlder":false},"dateTimeMode":"wallClock"})")},
      {with(R"("rows":null)"), "invalid type: null, expected struct RowsPolicy at line 1 column 126"},
      {with(R"("display":null)"), "invalid type: null, expected struct Display at line 1 column 129"},
      {with(R"("display":{"columnFormats":null})"), "invalid type: null, expected a map at line 1 column 146"},
      {with(R"("ask":{"fieldPolicy":null})"), "invalid type: null, expected a map at line 1 column 140"},
      // A required member missing is named; an array form too short names the place it stops.
      {with(R"("rows":{"input":{"keyFields":["id"]}})"),
       "missing field `sourceDatasetName` at line 1 column 151"},
      {with(R"("rows":{"input":[["id"]]})"),
       "invalid length 1, expected struct InputKeys with 2 elements at line 1 column 139"},
      {with(R"("rows":{"input":[["id"],"Sales"]})"),
       back_rows(R"({"input":{"keyFields":["id"],"sourceDatasetName":"Sales"},"dateTimeMode":"wallClock"})")},
      // One value more than the record has members.
      {with(R"("rows":{"input":[["id"],"Sales",1]})"), "trailing characters at line 1 column 148"},
      {with(R"("ask":{"notes":[]})"), back_with(R"("ask":{"notes":{"rowGrain":"","fields":{},"rules":""}})")},
      // Given twice: refused; a member no record names: dropped wherever it stands.
      {with(R"("ask":{},"ask":{})"), "duplicate field `ask` at line 1 column 129"},
      {with(R"("x":1,"rows":{"y":[{}],"dateTimeMode":"zoned"},"display":{"z":null})"),
       back_rows(R"({"dateTimeMode":"zoned"})")},
      // The whole document as an array of its members.
      {R"([7,"n",false,[],1,[],1,["kept","document"]])", kRequiredBack + "}"},
      {R"([7,"n",false,[],1,[],1])", "invalid length 7, expected struct DatasetSchema with 14 elements at line 1 column 23"},
      // The place of the first missing member that must be given: `deleted` has a default.
      {R"([7,"n"])", "invalid length 3, expected struct DatasetSchema with 14 elements at line 1 column 7"},
  };
  check(cases);
}

TEST(DatasetSchemaDocument, WordsAndTheirObjectForm) {
  const Case cases[] = {
      {with(R"("rows":{"dateTimeMode":{"zoned":null}})"), back_rows(R"({"dateTimeMode":"zoned"})")},
      {with(R"("rows":{"dateTimeMode":"Zoned"})"),
       "unknown variant `Zoned`, expected `wallClock` or `zoned` at line 1 column 145"},
      {with(R"("rows":{"dateTimeMode":" zoned"})"),
       "unknown variant ` zoned`, expected `wallClock` or `zoned` at line 1 column 146"},
      {with(R"("rows":{"dateTimeMode":{"wallClock":null,"zoned":null}})"), "expected value at line 1 column 155"},
      {with(R"("rows":{"dateTimeMode":{"zoned":{}}})"), "invalid type: map, expected unit at line 1 column 147"},
      {with(R"("rows":{"dateTimeMode":null})"), "expected value at line 1 column 139"},
      {with(R"("rows":{"dateTimeMode":1})"), "expected value at line 1 column 139"},
      // A map's words: each form read, each written as its text, in key order.
      {with(R"("ask":{"fieldPolicy":{"b":"allow","a":{"exclude":null}}})"),
       back_with(R"("ask":{"fieldPolicy":{"a":"exclude","b":"allow"}})")},
      {with(R"("ask":{"fieldPolicy":{"a":"Allow"}})"),
       "unknown variant `Allow`, expected `exclude` or `allow` at line 1 column 148"},
      // The binding's mode: text only, so a number is not a value at all.
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":{"mode":1,"home":"document"}})",
       "expected value at line 1 column 90"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":{"mode":"ReadThrough","home":"document"}})",
       "unknown variant `ReadThrough`, expected `kept` or `readThrough` at line 1 column 102"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":{"mode":{"kept":null},"home":"web"}})",
       R"({"datasetId":7,"name":"n","deleted":false,"fields":[],"nextFieldId":1,"filters":[],"nextFilterId":1,)"
       R"("binding":{"mode":"kept","home":"web","workspaceId":0,"datasetId":0,"source":null},)"
       R"("rows":{"dateTimeMode":"wallClock"},"display":{}})"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":{"mode":{"kept":{}},"home":"web"}})",
       "invalid type: map, expected unit at line 1 column 97"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":{"mode":"kept","home":"Web"}})",
       "unknown variant `Web`, expected one of `document`, `local`, `web` at line 1 column 108"},
  };
  check(cases);
}

TEST(DatasetSchemaDocument, MapsAndWholeNumbers) {
  const Case cases[] = {
      // Maps: any keys, written in ascending byte order; a key given twice keeps its later value.
      {with(R"("display":{"columnFormats":{"b":{"style":"x"},"B":{},"a":{"decimals":2}}})"),
       back_display(R"({"columnFormats":{"B":{},"a":{"decimals":2},"b":{"style":"x"}}})")},
      {with(R"("display":{"columnFormats":{"a":{"decimals":1},"a":{"decimals":2}}})"),
       back_display(R"({"columnFormats":{"a":{"decimals":2}}})")},
      // `decimals` is a whole number from 0 to 255; null is none, left out.
      {with(R"("display":{"columnFormats":{"a":{"decimals":255}}})"), back_display(R"({"columnFormats":{"a":{"decimals":255}}})")},
      {with(R"("display":{"columnFormats":{"a":{"decimals":null,"thousands":true}}})"),
       back_display(R"({"columnFormats":{"a":{"thousands":true}}})")},
      {with(R"("display":{"columnFormats":{"a":{"decimals":256}}})"),
       "invalid value: integer `256`, expected u8 at line 1 column 162"},
      {with(R"("display":{"columnFormats":{"a":{"decimals":-1}}})"),
       "invalid value: integer `-1`, expected u8 at line 1 column 161"},
      {with(R"("display":{"columnFormats":{"a":{"decimals":2.0}}})"),
       "invalid type: floating point `2.0`, expected u8 at line 1 column 162"},
      // Every width checked: 64 bits take 2^64 - 1, 32 bits no more than 2^32 - 1.
      {R"({"datasetId":18446744073709551615,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","document"]})",
       "{\"datasetId\":18446744073709551615," + kRequiredBack.substr(15) + "}"},
      {R"({"datasetId":18446744073709551616,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","document"]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 33"},
      {R"({"datasetId":-7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","document"]})",
       "invalid value: integer `-7`, expected u64 at line 1 column 15"},
      {R"({"datasetId":7e0,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","document"]})",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 16"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":4294967296,"nextFilterId":1,"binding":["kept","document"]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {with(R"("queryEditors":[1,"2"])"), R"(invalid type: string "2", expected u64 at line 1 column 136)"},
  };
  check(cases);
}

TEST(DatasetSchemaDocument, OnlyWhiteSpaceFollowsTheDocument) {
  const std::string doc = kRequired + "}";
  const Case cases[] = {
      {" \t\r\n" + doc + " \t\r\n", kRequiredBack + "}"},
      {doc + "{}", "trailing characters at line 1 column 116"},
      {doc + " 1", "trailing characters at line 1 column 117"},
      {doc + "\f", "trailing characters at line 1 column 116"},
      {doc + "\n}", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  check(cases);
}

// The nesting budget: what is read nests at most 127 levels, the document's own object counting
// as the first; a value passed over under an unknown key spends none of it.
TEST(DatasetSchemaDocument, NestingBudgetCountsWhatIsRead) {
  // The binding's value stands at level 7: document, writeback, actions, action, bindings, binding.
  auto in_binding_value = [](std::size_t depth) {
    return with(R"("writeback":{"actions":[{"name":"a","operation":"update","target":{"kind":"qvql","text":"t"},)"
                R"("bindings":[{"parameter":"@p","source":"const","value":)" +
                nested(depth) + "}]}]}");
  };
  auto read = deserialize_dataset_schema(in_binding_value(121));
  ASSERT_TRUE(read) << read.error().to_string();
  const auto& value = read->writeback->actions[0].bindings[0].value;
  ASSERT_TRUE(value);
  EXPECT_EQ(core::json::to_compact(*value), nested(121));

  auto refused = deserialize_dataset_schema(in_binding_value(122));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  EXPECT_EQ(refused.error().line, 1u);

  // 200 levels under a key no record names, at the top and deep inside the binding.
  EXPECT_EQ(read_back(with(R"("later":)" + nested(200))), kRequiredBack + "}");
  auto deep_unknown = deserialize_dataset_schema(
      R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":{"mode":"kept","home":"document","x":)" +
      nested(200) + "}}");
  EXPECT_TRUE(deep_unknown) << deep_unknown.error().to_string();
  // Still checked: a broken value passed over is refused where it breaks.
  EXPECT_EQ(read_back(with(R"("later":[[1,]])")), "trailing comma at line 1 column 128");
}

// Read-then-write through the indented form keeps every setting the tree holds.
TEST(DatasetSchemaDocument, WrittenTextReadsBackEqual) {
  const std::string full = with(
      R"("deleted":true,"filters":[{"filterId":1,"fieldId":1,"valueType":"text","caseFold":true,"sources":["key","reload"]},)"
      R"({"filterId":2,"fieldId":1,"valueType":"number","caseFold":false,"fields":[{"fieldId":1,"valueType":"number","caseFold":false}]}],)"
      R"("rows":{"input":{"keyFields":["id"],"sourceDatasetName":"S"},"snapshot":{"field":"d","stamped":true,)"
      R"("retention":{"keepAll":{"count":3,"unit":"weeks"},"thenKeep":{"weekdays":[1,5],"monthDays":[1,"last"]},"dropOlderThan":null}},)"
      R"("dateTimeMode":"zoned"},)"
      R"("display":{"calculatedFields":[{"name":"m","formula":"[a]*2","type":"number","description":"d"}],)"
      R"("columnFormats":{"a":{"style":"currency","decimals":2,"thousands":true,"symbol":"€","negative":"parentheses","date":"d"}}},)"
      R"("ask":{"notes":{"rowGrain":"g","fields":{"a":{"description":"x","unit":"u"}},"rules":"r"},"fieldPolicy":{"a":"allow"}},)"
      R"("queryEditors":[4,2],)"
      R"("queryDefinition":{"text":"select 1","resultSet":0,"ownerUserId":9,"columns":["a"],)"
      R"("refresh":{"mode":"daily","at":"06:00","timeZone":"Europe/Paris"},"sources":[3],)"
      R"("replay":{"replayQueryId":5,"folder":"f","name":"q","args":[{"name":"x","type":"int","kind":"input","required":true,"value":{"z":1,"a":[]}}]}})");
  auto first = deserialize_dataset_schema(full);
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string pretty = to_pretty_json(*first);
  auto second = deserialize_dataset_schema(pretty);
  ASSERT_TRUE(second) << second.error().to_string() << "\n" << pretty;
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(to_pretty_json(*second), pretty);
  // The indented form and the compact form hold the same value.
  auto parsed = core::json::parse_value(pretty);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(core::json::to_compact(*parsed), core::json::write_json_text(*first));
}

}  // namespace
}  // namespace tabrix::qvrr::dataset_schema_document_test
