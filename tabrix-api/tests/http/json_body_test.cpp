// Request bodies read whole before a route runs: what each body type accepts, and the status and
// text of the refusal, with the path of the failing member, when it does not read.

#include "tabrix-api/http/json_body.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/workspace/token_claims.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace tabrix::api {
namespace {

namespace core = tabrix::core;

/// The body read as T, written back as compact text; or the refusal as "<status> <text>".
template <class T>
std::string answer(std::string_view body) {
  auto r = decode_json<T>(body);
  if (r) return core::json::write_json_text(*r);
  return std::to_string(r.error().status) + " " + r.error().text;
}

struct BodyCase {
  std::string (*read)(std::string_view);
  std::string body;
  std::string answer;
};

void expect_answers(std::span<const BodyCase> cases) {
  for (const BodyCase& c : cases) EXPECT_EQ(c.read(c.body), c.answer) << c.body;
}

constexpr std::string_view kFits = "422 Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kParse = "400 Failed to parse the request body as JSON: ";

std::string fits(std::string_view rest) { return std::string(kFits) + std::string(rest); }
std::string parse(std::string_view rest) { return std::string(kParse) + std::string(rest); }

/// `levels` arrays nested inside one another.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonBody, SyntaxAndTrailingTextAre400) {
  const BodyCase cases[] = {
      {answer<core::FieldInput>, R"({"name":"a","type":"text"} x)", parse("trailing characters at line 1 column 28")},
      {answer<core::FieldInput>, R"({"name":"a","type":"text"})" "\n\t ", R"({"name":"a","type":"text"})"},
      {answer<core::FieldInput>, "", parse("EOF while parsing a value at line 1 column 0")},
      {answer<core::FieldInput>, R"({"name":'a'})", parse("name: expected value at line 1 column 9")},
      {answer<core::FieldInput>, R"(["a","text",1])", parse("trailing characters at line 1 column 13")},
      // A value passed over under an unknown name must still be JSON, and its fault names that name.
      {answer<core::FieldInput>, R"({"x":[1,2)", parse("x: EOF while parsing a list at line 1 column 9")},
      {answer<core::FieldInput>, R"({"name":"a","x":{"y":[tru]},"type":"text"})",
       parse("x: expected ident at line 1 column 26")},
      // The path names where the text broke off inside the record.
      {answer<core::DatasetInput>, R"({"name":"S","fields":[{"name":"a","type":"text"},{"name":})",
       parse("fields[1].name: expected value at line 1 column 58")},
  };
  expect_answers(cases);
}

// What a body reads nests at most 127 levels deep; a member that the record passes over may nest
// deeper, since passing over it takes no stack.
TEST(JsonBody, NestingStopsAt127LevelsButNotUnderAnUnknownName) {
  const std::string under_unknown_127 = R"({"x":)" + nested(127) + R"(,"name":"a","type":"date"})";
  const std::string under_unknown_5000 = R"({"x":)" + nested(5000) + R"(,"name":"a","type":"date"})";
  const BodyCase cases[] = {
      {answer<core::FieldInput>, under_unknown_127, R"({"name":"a","type":"date"})"},
      {answer<core::FieldInput>, under_unknown_5000, R"({"name":"a","type":"date"})"},
      {answer<core::json::Value>, nested(127), nested(127)},
      {answer<core::json::Value>, nested(128), parse("recursion limit exceeded at line 1 column 128")},
  };
  expect_answers(cases);
}

