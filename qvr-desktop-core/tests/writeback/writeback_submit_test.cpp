// `writeback_submit` from the manifest to the run's last report: against a stand-in local API for
// the refusals and the direct edit, and end to end against the program and PostgreSQL for a
// connection step that waits for approval, is approved as shown and then writes.
#include "qvr-desktop-core/writeback/writeback_submit.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "approvals/text_rules.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/scripted_reporting_api.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "writeback/connection_step_world.hpp"

namespace qvr::desktop {
namespace writeback_submit_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::test::ScriptedReportingApi;

struct SubmitWorld {
  SubmitWorld(std::uint16_t port, std::string key, std::string origin,
              std::shared_ptr<tabrix::engine::Engine> engine = nullptr) {
    host->port_ = port;
    host->launch_key_ = std::move(key);
    host->engine_ = std::move(engine);
    state = DesktopState::open({data.path(), std::move(origin), host, clock});
  }

  /// The submit's answer as compact JSON, the events sent before it came, then the run driven to
  /// its end.
  std::string submit(std::uint64_t owner, std::uint64_t dataset, std::vector<core::ChangeRow> rows,
                     std::vector<std::string>* before_reply = nullptr) {
    // Built anew for each submit, but `windows` is shared by them all, so the log holds the events
    // of every submit made in this world, in order.
    WritebackServices services;
    services.credentials = credentials;
    services.connect = connect;
    services.windows = windows;
    asio::io_context io;
    // `run_on` comes back with the submit's answer, while the run it started can still have work
    // waiting on `io`.
    auto answer = tabrix::store::test::run_on(
        io, writeback_submit(state, std::move(services), owner, dataset, core::ChangeSet{std::move(rows)}));
    // Has to be copied before `io` runs again, or it would also hold the events sent after the
    // reply.
    if (before_reply != nullptr) *before_reply = windows->events();
    // A stopped `io_context` returns from `run()` at once, so without the restart the rest of the
    // run would not be carried out. `run()` then returns when no work is left, which is why
    // callers can look at the final event straight away.
    io.restart();
    io.run();
    // An accepted submit and a refusal both become text, so a test compares the whole answer, code
    // and message included, with one string.
    return answer ? json::write_json_text(*answer) : json::to_compact(connect::cmd_error_value(answer.error()));
  }

  // Declared first and so destroyed last: the world lets go of its state before the folder the
  // state was opened on.
  tabrix::core::test::TempFolder data;
  std::shared_ptr<testing::FakeLibraryHost> host = std::make_shared<testing::FakeLibraryHost>();
  // Stands still unless a test advances it, so times taken from it differ between two submits only
  // where a test wants them to.
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'767'323'045)));
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<step_testing::StepProgressLog> windows = std::make_shared<step_testing::StepProgressLog>();
  std::shared_ptr<const qvr::platform::CredentialStore> credentials = qvr::platform::make_memory_credential_store();
  qvr::connect::ConnectOptions connect;
};

core::ChangeRow submit_row(std::uint32_t index, core::WriteOperation kind = core::WriteOperation::Update) {
  core::ChangeRow row;
  row.row_index = index;
  row.kind = kind;
  row.row_id = 10 + index;
  row.version = 1;
  row.key = json::Object{{"id", index}};
  row.new_ = json::Object{{"price", 5}};
  return row;
}

// The dataset number picks the case. 1 is not found, 2 has no editability and 7 has one that is
// text. 3 takes direct updates and deletes but says nothing of inserts. 4 has neither direct edits
// nor a writeback, and 5 has a writeback whose `keyFields` is a number. 6 takes direct edits and
// has a single action, for deletes. It is also the only one with a commit rule, and that rule
// gives two receipts however many rows are sent.
constexpr const char* kSubmitRules = R"([
  {"path": "/v1/datasets/1/manifest", "status": 404, "json": {"error": "notFound", "message": "There is no dataset 1."}},
  {"path": "/v1/datasets/2/manifest", "json": {"schema": {"datasetId": 2}}},
  {"path": "/v1/datasets/3/manifest", "json": {"schema": {"datasetId": 3},
    "editability": {"direct": true, "keyFields": [], "update": {"fields": ["price"], "clearable": []}, "delete": true, "reasons": []}}},
  {"path": "/v1/datasets/4/manifest", "json": {"schema": {"datasetId": 4},
    "editability": {"direct": false, "keyFields": ["id"], "update": {"fields": ["price"], "clearable": []}, "delete": false, "reasons": []}}},
  {"path": "/v1/datasets/5/manifest", "json": {"schema": {"datasetId": 5, "writeback": {"keyFields": 7}},
    "editability": {"direct": false, "keyFields": ["id"], "update": {"fields": ["price"], "clearable": []}, "delete": false, "reasons": []}}},
  {"path": "/v1/datasets/6/manifest", "json": {"schema": {"datasetId": 6, "writeback": {"keyFields": ["id"], "actions": [
      {"name": "Gone", "operation": "delete", "target": {"kind": "replay", "replayQueryId": 1, "name": "r"}}]}},
    "editability": {"direct": true, "keyFields": [], "update": {"fields": ["price"], "clearable": []}, "delete": true, "reasons": []}}},
  {"path": "/v1/datasets/7/manifest", "json": {"editability": "no"}},
  {"method": "POST", "path": "/v1/datasets/6/commit", "json": {"receipts": [
      {"operationId": "a", "status": "applied"}, {"operationId": "b", "status": "noOp"}]}}
])";

