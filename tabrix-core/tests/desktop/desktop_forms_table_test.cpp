// The desktop's records as tables of input text and written text, compared byte for byte: each row
// is read by the reader the desktop uses for that record (text, a parsed value, buffered members of
// a stored tagged record, the stored approvals document) and written back compactly, or refused.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/desktop/command_records.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/connection_writeback.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/dataset/schedule.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace desktop_forms_table {

using test::from_buffered;
using test::from_parsed;
using test::from_text;

/// One row: the reader, the input text, and the written text (or the refusal, which starts with
/// no brace or bracket and so never looks like a written record).
struct Row {
  std::string (*read)(std::string_view);
  std::string input;
  std::string written;
};

void expect_rows(std::span<const Row> rows) {
  for (const Row& r : rows) EXPECT_EQ(r.read(r.input), r.written) << r.input;
}

/// A stored approvals document as the engine keeps it: "connectionId" first, the body beside it;
/// the body read as the desktop reads what loading returns.
std::string from_stored_approvals(std::string_view text) {
  auto doc = json::read_json_text<ApprovalsDoc>(text);
  if (!doc) return doc.error().to_string();
  return test::shown(read_connection_writeback(doc->body));
}

/// The editability as the desktop reads the manifest answer's member.
std::string editability_as_desktop(std::string_view text) {
  return from_parsed<Editability>(text, json::kDesktopManifestDialect);
}

constexpr std::string_view kEmptyDoc = R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[],"texts":[])";

std::string doc_with(std::string_view list, std::string_view elements) {
  std::string out = R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[],"texts":[]})";
  const std::string key = "\"" + std::string(list) + "\":[";
  out.insert(out.find(key) + key.size(), elements);
  return out;
}

constexpr std::string_view kSixKeys =
    R"({"id":1,"name":"Orders","kind":"read","text":"select 1","textHash":"h","reviewState":"clear")";
constexpr std::string_view kTwelveKeys =
    R"({"id":1,"name":"Orders","kind":"read","text":"select 1","parameters":[],"textHash":"h",)"
    R"("reviewState":"clear","findings":[],"statementKind":"","rulesVersion":0,"updatedAt":null,"typed":false})";

std::string local_text(std::string_view extra) {
  return std::string(kSixKeys) + std::string(extra) + "}";
}
std::string twelve_with(std::string_view key, std::string_view value) {
  std::string out(kTwelveKeys);
  const std::string at = "\"" + std::string(key) + "\":";
  const auto from = out.find(at) + at.size();
  const auto to = out.find_first_of(",}", from);
  out.replace(from, to - from, value);
  return out;
}