TEST(JsonBody, DatasetDefinitionRefusalsNameTheMember) {
  const BodyCase cases[] = {
      {answer<core::DatasetInput>, R"({"name":"Sales","fields":[]})",
       R"({"name":"Sales","folder":null,"input":false,"fields":[],"keyFields":[],"sourceDatasetName":"",)"
       R"("binding":null,"queryDefinition":null})"},
      {answer<core::DatasetInput>, R"({"fields":[]})", fits("missing field `name` at line 1 column 13")},
      {answer<core::DatasetInput>, R"({"name":"S","fields":[{"name":"a","type":"text"},{"name":"b"}]})",
       fits("fields[1]: missing field `type` at line 1 column 61")},
      {answer<core::DatasetInput>, R"({"name":"S","fields":[{"name":"a","type":"boolean"}]})",
       fits("fields[0].type: unknown variant `boolean`, expected one of `text`, `number`, `date` at line 1 column 50")},
      {answer<core::DatasetInput>, R"({"name":"S","input":null,"fields":[]})",
       fits("input: invalid type: null, expected a boolean at line 1 column 24")},
      {answer<core::DatasetInput>, R"(["S"])",
       fits("invalid length 3, expected struct DatasetInput with 8 elements at line 1 column 5")},
      {answer<core::DatasetInput>, R"(["S",null,false,[],[],"",null,null,null])",
       parse("trailing characters at line 1 column 36")},
      {answer<core::DatasetInput>, R"({"name":"S","fields":[],"binding":{"mode":"kept","home":"local",)"
                                   R"("publishedTo":{"workspaceId":1}}})",
       fits("binding.publishedTo: missing field `datasetId` at line 1 column 95")},
      {answer<core::DatasetInput>, R"({"name":"S","fields":[],"queryDefinition":{"text":"q","ownerUserId":7}})",
       fits("queryDefinition: missing field `resultSet` at line 1 column 70")},
      {answer<core::DatasetInput>, R"({"name":"S","fields":[],"queryDefinition":{"text":"q","resultSet":0,)"
                                   R"("ownerUserId":7,"refresh":{"at":"07:00"}}})",
       fits("queryDefinition.refresh: missing field `mode` at line 1 column 108")},
      {answer<core::DatasetInput>, R"({"name":"S","fields":[],"queryDefinition":{"text":"q","resultSet":0,)"
                                   R"("ownerUserId":7,"replay":{"replayQueryId":3,"name":"R"}}})",
       fits("queryDefinition.replay: missing field `args` at line 1 column 123")},
      {answer<core::DatasetInput>, R"({"name":"S","fields":[],"queryDefinition":{"text":"q","resultSet":0,)"
                                   R"("ownerUserId":7,"replay":{"replayQueryId":3,"name":"R","args":[)"
                                   R"({"name":"p","type":"TEXT","kind":"Input"}]}}})",
       fits("queryDefinition.replay.args[0].kind: unknown variant `Input`, expected `fixed` or `input` at line 1 "
            "column 171")},
  };
  expect_answers(cases);
}

