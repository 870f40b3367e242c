// Reading a stored "schema.json" and the records nested in it (fields, filters, rows policy,
// display and Ask settings, binding, query definition): the behaviours the stored documents rely
// on beyond the per-record form tests: which record a refusal names, how absent and repeated keys
// settle, and the widths of whole numbers.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_text;

// A document that reads is returned in its written form, so one string comparison covers both
// accepted and refused texts, and accepted ones pass through the writer as well.
std::string schema_back(std::string_view text) {
  auto r = parse_document<DatasetSchema>(text);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

struct SchemaReadCase {
  // A plain function pointer lets one table mix record types: schema_back reads the whole
  // document, and from_text<T> reads a single nested record.
  std::string (*read)(std::string_view);
  // Owned strings, because many cases are put together at run time by the helpers below.
  std::string in;
  std::string out;  // the record written back, or the refusal
};

void check_schema_reads(std::span<const SchemaReadCase> cases) {
  // EXPECT lets the remaining cases run after a failure, and the input printed with it tells which
  // row failed.
  for (const SchemaReadCase& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

// The closing brace is left off so that a member can be appended. The text is 97 characters long
// and the comma takes column 98, so an added member starts at column 99; in `"ask":7` the 7 is
// then at column 105, where its refusal is reported. A change to this text shifts the expected
// columns of the cases built on it.
constexpr std::string_view kRequired =
    R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"])";
// Also left open, for the member that written_with adds. It ends with display because the sections
// added by the cases are written after that key.
constexpr std::string_view kRequiredWritten =
    R"({"datasetId":7,"name":"n","deleted":false,"fields":[],"nextFieldId":1,"filters":[],"nextFilterId":1,)"
    R"("binding":{"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null},)"
    R"("rows":{"dateTimeMode":"wallClock"},"display":{})";

// The schema document with one more member after the six required ones.
std::string with(std::string_view member) { return std::string(kRequired) + "," + std::string(member) + "}"; }
// Holds for members written after display, such as ask and queryEditors. One that belongs earlier,
// such as filters, would be written in its own place and not at the end.
std::string written_with(std::string_view member) {
  return std::string(kRequiredWritten) + "," + std::string(member) + "}";
}

TEST(DatasetSchemaRead, RequiredKeysAndWidths) {
  // Kept in a variable because the expected column is its length: the absent binding is noticed at
  // the closing brace, the last character.
  const std::string all_but_binding =
      R"({"datasetId":1,"name":"n","deleted":false,"fields":[],"nextFieldId":1,"filters":[],"nextFilterId":1,)"
      R"("rows":{},"display":{},"ask":null,"writeback":null,"queryEditors":[],"queryDefinition":null})";
  // 4294967296 is one more than 32 bits can hold: the dataset id takes it, the filter counter
  // refuses it. The expected text for the id is built by cutting the first 15 characters,
  // `{"datasetId":7,`, from the written form and putting the larger id in front. Query editors are
  // a plain list, so repeats and order are kept: 1, 1, 0 comes back unchanged.
  const SchemaReadCase cases[] = {
      // Every other key present: the one absent required key is still named.
      {schema_back, all_but_binding,
       "missing field `binding` at line 1 column " + std::to_string(all_but_binding.size())},
      // Keys match byte for byte: another case or spelling is an unknown key, skipped.
      {schema_back, R"({"Name":"n","datasetId":7,"fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})",
       "missing field `name` at line 1 column 98"},
      {schema_back, R"({"dataset_id":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})",
       "missing field `datasetId` at line 1 column 99"},
      // The dataset id is 64 bits wide, the two counters 32.
      {schema_back, R"({"datasetId":4294967296,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})",
       R"({"datasetId":4294967296,)" + std::string(kRequiredWritten).substr(15) + "}"},
      {schema_back, R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":4294967296,"binding":["kept","local"]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 79"},
      {schema_back, with(R"("queryEditors":[1,"2"])"), R"(invalid type: string "2", expected u64 at line 1 column 119)"},
      {schema_back, with(R"("queryEditors":[1,1,0])"), written_with(R"("queryEditors":[1,1,0])")},
  };
  check_schema_reads(cases);
}