TEST(DesktopFormsTable, ApprovalsDocuments) {
  const std::string empty(kEmptyDoc.data(), kEmptyDoc.size());
  const std::string full_empty = empty + "}";
  const Row rows[] = {
      {from_text<ConnectionWriteback>, "{}", full_empty},
      {from_parsed<ConnectionWriteback>, "{}", full_empty},
      {from_parsed<ConnectionWriteback>, "[]", full_empty},
      {from_stored_approvals, R"({"connectionId":"c1"})", full_empty},
      {from_stored_approvals, R"({"connectionId":"c1","texts":[],"approvedTexts":[]})", full_empty},
      {from_parsed<ConnectionWriteback>, R"({"texts":null})", "invalid type: null, expected a sequence"},
      {from_stored_approvals, R"({"connectionId":"c1","texts":null})", "invalid type: null, expected a sequence"},
      {from_parsed<ConnectionWriteback>, R"({"approvedActions":[{"actionId":"a","actionHash":"h"}]})",
       doc_with("approvedActions", R"({"actionId":"a","actionHash":"h","summary":"","approvedAt":null})")},
      {from_parsed<ConnectionWriteback>, R"({"approvedTexts":[{"queryTextId":4,"textHash":"h","approvedAt":null}]})",
       doc_with("approvedTexts", R"({"queryTextId":4,"textHash":"h","approvedAt":null})")},
      {from_parsed<ConnectionWriteback>, R"({"texts":[)" + local_text("") + "]}", doc_with("texts", kTwelveKeys)},
      {from_parsed<ConnectionWriteback>, R"({"texts":[{"id":1,"name":"n","kind":"read","text":"t","textHash":"h"}]})",
       "missing field `reviewState`"},
      {from_parsed<LocalText>, local_text(R"(,"rulesVersion":4294967295)"),
       twelve_with("rulesVersion", "4294967295")},
      {from_parsed<LocalText>, local_text(R"(,"rulesVersion":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {from_text<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00+02:00")"),
       twelve_with("updatedAt", R"("2024-03-01T08:00:00Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00.25Z")"),
       twelve_with("updatedAt", R"("2024-03-01T10:00:00.250Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00.000001Z")"),
       twelve_with("updatedAt", R"("2024-03-01T10:00:00.000001Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00.000000001Z")"),
       twelve_with("updatedAt", R"("2024-03-01T10:00:00.000000001Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00")"),
       "premature end of input"},
      {from_parsed<LocalText>, local_text(R"(,"typed":true,"note":{"x":[1,{"y":null}]},"Typed":false)"),
       twelve_with("typed", "true")},
      {from_parsed<ConnectionWriteback>, R"({"texts":[],"extra":[{"deep":{}}],"approvedActions":[]})", full_empty},
      {from_parsed<TextInput>, R"({"name":"n","kind":"read","text":"t"})",
       R"({"id":0,"name":"n","kind":"read","text":"t","parameters":[],"typed":false})"},
      {from_parsed<TextInput>, R"({"name":"n","text":"t"})", "missing field `kind`"},
  };
  expect_rows(rows);
}

// Each of the thirteen keys of a waiting action is needed: without any one, the whole document is
// refused and nothing of it is taken.
TEST(DesktopFormsTable, PendingActionNeedsEveryKey) {
  const std::string pending =
      R"({"actionId":"a1","actionHash":"h1","summary":"update table orders","actionName":"Close",)"
      R"("operation":"update","targetKind":"table","object":"orders","statement":"UPDATE orders SET x = @x",)"
      R"("parameters":["@x ← new.x"],"owner":40,"datasetId":7,"firstSeenAt":"2024-05-01T08:00:00Z",)"
      R"("lastSeenAt":"2024-05-01T09:00:00.5Z"})";
  const std::string written = doc_with("pendingActions", [&] {
    std::string p = pending;
    p.replace(p.find(".5Z"), 3, ".500Z");
    return p;
  }());
  EXPECT_EQ(from_parsed<ConnectionWriteback>(R"({"pendingActions":[)" + pending + "]}"), written);

  const auto keys = test::member_keys(json_form(std::type_identity<PendingAction>{}));
  ASSERT_EQ(keys.size(), 13u);
  const json::Value whole = test::parsed(pending);
  for (const std::string_view key : keys) {
    json::Object less;
    for (const auto& m : *whole.if_object())
      if (m.name.str() != key) less.insert(m.name.str(), m.value);
    json::Object doc;
    json::Array list;
    list.push_back(test::parsed(pending));
    list.push_back(json::Value(std::move(less)));
    doc.insert("pendingActions", json::Value(std::move(list)));
    EXPECT_EQ(test::from_value<ConnectionWriteback>(json::Value(std::move(doc))),
              "missing field `" + std::string(key) + "`")
        << key;
  }
}

// The two writers of one document: compact text for the web view, the ordered value that the
// engine stores after "connectionId"; same keys, same order, same values.
TEST(DesktopFormsTable, TextAndStoredValueAgree) {
  const std::string text =
      R"({"approvedActions":[{"actionId":"a","actionHash":"h","summary":"s","approvedAt":null}],)"
      R"("pendingActions":[],"approvedTexts":[{"queryTextId":1,"textHash":"h","approvedAt":"2024-03-01T08:00:00Z"}],)"
      R"("texts":[)" +
      std::string(kTwelveKeys) + "]}";
  auto doc = json::read_json_text<ConnectionWriteback>(text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(json::write_json_text(*doc), text);
  const json::Value value = json::write_json_value(*doc);
  EXPECT_EQ(json::write_json_text(value), text);
  auto stored = write_connection_approvals("c1", value);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"connectionId":"c1",)" + text.substr(1));
  EXPECT_EQ(from_stored_approvals(*stored), text);
}

