// A dataset's settings document, "schema.json", as the engine stores and reads it back.

#include <gtest/gtest.h>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {
namespace {

// Every section filled, as the program writes it.
constexpr const char* kFullDocument =
    R"({"datasetId":42,"name":"Orders","deleted":true,)"
    R"("fields":[{"fieldId":1,"name":"id","type":"number"},{"fieldId":2,"name":"day","type":"date"},)"
    R"({"fieldId":3,"name":"Région","type":"text"}],"nextFieldId":4294967295,)"
    R"("filters":[{"filterId":1,"fieldId":3,"valueType":"text","caseFold":true,"sources":["report","key"]},)"
    R"({"filterId":2,"fieldId":1,"valueType":"number","caseFold":false,"fields":[{"fieldId":1,"valueType":"number",)"
    R"("caseFold":false},{"fieldId":3,"valueType":"text","caseFold":true}],"sources":["rowAccess"]}],)"
    R"("nextFilterId":3,)"
    R"("binding":{"mode":"kept","home":"web","workspaceId":7,"datasetId":42,"source":{"kind":"qvql"},)"
    R"("overwriteOnRefresh":true,"refreshOnOpen":true,"refreshSchedule":{"kind":"daily","at":"06:00"},)"
    R"("reload":{"kind":"incremental","keys":{"fields":["id"]}},)"
    R"("publishedTo":{"workspaceId":9,"datasetId":10,"dataSourceId":11},"importedAt":"2024-05-01T08:30:00Z",)"
    R"("rows":1200},)"
    R"("rows":{"input":{"keyFields":["id"],"sourceDatasetName":"Orders"},)"
    R"("snapshot":{"field":"day","stamped":true,"lockOlder":true,"retention":{"keepAll":{"count":2,"unit":"weeks"},)"
    R"("thenKeep":{"weekdays":[1,5]},"dropOlderThan":{"count":1,"unit":"years"}}},"dateTimeMode":"zoned"},)"
    R"("display":{"calculatedFields":[{"name":"Total","formula":"[id] + 1","type":"number","description":"d"}],)"
    R"("columnFormats":{"Total":{"style":"currency","symbol":"€","negative":"redParentheses"},)"
    R"("id":{"style":"number","decimals":2,"thousands":true}}},)"
    R"("ask":{"notes":{"rowGrain":"one order","fields":{"id":{"description":"order number","unit":""}},)"
    R"("rules":"never guess"},"fieldPolicy":{"Région":"exclude","id":"allow"}},)"
    R"("writeback":{"keyFields":["id"],"actions":[{"actionId":"0123456789abcdef0123456789abcdef",)"
    R"("name":"Close","operation":"update","order":1,"enabled":true,"dryRun":false,"notifyAuthorOnFailure":true,)"
    R"("target":{"kind":"procedure","connectionId":"c1","object":{"name":"close_order","type":"procedure"}},)"
    R"("keys":["id"],"bindings":[{"parameter":"@id","source":"key","field":"id"},)"
    R"({"parameter":"@note","source":"const","value":{"b":1,"a":[true,null]}}],"authorUserId":5,)"
    R"("createdAt":"2024-05-01T08:00:00Z","updatedBy":5,"authorOk":true}]},)"
    R"("queryEditors":[5,18446744073709551615],)"
    R"("queryDefinition":{"text":"SELECT 1","resultSet":0,"ownerUserId":5,"columns":["id"],)"
    R"("refresh":{"mode":"daily","at":"06:00","timeZone":"Europe/Berlin"},"sources":[3],)"
    R"("replay":{"replayQueryId":4,"folder":"f","name":"q","args":[{"name":"@d","type":"date","kind":"fixed",)"
    R"("required":false,"value":"2024-01-01"}]}}})";

// The six required keys and nothing else, and how the program writes that record back.
constexpr const char* kBare =
    R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})";
// Besides the required keys, deleted, filters, rows and display are written even at their
// defaults. The ask, writeback, queryEditors and queryDefinition keys are left out when they hold
// nothing. The binding given as an array comes back as an object with its ids and a null source.
constexpr const char* kBareWritten =
    R"({"datasetId":7,"name":"n","deleted":false,"fields":[],"nextFieldId":1,"filters":[],"nextFilterId":1,)"
    R"("binding":{"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null},)"
    R"("rows":{"dateTimeMode":"wallClock"},"display":{}})";

