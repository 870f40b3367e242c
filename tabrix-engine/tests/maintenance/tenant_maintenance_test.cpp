// The maintenance pass of a workspace on a manual clock: which built-in jobs run (forced, or due),
// what is recorded of each, the report's counters summed over the jobs, and the pass's log lines
// word for word.
#include "tabrix-engine/maintenance/tenant_maintenance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "retention_library.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test::tenant_pass {
namespace {

using namespace std::chrono_literals;
using core::JobEntry;
using core::JobsDocument;
using core::JobStatus;
using core::trace::Level;
using core::trace::test::CaptureLog;
namespace schedule = core::schedule;

constexpr std::uint64_t kPassTenant = 14;

// The retention and sweep bodies of a pass as a test plays them: each notes its call; retention
// adds `keys` and `rows` and takes `retention_takes` of the manual clock, or fails as told; the
// sweep notes the cursor and time it was given and answers `sweep`.
struct FakeBodies {
  explicit FakeBodies(std::shared_ptr<qvr::platform::ManualClock> manual) : clock(std::move(manual)) {}

  std::shared_ptr<qvr::platform::ManualClock> clock;
  std::vector<std::string> calls;
  std::uint64_t keys = 0;
  std::uint64_t rows = 0;
  std::chrono::nanoseconds retention_takes{0};
  std::optional<EngineError> retention_error;
  std::optional<std::uint64_t> cursor_given;
  std::chrono::nanoseconds time_left_given{-1};
  DatasetSweepRun sweep{};

  TenantJobBodies bodies() {
    TenantJobBodies b;
    b.retention = [this](std::shared_ptr<Engine>, std::uint64_t,
                         MaintenanceReport& r) -> asio::awaitable<std::expected<void, EngineError>> {
      calls.emplace_back("retention");
      clock->advance(retention_takes);
      if (retention_error) co_return std::unexpected(*retention_error);
      r.keys += keys;
      r.rows += rows;
      co_return std::expected<void, EngineError>{};
    };
    b.datasets = [this](std::shared_ptr<Engine>, std::uint64_t, MaintenanceReport&, std::optional<std::uint64_t> cursor,
                        std::chrono::nanoseconds left) -> asio::awaitable<std::expected<DatasetSweepRun, EngineError>> {
      calls.emplace_back("datasets");
      cursor_given = cursor;
      time_left_given = left;
      co_return sweep;
    };
    return b;
  }
};

class TenantMaintenanceTest : public ::testing::Test, protected RetentionLibrary {
 protected:
  TenantMaintenanceTest() { set_day(2024, 6, 15); }

  std::expected<MaintenanceReport, EngineError> pass(bool run_all_jobs, TenantJobBodies bodies) {
    return run(maintain_tenant(engine, kPassTenant, 5s, run_all_jobs, std::move(bodies)));
  }
  std::expected<MaintenanceReport, EngineError> real_pass(bool run_all_jobs) {
    return run(maintain_tenant(engine, kPassTenant, 5s, run_all_jobs));
  }
  JobsDocument stored_jobs() {
    auto got = run(store::get_json<JobsDocument>(store, tenant_jobs_path(kPassTenant))).value();
    EXPECT_TRUE(got) << "no jobs document";
    return got ? got->document : JobsDocument{};
  }
  void put_jobs(const JobsDocument& jobs) {
    ASSERT_TRUE(run(store::put_json(store, tenant_jobs_path(kPassTenant), jobs)));
  }
  core::UtcDateTime now() const { return utc_now(*engine); }
  core::UtcDateTime now_plus(std::chrono::seconds s) const {
    return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()) +
                                            s);
  }
  // A line of the pass's own, as the capturing sink writes it.
  static std::string line(std::string_view level, std::string_view text, std::string_view file) {
    return fmt::format("{}|tabrix_engine::maintenance|{}|{}", level, text, file);
  }
  static std::string history_line(std::uint64_t bytes) {
    return line("info", fmt::format("tenant history size tenant={} history_bytes={}", kPassTenant, bytes),
                "tenant_maintenance.cpp");
  }

  FakeBodies fake{clock};
};