TEST(DesktopFormsTable, TypedTextCheckWritesAllFive) {
  TypedTextCheck check;
  check.text_hash = std::string(64, 'a');
  check.statement_kind = "select";
  check.findings = {Finding{"tautology", "review", 2, "or 1=1"}};
  check.target = "db1\\SQL · sales";
  EXPECT_EQ(json::write_json_text(check),
            R"({"textHash":")" + std::string(64, 'a') +
                R"(","statementKind":"select","usedParameters":[],"findings":[{"patternId":"tautology",)"
                R"("severity":"review","line":2,"excerpt":"or 1=1"}],"target":"db1\\SQL · sales"})");
  check.used_parameters = {"@from", "@to"};
  check.findings.clear();
  EXPECT_EQ(json::write_json_text(check), R"({"textHash":")" + std::string(64, 'a') +
                                              R"(","statementKind":"select","usedParameters":["@from","@to"],)"
                                              R"("findings":[],"target":"db1\\SQL · sales"})");
}

TEST(DesktopFormsTable, QueryTextReferencesFindingsAndParameters) {
  const Row rows[] = {
      {from_parsed<QueryText>, "{}", R"({"name":""})"},
      {from_text<QueryText>, "[]", R"({"name":""})"},
      {from_parsed<QueryText>, "null", "invalid type: null, expected struct QueryText"},
      {from_parsed<QueryText>, R"({"queryTextId":-1})", "invalid value: integer `-1`, expected u64"},
      {from_parsed<QueryText>, R"({"queryTextId":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {from_text<QueryText>, R"({"queryTextId":1e0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {from_parsed<QueryText>, R"({"parameters":{}})", "invalid type: map, expected a sequence"},
      {from_parsed<QueryText>, R"({"name":null})", "invalid type: null, expected a string"},
      {from_parsed<QueryText>, R"({"statement":null})", "invalid type: null, expected a string"},
      {from_parsed<QueryText>, R"({"textHash":null})", "invalid type: null, expected a string"},
      {from_parsed<QueryText>, R"({"queryTextId":7,"name":"Open orders","statement":"select 1","textHash":"","parameters":[]})",
       R"({"queryTextId":7,"name":"Open orders","statement":"select 1"})"},
      {from_parsed<QueryText>, R"({"inlineQuery":"select 1"})", R"({"name":""})"},
      {from_parsed<QueryText>, R"({"inline":null,"name":"n"})", R"({"name":"n"})"},
      {from_parsed<QueryText>, R"({"inline":"select 2"})", R"({"name":"","inline":"select 2"})"},
      {from_parsed<QueryText>, R"([7,"n","select 2"])", R"({"queryTextId":7,"name":"n","inline":"select 2"})"},
      {from_parsed<QueryText>, R"([0,"","","","",[],1])", "invalid length 7, expected fewer elements in array"},
      {from_parsed<Query>, R"({"text":null})", R"({"columns":[],"filters":[],"parameters":[]})"},
      {from_parsed<Finding>, R"(["unionProbe","refuse",3])",
       R"({"patternId":"unionProbe","severity":"refuse","line":3,"excerpt":""})"},
      {from_parsed<Finding>, R"(["unionProbe","refuse",3,"x",5])", "invalid length 5, expected fewer elements in array"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"refuse"})", "missing field `line`"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"refuse","line":"3"})",
       "invalid type: string \"3\", expected usize"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"grave","line":1,"excerpt":null})",
       "invalid type: null, expected a string"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"grave","line":1})",
       R"({"patternId":"p","severity":"grave","line":1,"excerpt":""})"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"Text"})",
       "unknown variant `Text`, expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool`"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":{"int":null}})", R"({"name":"@a","type":"int"})"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"datetime","list":false,"required":false})",
       R"({"name":"@a","type":"datetime"})"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"text","list":null})", "invalid type: null, expected a boolean"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"text","delimiter":null,"default":null})",
       R"({"name":"@a","type":"text"})"},
      {from_parsed<TextParameter>, R"(["@a","int",true,";",true,{"b":[1],"a":null}])",
       R"({"name":"@a","type":"int","list":true,"delimiter":";","required":true,"default":{"b":[1],"a":null}})"},
  };
  expect_rows(rows);
}

