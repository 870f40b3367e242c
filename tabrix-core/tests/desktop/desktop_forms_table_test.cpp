// The desktop's write-back records as tables of input text and written text, compared byte for
// byte: each row is read by the reader the desktop uses for that record (text, a parsed value,
// buffered members of a stored tagged record) and written back compactly, or refused.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/api/dataset_answers.hpp"
#include "tabrix-core/api/error_body.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace desktop_forms_table {

using test::from_buffered;
using test::from_parsed;
using test::from_text;

using Row = test::TextRow;

// A row passes when its reader's result equals the third column, which holds either the record
// written back or the error's text, so accepted and refused inputs can share a table.
void expect_rows(std::span<const Row> rows) { test::expect_text_rows(rows); }

/// The editability as the desktop reads the manifest answer's member.
std::string editability_as_desktop(std::string_view text) {
  // Binding the dialect here gives the function the same shape as `from_parsed<T>`, so it can
  // stand in a row. Under this dialect an absent `update` or `insert` reads as null, where the
  // plain reader refuses it.
  return from_parsed<Editability>(text, json::kDesktopManifestDialect);
}

TEST(DesktopFormsTable, WriteTargetsSchedulesAndBindingSources) {
  // Which members are required depends on the kind: a text target needs `queryTextId`, a qvql
  // target needs `text`, a daily schedule needs `tz`. Absent `textHash` and `name` are written as
  // empty strings, while a null `connectionId` is left out. The buffered row puts `kind` last, so
  // the members before it must be held until the kind is known. The kind is written first wherever
  // it stood.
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
  // Lacks both `update` and `insert`. The plain reader must refuse it, and the desktop's reader
  // must turn it into the text below.
  constexpr const char* kNoUpdateKeys = R"({"direct":false,"keyFields":["id"],"delete":true,"reasons":[]})";
  // The same record with both members spelled as null. It serves as input and as expected output,
  // since a null permission is written out rather than dropped.
  constexpr const char* kNullUpdate = R"({"direct":false,"keyFields":["id"],"update":null,"insert":null,"delete":true,"reasons":[]})";
  // Absent and null differ for the settings: `{}` gives empty lists, but a null `actions` is
  // refused. An action must name its operation, while `enabled` and `notifyAuthorOnFailure` become
  // true when left out. The desktop's dialect relaxes little: `reasons` stays required, a string
  // is no boolean, and an `insert` without `required` is refused rather than read as null. The
  // array form still needs six elements, so the five-element row fails under both readers.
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

// A member of another type reads as none and leaves the others as they are; only an answer that
// is no object does not read.
TEST(DesktopFormsTable, AnswersOfTheLocalApiKeepTheMembersThatRead) {
  // A schema that reads back whole, needed because one that fails to read is dropped from the
  // answer and would leave nothing to compare.
  DatasetSchema fresh;
  fresh.dataset_id = 7;
  fresh.name = "Orders";
  fresh.fields.push_back(FieldDef{1, "id", FieldType::Number});
  // The writer's own text is spliced into both the inputs and the expected outputs, so these rows
  // depend on the answers' handling of a schema and not on how a schema is spelled.
  const std::string schema = json::write_json_text(fresh);
  // In the first row the string `"3"` is no generation and is dropped, yet `recordCount` 5 and the
  // schema stay. A negative generation, a fractional count and a schema with just its id each read
  // as none, leaving `{}`. A count of 0 is a value and is written. The error body keeps an unknown
  // top-level member such as `extra`, but an unknown one inside `detail` is lost:
  // `{"code":5,"x":1}` becomes `{}`, while a `detail` that is a string vanishes altogether.
  const Row rows[] = {
      {from_parsed<DatasetManifestAnswer>,
       R"({"lastOpenedAt":null,"manifestVersion":4,"generation":"3","recordCount":5,"schema":)" + schema +
           R"(,"mode":"view"})",
       R"({"recordCount":5,"schema":)" + schema + "}"},
      {from_parsed<DatasetManifestAnswer>, R"({"generation":-1,"recordCount":2.5,"schema":{"datasetId":7}})", "{}"},
      {from_parsed<DatasetManifestAnswer>, "[3,5]", "invalid type: sequence, expected struct DatasetManifestAnswer"},
      {from_parsed<DatasetPutAnswer>, R"({"schema":)" + schema + R"(,"generation":1,"manifestVersion":2,"recordCount":0})",
       R"({"schema":)" + schema + R"(,"generation":1,"manifestVersion":2,"recordCount":0})"},
      {from_parsed<DatasetPutAnswer>, R"({"schema":null,"generation":true})", "{}"},
      {from_parsed<ApiErrorBody>, R"({"error":"cell","message":"M","code":"cell"})",
       R"({"error":"cell","message":"M","code":"cell"})"},
      {from_parsed<ApiErrorBody>, R"({"detail":{"code":5,"x":1},"error":"badRequest","message":7,"extra":[1]})",
       R"({"error":"badRequest","detail":{},"extra":[1]})"},
      {from_parsed<ApiErrorBody>, R"({"detail":"no","message":"Not yours."})", R"({"message":"Not yours."})"},
      {from_parsed<ApiErrorBody>, "null", "invalid type: null, expected struct ApiErrorBody"},
  };
  expect_rows(rows);
}

TEST(DesktopFormsTable, ChangeRowsReceiptsAndProgress) {
  // A change row needs no more than its kind, and the rest is filled with zeros and empty
  // containers. Two rows with the same `rowIndex` are both kept, in order. A receipt may omit
  // `message` but not send it as null, must give `affected`, and has its outcome matched by case,
  // so `Ok` is refused. The run id is the largest unsigned 64-bit number, which would change if it
  // passed through a double.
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

  // Sets just what a waiting run knows. The remaining members must still appear in the text with
  // their defaults, and `failedStep` must be null, because 0 would be a valid step index.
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

  // Copied from the queued state, so run id 12, two steps and three incoming rows carry over, and
  // the rows split into 2 accepted and 1 rejected.
  WritebackProgress dry = queued;
  dry.status = "failed";
  dry.step_index = 1;
  dry.step_name = "Log change";
  dry.rows_ok = 2;
  dry.rows_rejected = 1;
  // Once set, the step is written as a plain number in the place where the queued form has null.
  dry.failed_step = 1;
  dry.failed_action_name = "Log change";
  // The quotes inside the message must come out escaped in the written text.
  dry.message = "The dry run of \"Log change\" passed; nothing was written.";
  dry.rejected = {RejectedRow{2, WriteOutcome::NotFound, "no row matched", "Close order"}};
  dry.dry_run = true;
  // The form writes `status` and this flag independently, so `failed` can stand beside a passed
  // dry run.
  dry.dry_run_passed = true;
  test::expect_form(dry,
                    R"({"writebackRunId":12,"status":"failed","stepCount":2,"stepIndex":1,"stepName":"Log change",)"
                    R"("rowsIn":3,"rowsOk":2,"rowsRejected":1,"failedStep":1,"failedActionName":"Log change",)"
                    R"("message":"The dry run of \"Log change\" passed; nothing was written.","rejected":[{"rowIndex":2,)"
                    R"("outcome":"notFound","message":"no row matched","actionName":"Close order"}],"dryRun":true,)"
                    R"("dryRunPassed":true})");
}

// Python's datetime converts each RFC 3339 text with an offset to UTC; ours must agree, and its
// written fraction must be the fewest of 3, 6 or 9 digits that hold the value exactly.
TEST(DesktopFormsTable, DateTimesAgreeWithPython) {
  // The expected answers are computed by Python at run time, so without the interpreter there is
  // nothing to compare with and the test is skipped.
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // The offsets are picked to move the date: `2024-02-29T23:59:59.25-00:01` becomes
  // `2024-03-01T00:00:59.250Z`, and the row at `-01:00` crosses into the year 2000. The first and
  // last years use `Z`, because any shift past them would leave the range Python's datetime can
  // hold. The fractions cover each written width: `.5` becomes `.500`, `.000100` keeps six digits,
  // and nine digits stay nine.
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
  // The script reads the inputs one per line and prints one line for each, in the same order.
  auto answer = test::python_output(kOracle, inputs);
  ASSERT_TRUE(answer) << "python3 failed";
  std::string ours;
  for (const std::string& in : inputs) {
    // The reader takes JSON, so the bare time is wrapped in quotes; none of the inputs holds a
    // character that would need escaping.
    auto t = json::read_json_text<UtcDateTime>("\"" + in + "\"");
    ASSERT_TRUE(t) << in << ": " << t.error().to_string();
    const std::string text = json::write_json_text(*t);
    // The written form is a JSON string. Dropping its first and last character removes the quotes,
    // and the newline matches the one Python's print adds.
    ours += text.substr(1, text.size() - 2) + "\n";
  }
  // Comparing the joined text in one go checks order and number of lines as well as each time.
  EXPECT_EQ(ours, *answer);
}

}  // namespace desktop_forms_table
}  // namespace tabrix::core
