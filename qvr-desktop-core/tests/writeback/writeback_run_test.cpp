// Runs of engine steps, connection steps that stop before writing and direct edits, against a
// stand-in local API that answers what the real one answers rarely: the progress reported, the
// rows gathered and the final status.
#include "writeback/writeback_run.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/scripted_reporting_api.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "writeback/connection_step_world.hpp"

namespace qvr::desktop {
namespace writeback_run_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::test::ScriptedReportingApi;

// The id is 30 fixed characters plus two digits taken from the length of the name: "First" has 5
// letters, so its id ends in 15. Names of equal length share an id, so tests must tell actions
// apart by name. The length has to be read before the name is moved away.
core::WriteAction run_action(std::string name, core::WriteTarget target,
                             core::WriteOperation operation = core::WriteOperation::Update) {
  core::WriteAction action;
  action.action_id = "0123456789abcdef0123456789abcd" + std::to_string(10 + name.size());
  action.name = std::move(name);
  action.operation = operation;
  action.target = std::move(target);
  return action;
}

core::WriteTarget run_replay() { return core::ReplayTarget{4, std::nullopt, "r"}; }

// Derives all values from the index, so a row can be recognized in a request body: index 3 gives
// row id 103, key {"id":3} and a new price of 30. The old values stay empty and the version is 2
// throughout.
std::vector<core::ChangeRow> run_rows(std::initializer_list<std::uint32_t> indexes) {
  std::vector<core::ChangeRow> rows;
  for (std::uint32_t index : indexes) {
    core::ChangeRow row;
    row.row_index = index;
    row.row_id = 100 + index;
    row.version = 2;
    row.key = json::Object{{"id", index}};
    row.new_ = json::Object{{"price", 10 * index}};
    rows.push_back(std::move(row));
  }
  return rows;
}

struct RunWorld {
  explicit RunWorld(const std::string& rules) : api(rules) {}

  // The numbers differ from each other (user 77, owner 12, dataset 34, run 5), so a value put in
  // the wrong member of a request or report shows up in the comparison.
  WritebackRunContext context(std::vector<core::ChangeRow> rows) {
    WritebackRunContext c;
    c.local_api = qvr::connect::ApiClient{api.base(), "key", "http://app.localhost",
                                          std::make_shared<qvr::platform::HttpClient>()};
    c.invoker_user_id = 77;
    c.invoker_email = "";
    // Holds a letter outside ASCII and a pair of quotes, to show that the claim in the header
    // survives both JSON escaping and the encoding around it.
    c.invoker_name = "Zoë \"Z\"";
    c.owner = 12;
    c.dataset_id = 34;
    c.run_id = 5;
    c.rows = std::move(rows);
    return c;
  }

  std::string run(const WritebackRunContext& context, const std::vector<WriteStep>& steps) {
    // The starting report that the run goes on to fill in. The step and row counts are set here by
    // the caller, and the run's later reports carry them on.
    core::WritebackProgress queued;
    queued.writeback_run_id = context.run_id;
    queued.status = "queued";
    queued.step_count = steps.size();
    queued.rows_in = context.rows.size();
    asio::io_context io;
    auto done = tabrix::store::test::run_on(io, run_writeback_task(context, steps, queued, sink));
    // Whoever follows the reports and whoever waits for the result must see the same end. Even a
    // run without steps has to report once, or there would be no last record to compare.
    EXPECT_EQ(json::write_json_text(log->records().back()), json::write_json_text(done)) << "the last report is the result";
    return json::write_json_text(done);
  }

