// Query datasets' refresh jobs: which datasets have one, what it is derived from and what carries
// over, the due time a noted source change keeps across later syncs, and the stamps a refresh
// records.
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

#include <gtest/gtest.h>

#include "maintenance/jobs_fixture.hpp"
#include "maintenance/source_changes.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;
using core::JobEntry;
using core::JobsDocument;
using core::JobStatus;
using core::QueryRefresh;
using core::QueryRefreshMode;
using core::trace::test::CaptureEvents;
using test::at;
using test::on_change;
using test::query_dataset_schema;
namespace schedule = core::schedule;

class QueryRefreshJobsTest : public ::testing::Test, protected test::JobsFixture {
 protected:
  QueryRefreshJobsTest() { set_now("2025-03-01T10:00:00Z"); }
  void sync(std::uint64_t dataset) { run(sync_dataset_jobs(*engine, 3, dataset)); }
};

TEST_F(QueryRefreshJobsTest, OnlyAQueryDatasetWhoseRowsCanBeReadAgainKeepsAJob) {
  struct Case {
    const char* label;
    std::function<void(core::DatasetSchema&)> change;  ///< none: no schema stored at all
    bool keeps;
  };
  const Case cases[] = {
      {"qvql", [](core::DatasetSchema&) {}, true},
      {"query", [](core::DatasetSchema& s) { s.binding.source = core::QuerySource{}; }, true},
      {"dataset", [](core::DatasetSchema& s) { s.binding.source = core::DatasetSource{3, 20}; }, true},
      {"replay", [](core::DatasetSchema& s) { s.binding.source = core::ReplaySource{4}; }, true},
      {"gone", nullptr, false},
      {"deleted", [](core::DatasetSchema& s) { s.deleted = true; }, false},
      {"read through", [](core::DatasetSchema& s) { s.binding.mode = core::BindingMode::ReadThrough; }, false},
      {"no source", [](core::DatasetSchema& s) { s.binding.source.reset(); }, false},
      {"spreadsheet", [](core::DatasetSchema& s) { s.binding.source = core::SpreadsheetSource{"a.xlsx"}; }, false},
      {"frozen qvql", [](core::DatasetSchema& s) { s.binding.source = core::QvqlSource{true}; }, false},
      {"no query definition", [](core::DatasetSchema& s) { s.query_definition.reset(); }, false},
  };
  JobEntry other;
  other.sources = {{7, "1:1:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(run(store.delete_object(dataset_schema_path(3, 7))));
    ASSERT_TRUE(run(store.delete_object(tenant_jobs_path(3))));
    core::DatasetSchema schema = query_dataset_schema(7, on_change(), {20});
    if (c.change) {
      c.change(schema);
      put_schema(test::kJobsTenant, schema);
    }
    if (c.change) {
      EXPECT_EQ(wants_query_refresh_job(schema), c.keeps);
    }

    // An absent document is created only for a job to put in it.
    sync(7);
    EXPECT_EQ(stored_jobs().has_value(), c.keeps);
    // A stored one loses the job, and only the job.
    put_jobs({{"query-refresh:7", JobEntry{}}, {"query-refresh:70", other}});
    sync(7);
    const JobsDocument got = jobs();
    EXPECT_EQ(got.contains("query-refresh:7"), c.keeps);
    EXPECT_EQ(got.at("query-refresh:70"), other);
  }
}

TEST(QueryRefreshJob, DerivedFromTheDefinitionAndRefreshStateWithStampsAndLaterChangesCarriedOver) {
  const core::UtcDateTime now = at("2025-03-01T10:00:00Z");
  core::QueryDefinition definition = query_dataset_schema(7, on_change(), {20, 22, 20, 23}).query_definition.value();
  JobEntry previous;
  previous.sources = {{20, "4:9:"}, {21, "1:1:"}, {22, ""}};
  previous.cursor = 5;
  previous.owner_user_id = 1;
  previous.last_message = "old";
  previous.changed_at = at("2025-03-01T09:00:00.000000001Z");
  core::RefreshState state;
  state.last_run_at = at("2025-03-01T09:00:00Z");
  state.last_status = core::RefreshStatus::Failed;
  state.last_message = "the source was unreachable";

  JobEntry expected;
  expected.schedule = schedule::OnChange{300};
  expected.last_run_at = state.last_run_at;
  expected.last_status = JobStatus::Failed;
  expected.last_message = "the source was unreachable";
  expected.owner_user_id = 42;
  expected.sources = {{20, "4:9:"}, {22, ""}, {23, ""}};
  expected.changed_at = previous.changed_at;  // a nanosecond after the run: still news
  expected.next_due_at = at("2025-03-01T09:05:00.000000001Z");
  EXPECT_EQ(query_refresh_job(definition, state, previous, now), expected);

  // A change the last run covered is cleared, and with it its due time.
  previous.changed_at = state.last_run_at;
  expected.changed_at.reset();
  expected.next_due_at.reset();
  EXPECT_EQ(query_refresh_job(definition, state, previous, now), expected);

  // The refresh state's own source change and request still count; paused, nothing is due.
  state.source_changed_at = at("2025-03-01T09:30:00Z");
  EXPECT_EQ(query_refresh_job(definition, state, previous, now).next_due_at, at("2025-03-01T09:35:00Z"));
  state.refresh_requested_at = at("2025-03-01T09:31:00Z");
  definition.refresh = {QueryRefreshMode::Daily, "07:30", std::nullopt};
  JobEntry daily = query_refresh_job(definition, state, previous, now);
  EXPECT_EQ(daily.schedule, core::Schedule(schedule::Daily{"07:30", "UTC"}));
  EXPECT_EQ(daily.next_due_at, at("2025-03-01T09:31:00Z"));
  state.last_status = core::RefreshStatus::Paused;
  previous.changed_at = at("2025-03-01T09:40:00Z");
  JobEntry paused = query_refresh_job(definition, state, previous, now);
  EXPECT_EQ(paused.last_status, JobStatus::Paused);
  EXPECT_EQ(paused.changed_at, at("2025-03-01T09:40:00Z"));
  EXPECT_EQ(paused.next_due_at, std::nullopt);

  // A dataset that never ran: no run, status never, and the change (any) kept.
  JobEntry fresh = query_refresh_job(definition, core::RefreshState{}, previous, now);
  EXPECT_EQ(fresh.last_run_at, std::nullopt);
  EXPECT_EQ(fresh.last_status, JobStatus::Never);
  EXPECT_EQ(fresh.last_message, "");
  EXPECT_EQ(fresh.changed_at, previous.changed_at);
  EXPECT_EQ(fresh.next_due_at, now);  // daily, never run: due at once
}

// A source moves: the detection marks the job due at the end of the debounce, and a sync for an
// unrelated change of the query dataset afterwards keeps both that due time and the mark. The
// refresh then records new stamps and clears the mark, and the next sync finds nothing due.
TEST_F(QueryRefreshJobsTest, ANotedSourceChangeStaysDueAcrossLaterSyncsUntilARefreshRecordsNewStamps) {
  put_source(20, 4, 9);
  put_schema(test::kJobsTenant, query_dataset_schema(7, on_change(), {20}));
  sync(7);
  EXPECT_EQ(jobs().at("query-refresh:7").sources, (SourceStamps{{20, ""}}));
  EXPECT_EQ(run(detect_source_changes(*engine, 3)).value(), 0u);  // the first stamp is only recorded
  EXPECT_EQ(jobs().at("query-refresh:7").sources, (SourceStamps{{20, "4:9:"}}));
  EXPECT_EQ(jobs().at("query-refresh:7").next_due_at, std::nullopt);

  clock->advance(20s);
  put_source(20, 4, 10);
  EXPECT_EQ(run(detect_source_changes(*engine, 3)).value(), 1u);
  const JobEntry marked = jobs().at("query-refresh:7");
  EXPECT_EQ(marked.changed_at, at("2025-03-01T10:00:20Z"));
  EXPECT_EQ(marked.next_due_at, at("2025-03-01T10:05:20Z"));

  clock->advance(60s);
  core::DatasetSchema renamed = query_dataset_schema(7, on_change(), {20});
  renamed.name = "Renamed";
  put_schema(test::kJobsTenant, renamed);
  sync(7);
  EXPECT_EQ(jobs().at("query-refresh:7"), marked);

  // The refresh ran at 10:04 and saw the source as it is now.
  clock->advance(3min);
  core::RefreshState refreshed;
  refreshed.last_run_at = at("2025-03-01T10:04:20Z");
  refreshed.last_status = core::RefreshStatus::Ok;
  put_refresh(7, refreshed);
  auto stamps = run(query_refresh_job_entry(*engine, 3, std::vector<std::uint64_t>{20}));
  ASSERT_TRUE(stamps);
  ASSERT_TRUE(run(update_query_refresh_job(*engine, 3, 7, *stamps)));
  sync(7);
  JobEntry after = marked;
  after.sources = {{20, "4:10:"}};
  after.changed_at.reset();
  after.next_due_at.reset();
  after.last_run_at = refreshed.last_run_at;
  after.last_status = JobStatus::Ok;
  EXPECT_EQ(jobs().at("query-refresh:7"), after);
}

TEST_F(QueryRefreshJobsTest, RecordingStampsChangesOnlyAnExistingJobAndWritesNothingUnchanged) {
  put_source(20, 4, 9);
  put_source(22, 2, 1);
  put_pins(3, 23, pins(4, 5));  // its current manifest is missing
  EXPECT_EQ(run(query_refresh_job_entry(*engine, 3, std::vector<std::uint64_t>{22, 21, 20, 22})).value(),
            (SourceStamps{{20, "4:9:"}, {22, "2:1:"}}));
  auto missing = run(query_refresh_job_entry(*engine, 3, std::vector<std::uint64_t>{20, 23}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "corrupt: dataset 23 current names missing manifest 4");

  const auto writes = faults->writes_seen();
  ASSERT_TRUE(run(update_query_refresh_job(*engine, 3, 7, {{20, "4:9:"}})));
  EXPECT_FALSE(stored_jobs());
  JobEntry job;
  job.schedule = schedule::OnChange{300};
  job.sources = {{20, "1:1:"}, {21, "1:1:"}};
  job.changed_at = at("2025-03-01T09:00:00Z");
  job.next_due_at = at("2025-03-01T09:05:00Z");
  job.owner_user_id = 42;
  put_jobs({{"query-refresh:7", job}});
  ASSERT_TRUE(run(update_query_refresh_job(*engine, 3, 7, {{20, "4:9:"}})));
  JobEntry expected = job;
  expected.sources = {{20, "4:9:"}};
  expected.changed_at.reset();
  EXPECT_EQ(jobs(), (JobsDocument{{"query-refresh:7", expected}}));
  const auto after = faults->writes_seen();
  ASSERT_TRUE(run(update_query_refresh_job(*engine, 3, 7, {{20, "4:9:"}})));
  EXPECT_EQ(faults->writes_seen(), after);
  EXPECT_EQ(after, writes + 2);  // the document put here and the one update that changed it
}

TEST_F(QueryRefreshJobsTest, SixteenLostRacesAreAWarningAndTheSyncStillReturns) {
  put_schema(test::kJobsTenant, query_dataset_schema(7, on_change(), {20}));
  put_jobs({});
  race_jobs(16);
  CaptureEvents events;
  sync(7);
  const auto warned = events.events();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::trace::Level::Warn);
  EXPECT_EQ(warned[0].target, "tabrix_engine::jobs");
  EXPECT_EQ(warned[0].message, "keeping jobs.json current failed");
  EXPECT_EQ(warned[0].values,
            (std::vector<std::variant<std::uint64_t, std::string>>{
                std::uint64_t{3}, std::uint64_t{7}, std::string("concurrent update: the jobs of tenant 3 kept changing")}));
  const JobsDocument got = jobs();
  EXPECT_EQ(got.size(), 16u);
  EXPECT_FALSE(got.contains("query-refresh:7"));
}

}  // namespace
}  // namespace tabrix::engine