// A key given twice: refused from text and from the buffered members of a stored tagged record;
// a command's argument arrives parsed, where the last value is the one read.
TEST(DesktopFormsTable, DuplicateKeysBySource) {
  constexpr std::string_view kTwice = R"({"name":"a","statement":"s","name":"b"})";
  const std::string stored_source =
      R"({"kind":"query","connection":{"kind":"local","connectionId":"c1"},"query":{"text":)" + std::string(kTwice) +
      "}}";
  const Row rows[] = {
      {from_text<QueryText>, std::string(kTwice), "duplicate field `name` at line 1 column 34"},
      {from_buffered<QueryText>, std::string(kTwice), "duplicate field `name`"},
      {from_parsed<QueryText>, std::string(kTwice), R"({"name":"b","statement":"s"})"},
      {from_text<BindingSource>, stored_source, "duplicate field `name` at line 1 column 123"},
      {from_parsed<BindingSource>, stored_source,
       R"({"kind":"query","connection":{"kind":"local","connectionId":"c1"},"query":{"text":{"name":"b","statement":"s"},)"
       R"("columns":[],"filters":[],"parameters":[]}})"},
      {from_text<Identity>, R"({"userId":1,"name":"a","workspaces":[],"userId":2})",
       "duplicate field `userId` at line 1 column 47"},
      {from_text<Finding>, R"({"patternId":"p","severity":"s","line":1,"line":1})",
       "duplicate field `line` at line 1 column 47"},
  };
  expect_rows(rows);
}

TEST(DesktopFormsTable, WriteTargetsSchedulesAndBindingSources) {
  const Row rows[] = {
      {from_parsed<WriteTarget>, R"({"kind":"text"})", "missing field `queryTextId`"},
      {from_parsed<WriteTarget>, R"({"kind":"text","queryTextId":3,"connectionId":null})",
       R"({"kind":"text","queryTextId":3,"textHash":""})"},
      {from_parsed<WriteTarget>, R"({"kind":"replay","replayQueryId":4})", R"({"kind":"replay","replayQueryId":4,"name":""})"},
      {from_buffered<WriteTarget>, R"({"replayQueryId":4,"folder":null,"kind":"replay"})",
       R"({"kind":"replay","replayQueryId":4,"name":""})"},
      {from_parsed<WriteTarget>, R"({"kind":"table","object":{"name":"dbo.orders","type":"table"},"connectionId":"c1"})",
       R"({"kind":"table","connectionId":"c1","object":{"name":"dbo.orders","type":"table"}})"},
      {from_parsed<WriteTarget>, R"({"kind":"procedure","object":["dbo.close","procedure"],"dataSourceId":2})",
       R"({"kind":"procedure","dataSourceId":2,"object":{"name":"dbo.close","type":"procedure"}})"},
      {from_parsed<WriteTarget>, R"({"kind":"qvql"})", "missing field `text`"},
      {from_parsed<Schedule>, R"({"kind":"daily","at":"06:00"})", "missing field `tz`"},
      {from_parsed<Schedule>, R"({"kind":"daily","tz":"Europe/Berlin","at":"06:00"})",
       R"({"kind":"daily","at":"06:00","tz":"Europe/Berlin"})"},
      {from_parsed<Schedule>, R"({"kind":"onChange"})", "missing field `debounce`"},
      {from_parsed<BindingSource>, R"({"kind":"replay"})", "missing field `replayQueryId`"},
      {from_parsed<BindingSource>, R"({"fileName":"a.xlsx","kind":"spreadsheet"})",
       R"({"kind":"spreadsheet","fileName":"a.xlsx"})"},
  };
  expect_rows(rows);
}

