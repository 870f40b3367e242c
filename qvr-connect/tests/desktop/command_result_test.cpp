/*
 * Fixes the JSON of command errors, column and parameter descriptions, import and read summaries,
 * streamed messages, action reviews and query parameters. The tests fill a record and compare its
 * text with a literal, so key names and their order count. Query parameters are also read, from
 * objects and from arrays, to fix which inputs are accepted and how a refusal is worded. Absent
 * data follows two rules: a CmdError leaves the key out, while descriptions and summaries write
 * null.
 */
#include "qvr-connect/desktop/command_result.hpp"

#include <gtest/gtest.h>

#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

using test::parsed;

// Driver code, certificate and detail are left out when unset, not written as null, both in the
// value and in the text.
TEST(CmdError, OnlyTheCodeAndMessageWhenNothingElseIsKnown) {
  const CmdError error{"failed", "The read failed.", std::nullopt, std::nullopt, std::nullopt};
  const json::Value value = cmd_error_value(error);
  // Stops the test if the value is no object, since the next line dereferences the pointer.
  ASSERT_NE(value.if_object(), nullptr);
  EXPECT_EQ(value.if_object()->size(), 2u);
  EXPECT_EQ(json::write_json_text(value), R"({"code":"failed","message":"The read failed."})");
  EXPECT_EQ(json::write_json_text(error), R"({"code":"failed","message":"The read failed."})");
}