JobEntry entry(core::Schedule s, std::optional<core::UtcDateTime> next_due, JobStatus status = JobStatus::Ok) {
  JobEntry e;
  e.schedule = std::move(s);
  e.next_due_at = next_due;
  e.last_status = status;
  return e;
}

// One stored document, each built-in job in another state: expiry due a second from now,
// retention paused though overdue, the source-change detection due this very instant, the sweep
// overdue with a cursor, the run-log trim without a due time.
TEST_F(TenantMaintenanceTest, DueJobsRunUnlessPausedAndForcedOnesRunWhatever) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "every job forced" : "due jobs only");
    set_day(2024, 6, 15);
    JobsDocument stored;
    stored["saved-version-expiry"] = entry(schedule::Every{900}, now_plus(1s));
    stored["retention"] = entry(schedule::Daily{"00:10", "UTC"}, now_plus(-1h), JobStatus::Paused);
    stored["retention"].last_message = "paused by hand";
    stored["source-changes"] = entry(schedule::Every{30}, now());
    stored["datasets"] = entry(schedule::Every{60}, now_plus(-60s));
    stored["datasets"].cursor = 5;
    stored["run-log-trim"] = entry(schedule::Every{900}, std::nullopt);
    stored["query-refresh:9"] = entry(schedule::OnChange{300}, now_plus(-1h));  // not the pass's to run
    put_jobs(stored);
    fake = FakeBodies{clock};
    fake.retention_takes = 2s;

    auto done = pass(forced, fake.bodies());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(fake.calls,
              (forced ? std::vector<std::string>{"retention", "datasets"} : std::vector<std::string>{"datasets"}));
    EXPECT_EQ(fake.cursor_given, 5u);
    // Two of the five seconds went on retention when it was forced.
    EXPECT_EQ(fake.time_left_given, forced ? 3s : 5s);

    // The recording time: the clock after the jobs ran.
    const core::UtcDateTime recorded = now();
    auto ran = [&](JobEntry e, std::optional<core::UtcDateTime> next_due) {
      e.last_run_at = recorded;
      e.last_status = JobStatus::Ok;
      e.last_message.clear();
      e.next_due_at = next_due;
      e.cursor.reset();
      return e;
    };
    JobsDocument expected = stored;
    expected["source-changes"] = ran(stored["source-changes"], now_plus(30s));
    expected["datasets"] = ran(stored["datasets"], now_plus(60s));
    if (forced) {
      expected["saved-version-expiry"] = ran(stored["saved-version-expiry"], now_plus(900s));
      expected["retention"] = ran(stored["retention"], core::parse_rfc3339_utc("2024-06-16T00:10:00Z").value());
      expected["run-log-trim"] = ran(stored["run-log-trim"], now_plus(900s));
    }
    EXPECT_EQ(stored_jobs(), expected);
  }
}

TEST_F(TenantMaintenanceTest, AnAbsentJobsDocumentGetsTheFiveJobsAndEachRunsOnTheFirstPass) {
  auto done = pass(false, fake.bodies());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"retention", "datasets"}));
  const JobsDocument jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 5u);
  for (const TenantJob& job : default_tenant_jobs()) {
    const JobEntry& e = jobs.at(std::string(job.name));
    EXPECT_EQ(e.last_status, JobStatus::Ok) << job.name;
    EXPECT_EQ(e.last_run_at, now()) << job.name;
  }
}