// A value of the wrong kind where a record is expected names that record.
TEST(DatasetSchemaRead, WrongKindNamesTheRecord) {
  // The innermost record is the one named: a string inside a filter's own field list names
  // FilterField, not FilterDef. The `"ask":[]` row is accepted, since an empty array is the array
  // form with each member left at its default, and it is written back as `{}`. In the last row the
  // 7 is the tenth value of the binding's array, right after the reload rule, and so is read as
  // the publishedTo record.
  const SchemaReadCase cases[] = {
      {schema_back, R"("schema")", R"(invalid type: string "schema", expected struct DatasetSchema at line 1 column 8)"},
      {schema_back, R"({"datasetId":7,"name":"n","fields":[1],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local"]})",
       "invalid type: integer `1`, expected struct FieldDef at line 1 column 37"},
      {schema_back, with(R"("filters":[true])"), "invalid type: boolean `true`, expected struct FilterDef at line 1 column 113"},
      {schema_back, with(R"("filters":[[1,1,"text",false,["f"]]])"),
       R"(invalid type: string "f", expected struct FilterField at line 1 column 131)"},
      {schema_back, with(R"("rows":{"input":"k"})"), R"(invalid type: string "k", expected struct InputKeys at line 1 column 117)"},
      {schema_back, with(R"("rows":{"snapshot":1})"), "invalid type: integer `1`, expected struct SnapshotSettings at line 1 column 118"},
      {schema_back, with(R"("display":[[1]])"), "invalid type: integer `1`, expected struct CalculatedField at line 1 column 111"},
      {schema_back, with(R"("ask":[])"), written_with(R"("ask":{})")},
      {schema_back, with(R"("ask":7)"), "invalid type: integer `7`, expected struct AskSettings at line 1 column 105"},
      {schema_back, with(R"("queryDefinition":false)"),
       "invalid type: boolean `false`, expected struct QueryDefinition at line 1 column 121"},
      {schema_back, with(R"("queryDefinition":{"text":"t","resultSet":0,"ownerUserId":5,"refresh":"manual"})"),
       R"(invalid type: string "manual", expected struct QueryRefresh at line 1 column 176)"},
      {schema_back, R"({"datasetId":7,"name":"n","fields":[],"nextFieldId":1,"nextFilterId":1,"binding":["kept","local",0,0,null,false,false,null,{"kind":"replace"},7]})",
       "invalid type: integer `7`, expected struct PublishedTo at line 1 column 143"},
  };
  check_schema_reads(cases);
}

