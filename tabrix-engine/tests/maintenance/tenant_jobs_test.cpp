// The built-in jobs of a workspace: ensuring them in the jobs document, when one is due, running
// one through its body and forming its outcome, recording outcomes against other writers, and the
// bodies of the saved-version expiry and the run-log trim.
#include "tabrix-engine/maintenance/tenant_jobs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "maintenance/jobs_fixture.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::JobEntry;
using core::JobsDocument;
using core::JobStatus;
using core::trace::test::CaptureEvents;
using test::at;
namespace schedule = core::schedule;

// Each helper drives one coroutine of the engine to its end through the fixture's run and works on
// tenant 3, the same tenant whose document put_jobs and jobs use in these tests. Tests can
// therefore store a document, call a helper and compare what is stored afterwards.
class TenantJobsTest : public ::testing::Test, protected test::JobsFixture {
 protected:
  std::expected<JobsDocument, EngineError> ensure() { return run(ensure_tenant_jobs(*engine, 3)); }
  std::expected<void, EngineError> record(const std::vector<JobOutcome>& outcomes) {
    return run(record_job_outcomes(*engine, 3, outcomes));
  }
  // The pass start and the 5s budget together decide how much time a body is given. Leaving
  // pass_start out starts the pass at the clock's present time, so the whole budget remains; an
  // earlier time point makes part of it count as spent.
  JobOutcome run_job(std::string_view name, const JobEntry& entry, const TenantJobBodies& bodies = {},
                     std::optional<std::chrono::steady_clock::time_point> pass_start = std::nullopt) {
    return run(run_tenant_job(engine, 3, name, entry, report, pass_start.value_or(clock->now()), 5s, bodies));
  }
  // Shared by all run_job calls of one test, so counts add up across them. GoogleTest builds a new
  // fixture for each test, which starts it afresh.
  MaintenanceReport report;
};

// Fields not set here keep their defaults, so a test that compares whole entries also checks that
// nothing else was touched. Without next_due the entry has no due time, and such a job is not due
// at any time.
JobEntry entry(core::Schedule s, std::optional<core::UtcDateTime> next_due = std::nullopt) {
  JobEntry e;
  e.schedule = std::move(s);
  e.next_due_at = next_due;
  return e;
}

TEST_F(TenantJobsTest, AnAbsentDocumentGetsTheFiveBuiltInJobsDueNowAndIsNotWrittenAgain) {
  const std::vector<TenantJob> table = {
      {"saved-version-expiry", schedule::Every{900}}, {"retention", schedule::Daily{"00:10", "UTC"}},
      {"source-changes", schedule::Every{30}},        {"datasets", schedule::Every{60}},
      {"run-log-trim", schedule::Every{900}},
  };
  // The comparison is of vectors, so the order of the table is checked as well as its names and
  // schedules.
  EXPECT_EQ(default_tenant_jobs(), table);

  set_now("2025-03-01T10:00:00Z");
  auto made = ensure();
  ASSERT_TRUE(made) << made.error().to_string();
  JobsDocument expected;
  // A new entry is due at the moment it is made, whatever its schedule: even the daily retention
  // job is due at 10:00 here and does not wait for the next 00:10.
  for (const TenantJob& job : table) expected[std::string(job.name)] = entry(job.schedule, at("2025-03-01T10:00:00Z"));
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(jobs(), expected);
  // Pins the stored text itself, not just a round trip: names in sorted order, and no keys for a
  // last run, message, cursor or sources that are not set. A change of key names or order fails
  // here even if reading back still works.
  EXPECT_EQ(*bytes(tenant_jobs_path(3)),
            R"({"datasets":{"schedule":{"kind":"every","interval":60},"nextDueAt":"2025-03-01T10:00:00Z",)"
            R"("lastStatus":"never"},"retention":{"schedule":{"kind":"daily","at":"00:10","tz":"UTC"},)"
            R"("nextDueAt":"2025-03-01T10:00:00Z","lastStatus":"never"},"run-log-trim":{"schedule":)"
            R"({"kind":"every","interval":900},"nextDueAt":"2025-03-01T10:00:00Z","lastStatus":"never"},)"
            R"("saved-version-expiry":{"schedule":{"kind":"every","interval":900},"nextDueAt":)"
            R"("2025-03-01T10:00:00Z","lastStatus":"never"},"source-changes":{"schedule":{"kind":"every",)"
            R"("interval":30},"nextDueAt":"2025-03-01T10:00:00Z","lastStatus":"never"}})");

  // An hour passes before the second call, so due times worked out anew from the clock would
  // differ from the stored ones. The equal write count shows that a complete document is not even
  // rewritten with the same content.
  const auto writes = faults->writes_seen();
  clock->advance(1h);
  EXPECT_EQ(ensure().value(), expected);
  EXPECT_EQ(faults->writes_seen(), writes);
}