// Returns the record written again, or the refusal as text. A document that should be refused but
// reads then fails with the record it became, which shows what the reader made of it.
std::string parsed_back(std::string_view text) {
  auto r = parse_document<DatasetSchema>(text);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

// Comparing bytes pins the order of the keys, which members are left out at their defaults, and
// the limits of the numbers: nextFieldId is the largest 32-bit value and the second query editor
// the largest 64-bit one.
TEST(DatasetSchemaDocument, EverySectionRoundTripsByteForByte) {
  auto schema = parse_document<DatasetSchema>(kFullDocument);
  ASSERT_TRUE(schema) << schema.error().to_string();
  // Names in the maps are in byte order, so "Région" stands before "id" ('R' is 0x52, 'i' is
  // 0x69). A document with those entries the other way round would read, but would not come back
  // byte for byte.
  EXPECT_EQ(json::write_json_text(*schema), kFullDocument);
  // The lines below reach into these optional sections, so the test stops here if one of them was
  // not read.
  ASSERT_TRUE(schema->writeback && schema->ask && schema->query_definition);
  // A constant can be any JSON value and its members are not sorted: "b" stays before "a", as the
  // comparison of bytes above also requires.
  EXPECT_EQ(schema->writeback->actions.at(0).bindings.at(1).value, json::parse_value(R"({"b":1,"a":[true,null]})"));
  EXPECT_EQ(schema->binding.published_to->data_source_id, 11u);

  // The same record from a pretty document and from a parsed value.
  EXPECT_EQ(parse_document<DatasetSchema>(json::write_json_pretty(*schema)).value(), *schema);
  // Starts from an already parsed value instead of text, so both ways of reading must agree on the
  // same record.
  EXPECT_EQ(json::read_json_value<DatasetSchema>(json::parse_value(kFullDocument).value()).value(), *schema);
}

TEST(DatasetSchemaDocument, AbsentKeysTakeTheirDefaults) {
  // Only the required members that differ from a default record are set. The fields stay empty,
  // and the binding relies on its default being the kept mode with a local home.
  DatasetSchema bare;
  bare.dataset_id = 7;
  bare.name = "n";
  bare.next_field_id = 1;
  bare.next_filter_id = 1;
  // Fixes the written form first; the loop then reads that form as one of its inputs.
  EXPECT_EQ(json::write_json_text(bare), kBareWritten);
  // Five spellings of one record: the required keys alone, the form the program writes, the array
  // cut off after the binding, an object with null sections and unknown keys, and a text with
  // whitespace around it. Unknown keys are passed over whatever their value is, here an object and
  // a negative fraction.
  for (const char* in :
       {kBare, kBareWritten, R"([7,"n",false,[],1,[],1,["kept","local"]])",
        R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"],)"
        R"("ask":null,"writeback":null,"queryDefinition":null,"unknown":{"a":[1,{}]},"more":-1.5})",
        " \t\r\n{\"datasetId\":7,\"name\":\"n\",\"fields\":[],\"nextFieldId\":1,\"nextFilterId\":1,"
        "\"binding\":{\"mode\":\"kept\",\"home\":\"local\"}}\n"}) {
    auto r = parse_document<DatasetSchema>(in);
    ASSERT_TRUE(r) << in << ": " << r.error().to_string();
    // The whole record is compared, so a null ask, writeback or queryDefinition has to end up the
    // same as an absent one.
    EXPECT_EQ(*r, bare) << in;
  }

  // Write-back settings given as an empty object, or with key fields alone.
  EXPECT_EQ(parse_document<DatasetSchema>(R"([7,"n",false,[],1,[],1,["kept","local"],{},{},null,{}])").value().writeback,
            WritebackSettings{});
  // Write-back settings are the twelfth value of the array, so the rows, display and ask before
  // them need placeholders: `{}` for the first two, since they refuse null, and null for ask.
  // Settings that are given count as present even without actions.
  EXPECT_EQ(parse_document<DatasetSchema>(R"([7,"n",false,[],1,[],1,["kept","local"],{},{},null,{"keyFields":["id"]}])")
                .value()
                .writeback,
            (WritebackSettings{{"id"}, {}}));
}

TEST(DatasetSchemaDocument, Refusals) {
  struct Case {
    const char* in;
    const char* error;
  };
  // In the array form the reported length is the index of the first value that has no default.
  // `[7,"n"]` holds two values, but deleted falls back to false, so the reader stops at the fields
  // and reports length 3. With seven values it stops at the binding and reports 7. Scalars are
  // refused at their last character, so `7.0` in columns 2 to 4 gives 4. Arrays and objects are
  // refused just before they open, so the object starting at column 4 gives 3.
  const Case cases[] = {
      // Required keys, the first missing one named in their order.
      {R"({"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})", "missing field `datasetId` at line 1 column 84"},
      {R"({"datasetId":7,"fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})", "missing field `name` at line 1 column 87"},
      {R"({"datasetId":7,"name":"n","nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})", "missing field `fields` at line 1 column 86"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFilterId":1,"binding":["kept","local"]})", "missing field `nextFieldId` at line 1 column 82"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"binding":["kept","local"]})", "missing field `nextFilterId` at line 1 column 81"},
      {R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1})", "missing field `binding` at line 1 column 71"},
      {R"({"binding":["kept","local"],"nextFilterId":1,"fields":[]})", "missing field `datasetId` at line 1 column 57"},
      {"{}", "missing field `datasetId` at line 1 column 2"},
      // The array form: at least the eight values up to the binding, at most fourteen.
      {R"([7,"n"])", "invalid length 3, expected struct DatasetSchema with 14 elements at line 1 column 7"},
      {R"([7,"n",false,[],1,[],1])", "invalid length 7, expected struct DatasetSchema with 14 elements at line 1 column 23"},
      {"[]", "invalid length 0, expected struct DatasetSchema with 14 elements at line 1 column 2"},
      {R"([7,"n",false,[],1,[],1,["kept","local"],{},{},null,null,[],null,0])", "trailing characters at line 1 column 65"},
      // Null only for ask, writeback and queryDefinition.
      {R"([7,"n",false,[],1,[],1,["kept","local"],null])", "invalid type: null, expected struct RowsPolicy at line 1 column 44"},
      {R"([7,"n",false,[],1,[],1,["kept","local"],{},null])", "invalid type: null, expected struct Display at line 1 column 47"},
      {R"([7,"n",false,[],1,null,1,["kept","local"]])", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"([7,"n",false,[],1,[],1,["kept","local"],{},{},null,null,null])", "invalid type: null, expected a sequence at line 1 column 60"},
      {R"([7,"n",null,[],1,[],1,["kept","local"]])", "invalid type: null, expected a boolean at line 1 column 11"},
      {R"([7,"n",false,[],1,[],1,null])", "invalid type: null, expected struct DatasetBinding at line 1 column 27"},
      // Numbers within their widths, whole and unquoted.
      {R"([7,"n",false,[],4294967296,[],1,["kept","local"]])", "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"([7,"n",false,[],-1,[],1,["kept","local"]])", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"([7.0,"n",false,[],1,[],1,["kept","local"]])", "invalid type: floating point `7.0`, expected u64 at line 1 column 4"},
      {R"(["7","n",false,[],1,[],1,["kept","local"]])", "invalid type: string \"7\", expected u64 at line 1 column 4"},
      {R"([7,"n",false,[],1,[],1,["kept","local"],{},{},null,null,[5,-5]])", "invalid value: integer `-5`, expected u64 at line 1 column 61"},
      {R"([7,"n","false",[],1,[],1,["kept","local"]])", "invalid type: string \"false\", expected a boolean at line 1 column 14"},
      {R"([7,{"n":1},false,[],1,[],1,["kept","local"]])", "invalid type: map, expected a string at line 1 column 3"},
      // A key twice, even with the same value; anything after the document.
      {R"({"datasetId":7,"datasetId":7})", "duplicate field `datasetId` at line 1 column 26"},
      {R"([7,"n",false,[],1,[],1,["kept","local"]] x)", "trailing characters at line 1 column 42"},
      {R"([7,"n",false,[],1,[],1,["kept","local"]]])", "trailing characters at line 1 column 41"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"[7,\"n\",false,[],1,[],1,[\"kept\"", "EOF while parsing a list at line 1 column 30"},
      {"true", "invalid type: boolean `true`, expected struct DatasetSchema at line 1 column 4"},
      // An error inside a section is that section's, unchanged.
      {R"([7,"n",false,[],1,[],1,["kept","local",0,0,null,false,false,null,"replace"]])", "invalid type: string \"replace\", expected internally tagged enum ReloadRule at line 1 column 74"},
      {R"([7,"n",false,[],1,[],1,["kept","local"],{},{},null,{"actions":[{"name":"a","operation":"delete",)"
       R"("target":{"kind":"qvql","text":"t"},"bindings":[{"source":"key"}]}]}])",
       "missing field `parameter` at line 1 column 160"},
  };
  // The refusals are compared in full, position included, so a reader that consumes a character
  // more or less before it gives up fails here even when its wording is right.
  for (const Case& c : cases) EXPECT_EQ(parsed_back(c.in), c.error) << c.in;
}