// One world serves the whole test, because the numbering is what it checks: the seven refusals
// come first, and the first accepted submit must still get number 1.
TEST(WritebackSubmit, RefusalsComeBeforeANumberIsTakenAndRunsAreNumberedInTurn) {
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  ScriptedReportingApi api(kSubmitRules);
  SubmitWorld w(api.port(), "key", "http://app.localhost");
  const std::string no_editability = R"({"code":"failed","message":"The dataset's manifest has no editability."})";
  const std::string no_actions = R"({"code":"noActions","message":"Nothing on this dataset writes these rows."})";
  const struct {
    std::uint64_t dataset;
    std::vector<core::ChangeRow> rows;
    std::string answer;
  } refusals[] = {
      {1, {submit_row(0)}, R"({"code":"notFound","message":"There is no dataset 1."})"},
      {2, {submit_row(0)}, no_editability},
      {7, {submit_row(0)}, no_editability},
      {3, {}, R"({"code":"invalidChangeSet","message":"The save has no rows."})"},
      // Absent "insert" reads as none.
      {3, {submit_row(0, core::WriteOperation::Insert)},
       R"({"code":"invalidChangeSet","message":"Rows can't be added to this dataset.","detail":{"rowIndex":0,"field":"","code":"insertNotAllowed"}})"},
      // No "writeback", or one that does not read: no actions.
      {4, {submit_row(0)}, no_actions},
      {5, {submit_row(0)}, no_actions},
  };
  // The dataset number is printed on a failure. Dataset 3 is there twice, so its two cases are
  // told apart by the expected answer.
  for (const auto& c : refusals) EXPECT_EQ(w.submit(12, c.dataset, c.rows), c.answer) << c.dataset;
  EXPECT_EQ(w.windows->events(), std::vector<std::string>{}) << "nothing announced";

  // A direct dataset whose only action deletes: an update runs the direct edit alone.
  std::vector<std::string> before_reply;
  // Two rows, to match the two receipts of the scripted commit.
  EXPECT_EQ(w.submit(12, 6, {submit_row(0), submit_row(1)}, &before_reply), R"({"writebackRunId":1})");
  const std::string queued =
      R"(writeback_progress {"writebackRunId":1,"status":"queued","stepCount":1,"stepIndex":0,"stepName":"Direct edit",)"
      R"("rowsIn":2,"rowsOk":0,"rowsRejected":0,"failedStep":null,"failedActionName":"","message":"","rejected":[],)"
      R"("dryRun":false,"dryRunPassed":false})";
  // Fatal, because `front()` on an empty vector is undefined. Only the first event is compared, as
  // more of them may have been sent by the time the reply came.
  ASSERT_FALSE(before_reply.empty());
  EXPECT_EQ(before_reply.front(), queued) << "announced before the reply";
  // `rowsOk` is 2 although the receipts say `applied` and `noOp`: a row that needed no change
  // counts as written.
  const std::string succeeded =
      R"({"writebackRunId":1,"status":"succeeded","stepCount":1,"stepIndex":0,"stepName":"Direct edit",)"
      R"("rowsIn":2,"rowsOk":2,"rowsRejected":0,"failedStep":null,"failedActionName":"","message":"","rejected":[],)"
      R"("dryRun":false,"dryRunPassed":false})";
  // Compares the full log, so a missing, repeated or extra event fails as well as a wrong one. The
  // refusals before it must have left nothing there.
  EXPECT_EQ(w.windows->events(),
            (std::vector<std::string>{
                queued,
                R"(writeback_progress {"writebackRunId":1,"status":"running","stepCount":1,"stepIndex":0,"stepName":"Direct edit",)"
                R"("rowsIn":2,"rowsOk":0,"rowsRejected":0,"failedStep":null,"failedActionName":"","message":"","rejected":[],)"
                R"("dryRun":false,"dryRunPassed":false})",
                "writeback_progress " + succeeded}));
  // The kept progress must equal the last event without its `writeback_progress ` prefix, so a
  // window that asks later sees what the event said.
  auto last = find_writeback_progress(*w.state->writeback_runs(), 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(json::write_json_text(*last), succeeded);

  EXPECT_EQ(w.submit(12, 6, {submit_row(0)}), R"({"writebackRunId":2})");
  // A refusal between two accepted submits: the next one gets 3, so this one used up no number.
  EXPECT_EQ(w.submit(12, 4, {submit_row(0)}), no_actions);
  EXPECT_EQ(w.submit(12, 6, {submit_row(0)}), R"({"writebackRunId":3})");
  auto missing = find_writeback_progress(*w.state->writeback_runs(), 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(json::to_compact(connect::cmd_error_value(missing.error())),
            R"({"code":"notFound","message":"There is no write-back run 99 in this session."})");
}

TEST(WritebackSubmit, AnUnreachableLocalApiRefusesTheSubmit) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port. It is read while the acceptor is open, and the
    // end of the block closes the acceptor, which leaves nothing of this test listening there.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  SubmitWorld w(port, "key", "http://app.localhost");
  EXPECT_EQ(w.submit(12, 6, {submit_row(0)}),
            R"({"code":"unreachable","message":"The app's local store did not answer."})");
  EXPECT_EQ(w.windows->events(), std::vector<std::string>{});
}

using namespace step_testing;

// Runs the submit against the program and a PostgreSQL table. `dataset_with` has to be called
// before `row`, since `row` takes record ids and versions from the receipts it keeps. Each test
// uses its own table name and dataset.
class WritebackSubmitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed `ASSERT` in `SetUp` also keeps the test body from running, so the bodies
    // can rely on the program and the connection `pg`.
    if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
    if (!core::test::TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_EQ(step_program().failure(), "");
    step_connection("pg", step_pg().port());
  }

  /// A fresh dataset whose one write action is `action`, holding rows id 1 and 2 of its own, so
  /// that a direct edit it may also get has rows to change.
  std::uint64_t dataset_with(const core::WriteAction& action) {
    const std::uint64_t dataset = step_dataset();
    step_call("PUT", fmt::format("datasets/{}/writeback?owner={}", dataset, kStepOwner),
              R"({"keyFields":["id"],"actions":[]})");
    step_call("PUT", fmt::format("datasets/{}/writeback/external?owner={}", dataset, kStepOwner),
              R"({"action":)" + json::write_json_text(action) + "}");
    const json::Value inserted = step_call(
        "POST", fmt::format("datasets/{}/commit?owner={}", dataset, kStepOwner),
        R"({"operations":[{"operationId":"i1","fields":{"id":1,"price":10}},{"operationId":"i2","fields":{"id":2,"price":20}}]})");
    const json::Value* receipts = inserted.if_object() ? inserted.if_object()->find("receipts") : nullptr;
    // Throws because gtest's fatal assertions need a function that returns void, and this one
    // returns the dataset.
    if (!receipts || !receipts->if_array() || receipts->if_array()->size() != 2)
      throw std::runtime_error("no receipts in " + json::to_compact(inserted));
    // Kept in the order of the operations: receipt 0 is for id 1 and receipt 1 for id 2.
    receipts_ = *receipts->if_array();
    return dataset;
  }

  /// The update of dataset row `index` (id `index` + 1) to `price`, at the record the dataset holds.
  core::ChangeRow row(std::uint32_t index, int price) const {
    // `row(1, 22)` is dataset row 1, id 2, new price 22. `index` must be 0 or 1, as there are two
    // receipts. They are not refreshed after a save, so every row carries the version its insert
    // was given.
    core::ChangeRow r = step_row(index, static_cast<int>(index) + 1, price);
    const json::Object& receipt = *receipts_[index].if_object();
    r.row_id = *receipt.find("recordId")->if_unsigned();
    r.version = *receipt.find("version")->if_unsigned();
    return r;
  }

  /// A submitting world over the program, its engine and the step's credentials.
  std::unique_ptr<SubmitWorld> world() {
    // Passing `step_engine()` makes the submit and the helpers work on the same engine, so
    // `submit_pending` can find what a run recorded and an approval saved there reaches the next
    // run.
    auto w = std::make_unique<SubmitWorld>(step_program().port(), step_program().key(), kStepOrigin, step_engine());
    w->credentials = step_credentials();
    // The pool belongs to the fixture and so outlives the world, which is local to the test body.
    w->connect.resolver = qvr::platform::system_host_resolver(pool_);
    return w;
  }

 private:
  json::Array receipts_;
  std::shared_ptr<qvr::platform::BlockingPool> pool_ = std::make_shared<qvr::platform::BlockingPool>(1);
};

// The pending entry of action `action_id` on connection pg, or none.
std::optional<connect::PendingAction> submit_pending(const std::string& action_id) {
  asio::io_context io;
  auto state = run_on(io, load_connection_writeback(step_engine()->store(), std::nullopt, "pg"));
  // A failed load throws, so an empty result can only mean that the action has no pending entry.
  if (!state) throw std::runtime_error(state.error().message);
  for (const connect::PendingAction& p : state->pending_actions) {
    if (p.action_id == action_id) return p;
  }
  return std::nullopt;
}

// Shortens an event to its status, with the message after it if there is one: `queued` for an
// empty message, `failed: ...` for a failure.
std::string submit_status(const std::string& event) {
  // The JSON begins after the first space, the one behind the event's name. Later spaces, as in a
  // step name, stay part of it.
  auto parsed = json::parse_value(event.substr(event.find(' ') + 1));
  const std::string status(*parsed->if_object()->find_text("status"));
  const auto message = parsed->if_object()->find_text("message");
  return message && !message->empty() ? status + ": " + std::string(*message) : status;
}

TEST_F(WritebackSubmitEndToEnd, AnActionWaitsForApprovalHereThenWritesEveryRowWithItsAudit) {
  step_table("prices_submit", 3);
  const std::string before = step_digest("prices_submit");
  const core::WriteAction action = step_update(41, "Update price", "prices_submit");
  const std::uint64_t dataset = dataset_with(action);
  const std::unique_ptr<SubmitWorld> world_of_test = world();
  SubmitWorld& w = *world_of_test;

  std::vector<std::string> before_reply;
  // The submit is accepted and numbered even though the action is not approved. The missing
  // approval shows only afterwards, as the failure of the run.
  EXPECT_EQ(w.submit(kStepOwner, dataset, {row(0, 11), row(1, 22)}, &before_reply), R"({"writebackRunId":1})");
  ASSERT_FALSE(before_reply.empty());
  EXPECT_EQ(submit_status(before_reply.front()), "queued");
  const std::string not_approved =
      "failed: 'Update price' isn't approved on this computer for pg. Open the connection, approve it, and save again.";
  std::vector<std::string> statuses;
  for (const std::string& e : w.windows->events()) statuses.push_back(submit_status(e));
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", not_approved}));
  EXPECT_EQ(step_digest("prices_submit"), before) << "nothing written";
  const std::optional<connect::PendingAction> first = submit_pending(action.action_id);
  ASSERT_TRUE(first);

  // Without this the second sighting would have the same time as the first, and the check on
  // `last_seen_at` could not tell them apart.
  w.clock->advance(std::chrono::minutes(5));
  EXPECT_EQ(w.submit(kStepOwner, dataset, {row(0, 11), row(1, 22)}), R"({"writebackRunId":2})");
  // The log now holds the events of both runs, so the last one belongs to run 2.
  EXPECT_EQ(submit_status(w.windows->events().back()), not_approved);
  const std::optional<connect::PendingAction> second = submit_pending(action.action_id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first_seen_at, first->first_seen_at) << "the same action keeps its first sighting";
  EXPECT_NE(second->last_seen_at, first->last_seen_at);
  EXPECT_EQ(step_digest("prices_submit"), before);

  // Approved as shown, the next save writes.
  {
    asio::io_context io;
    // The approval names the hash from the pending entry and not one worked out here, so it covers
    // the action as it was recorded.
    const std::string hash = second->action_hash;
    // Captures by reference, which holds because `run_on` finishes the update inside this block.
    WritebackChange approve = [&](connect::ConnectionWriteback& state) {
      return approve_write_action(state, action.action_id, hash, *core::UtcDateTime::from_unix_seconds(1'767'400'000));
    };
    auto saved = run_on(io, update_connection_writeback(*step_engine(), std::nullopt, "pg", std::move(approve)));
    ASSERT_TRUE(saved) << saved.error().message;
  }
  EXPECT_EQ(w.submit(kStepOwner, dataset, {row(0, 11), row(1, 22)}), R"({"writebackRunId":3})");
  auto last = find_writeback_progress(*w.state->writeback_runs(), 3);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, "succeeded") << json::write_json_text(*last);
  EXPECT_EQ(last->rows_ok, 2u);
  // Id 3 was not in the save and keeps 30, so the update reached only the rows it was given.
  EXPECT_EQ(step_sql("SELECT string_agg(id || '=' || price, ',' ORDER BY id) FROM prices_submit;"), "1=11,2=22,3=30\n");
  std::vector<std::string> audited;
  for (const core::WritebackAuditEntry& entry : step_audit(dataset)) {
    // Limited to run 3 and this action, so entries of the earlier failed runs or of another step
    // can't disturb the comparison.
    if (entry.run_id == 3 && entry.action_name == "Update price") {
      audited.push_back(fmt::format("{} {} {}", entry.row_index, json::write_json_text(entry.outcome), entry.affected));
    }
  }
  EXPECT_EQ(audited, (std::vector<std::string>{R"(0 "ok" 1)", R"(1 "ok" 1)"}));
}

TEST_F(WritebackSubmitEndToEnd, APassedDryRunStopsTheRunWithoutAWarningAndTheNextSaveWrites) {
  step_table("prices_submit_dry", 2);
  const std::string before = step_digest("prices_submit_dry");
  core::WriteAction action = step_update(42, "Dry price", "prices_submit_dry");
  // Set before the action is stored and approved, so that both see the same action with its dry
  // run on.
  action.dry_run = true;
  const std::uint64_t dataset = dataset_with(action);
  // Approved beforehand, or the run would stop at the missing approval and never reach the dry
  // run.
  step_approve({action});
  const std::unique_ptr<SubmitWorld> w = world();
  // Has to exist before the submit to catch what the run logs.
  core::trace::test::CaptureEvents events;
  EXPECT_EQ(w->submit(kStepOwner, dataset, {row(0, 11), row(1, 22)}), R"({"writebackRunId":1})");
  auto last = find_writeback_progress(*w->state->writeback_runs(), 1);
  ASSERT_TRUE(last);
  // A passed dry run still ends as `failed`, with `failedStep` 0, and only `dryRunPassed` and the
  // message tell it from a real failure. `stepCount` is filled in from the result itself, so this
  // test doesn't fix its value. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(json::write_json_text(*last),
            fmt::format(R"({{"writebackRunId":1,"status":"failed","stepCount":{},"stepIndex":0,"stepName":"Dry price",)"
                        R"("rowsIn":2,"rowsOk":2,"rowsRejected":0,"failedStep":0,"failedActionName":"Dry price",)"
                        R"("message":"Dry run of Dry price passed and nothing was written. Its dry run is now off: save )"
                        R"(again to write.","rejected":[],"dryRun":true,"dryRunPassed":true}})",
                        last->step_count));
  EXPECT_EQ(step_digest("prices_submit_dry"), before) << "rolled back";
  for (const auto& e : events.events()) EXPECT_NE(e.level, core::trace::Level::Warn) << e.message;
  // Its dry run is off now: the same save writes.
  EXPECT_EQ(w->submit(kStepOwner, dataset, {row(0, 11), row(1, 22)}), R"({"writebackRunId":2})");
  last = find_writeback_progress(*w->state->writeback_runs(), 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, "succeeded") << json::write_json_text(*last);
  // The test never changes the action after the first save, so it was the passed run that turned
  // the dry run off.
  EXPECT_FALSE(last->dry_run);
  EXPECT_EQ(step_sql("SELECT string_agg(id || '=' || price, ',' ORDER BY id) FROM prices_submit_dry;"), "1=11,2=22\n");
}

}  // namespace writeback_submit_test
}  // namespace qvr::desktop