// Covers an entry under a built-in name whose schedule differs from the table, a built-in job that
// is absent, and a name the table does not know, all in one document.
TEST_F(TenantJobsTest, AStoredScheduleIsPutBackAndDueByTheBuiltInOneWhileOtherNamesStayAsTheyAre) {
  struct Case {
    const char* label;
    std::optional<core::UtcDateTime> last_run;
    core::UtcDateTime due;
  };
  // The new due time follows from the last run, not from the present: after a run at 08:00 on 1
  // March the next 00:10 is on 2 March. A run half a second past 00:10 has already used that day's
  // slot, so it gives 2 March too. With no run to count from, the job is due now.
  const Case cases[] = {
      {"ran", at("2025-03-01T08:00:00Z"), at("2025-03-02T00:10:00Z")},
      {"ran just after 00:10", at("2025-03-01T00:10:00.5Z"), at("2025-03-02T00:10:00Z")},
      {"never ran", std::nullopt, at("2025-03-01T10:00:00Z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set_now("2025-03-01T10:00:00Z");
    JobsDocument stored;
    // The trim job is left out so that one call must both add an entry and repair another. The
    // rest are due at 10:01, a minute after the clock, so an entry reset to "due now" by mistake
    // would show.
    for (const TenantJob& job : default_tenant_jobs())
      if (job.name != kRunLogTrimJob) stored[std::string(job.name)] = entry(job.schedule, at("2025-03-01T10:01:00Z"));
    // The schedule is wrong, while the status, message and cursor are set to values that differ
    // from the defaults. That way the comparison below notices if the repair replaces the entry
    // instead of correcting it.
    JobEntry retention = entry(schedule::Every{60}, at("2025-03-01T08:01:00Z"));
    retention.last_run_at = c.last_run;
    retention.last_status = JobStatus::Failed;
    retention.last_message = "store: broken";
    retention.cursor = 4;
    stored["retention"] = retention;
    // A name that merely begins like a built-in one. It must keep its weekly schedule and its
    // source stamps, so matching has to be on the whole name.
    JobEntry unknown = entry(schedule::Weekly{"07:30", "Europe/Paris", {"mon"}});
    unknown.sources = {{9, "1:2:"}};
    stored["retention-old"] = unknown;
    put_jobs(stored);

    auto ensured = ensure();
    ASSERT_TRUE(ensured) << ensured.error().to_string();
    JobsDocument expected = stored;
    // Schedule and due time are the two fields that the repair changes; the failed status, its
    // message, cursor 4 and the last run carry over from the stored entry.
    expected["retention"].schedule = schedule::Daily{"00:10", "UTC"};
    expected["retention"].next_due_at = c.due;
    expected["run-log-trim"] = entry(schedule::Every{900}, at("2025-03-01T10:00:00Z"));
    EXPECT_EQ(jobs(), expected);
  }
}

// The due time itself counts as due, and one nanosecond before it does not. Being paused outweighs
// a due time that has passed, and a failed job gets no earlier turn than its due time.
TEST(TenantJobDue, DueAtItsTimeAndAfterNeverWhilePausedOrWithoutATime) {
  const core::UtcDateTime due = at("2025-03-01T10:00:00Z");
  struct Case {
    JobStatus status;
    std::optional<core::UtcDateTime> next_due;
    const char* now;
    bool is_due;
  };
  const Case cases[] = {
      {JobStatus::Ok, due, "2025-03-01T10:00:00Z", true},
      {JobStatus::Never, due, "2025-03-01T11:00:00Z", true},
      {JobStatus::Failed, due, "2025-03-01T09:59:59Z", false},
      {JobStatus::Ok, due, "2025-03-01T09:59:59.999999999Z", false},
      {JobStatus::Paused, due, "2025-03-01T11:00:00Z", false},
      {JobStatus::Ok, std::nullopt, "2025-03-01T11:00:00Z", false},
  };
  for (const Case& c : cases) {
    JobEntry e = entry(schedule::Every{60}, c.next_due);
    e.last_status = c.status;
    EXPECT_EQ(is_job_due(e, at(c.now)), c.is_due) << c.now << " " << static_cast<int>(c.status);
  }
}

// The first conditional write is made to lose to a rival, so the outcomes have to be applied again
// to what the rival left. Writing back the document from the first read would undo the rival's
// removal and its new job.
TEST_F(TenantJobsTest, OutcomesSetStatusMessageCursorAndTheNextDueTimeOnAFreshRead) {
  set_now("2025-03-01T10:00:00Z");
  JobsDocument stored;
  // Starts out failed with a message, so the Ok outcome must also clear the old text.
  JobEntry expiry = entry(schedule::Every{900}, at("2025-03-01T09:59:00Z"));
  expiry.last_status = JobStatus::Failed;
  expiry.last_message = "store: broken";
  stored["saved-version-expiry"] = expiry;
  JobEntry sweep = entry(schedule::Every{60});
  sweep.cursor = 3;
  stored["datasets"] = sweep;
  stored["retention"] = entry(schedule::Daily{"00:10", "UTC"});
  stored["run-log-trim"] = entry(schedule::Every{900});
  // An on-change job has no regular time to fall back on, so recording its run must clear the
  // 10:03 due time instead of moving it.
  JobEntry refresh = entry(schedule::OnChange{300}, at("2025-03-01T10:03:00Z"));
  stored["query-refresh:7"] = refresh;
  put_jobs(stored);
  // Between our read and our write, another writer removes "run-log-trim" and adds a job.
  racing->races = 1;
  // Runs after the read and before the write that depends on it. With races at 1 this happens
  // once, so the next attempt meets no rival.
  racing->after_read = [this](store::ObjectStore& inner) {
    rival_jobs(inner, [](JobsDocument& jobs) {
      jobs.erase("run-log-trim");
      jobs["query-refresh:8"] = entry(schedule::Manual{});
    });
  };

  // The last field is a due time the job asks for, and the earlier of it and the regular one wins.
  // The expiry asks for 10:00:10, before its regular 10:15, and gets it; retention asks for 9
  // March, after its regular 00:10 on 2 March, and gets 2 March.
  const std::vector<JobOutcome> outcomes = {
      {"saved-version-expiry", JobStatus::Ok, "", std::nullopt, at("2025-03-01T10:00:10Z")},
      {"retention", JobStatus::Ok, "", std::nullopt, at("2025-03-09T00:00:00Z")},
      {"datasets", JobStatus::Partial, "time budget spent", 17, std::nullopt},
      {"run-log-trim", JobStatus::Failed, "store: listing failed", std::nullopt, std::nullopt},
      {"query-refresh:7", JobStatus::Ok, "", std::nullopt, std::nullopt},
  };
  auto recorded = record(outcomes);
  ASSERT_TRUE(recorded) << recorded.error().to_string();

  const core::UtcDateTime now = at("2025-03-01T10:00:00Z");
  // Builds the expected entry from the stored one, so its schedule and sources carry over. The
  // cursor is cleared because an outcome without one removes the stored one.
  auto ran = [&](JobEntry e, JobStatus status, std::optional<core::UtcDateTime> due, std::string message = "") {
    e.last_run_at = now;
    e.last_status = status;
    e.last_message = std::move(message);
    e.next_due_at = due;
    e.cursor.reset();
    return e;
  };
  JobsDocument expected;
  expected["saved-version-expiry"] = ran(expiry, JobStatus::Ok, at("2025-03-01T10:00:10Z"));
  expected["retention"] = ran(stored["retention"], JobStatus::Ok, at("2025-03-02T00:10:00Z"));
  // A partial run is due again at once, not after its 60 seconds, so that the rest of the work
  // follows without a wait. Its cursor 17 replaces the stored 3.
  expected["datasets"] = ran(sweep, JobStatus::Partial, now, "time budget spent");
  expected["datasets"].cursor = 17;
  // The rival removed this entry, so its schedule of 900 seconds is gone. The outcome is still
  // kept, in a new entry with a manual schedule and therefore no due time.
  expected["run-log-trim"] = ran(entry(schedule::Manual{}), JobStatus::Failed, std::nullopt, "store: listing failed");
  expected["query-refresh:7"] = ran(refresh, JobStatus::Ok, std::nullopt);
  expected["query-refresh:8"] = entry(schedule::Manual{});
  EXPECT_EQ(jobs(), expected);
}

// Fixes the number of attempts at sixteen: after fifteen lost races the sixteenth write succeeds,
// and with sixteen lost races none is left.
TEST_F(TenantJobsTest, SixteenLostRacesEndTheRecordingAndFifteenStillKeepEveryRivalsEntry) {
  const std::vector<JobOutcome> outcomes = {{"datasets", JobStatus::Ok, "", std::nullopt, std::nullopt}};
  race_jobs(15);
  ASSERT_TRUE(record(outcomes));
  JobsDocument got = jobs();
  // Fifteen rival entries and "datasets", so each retry built on the document the rival had just
  // written.
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(got["datasets"].last_status, JobStatus::Ok);
  EXPECT_TRUE(got.contains("rival-15"));

  race_jobs(16);
  clock->advance(1s);  // a new run time, so the outcome changes the document again
  auto lost = record(outcomes);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, EngineError::Kind::ConcurrentUpdate);
  EXPECT_EQ(lost.error().to_string(), "concurrent update: the jobs of tenant 3 kept changing");
  // All sixteen races were used up. A seventeenth attempt would have met no rival and succeeded,
  // so the recording really stopped at sixteen.
  EXPECT_EQ(racing->races, 0);
  EXPECT_EQ(jobs().size(), 32u);  // the fifteen earlier rivals, sixteen more and "datasets"
}

// A body that notes how it was called and answers as told.
struct FakeBodies {
  std::vector<std::string> calls;
  std::optional<std::uint64_t> cursor_given;
  // Starts at -1 because 0 is a real answer, the time given once the budget is spent; a body that
  // was not called stays distinguishable.
  std::chrono::nanoseconds time_left_given{-1};
  std::expected<DatasetSweepRun, EngineError> sweep = DatasetSweepRun{};
  std::expected<void, EngineError> retention{};

  // The bodies hold a pointer to this object, so it must outlive them. They read the prepared
  // answers when they run, not when they are made, which lets a test change an answer between
  // runs.
  TenantJobBodies bodies() {
    TenantJobBodies b;
    b.retention = [this](std::shared_ptr<Engine>, std::uint64_t tenant,
                         MaintenanceReport& r) -> asio::awaitable<std::expected<void, EngineError>> {
      calls.push_back(fmt::format("retention {}", tenant));
      // Leaves a mark in the report, which shows that the caller's own report reaches the body.
      r.rows += 5;
      co_return retention;
    };
    b.datasets = [this](std::shared_ptr<Engine>, std::uint64_t tenant, MaintenanceReport&,
                        std::optional<std::uint64_t> cursor,
                        std::chrono::nanoseconds left) -> asio::awaitable<std::expected<DatasetSweepRun, EngineError>> {
      calls.push_back(fmt::format("datasets {}", tenant));
      cursor_given = cursor;
      time_left_given = left;
      co_return sweep;
    };
    return b;
  }
};

// Follows the cursor through each way a sweep can end: stopped early, finished, or failed. Each
// run_job call is handed the same entry with cursor 12, since running a job forms an outcome but
// does not change the entry.
TEST_F(TenantJobsTest, EachNameRunsItsBodyAndAFailureIsAWarnedFailedOutcomeThatKeepsTheCursor) {
  FakeBodies fake;
  JobEntry sweep = entry(schedule::Every{60});
  sweep.cursor = 12;

  // Two seconds of a five-second budget went before the sweep.
  const auto pass_start = clock->now();
  // With 2s gone of the 5s budget the sweep must be given 3s.
  clock->advance(2s);
  fake.sweep = DatasetSweepRun{false, 40};
  EXPECT_EQ(run_job("datasets", sweep, fake.bodies(), pass_start),
            (JobOutcome{"datasets", JobStatus::Partial, "time budget spent", 40, std::nullopt}));
  EXPECT_EQ(fake.cursor_given, 12u);
  EXPECT_EQ(fake.time_left_given, 3s);
  // Past the budget the sweep gets no time at all; a sweep that stopped on its first dataset keeps
  // no cursor of its own.
  clock->advance(4s);
  fake.sweep = DatasetSweepRun{false, std::nullopt};
  // The clock is now 2s + 4s = 6s past the pass start. The remainder, 5s - 6s, is given as 0 and
  // not as a negative time, and the body is still called.
  EXPECT_EQ(run_job("datasets", sweep, fake.bodies(), pass_start).cursor, std::nullopt);
  EXPECT_EQ(fake.time_left_given, 0s);
  // A finished sweep ends with no cursor, although the entry it was given still held 12.
  fake.sweep = DatasetSweepRun{true, std::nullopt};
  EXPECT_EQ(run_job("datasets", sweep, fake.bodies()), (JobOutcome{"datasets", JobStatus::Ok, "", std::nullopt, {}}));

  EXPECT_EQ(run_job("retention", entry(schedule::Daily{"00:10", "UTC"}), fake.bodies()),
            (JobOutcome{"retention", JobStatus::Ok, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(report.rows, 5u);

  // Capturing starts after the successful and partial runs, so the single event expected below
  // belongs to the failure alone.
  CaptureEvents events;
  fake.sweep = std::unexpected(EngineError::busy("u3/datasets/7/lease"));
  // The failed body returned no cursor, so the entry's own 12 goes into the outcome. Without it,
  // recording the failure would clear the stored cursor and the sweep would lose its place.
  EXPECT_EQ(run_job("datasets", sweep, fake.bodies()),
            (JobOutcome{"datasets", JobStatus::Failed, "busy: u3/datasets/7/lease", 12, std::nullopt}));
  const auto warned = events.events();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::trace::Level::Warn);
  EXPECT_EQ(warned[0].target, "tabrix_engine::maintenance");
  EXPECT_EQ(warned[0].message, "tenant job failed; it runs again when next due");
  // Fields and values are matched by position, so both lists have to keep the same order.
  EXPECT_EQ(warned[0].fields, (std::vector<std::string>{"tenant", "job", "error"}));
  EXPECT_EQ(warned[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{
                                  std::uint64_t{3}, std::string("datasets"), std::string("busy: u3/datasets/7/lease")}));

  // Names outside the table, and bodies not plugged in, run nothing.
  const std::size_t calls = fake.calls.size();
  // An unknown name is not an error: the outcome is Ok and the call count stays the same.
  EXPECT_EQ(run_job("query-refresh:7", sweep, fake.bodies()).status, JobStatus::Ok);
  EXPECT_EQ(fake.calls.size(), calls);
  EXPECT_EQ(run_job("retention", sweep), (JobOutcome{"retention", JobStatus::Ok, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(run_job("datasets", sweep), (JobOutcome{"datasets", JobStatus::Ok, "", std::nullopt, std::nullopt}));
  // Three sweeps, one retention run and the failed sweep make five calls. The runs after them
  // added none.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"datasets 3", "datasets 3", "datasets 3", "retention 3", "datasets 3"}));
}

// Both refresh jobs saw source 20 at "3:9:" while its stamp is now "4:9:", so the first run marks
// two. The second finds them already marked and has nothing to report, which leaves the message
// empty.
TEST_F(TenantJobsTest, TheSourceChangesJobNamesHowManyQueryDatasetsBecameDue) {
  set_now("2025-03-01T10:00:00Z");
  put_source(20, 4, 9);
  JobEntry refresh = entry(schedule::OnChange{300});
  refresh.sources = {{20, "3:9:"}};
  put_jobs({{"query-refresh:7", refresh}, {"query-refresh:8", refresh}});
  // This entry is passed straight to run_job and is not in the stored document; the body changes
  // the refresh jobs there, not its own entry.
  const JobEntry own = entry(schedule::Every{30});
  EXPECT_EQ(run_job("source-changes", own),
            (JobOutcome{"source-changes", JobStatus::Ok, "2 query dataset(s) due", std::nullopt, std::nullopt}));
  EXPECT_EQ(run_job("source-changes", own), (JobOutcome{"source-changes", JobStatus::Ok, "", std::nullopt, {}}));
  // JSON cut off in the middle makes the read fail. Just the start of the message is compared,
  // since the rest is the parser's wording.
  ASSERT_TRUE(run(store.put_object(tenant_jobs_path(3), "{\"query-refresh:7\":")));
  const JobOutcome failed = run_job("source-changes", own);
  EXPECT_EQ(failed.status, JobStatus::Failed);
  EXPECT_TRUE(failed.message.starts_with("store: corrupt json at u3/jobs.json: ")) << failed.message;
}

TEST_F(TenantJobsTest, TheExpiryJobRemovesWhatExpiredWithItsPinsAndFilesAndLeftoverReportVersionsAndIsDueAtTheNextExpiry) {
  set_now("2025-03-01T10:00:00Z");
  // Returns nothing because the ASSERT macros leave the function with a plain return, which does
  // not compile in one that returns a value.
  auto saved = [&](std::uint64_t id, const char* expires) {
    core::SavedVersionDoc d;
    d.saved_version_id = id;
    d.report_id = 5;
    d.name = "v" + std::to_string(id);
    d.datasets = {{7, 1, 1, {}}};
    d.expires_at = at(expires);
    d.delivery = core::DeliveryInfo{};
    d.delivery->copies[1];  // a copy whose files are stored under the saved version's folder
    ASSERT_TRUE(run(store::put_json(store, saved_version_path(3, id), d)));
    ASSERT_TRUE(run(store.put_object(fmt::format("u3/delivery-files/{}/1.pdf", id), "pdf")));
  };
  // Expires exactly at the present time, which already counts as expired. The second one has five
  // minutes left, so it must stay and supplies the next due time.
  saved(1, "2025-03-01T10:00:00Z");
  saved(2, "2025-03-01T10:05:00Z");
  core::Pins p = pins(1, 2);
  // Both saved versions pin the same version of dataset 7. Removing the first must take away its
  // own pin entry and leave the second's, or the version would lose a pin that is still needed.
  p.saved = {{1, {1}}, {2, {1}}};
  put_pins(3, 7, p);
  put_jobs({{"saved-version-expiry", entry(schedule::Every{900}, at("2025-03-01T10:00:00Z"))}});
  // Report 5's version 2, a dead save's, which the save after it stepped over.
  ReportManifest manifest{1, 5, "Board", {7}, {}, 42, at("2025-03-01T09:00:00Z"), false};
  put_report(3, manifest, core::json::Value(core::json::Object{}));
  // Puts a file for version 2 without moving the report's pointer, which is how a save that died
  // half way looks.
  ASSERT_TRUE(run(store.put_object(report_version_path(3, 5, 2), "{}")));
  manifest.version = 2;
  const auto pointer = run(read_report_pointer(store, 3, 5)).value().value().version;
  // The commit asks for version 2, finds it taken and ends up at 3. Version 2 then lies below the
  // current version with nothing pointing to it, which makes it a leftover for the expiry job.
  ASSERT_EQ(run(commit_report_version(store, manifest, core::json::Value(core::json::Object{}), 3, 5, pointer)), 3u);

  const JobOutcome ran = run_job("saved-version-expiry", jobs()["saved-version-expiry"]);
  EXPECT_EQ(ran, (JobOutcome{"saved-version-expiry", JobStatus::Ok, "", std::nullopt, at("2025-03-01T10:05:00Z")}));
  EXPECT_EQ(report.expired_saved_versions, 1u);
  EXPECT_EQ(report.removed_report_versions, 1u);
  EXPECT_FALSE(bytes(report_version_path(3, 5, 2)));
  EXPECT_TRUE(bytes(report_manifest_path(3, 5, 3)));
  EXPECT_FALSE(bytes(saved_version_path(3, 1)));
  EXPECT_FALSE(bytes("u3/delivery-files/1/1.pdf"));
  EXPECT_TRUE(bytes(saved_version_path(3, 2)));
  EXPECT_TRUE(bytes("u3/delivery-files/2/1.pdf"));
  const auto pinned = run(store::get_json<core::Pins>(store, dataset_pins_path(3, 7))).value().value().document;
  EXPECT_EQ(pinned.saved, (std::map<std::uint64_t, std::vector<std::uint64_t>>{{2, {1}}}));

  // Feeds the outcome of the run into the recording, to show that the due time found by the body
  // reaches the stored entry.
  ASSERT_TRUE(record({ran}));
  const JobEntry recorded = jobs()["saved-version-expiry"];
  EXPECT_EQ(recorded.next_due_at, at("2025-03-01T10:05:00Z"));  // before its regular 10:15
  EXPECT_EQ(recorded.last_run_at, at("2025-03-01T10:00:00Z"));
}

// The records of 2,001 runs over three months: the trim deletes exactly the one whose path sorts
// lowest, as Python's own ordering of the folder's paths says, and 2,000 stay untouched.
TEST_F(TenantJobsTest, TheRunLogTrimKeepsTheTwoThousandGreatestPaths) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 orders the paths";
  const std::filesystem::path runs = folder.path() / "u3" / "runs";
  const char* months[] = {"2025-01", "2025-02", "2025-03"};
  std::vector<std::string> names;
  for (int i = 0; i < 2001; ++i) {
    // Starts of differing lengths inside one month would sort by their bytes, not their numbers:
    // the names are zero-padded as run records are.
    const std::string month = months[(i * 7) % 3];
    // The months take turns, and the first number of each name jumps about within 5000 of one
    // base, so creation order is not path order. Record 0 gets offset 0 and the month 2025-01,
    // which makes its path the lowest of all.
    const std::string name = fmt::format("{:013}-{:08x}.json", 1'735'689'600'000ULL + (i * 7919) % 5000, i);
    std::filesystem::create_directories(runs / month);
    std::ofstream(runs / month / name) << "{}";
    names.push_back(month + "/" + name);
  }
  // The script takes the folder from the first line of the file named by its argument and sorts
  // the relative paths as strings, so the month folder counts before the file name.
  const std::string oracle = R"(
import os, sys
root = open(sys.argv[1]).read().split('\n')[0]
paths = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
print(paths[0])
)";
  const auto lowest = core::test::python_output(oracle, std::vector<std::string>{runs.string()});
  ASSERT_TRUE(lowest);
  // Checks the two orderings against each other before the trim is judged by them. Python's print
  // ends the line with a newline, which is added here and cut off again below.
  EXPECT_EQ(*lowest, *std::min_element(names.begin(), names.end()) + "\n");

  auto trimmed = run(trim_run_logs(*engine, 3));
  ASSERT_TRUE(trimmed) << trimmed.error().to_string();
  EXPECT_EQ(*trimmed, 1u);
  const std::string gone = lowest->substr(0, lowest->size() - 1);
  EXPECT_FALSE(std::filesystem::exists(runs / gone));
  EXPECT_EQ(run(store.list_objects(runs_prefix(3))).value().size(), 2000u);

  // With exactly 2,000 records left there is nothing over the limit, so a second trim must delete
  // nothing and cause no write.
  const auto writes = faults->writes_seen();
  EXPECT_EQ(run(trim_run_logs(*engine, 3)).value(), 0u);
  EXPECT_EQ(faults->writes_seen(), writes);
  EXPECT_EQ(run_job("run-log-trim", entry(schedule::Every{900})).status, JobStatus::Ok);
}

}  // namespace
}  // namespace tabrix::engine