// The records nested in a schema's display and Ask settings.
TEST(DatasetSchemaRead, DisplayAndAskMembers) {
  const SchemaReadCase cases[] = {
      // Field notes come out in the byte order of their names, whatever order they were stored in.
      {from_text<AiNotes>, R"({"fields":{"\u00e9":{},"z":{"unit":"m"},"Z":{}}})",
       R"({"rowGrain":"","fields":{"Z":{"description":"","unit":""},"z":{"description":"","unit":"m"},)"
       R"("é":{"description":"","unit":""}},"rules":""})"},
      {from_text<AiNotes>, R"({"fields":{"amount":{"unit":"EUR"},"amount":{"unit":"USD"}}})",
       R"({"rowGrain":"","fields":{"amount":{"description":"","unit":"USD"}},"rules":""})"},
      {from_text<AiNotes>, R"({"fields":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {from_text<AiNotes>, R"(["g",{},"r",null])", "trailing characters at line 1 column 13"},
      {from_text<AiFieldNote>, "true", "invalid type: boolean `true`, expected struct AiFieldNote at line 1 column 4"},
      {from_text<ColumnFormat>, R"({"decimals":2.5})", "invalid type: floating point `2.5`, expected u8 at line 1 column 15"},
      {from_text<ColumnFormat>, "[]", "{}"},
      {from_text<ColumnFormat>, R"(["percent",0])", R"({"style":"percent","decimals":0})"},
      {from_text<CalculatedField>, R"({"name":"margin","formula":"price","type":"number"})",
       R"({"name":"margin","formula":"price","type":"number"})"},
      {from_text<CalculatedField>, R"({"name":"margin","formula":"price"})", "missing field `type` at line 1 column 35"},
      {from_text<CalculatedField>, R"({"type":"number"})", "missing field `name` at line 1 column 17"},
      {from_text<CalculatedField>, R"({"name":"m","formula":"a","formula":"b"})", "duplicate field `formula` at line 1 column 35"},
      {from_text<CalculatedField>, R"({"name":"m","formula":"a","type":"money"})",
       "unknown variant `money`, expected one of `text`, `number`, `date` at line 1 column 40"},
      {from_text<CalculatedField>, "[]", "invalid length 0, expected struct CalculatedField with 4 elements at line 1 column 2"},
      {from_text<CalculatedField>, R"(["m"])", "invalid length 1, expected struct CalculatedField with 4 elements at line 1 column 5"},
      {from_text<CalculatedField>, R"(["m","f","date","d"])", R"({"name":"m","formula":"f","type":"date","description":"d"})"},
  };
  check_schema_reads(cases);
}

// The binding's records and the query definition's refresh settings.
TEST(DatasetSchemaRead, BindingAndQueryMembers) {
  // Reading some records and writing them back changes the text. A query definition without
  // refresh settings gains `"refresh":{"mode":"manual"}`, while its columns and sources keep their
  // order and repeats. A binding summary writes allowPublicReports when it is given as false, but
  // `["kept",null,false,true]` comes back as the mode alone. In `{"resultSet":0}` both text and
  // ownerUserId are absent, and the one named is text. A surplus array value is refused even when
  // it is null, as the fourth value of the refresh settings shows.
  const SchemaReadCase cases[] = {
      {from_text<PublishedTo>, R"({"workspaceId":1,"datasetId":2})", R"({"workspaceId":1,"datasetId":2})"},
      {from_text<PublishedTo>, R"({"workspaceId":1,"dataSourceId":3})", "missing field `datasetId` at line 1 column 34"},
      {from_text<PublishedTo>, "{}", "missing field `workspaceId` at line 1 column 2"},
      {from_text<PublishedTo>, R"({"workspaceId":1,"datasetId":2,"dataSourceId":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {from_text<BindingSummary>, R"({"mode":"readThrough"})", R"({"mode":"readThrough"})"},
      {from_text<BindingSummary>, R"(["kept"])", R"({"mode":"kept"})"},
      {from_text<BindingSummary>, R"({"mode":"kept","allowPublicReports":false})", R"({"mode":"kept","allowPublicReports":false})"},
      {from_text<BindingSummary>, R"(["kept",null,false,true])", R"({"mode":"kept"})"},
      {from_text<BindingSummary>, "{}", "missing field `mode` at line 1 column 2"},
      {from_text<BindingSummary>, "[]", "invalid length 0, expected struct BindingSummary with 4 elements at line 1 column 2"},
      {from_text<BindingSummary>, R"({"mode":"kept","source":"sql"})",
       "unknown variant `sql`, expected one of `query`, `dataset`, `replay`, `qvql`, `spreadsheet` at line 1 column 29"},
      {from_text<BindingSummary>, R"({"mode":"kept","source":1})", "expected value at line 1 column 25"},
      {from_text<QueryRefresh>, R"(["hourly"])", R"({"mode":"hourly"})"},
      {from_text<QueryRefresh>, R"({"mode":"daily","at":"06:00","at":"07:00"})", "duplicate field `at` at line 1 column 33"},
      {from_text<QueryRefresh>, R"(["daily","06:00","UTC",null])", "trailing characters at line 1 column 24"},
      {from_text<QueryDefinition>, R"({"text":"t","resultSet":0,"ownerUserId":5,"columns":["a","b","a"],"sources":[2,1,2]})",
       R"({"text":"t","resultSet":0,"ownerUserId":5,"columns":["a","b","a"],"refresh":{"mode":"manual"},"sources":[2,1,2]})"},
      {from_text<QueryDefinition>, R"({"resultSet":0})", "missing field `text` at line 1 column 15"},
  };
  check_schema_reads(cases);
}

}  // namespace
}  // namespace tabrix::core