TEST(DesktopFormsTable, WritebackSettingsAndEditability) {
  constexpr const char* kNoUpdateKeys = R"({"direct":false,"keyFields":["id"],"delete":true,"reasons":[]})";
  constexpr const char* kNullUpdate = R"({"direct":false,"keyFields":["id"],"update":null,"insert":null,"delete":true,"reasons":[]})";
  const Row rows[] = {
      {from_parsed<WritebackSettings>, "{}", R"({"keyFields":[],"actions":[]})"},
      {from_parsed<WritebackSettings>, R"([["id"]])", R"({"keyFields":["id"],"actions":[]})"},
      {from_parsed<WritebackSettings>, R"({"actions":null})", "invalid type: null, expected a sequence"},
      {from_parsed<WritebackSettings>, R"({"actions":[{"name":"a","operation":"update","target":{"kind":"qvql","text":"t"}}]})",
       R"({"keyFields":[],"actions":[{"actionId":"","name":"a","operation":"update","order":0,"enabled":true,)"
       R"("dryRun":false,"notifyAuthorOnFailure":true,"target":{"kind":"qvql","text":"t"},"keys":[],"bindings":[],)"
       R"("authorUserId":0,"updatedBy":0}]})"},
      {from_parsed<WritebackSettings>, R"({"actions":[{"name":"a","target":{"kind":"qvql","text":"t"}}]})",
       "missing field `operation`"},
      {from_parsed<Editability>, kNullUpdate, kNullUpdate},
      {from_parsed<Editability>, kNoUpdateKeys, "missing field `update`"},
      {editability_as_desktop, kNullUpdate, kNullUpdate},
      {editability_as_desktop, kNoUpdateKeys, kNullUpdate},
      {editability_as_desktop, R"({"direct":true,"keyFields":[],"update":{"fields":["a"],"clearable":[]},"delete":false,"reasons":["r"],"later":1})",
       R"({"direct":true,"keyFields":[],"update":{"fields":["a"],"clearable":[]},"insert":null,"delete":false,"reasons":["r"]})"},
      {editability_as_desktop, R"({"direct":true,"keyFields":[],"delete":false})", "missing field `reasons`"},
      {editability_as_desktop, R"({"direct":"true","keyFields":[],"delete":false,"reasons":[]})",
       "invalid type: string \"true\", expected a boolean"},
      {editability_as_desktop, R"({"direct":true,"keyFields":[],"insert":{"fields":[]},"delete":false,"reasons":[]})",
       "missing field `required`"},
      {from_parsed<Editability>, R"([false,["id"],null,null,true])", "invalid length 5, expected struct Editability with 6 elements"},
      {editability_as_desktop, R"([false,["id"],null,null,true])", "invalid length 5, expected struct Editability with 6 elements"},
      {editability_as_desktop, R"([false,["id"],null,null,true,[]])", kNullUpdate},
  };
  expect_rows(rows);
}