// The detail may be any JSON and passes through as it is: z stays before a, the null is kept, and
// the accented letter is written as UTF-8, not as an escape. The line feeds of the pem become \n
// escapes, so the error remains one line.
TEST(CmdError, CarriesTheDriverCodeCertificateAndDetailUnchanged) {
  const CertificateInfo certificate{"CN=db.example", "CN=Example CA",         "ab12",
                                    "2024-01-01",    "2025-01-01",            {"db.example", "db"},
                                    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", true};
  const CmdError error{"untrustedCertificate", "The server's certificate is not trusted.", "08001", certificate,
                       parsed(R"([3,{"z":1,"a":[null,"x"]},"é"])")};
  const std::string text =
      R"({"code":"untrustedCertificate","message":"The server's certificate is not trusted.","driverCode":"08001",)"
      R"("certificate":{"subject":"CN=db.example","issuer":"CN=Example CA","sha256Thumbprint":"ab12",)"
      R"("notBefore":"2024-01-01","notAfter":"2025-01-01","names":["db.example","db"],)"
      R"("pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n","selfSigned":true},)"
      R"("detail":[3,{"z":1,"a":[null,"x"]},"é"]})";
  EXPECT_EQ(json::write_json_text(error), text);
  // The value keeps the writer's member order, so it prints as the text does.
  EXPECT_EQ(json::write_json_text(cmd_error_value(error)), text);
  // Holds the built value to what the parser makes of the same text.
  EXPECT_EQ(cmd_error_value(error), parsed(text));
}

// Only an absent value becomes null. A negative number is a value like any other, so the ordinal
// -1 of note and the maxLength -1 of amount are written as given.
TEST(ConnectorDescription, WhatTheSourceDoesNotGiveIsWrittenAsNull) {
  const ColumnDescription bare{"note", -1, "ntext", std::nullopt, std::nullopt, std::nullopt, true,
                               ColumnKind::Unsupported, std::nullopt};
  EXPECT_EQ(json::write_json_text(bare),
            R"({"name":"note","ordinal":-1,"dataType":"ntext","maxLength":null,"precision":null,"scale":null,)"
            R"("isNullable":true,"kind":"unsupported","tabrixType":null})");
  const ColumnDescription amount{"amount", 2, "decimal", -1, 18, 2, false, ColumnKind::Decimal, FieldType::Number};
  EXPECT_EQ(json::write_json_text(amount),
            R"({"name":"amount","ordinal":2,"dataType":"decimal","maxLength":-1,"precision":18,"scale":2,)"
            R"("isNullable":false,"kind":"decimal","tabrixType":"number"})");

  // The three flags in a row are hasDefault, isOutput and isTableValued. Only the first is true,
  // so mixing it up with another would show in the text.
  const ParameterDescription parameter{"@from", 1, "datetimeoffset", std::nullopt, 34, 7, true, false, false,
                                       ColumnKind::DateTimeOffset};
  EXPECT_EQ(json::write_json_text(std::vector{parameter}),
            R"([{"name":"@from","ordinal":1,"dataType":"datetimeoffset","maxLength":null,"precision":34,"scale":7,)"
            R"("hasDefault":true,"isOutput":false,"isTableValued":false,"kind":"dateTimeOffset"}])");

  // Every kind has its word, in order.
  std::string words;
  // Relies on ColumnKind being numbered from 0 without gaps and on Unsupported being its last
  // member; a kind added after it would not be reached. Each word keeps its quotes, so the 11
  // words stay apart in the joined text.
  for (int k = 0; k <= static_cast<int>(ColumnKind::Unsupported); ++k)
    words += json::write_json_text(static_cast<ColumnKind>(k));
  EXPECT_EQ(words,
            R"("text""integer""decimal""float""boolean""date""dateTime""dateTimeOffset""time""guid""unsupported")");
}

// An import summary that is empty but for its start time still writes its counts as 0, its lists
// as [], its mode as replace and its window and since as null. Times are held as text and written
// unchanged.
TEST(CommandAnswers, Summaries) {
  ImportSummary nothing;
  nothing.read_started_at = "2024-05-01T08:00:00Z";
  EXPECT_EQ(json::write_json_text(nothing),
            R"({"datasetId":0,"datasetName":"","rows":0,"bytes":0,"fields":[],"durationMs":0,)"
            R"("schemaChanges":{"added":[],"removed":[],"changed":[]},"droppedValues":0,"mode":"replace",)"
            R"("removed":0,"added":0,"dropped":0,"deleted":0,"duplicateKeys":0,"windowFrom":null,"windowTo":null,)"
            R"("since":null,"readStartedAt":"2024-05-01T08:00:00Z"})");

  // The counts 2 to 6 stand for removed, added, dropped, deleted and duplicateKeys, all different
  // so that a swapped pair shows. A window open at its end writes windowTo as null beside a given
  // windowFrom, and each field is a pair of name and type.
  const ImportSummary windowed{9,
                               "Sales",
                               120,
                               4096,
                               {{"region", FieldType::Text}, {"amount", FieldType::Number}, {"day", FieldType::Date}},
                               35,
                               SchemaChanges{{"day"}, {"old"}, {"amount"}},
                               1,
                               ReloadMode::Incremental,
                               2,
                               3,
                               4,
                               5,
                               6,
                               "2024-04-01",
                               std::nullopt,
                               "2024-04-30T23:00:00Z",
                               "2024-05-01T08:00:00.125Z"};
  EXPECT_EQ(json::write_json_text(windowed),
            R"({"datasetId":9,"datasetName":"Sales","rows":120,"bytes":4096,)"
            R"("fields":[["region","text"],["amount","number"],["day","date"]],"durationMs":35,)"
            R"("schemaChanges":{"added":["day"],"removed":["old"],"changed":["amount"]},"droppedValues":1,)"
            R"("mode":"incremental","removed":2,"added":3,"dropped":4,"deleted":5,"duplicateKeys":6,)"
            R"("windowFrom":"2024-04-01","windowTo":null,"since":"2024-04-30T23:00:00Z",)"
            R"("readStartedAt":"2024-05-01T08:00:00.125Z"})");

  EXPECT_EQ(json::write_json_text(ReadSummary{}), R"({"rows":0,"bytes":0,"fields":[],"durationMs":0,"droppedValues":0})");
  EXPECT_EQ(json::write_json_text(ReadSummary{2, 30, {{"a", FieldType::Text}}, 7, 0}),
            R"({"rows":2,"bytes":30,"fields":[["a","text"]],"durationMs":7,"droppedValues":0})");
}

// The rows are JSON carried inside a JSON string, so a quote already escaped in a row is escaped
// again and \" becomes \\\". The 21 bytes are those of the rows before this escaping, 8 and 13
// with their line feeds. The closing message repeats 2 rows and 21 bytes with an empty ndjson, so
// there the numbers are totals, not the size of that message.
TEST(CommandAnswers, StreamedMessages) {
  EXPECT_EQ(json::write_json_text(RowsChunk{"{\"a\":1}\n{\"a\":\"x\\\"y\"}\n", 2, 21, 15, false}),
            R"({"ndjson":"{\"a\":1}\n{\"a\":\"x\\\"y\"}\n","rows":2,"bytes":21,"elapsedMs":15,"done":false})");
  // The last message may carry no rows.
  EXPECT_EQ(json::write_json_text(RowsChunk{"", 2, 21, 16, true}),
            R"({"ndjson":"","rows":2,"bytes":21,"elapsedMs":16,"done":true})");
  EXPECT_EQ(json::write_json_text(ImportProgress{1000, 65536, 250}), R"({"rows":1000,"bytes":65536,"elapsedMs":250})");
}

// The action is read from kAction and must come out inside the review byte for byte, its empty
// statement included. A review without a workspace writes workspaceId as null.
TEST(CommandAnswers, ActionReview) {
  constexpr const char* kAction =
      R"({"actionId":"0123","actionHash":"h","summary":"Close orders","actionName":"Close","operation":"update",)"
      R"("targetKind":"table","object":"orders","statement":"","parameters":["@id"],"owner":40,"datasetId":7,)"
      R"("firstSeenAt":"2024-05-01T08:00:00Z","lastSeenAt":"2024-05-01T09:00:00Z"})";
  const PendingAction action = json::read_json_value<PendingAction>(parsed(kAction)).value();
  EXPECT_EQ(json::write_json_text(ActionReview{"c-1", "Warehouse", std::nullopt, false, action}),
            std::string(R"({"connectionId":"c-1","connectionName":"Warehouse","workspaceId":null,"approved":false,)") +
                R"("action":)" + kAction + "}");
  EXPECT_EQ(json::write_json_text(ActionReview{"c-1", "Warehouse", 4, true, action}),
            std::string(R"({"connectionId":"c-1","connectionName":"Warehouse","workspaceId":4,"approved":true,)") +
                R"("action":)" + kAction + "}");
}

// The parameters of a source query as the desktop's records carry them.
TEST(QueryParameterAsCarried, WrittenWithNameAndValueAlways) {
  // A name alone is enough: type and value are then absent and hasDefault is false. Writing it
  // back adds value as null but leaves out type and hasDefault, so the text differs from the one
  // read.
  auto region = json::read_json_value<QueryParameter>(parsed(R"({"name":"region"})"));
  ASSERT_TRUE(region) << region.error().to_string();
  EXPECT_EQ(*region, (QueryParameter{"region", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(json::write_json_text(*region), R"({"name":"region","value":null})");

  // The type and a true hasDefault are written when present, between name and value.
  const QueryParameter typed{"top", ValueType::Int, true, std::nullopt};
  EXPECT_EQ(json::write_json_text(typed), R"({"name":"top","type":"int","hasDefault":true,"value":null})");

  struct Case {
    const char* json;
    const char* error;
  };
  // type and value accept null, but hasDefault does not, though it may be missing. In an array the
  // items after the name may be left off, while an empty array or a fifth item is refused. The
  // type's word must match exactly: int is known, integer is not.
  const Case cases[] = {
      {R"({"name":"r","type":null,"value":null,"other":{"x":[1]}})", "ok"},
      {R"(["r",null,false,null])", "ok"},
      {R"(["r"])", "ok"},
      {R"({"name":"r","hasDefault":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"int"})", "missing field `name`"},
      {R"({"name":"r","type":"integer"})",
       "unknown variant `integer`, expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool`"},
      {R"([])", "invalid length 0, expected struct QueryParameter with 4 elements"},
      {R"(["r",null,false,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("r")", "invalid type: string \"r\", expected struct QueryParameter"},
  };
  for (const Case& c : cases) {
    auto r = json::read_json_value<QueryParameter>(parsed(c.json));
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error) << c.json;
  }

  // As elements of a list, the first refused element refuses the list.
  auto list = json::read_json_value<std::vector<QueryParameter>>(parsed(R"([{"name":"a"},{"name":"b","type":"date"}])"));
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(list->at(1).type, ValueType::Date);
  EXPECT_FALSE(json::read_json_value<std::vector<QueryParameter>>(parsed(R"([{"name":"a"},"b"])")));

  // A type given as a one-member object: its value is null, or from a parsed value also {}.
  json::Dialect parsed_unit;
  // Set only for the read below, where {"date":{}} must give the type Date; the reads above pass
  // no dialect.
  parsed_unit.empty_object_as_unit_in_value = true;
  auto unit = json::read_json_value<QueryParameter>(parsed(R"({"name":"d","type":{"date":{}}})"), parsed_unit);
  ASSERT_TRUE(unit) << unit.error().to_string();
  EXPECT_EQ(unit->type, ValueType::Date);
}

}  // namespace
}  // namespace tabrix::core