TEST(JsonBody, BindingBody) {
  const BodyCase cases[] = {
      {answer<core::DatasetBinding>, R"({})", fits("missing field `mode` at line 1 column 2")},
      {answer<core::DatasetBinding>, R"({"mode":"kept"})", fits("missing field `home` at line 1 column 15")},
      {answer<core::DatasetBinding>, R"({"mode":"kept","home":"local"})", R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {answer<core::DatasetBinding>, R"({"mode":"kept","home":"local","colour":{"a":[1]}})", R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {answer<core::DatasetBinding>, R"(["kept","local"])", R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {answer<core::DatasetBinding>, R"(["kept"])",
       fits("invalid length 1, expected struct DatasetBinding with 12 elements at line 1 column 8")},
      {answer<core::DatasetBinding>, R"({"mode":"Kept","home":"local"})",
       fits("mode: unknown variant `Kept`, expected `kept` or `readThrough` at line 1 column 14")},
      {answer<core::DatasetBinding>, R"({"mode":"kept","mode":"kept","home":"local"})",
       fits("duplicate field `mode` at line 1 column 21")},
      {answer<core::DatasetBinding>, R"({"mode":"kept","home":"local","publishedTo":{"workspaceId":1,"datasetId":2}})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null,"publishedTo":{"workspaceId":1,"datasetId":2}})"},
      {answer<core::DatasetBinding>, R"({"mode":"kept","home":"local","refreshSchedule":null})", R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
      {answer<core::DatasetBinding>, R"({"mode":"kept","home":"local","refreshSchedule":"daily"})",
       fits("refreshSchedule: invalid type: string \"daily\", expected internally tagged enum RefreshSchedule at "
            "line 1 column 55")},
      {answer<core::DatasetBinding>, R"({"mode":"kept","home":"local","refreshSchedule":{"at":"07:00"}})",
       fits("refreshSchedule: missing field `kind` at line 1 column 62")},
      {answer<core::DatasetBinding>, R"({"mode":"kept","home":"local","refreshSchedule":{"at":"07:00","kind":"daily"}})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null,"refreshSchedule":{"kind":"daily","at":"07:00"}})"},
  };
  expect_answers(cases);
}

TEST(JsonBody, DisplayAskAndConnectionBodies) {
  const BodyCase cases[] = {
      {answer<core::Display>, R"({})", R"({})"},
      {answer<core::Display>, R"({"columnFormats":{"Amount":{}}})", R"({"columnFormats":{"Amount":{}}})"},
      {answer<core::Display>, R"({"columnFormats":{"Amount":{"style":"odd","symbol":"€€€€€€€€€€","negative":"x","date":""}}})",
       R"({"columnFormats":{"Amount":{"style":"odd","symbol":"€€€€€€€€€€","negative":"x","date":""}}})"},
      {answer<core::Display>, R"({"columnFormats":{"Amount":{"decimals":-1}}})",
       fits("columnFormats.Amount.decimals: invalid value: integer `-1`, expected u8 at line 1 column 41")},
      {answer<core::Display>, R"({"columnFormats":{"Amount":["currency",2,true,"$"]}})", R"({"columnFormats":{"Amount":{"style":"currency","decimals":2,"thousands":true,"symbol":"$"}}})"},
      {answer<core::Display>, R"({"calculatedFields":[{"name":"c","formula":"1","type":"number"},{"name":"d","formula":"2"}]})",
       fits("calculatedFields[1]: missing field `type` at line 1 column 90")},
      {answer<core::Display>, R"({"calculatedFields":[{"name":"c","formula":"1","type":"boolean"}]})",
       fits("calculatedFields[0].type: unknown variant `boolean`, expected one of `text`, `number`, `date` at line "
            "1 column 63")},
      {answer<core::Display>, R"({"calculatedFields":[["c","1"]]})",
       fits("calculatedFields[0]: invalid length 2, expected struct CalculatedField with 4 elements at line 1 "
            "column 30")},
      {answer<core::AskSettings>, R"({})", R"({})"},
      {answer<core::AskSettings>, R"({"notes":{},"fieldPolicy":{}})", R"({"notes":{"rowGrain":"","fields":{},"rules":""}})"},
      {answer<core::AskSettings>, R"({"notes":{"fields":{"Amount":{}}}})", R"({"notes":{"rowGrain":"","fields":{"Amount":{"description":"","unit":""}},"rules":""}})"},
      {answer<core::AskSettings>, R"({"fieldPolicy":{"Amount":"hide"}})",
       fits("fieldPolicy.Amount: unknown variant `hide`, expected `exclude` or `allow` at line 1 column 31")},
      {answer<core::ConnectionInput>, R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToMany","fields":[{"fromField":"a"}]})",
       fits("fields[0]: missing field `toField` at line 1 column 81")},
      {answer<core::RowsPolicyInput>, R"({"input":{"keyFields":["k"],"sourceDatasetName":"s"},"input":null})",
       fits("duplicate field `input` at line 1 column 66")},
      {answer<core::RowsPolicyInput>, R"([])", fits("invalid type: sequence, expected struct RowsPolicyInput at line 1 column 0")},
      {answer<core::Column>, R"({"name":"R","type":"text","source":{"datasetId":1.5,"field":"R"}})",
       fits("source.datasetId: invalid type: floating point `1.5`, expected u64 at line 1 column 51")},
  };
  expect_answers(cases);
}

// The session exchange's body names a found null and float as the token claims do.
TEST(JsonBody, SessionBody) {
  const BodyCase cases[] = {
      {answer<core::SessionRequest>, R"({"token":"t"})", R"({"token":"t"})"},
      {answer<core::SessionRequest>, R"({"token":null})",
       fits("token: invalid type: unit value, expected a string at line 1 column 13")},
      {answer<core::SessionRequest>, R"({"token":1e20})",
       fits("token: invalid type: floating point `100000000000000000000.0`, expected a string at line 1 column 13")},
  };
  expect_answers(cases);
}

TEST(JsonBody, WriteBackBodies) {
  const BodyCase cases[] = {
      {answer<core::WriteAction>, R"({"name":"Close","operation":"update","target":{"kind":"qvql","text":"x"}})", R"({"actionId":"","name":"Close","operation":"update","order":0,"enabled":true,"dryRun":false,"notifyAuthorOnFailure":true,"target":{"kind":"qvql","text":"x"},"keys":[],"bindings":[],"authorUserId":0,"updatedBy":0})"},
      {answer<core::WriteAction>, R"({"name":"Close","operation":"update","target":{"text":"x"}})",
       fits("target: missing field `kind` at line 1 column 58")},
      {answer<core::WriteAction>, R"({"name":"Close","operation":"update","target":{"kind":"sql","text":"x"}})",
       fits("target: unknown variant `sql`, expected one of `replay`, `qvql`, `procedure`, `table`, `text` at line 1 "
            "column 59")},
      {answer<core::WriteAction>, R"({"name":"Close","operation":"update","target":{"kind":"qvql","text":"x"},)"
                                  R"("bindings":[{"parameter":"@a","source":"key"},{"parameter":"@b","source":"Key"}]})",
       fits("bindings[1].source: unknown variant `Key`, expected one of `key`, `new`, `cleared`, `old`, `const`, "
            "`user`, `run`, `operation`, `now`, `recordId` at line 1 column 151")},
      {answer<core::WritebackSettings>, R"({"actions":[{"name":"Close","operation":"update","target":{"kind":"qvql","text":"x"}},)"
                                        R"({"name":"Open","target":{"kind":"qvql","text":"y"}}]})",
       fits("actions[1]: missing field `operation` at line 1 column 137")},
      {answer<core::WritebackAuditEntry>, R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,)"
                                          R"("operation":"insert","outcome":"fine"})",
       fits("outcome: unknown variant `fine`, expected one of `ok`, `notFound`, `multiple`, `invalidValue`, "
            "`rowAccess`, `error`, `skipped` at line 1 column 111")},
      {answer<std::vector<core::WritebackAuditEntry>>, R"([{"runId":9}])",
       fits("[0]: missing field `at` at line 1 column 12")},
  };
  expect_answers(cases);
}

// A write-back run's rows: the one record whose form is the request body's own.
TEST(JsonBody, ChangeRows) {
  const BodyCase cases[] = {
      {answer<core::ChangeRow>, R"({"kind":"insert"})",
       R"({"rowIndex":0,"kind":"insert","rowId":0,"version":0,"key":{},"old":{},"new":{},"cleared":[]})"},
      {answer<core::ChangeRow>, R"({})", fits("missing field `kind` at line 1 column 2")},
      {answer<core::ChangeRow>, R"([3])",
       fits("invalid length 1, expected struct ChangeRow with 8 elements at line 1 column 3")},
      {answer<core::ChangeRow>, R"([3,"update"])",
       R"({"rowIndex":3,"kind":"update","rowId":0,"version":0,"key":{},"old":{},"new":{},"cleared":[]})"},
      {answer<core::ChangeRow>, R"([3,"update",0,0,{},{},{},[],9])", parse("trailing characters at line 1 column 29")},
      {answer<core::ChangeRow>, R"({"kind":"Update"})",
       fits("kind: unknown variant `Update`, expected one of `update`, `insert`, `delete` at line 1 column 16")},
      {answer<core::ChangeRow>, R"({"kind":"update","rowIndex":-1})",
       fits("rowIndex: invalid value: integer `-1`, expected u32 at line 1 column 30")},
      {answer<core::ChangeRow>, R"({"kind":"update","rowIndex":4294967296})",
       fits("rowIndex: invalid value: integer `4294967296`, expected u32 at line 1 column 38")},
      {answer<core::ChangeRow>, R"({"kind":"update","rowIndex":1.0})",
       fits("rowIndex: invalid type: floating point `1.0`, expected u32 at line 1 column 31")},
      {answer<core::ChangeRow>, R"({"kind":"update","rowId":2.5})",
       fits("rowId: invalid type: floating point `2.5`, expected u64 at line 1 column 28")},
      {answer<core::ChangeRow>, R"({"kind":"update","key":null})",
       fits("key: invalid type: null, expected a map at line 1 column 27")},
      {answer<core::ChangeRow>, R"({"kind":"update","cleared":null})",
       fits("cleared: invalid type: null, expected a sequence at line 1 column 31")},
      {answer<core::ChangeRow>, R"({"kind":"update","cleared":"note"})",
       fits("cleared: invalid type: string \"note\", expected a sequence at line 1 column 33")},
      {answer<core::ChangeRow>, R"({"kind":"update","colour":"red"})",
       R"({"rowIndex":0,"kind":"update","rowId":0,"version":0,"key":{},"old":{},"new":{},"cleared":[]})"},
      {answer<core::ChangeRow>, R"({"kind":"update","kind":"update"})", fits("duplicate field `kind` at line 1 column 23")},
      {answer<core::ChangeRow>, R"({"new":{"z":1,"a":2},"kind":"delete","key":{"id":7},"rowId":5})",
       R"({"rowIndex":0,"kind":"delete","rowId":5,"version":0,"key":{"id":7},"old":{},"new":{"z":1,"a":2},"cleared":[]})"},
      {answer<core::ChangeSet>, R"({"rows":[{"kind":"update"},{"kind":"insert"},{"kind":"upsert"},{"kind":"delete"}]})",
       fits("rows[2].kind: unknown variant `upsert`, expected one of `update`, `insert`, `delete` at line 1 column "
            "61")},
  };
  expect_answers(cases);
}

}  // namespace
}  // namespace tabrix::api