TEST(DesktopFormsTable, ChangeRowsReceiptsAndProgress) {
  const Row rows[] = {
      {from_parsed<ChangeSet>, R"({"rows":[{"kind":"insert"}]})",
       R"({"rows":[{"rowIndex":0,"kind":"insert","rowId":0,"version":0,"key":{},"old":{},"new":{},"cleared":[]}]})"},
      {from_parsed<ChangeSet>, R"({"rows":[{"kind":"update","rowIndex":1},{"kind":"delete","rowIndex":1}]})",
       R"({"rows":[{"rowIndex":1,"kind":"update","rowId":0,"version":0,"key":{},"old":{},"new":{},"cleared":[]},)"
       R"({"rowIndex":1,"kind":"delete","rowId":0,"version":0,"key":{},"old":{},"new":{},"cleared":[]}]})"},
      {from_parsed<ChangeSet>, R"({"rows":[{"kind":"upsert"}]})",
       "unknown variant `upsert`, expected one of `update`, `insert`, `delete`"},
      {from_parsed<WritebackReceipt>, R"({"rowIndex":1,"outcome":"notFound","affected":0})",
       R"({"rowIndex":1,"outcome":"notFound","affected":0,"message":""})"},
      {from_parsed<WritebackReceipt>, R"({"rowIndex":1,"outcome":"ok","affected":1,"message":null})",
       "invalid type: null, expected a string"},
      {from_parsed<WritebackReceipt>, R"({"rowIndex":1,"outcome":"Ok","affected":1})",
       "unknown variant `Ok`, expected one of `ok`, `notFound`, `multiple`, `invalidValue`, `rowAccess`, `error`, `skipped`"},
      {from_parsed<WritebackReceipt>, R"({"rowIndex":1,"outcome":"ok"})", "missing field `affected`"},
      {from_parsed<RejectedRow>, R"([3,"rowAccess","not yours","Close"])",
       R"({"rowIndex":3,"outcome":"rowAccess","message":"not yours","actionName":"Close"})"},
      {from_parsed<WritebackSubmitted>, R"({"writebackRunId":18446744073709551615})", R"({"writebackRunId":18446744073709551615})"},
  };
  expect_rows(rows);

  WritebackProgress queued;
  queued.writeback_run_id = 12;
  queued.status = "queued";
  queued.step_count = 2;
  queued.step_name = "Close order";
  queued.rows_in = 3;
  constexpr std::string_view kQueued =
      R"({"writebackRunId":12,"status":"queued","stepCount":2,"stepIndex":0,"stepName":"Close order","rowsIn":3,)"
      R"("rowsOk":0,"rowsRejected":0,"failedStep":null,"failedActionName":"","message":"","rejected":[],)"
      R"("dryRun":false,"dryRunPassed":false})";
  test::expect_form(queued, kQueued);

  WritebackProgress dry = queued;
  dry.status = "failed";
  dry.step_index = 1;
  dry.step_name = "Log change";
  dry.rows_ok = 2;
  dry.rows_rejected = 1;
  dry.failed_step = 1;
  dry.failed_action_name = "Log change";
  dry.message = "The dry run of \"Log change\" passed; nothing was written.";
  dry.rejected = {RejectedRow{2, WriteOutcome::NotFound, "no row matched", "Close order"}};
  dry.dry_run = true;
  dry.dry_run_passed = true;
  test::expect_form(dry,
                    R"({"writebackRunId":12,"status":"failed","stepCount":2,"stepIndex":1,"stepName":"Log change",)"
                    R"("rowsIn":3,"rowsOk":2,"rowsRejected":1,"failedStep":1,"failedActionName":"Log change",)"
                    R"("message":"The dry run of \"Log change\" passed; nothing was written.","rejected":[{"rowIndex":2,)"
                    R"("outcome":"notFound","message":"no row matched","actionName":"Close order"}],"dryRun":true,)"
                    R"("dryRunPassed":true})");
}

TEST(DesktopFormsTable, IdentityRecentRecoveryAndTypedApprovals) {
  constexpr const char* kAccess = R"({"workspaceId":3,"name":"Sales","role":"owner"})";
  const std::string identity_head = R"({"name":"Ann","workspaces":[],"userId":)";
  const Row rows[] = {
      {from_parsed<Identity>, identity_head + "12.0}", "invalid type: floating point `12.0`, expected u64"},
      {from_parsed<Identity>, identity_head + "-1}", "invalid value: integer `-1`, expected u64"},
      {from_parsed<Identity>, identity_head + "\"12\"}", "invalid type: string \"12\", expected u64"},
      {from_text<Identity>, identity_head + "18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 59"},
      {from_text<Identity>, identity_head + "18446744073709551615}",
       R"({"userId":18446744073709551615,"name":"Ann","workspaces":[]})"},
      {from_parsed<WorkspaceAccess>, kAccess,
       R"({"workspaceId":3,"name":"Sales","role":"owner","ownerId":null,"saveAsDataset":false})"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"Admin"})",
       "unknown variant `Admin`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner`"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"member"})",
       "unknown variant `member`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner`"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"admin","ownerId":null})",
       R"({"workspaceId":3,"name":"Sales","role":"admin","ownerId":null,"saveAsDataset":false})"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"admin","saveAsDataset":null})",
       "invalid type: null, expected a boolean"},
      {from_parsed<Identity>, R"({"extra":{"a":[1]},"workspaces":[{"role":"viewer","saveAsDataset":true,"ownerId":9,"name":"W","workspaceId":2}],"name":"Bo","userId":0})",
       R"({"userId":0,"name":"Bo","workspaces":[{"workspaceId":2,"name":"W","role":"viewer","ownerId":9,"saveAsDataset":true}]})"},
      {from_parsed<RecentFile>, R"({"path":"/r/a.qvrr","name":"a","openedAt":"2024-03-01T10:00:00+02:00"})",
       R"({"path":"/r/a.qvrr","name":"a","openedAt":"2024-03-01T08:00:00Z"})"},
      {from_parsed<RecentFile>, R"({"path":"/r/a.qvrr","openedAt":"2024-03-01T10:00:00Z"})", "missing field `name`"},
      {from_parsed<Recovery>, R"({"id":"r1","savedAt":"2024-03-01T10:00:00.25Z"})",
       R"({"id":"r1","path":"","savedAt":"2024-03-01T10:00:00.250Z"})"},
      {from_parsed<Recovery>, R"({"id":"r1","path":null,"savedAt":"2024-03-01T10:00:00Z"})",
       "invalid type: null, expected a string"},
      {from_parsed<Recovery>, R"({"id":"r1","savedAt":"+10000-01-01T00:00:00.000001-00:30"})",
       R"({"id":"r1","path":"","savedAt":"+10000-01-01T00:30:00.000001Z"})"},
      {from_parsed<Recovery>, R"({"id":"r1","savedAt":"0000-01-01T00:30:00.000000001+01:00"})",
       R"({"id":"r1","path":"","savedAt":"-0001-12-31T23:30:00.000000001Z"})"},
      {from_parsed<TypedTextApproval>, R"({"userId":0,"textHash":"AB","target":"db · x","approvedAt":"2024-03-01T10:00:00-01:30"})",
       R"({"userId":0,"textHash":"AB","target":"db · x","approvedAt":"2024-03-01T11:30:00Z"})"},
      {from_parsed<TypedTextApproval>, R"({"userId":0,"textHash":"AB","target":"t"})", "missing field `approvedAt`"},
      {from_parsed<TypedTextApproval>, R"({"userId":0,"textHash":null,"target":"t","approvedAt":"2024-03-01T10:00:00Z"})",
       "invalid type: null, expected a string"},
  };
  expect_rows(rows);
}