  ScriptedReportingApi api;
  // Must be declared before the sink, because members are initialized in the order of their
  // declaration and the sink copies this pointer.
  std::shared_ptr<step_testing::StepProgressLog> log = std::make_shared<step_testing::StepProgressLog>();
  // The same log fills both places of the sink, so records() holds the stored reports and events()
  // what was sent to the windows.
  WritebackProgressSink sink{log, log};
};

// Builds the complete report as text, so the order of the members counts. The failed step is
// passed as text because it is either a number or the word null, and the rejected rows come as
// ready JSON without the outer brackets.
std::string progress_text(const char* status, int step_count, int step_index, const char* step_name, int rows_in,
                          int ok, int rejected_count, const char* failed_step, const char* failed_action,
                          const char* message, const char* rejected, bool dry = false, bool dry_passed = false) {
  return fmt::format(
      R"({{"writebackRunId":5,"status":"{}","stepCount":{},"stepIndex":{},"stepName":"{}","rowsIn":{},"rowsOk":{},)"
      R"("rowsRejected":{},"failedStep":{},"failedActionName":"{}","message":"{}","rejected":[{}],"dryRun":{},)"
      R"("dryRunPassed":{}}})",
      status, step_count, step_index, step_name, rows_in, ok, rejected_count, failed_step, failed_action, message,
      rejected, dry, dry_passed);
}

TEST(WritebackRun, RowsRejectedByStepsAreListedOnceInRowOrderWithTheirFirstRejection) {
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  // Each reply is used once, in this order, so the first answers step "First" and the second step
  // "Second". Row 4 is in neither reply.
  RunWorld w(R"([
    {"method": "POST", "path": "/v1/datasets/34/writeback/run", "times": 1, "json": {"receipts": [
      {"rowIndex": 1, "outcome": "ok", "affected": 1, "message": ""},
      {"rowIndex": 3, "outcome": "notFound", "affected": 0, "message": "gone"}]}},
    {"method": "POST", "path": "/v1/datasets/34/writeback/run", "times": 1, "json": {"receipts": [
      {"rowIndex": 3, "outcome": "error", "affected": 0, "message": "later"},
      {"rowIndex": 1, "outcome": "invalidValue", "affected": 0, "message": "bad price"}]}}
  ])");
  const std::vector<WriteStep> steps{EngineStep{run_action("First", run_replay())},
                                     EngineStep{run_action("Second", run_replay())}};
  // Row 1 passes the first step but is refused by the second, so it counts as rejected. Row 3 is
  // refused by both and keeps "gone" from the first. Row 4 is never refused and counts as ok
  // without a receipt. That makes 3 in, 1 ok and 2 rejected, listed by row index although the
  // first step refused row 3 before row 1 was refused.
  EXPECT_EQ(w.run(w.context(run_rows({1, 3, 4})), steps),
            progress_text("partial", 2, 1, "Second", 3, 1, 2, "null", "", "",
                          R"({"rowIndex":1,"outcome":"invalidValue","message":"bad price","actionName":"Second"},)"
                          R"({"rowIndex":3,"outcome":"notFound","message":"gone","actionName":"First"})"));
  // "running" as each step starts, then the end; every report also went to the windows.
  const auto records = w.log->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(json::write_json_text(records[0]), progress_text("running", 2, 0, "First", 3, 0, 0, "null", "", "", ""));
  // Row 3 has already been refused at this point, but the running report still shows 0 ok and 0
  // rejected: the rows are summed up at the end.
  EXPECT_EQ(json::write_json_text(records[1]), progress_text("running", 2, 1, "Second", 3, 0, 0, "null", "", "", ""));
  ASSERT_EQ(w.log->events().size(), 3u);
  EXPECT_EQ(w.log->events()[1], "writeback_progress " + json::write_json_text(records[1]));
  // The claim of who runs the action, in the header, decodes to its seven members in order.
  const auto first = w.api.next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line(), "POST /v1/datasets/34/writeback/run?owner=12");
  const std::optional<std::string> claim = first->header("x-qvr-writeback");
  ASSERT_TRUE(claim);
  // The claim travels in a header, so it uses the URL-safe alphabet without padding.
  EXPECT_EQ(claim->find_first_of("=+/"), std::string::npos) << *claim;
  // The owner from the context appears as the tenant, and the action id ends in 15 because it
  // belongs to "First".
  EXPECT_EQ(core::decode_base64url(*claim),
            R"({"runId":5,"tenantId":12,"datasetId":34,"actionId":"0123456789abcdef0123456789abcd15",)"
            R"("invokerUserId":77,"invokerEmail":"","invokerName":"Zoë \"Z\""})");
  EXPECT_EQ(first->body,
            R"({"rows":[{"rowIndex":1,"kind":"update","rowId":101,"version":2,"key":{"id":1},"old":{},"new":{"price":10},"cleared":[]},)"
            R"({"rowIndex":3,"kind":"update","rowId":103,"version":2,"key":{"id":3},"old":{},"new":{"price":30},"cleared":[]},)"
            R"({"rowIndex":4,"kind":"update","rowId":104,"version":2,"key":{"id":4},"old":{},"new":{"price":40},"cleared":[]}]})");
}