// A failing job between two that succeed: its neighbours run and are recorded, it is warned and
// recorded as failed; the counters the jobs add are the report's, and the retention line closes
// the pass only when rows went.
TEST_F(TenantMaintenanceTest, AFailedJobIsWarnedAndRecordedAndTheClosingLinesFollowTheCounters) {
  struct Case {
    const char* label;
    std::optional<EngineError> retention_error;
    std::uint64_t keys;
    std::uint64_t rows;
    std::vector<std::string> lines;
  };
  const std::string failed = line(
      "warning",
      fmt::format(
          "tenant job failed; it runs again when next due tenant={} job=retention error=busy: u{}/datasets/1/lease",
          kPassTenant, kPassTenant),
      "tenant_jobs.cpp");
  const std::string removed =
      line("info", fmt::format("tenant retention removed snapshot dates tenant={} keys=3 rows=7", kPassTenant),
           "log_events.cpp");
  const std::vector<Case> cases = {
      {"retention failed",
       EngineError::busy(fmt::format("u{}/datasets/1/lease", kPassTenant)),
       0,
       0,
       {failed, history_line(0)}},
      {"nothing removed", std::nullopt, 0, 0, {history_line(0)}},
      {"keys without rows", std::nullopt, 3, 0, {history_line(0)}},
      {"rows removed", std::nullopt, 3, 7, {history_line(0), removed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake = FakeBodies{clock};
    fake.retention_error = c.retention_error;
    fake.keys = c.keys;
    fake.rows = c.rows;
    clock->advance(1min);
    std::expected<MaintenanceReport, EngineError> done;
    std::vector<std::string> lines;
    {
      CaptureLog log(Level::Info);
      done = pass(true, fake.bodies());
      lines = log.lines();
    }
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(done->keys, c.keys);
    EXPECT_EQ(done->rows, c.rows);

    const JobsDocument jobs = stored_jobs();
    for (const TenantJob& job : default_tenant_jobs()) {
      const JobEntry& e = jobs.at(std::string(job.name));
      EXPECT_EQ(e.last_run_at, now()) << job.name;
      const bool fails = c.retention_error && job.name == kRetentionJob;
      EXPECT_EQ(e.last_status, fails ? JobStatus::Failed : JobStatus::Ok) << job.name;
      EXPECT_EQ(e.last_message, fails ? c.retention_error->to_string() : "") << job.name;
    }
  }
}

// The real bodies over a small library: a saved version expiring now, a snapshot dataset whose
// rule drops one date of two rows, a dataset whose size the catalog has wrong, one deleted long
// ago. The report adds what each job did; a second pass at the same instant finds nothing due,
// writes nothing and reports zeros.
TEST_F(TenantMaintenanceTest, AWholePassSumsTheJobsCountersAndAPassWithNothingDueWritesNothing) {
  core::DatasetSummary gone = summary(3, true);
  gone.deleted_at =
      core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()) -
                                       engine->settings().deleted_retention - 1h);
  put_catalog(kPassTenant, {summary(1), summary(2), gone});
  put_snapshot_dataset(kPassTenant, 1, {"2024-05-01", "2024-06-14"},
                       core::SnapshotRetention{std::nullopt, std::nullopt, core::Span{7, core::SpanUnit::Days}});
  put_snapshot_dataset(kPassTenant, 2, {"2024-06-14"}, std::nullopt);
  put_snapshot_dataset(kPassTenant, 3, {"2024-06-14"}, std::nullopt);
  core::SavedVersionDoc saved;
  saved.saved_version_id = 1;
  saved.report_id = 5;
  saved.name = "v1";
  saved.expires_at = now();
  ASSERT_TRUE(run(store::put_json(store, saved_version_path(kPassTenant, 1), saved)));

  std::expected<MaintenanceReport, EngineError> done;
  std::vector<std::string> lines;
  {
    CaptureLog log(Level::Info);
    done = real_pass(true);
    lines = log.lines();
  }
  ASSERT_TRUE(done) << done.error().to_string();

  // Retention's removal wrote dataset 1's replaced rows into a history file of its new version.
  const auto state = run(read_current_state(*engine, kPassTenant, 1)).value();
  ASSERT_EQ(state.manifest.history.size(), 1u);
  const std::uint64_t history = state.manifest.history[0].bytes;
  MaintenanceReport expected;
  expected.datasets = 2;
  expected.cleaned = 2;
  expected.purged_datasets = 1;
  expected.stored_bytes_repairs = 1;
  expected.keys = 1;
  expected.rows = 2;
  expected.expired_saved_versions = 1;
  expected.history_bytes = history;
  EXPECT_EQ(*done, expected);
  const std::string t = std::to_string(kPassTenant);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          line("info", "expired saved versions deleted tenant=" + t + " expired=1", "log_events.cpp"),
          "info|tabrix_engine::snapshot_dates|removed snapshot dates tenant=" + t +
              " dataset=1 keys=1 rows=2 by=0 kind=retention|snapshot_removal.cpp",
          line("info", "retention removed snapshot dates tenant=" + t + " dataset=1 keys=1 rows=2",
               "snapshot_retention.cpp"),
          line("info", "repaired cached stored bytes tenant=" + t + " datasets=1", "log_events.cpp"),
          history_line(history),
          line("info", "tenant retention removed snapshot dates tenant=" + t + " keys=1 rows=2", "log_events.cpp"),
      }));

  const auto writes = faults->writes_seen();
  {
    CaptureLog log(Level::Info);
    done = real_pass(false);
    lines = log.lines();
  }
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, MaintenanceReport{});
  EXPECT_EQ(lines, std::vector<std::string>{history_line(0)});
  EXPECT_EQ(faults->writes_seen(), writes);
}