// Python's datetime converts each RFC 3339 text with an offset to UTC; ours must agree, and its
// written fraction must be the fewest of 3, 6 or 9 digits that hold the value exactly.
TEST(DesktopFormsTable, DateTimesAgreeWithPython) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> inputs = {
      "2024-03-01T10:00:00+02:00", "2024-03-01T00:15:00-13:45", "2024-02-29T23:59:59.25-00:01",
      "1999-12-31T23:00:00.000001-01:00", "2024-01-01T00:00:00.123456789+14:00", "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z", "2024-07-01T12:00:00.5+05:30", "2024-07-01T12:00:00.010Z",
      "2024-07-01T12:00:00.000100Z",
  };
  // Python's datetime holds microseconds: the nanoseconds beyond them are carried beside it.
  constexpr std::string_view kOracle = R"py(import sys, datetime, re
for line in open(sys.argv[1]).read().split("\n"):
    if not line: continue
    m = re.match(r"^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", line)
    frac = (m.group(2) or "").ljust(9, "0")
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    t = datetime.datetime.fromisoformat(m.group(1) + zone).astimezone(datetime.timezone.utc)
    ns = int(frac)
    out = "%04d-%02d-%02dT%02d:%02d:%02d" % (t.year, t.month, t.day, t.hour, t.minute, t.second)
    if ns:
        digits = "%09d" % ns
        for n in (3, 6, 9):
            if digits[n:].strip("0") == "":
                out += "." + digits[:n]
                break
    print(out + "Z")
)py";
  auto answer = test::python_output(kOracle, inputs);
  ASSERT_TRUE(answer) << "python3 failed";
  std::string ours;
  for (const std::string& in : inputs) {
    auto t = json::read_json_text<UtcDateTime>("\"" + in + "\"");
    ASSERT_TRUE(t) << in << ": " << t.error().to_string();
    const std::string text = json::write_json_text(*t);
    ours += text.substr(1, text.size() - 2) + "\n";
  }
  EXPECT_EQ(ours, *answer);
}

}  // namespace desktop_forms_table
}  // namespace tabrix::core