// A value nested past the reader's limit is refused, never followed down; a value under a key the
// document does not name is passed over without a limit and without recursion.
TEST(DatasetSchemaDocument, DeepNesting) {
  // The brackets are balanced, so the text is valid JSON. The depth under "x" is far beyond what a
  // reader with one call per level could count on having stack for.
  const std::string deep = R"({"datasetId":7,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The refusal names the absent name and not the nesting, at the last column of a one-line text:
  // 19 characters up to the value, 200000 brackets and the closing brace give 200020. The whole
  // value was therefore passed over before the required keys were checked.
  EXPECT_EQ(parsed_back(deep), "missing field `name` at line 1 column " + std::to_string(deep.size()));
  // The nested arrays are the value of a constant here, which the record keeps, so they have to be
  // built and cannot be skipped.
  const std::string deep_value = R"([7,"n",false,[],1,[],1,["kept","local"],{},{},null,{"actions":[{"name":"a",)"
                                 R"("operation":"delete","target":{"kind":"qvql","text":"t"},"bindings":[)"
                                 R"({"parameter":"p","source":"const","value":)" +
                                 std::string(200, '[') + std::string(200, ']') + "}]}]}]";
  // The first 186 characters lead up to the value, so column 308 is its 122nd bracket. Six
  // containers are already open around it: the document, the write-back settings, the actions, the
  // action, its bindings and the binding. The refusal thus comes as the 128th level opens, and the
  // limit counts from the start of the document, not from the start of the value.
  EXPECT_EQ(parsed_back(deep_value), "recursion limit exceeded at line 1 column 308");
}

}  // namespace
}  // namespace tabrix::core