// The sweep gets what the jobs before it left of the budget: nothing, once retention took longer.
// It begins no dataset and keeps its cursor, and the pass records it partial, due again at once.
TEST_F(TenantMaintenanceTest, ASweepAfterJobsThatSpentTheBudgetBeginsNoDatasetAndKeepsItsCursor) {
  put_catalog(kPassTenant, {summary(1), summary(2)});
  ASSERT_TRUE(run(ensure_tenant_jobs(*engine, kPassTenant)));
  {
    JobsDocument jobs = stored_jobs();
    jobs["datasets"].cursor = 1;
    put_jobs(jobs);
  }
  fake.retention_takes = 6s;
  TenantJobBodies bodies = fake.bodies();
  bodies.datasets = maintenance_job_bodies().datasets;
  // A catalog read that takes time, so that the sweep's own first test finds time gone.
  slow->slow_path = catalog_path(kPassTenant);
  slow->delay = 1ms;

  core::trace::test::CaptureEvents events;
  auto done = pass(true, bodies);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->datasets, 0u);
  EXPECT_EQ(events_named(events.events(), "maintenance budget spent; continuing next pass").size(), 1u);
  const JobEntry sweep = stored_jobs().at("datasets");
  EXPECT_EQ(sweep.last_status, JobStatus::Partial);
  EXPECT_EQ(sweep.last_message, "time budget spent");
  EXPECT_EQ(sweep.cursor, 1u);
  EXPECT_EQ(sweep.next_due_at, now());
}

// The jobs document is the one thing a pass cannot do without: unreadable, no job runs; not
// writable at the end, the pass fails after the jobs ran, the entries keep their due times and
// no closing line is logged.
TEST_F(TenantMaintenanceTest, AJobsDocumentThatCannotBeReadOrWrittenEndsThePass) {
  reads->refused = tenant_jobs_path(kPassTenant);
  auto unread = pass(true, fake.bodies());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind, EngineError::Kind::Store);
  EXPECT_TRUE(fake.calls.empty());
  reads->refused.reset();

  ASSERT_TRUE(run(ensure_tenant_jobs(*engine, kPassTenant)));
  const JobsDocument before = stored_jobs();
  faults->add_hook({"jobs", "*jobs.json", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});
  std::expected<MaintenanceReport, EngineError> unwritten;
  std::vector<std::string> lines;
  {
    CaptureLog log(Level::Info);
    unwritten = pass(true, fake.bodies());
    lines = log.lines();
  }
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().kind, EngineError::Kind::Store);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"retention", "datasets"}));
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(stored_jobs(), before);
}

}  // namespace
}  // namespace tabrix::engine::test::tenant_pass