TEST(WritebackRun, AStepThatFailsBeforeItsWriteStopsTheRunThere) {
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  RunWorld w(R"([
    {"method": "POST", "path": "/v1/datasets/34/writeback/run", "json": {"receipts": [
      {"rowIndex": 3, "outcome": "notFound", "affected": 0, "message": "gone"}]}}
  ])");
  // A connection step with an empty id has nowhere to write, so it fails before it reaches a
  // database. Its two actions show how a step's name and the name of its first action are used
  // differently below.
  ConnectionStep unplaced{"", {run_action("Save here", core::TableTarget{}), run_action("And here", core::TableTarget{})}};
  const std::vector<WriteStep> steps{EngineStep{run_action("First", run_replay())}, unplaced,
                                     EngineStep{run_action("Third", run_replay())}};
  // Has to exist before the run starts, since it collects the trace events raised while it is
  // alive.
  core::trace::test::CaptureEvents events;
  const std::string message =
      "'Save here' writes to a workspace data source, which runs on the website; on this computer an action "
      "writes through a connection here.";
  // A failed run counts no row as ok. Row 1 had no refusal so far and becomes "skipped" under
  // "Save here", the first action of the failed step, while row 3 keeps its refusal from "First".
  // The failed action name is that of the whole step, with both actions in it.
  EXPECT_EQ(w.run(w.context(run_rows({1, 3})), steps),
            progress_text("failed", 3, 1, "Save here, And here", 2, 0, 2, "1", "Save here, And here", message.c_str(),
                          R"({"rowIndex":1,"outcome":"skipped","message":"The run stopped at this step.","actionName":"Save here"},)"
                          R"({"rowIndex":3,"outcome":"notFound","message":"gone","actionName":"First"})"));
  ASSERT_TRUE(w.api.next_request());
  // No waiting is needed, because the run has already finished when the requests are looked at.
  EXPECT_FALSE(w.api.next_request(std::chrono::milliseconds(0))) << "the third step never started";
  std::vector<std::string> warnings;
  for (const auto& e : events.events()) {
    // Other parts of the program may trace during the run, and only the write-back's own events
    // are compared.
    if (e.target != "qvr_desktop_core::writeback") continue;
    // The values are read by position: run, dataset and step as unsigned 64-bit numbers, then the
    // message as a string. Changing their order or type at the place that traces them makes
    // std::get throw here.
    warnings.push_back(e.message + " run=" + std::to_string(std::get<std::uint64_t>(e.values[0])) + " dataset=" +
                       std::to_string(std::get<std::uint64_t>(e.values[1])) + " step=" +
                       std::to_string(std::get<std::uint64_t>(e.values[2])) + " message=" +
                       std::get<std::string>(e.values[3]));
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"a write-back run failed run=5 dataset=34 step=1 message=" + message});
}

TEST(WritebackRun, AnEngineStepRefusedForItsAuthorSaysWhoseItIs) {
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  // The first run gets the 409 reply, which is used once, and the second gets the 403.
  RunWorld w(R"([
    {"method": "POST", "path": "/v1/datasets/34/writeback/run", "times": 1, "status": 409,
     "json": {"error": "conflict", "detail": {"code": "authorNotYou"}, "message": "Not yours."}},
    {"method": "POST", "path": "/v1/datasets/34/writeback/run", "status": 403,
     "json": {"error": "forbidden", "message": "You may not run it."}}
  ])");
  const char* author =
      "'Theirs' was written by someone else, so it runs only where they are signed in.";
  // The code "authorNotYou" is replaced by a sentence that names the action, and the server's "Not
  // yours." is not shown. Failed step 0 is a real index here, distinct from the null of a run that
  // did not fail.
  EXPECT_EQ(w.run(w.context(run_rows({2})), {EngineStep{run_action("Theirs", run_replay())}}),
            progress_text("failed", 1, 0, "Theirs", 1, 0, 1, "0", "Theirs", author,
                          R"({"rowIndex":2,"outcome":"skipped","message":"The run stopped at this step.","actionName":"Theirs"})"));
  // A refusal without that code passes the server's own message on unchanged.
  EXPECT_EQ(w.run(w.context(run_rows({2})), {EngineStep{run_action("Theirs", run_replay())}}),
            progress_text("failed", 1, 0, "Theirs", 1, 0, 1, "0", "Theirs", "You may not run it.",
                          R"({"rowIndex":2,"outcome":"skipped","message":"The run stopped at this step.","actionName":"Theirs"})"));
}

TEST(WritebackRun, ADirectEditGivesEachRowItsReceiptByPosition) {
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  // Two receipts answer three rows, and their ids "a" and "b" are not the ones sent, so only the
  // position can tie a receipt to a row.
  RunWorld w(R"([
    {"method": "POST", "path": "/v1/datasets/34/commit", "times": 1, "json": {"receipts": [
      {"operationId": "a", "status": "applied"}, {"operationId": "b", "status": "noOp"}]}},
    {"method": "POST", "path": "/v1/datasets/34/commit", "times": 1, "json": {"committed": true}}
  ])");
  std::vector<core::ChangeRow> rows = run_rows({0, 1, 2});
  // "price" is both changed and cleared, and clearing wins: the body below sends null instead of
  // 10. It keeps its place as the first field, and "note", which had no new value, is added after
  // it.
  rows[1].cleared = {"note", "price"};
  rows[2].kind = core::WriteOperation::Delete;
  const char* none = "The local store answered no receipt.";
  // Rows 0 and 1 take "applied" and "noOp", both of which count as ok. Row 2 is left without a
  // receipt and is listed as an error, which makes the run partial and not failed, because the
  // step itself was carried out.
  EXPECT_EQ(w.run(w.context(rows), {DirectEditStep{}}),
            progress_text("partial", 1, 0, "Direct edit", 3, 2, 1, "null", "", "",
                          fmt::format(R"({{"rowIndex":2,"outcome":"error","message":"{}","actionName":"Direct edit"}})", none)
                              .c_str()));
  const auto commit = w.api.next_request();
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->line(), "POST /v1/datasets/34/commit?owner=12");
  // The operation ids combine the run and the row, so run 5 and row 2 give "writeback-5-direct-2".
  // The deletion sends no fields, although its row still carries a new price of 20.
  EXPECT_EQ(commit->body,
            R"({"operations":[{"operationId":"writeback-5-direct-0","recordId":100,"editedFromVersion":2,"fields":{"price":0}},)"
            R"({"operationId":"writeback-5-direct-1","recordId":101,"editedFromVersion":2,"fields":{"price":null,"note":null}},)"
            R"({"operationId":"writeback-5-direct-2","recordId":102,"editedFromVersion":2,"delete":true}],"writebackRunId":5})");
  // No receipts at all: every row is listed.
  EXPECT_EQ(w.run(w.context(run_rows({0, 1})), {DirectEditStep{}}),
            progress_text("partial", 1, 0, "Direct edit", 2, 0, 2, "null", "", "",
                          fmt::format(R"({{"rowIndex":0,"outcome":"error","message":"{0}","actionName":"Direct edit"}},)"
                                      R"({{"rowIndex":1,"outcome":"error","message":"{0}","actionName":"Direct edit"}})",
                                      none)
                              .c_str()));
}

TEST(WritebackRun, ARunWithoutStepsSucceedsAtOnce) {
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  RunWorld w("[]");
  // With nothing to refuse it, the row counts as ok. The step count is 0, and the index and name
  // keep their empty starting values.
  EXPECT_EQ(w.run(w.context(run_rows({0})), {}), progress_text("succeeded", 0, 0, "", 1, 1, 0, "null", "", "", ""));
  // Only the final report is made, since "running" is reported when a step starts.
  EXPECT_EQ(w.log->records().size(), 1u);
}

}  // namespace writeback_run_test
}  // namespace qvr::desktop
