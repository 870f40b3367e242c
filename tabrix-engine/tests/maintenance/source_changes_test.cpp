// Source-change detection: the stamp of a source's manifest, which jobs take part, and how a moved
// source marks its on-change refresh jobs due once.
#include "maintenance/source_changes.hpp"

#include <gtest/gtest.h>

#include "maintenance/jobs_fixture.hpp"

namespace tabrix::engine {
namespace {

using core::JobEntry;
using core::JobsDocument;
using test::at;
namespace schedule = core::schedule;

TEST(ManifestChangeStamp, GenerationNextSequenceAndTheLastImportAtPlusZero) {
  struct Case {
    std::uint32_t generation;
    std::uint64_t next_seq;
    std::optional<const char*> last_import;
    const char* stamp;
  };
  const Case cases[] = {
      {12, 3051, std::nullopt, "12:3051:"},
      {12, 3051, "2025-03-01T08:00:00Z", "12:3051:2025-03-01T08:00:00+00:00"},
      {0, 0, "2025-03-01T09:00:00+01:00", "0:0:2025-03-01T08:00:00+00:00"},
      {4294967295u, 18446744073709551615ull, "2025-03-01T08:00:00.25Z", "4294967295:18446744073709551615:2025-03-01T08:00:00.250+00:00"},
      {1, 2, "2025-03-01T08:00:00.000001Z", "1:2:2025-03-01T08:00:00.000001+00:00"},
  };
  for (const Case& c : cases) {
    core::DatasetManifest m;
    m.generation = c.generation;
    m.next_seq = c.next_seq;
    if (c.last_import) m.last_import_at = at(*c.last_import);
    EXPECT_EQ(manifest_change_stamp(m), c.stamp);
  }
}

TEST(QueryRefreshJobDataset, DecimalIdsAfterThePrefixOnly) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"query-refresh:12", 12},
      {"query-refresh:+12", 12},
      {"query-refresh:007", 7},
      {"query-refresh:18446744073709551615", 18446744073709551615ull},
      {"query-refresh:18446744073709551616", std::nullopt},
      {"query-refresh:", std::nullopt},
      {"query-refresh:+", std::nullopt},
      {"query-refresh:abc", std::nullopt},
      {"query-refresh:12a", std::nullopt},
      {"query-refresh: 12", std::nullopt},
      {"query-refresh:-1", std::nullopt},
      {"query-refresh:++1", std::nullopt},
      {"Query-refresh:12", std::nullopt},
      {"datasets", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(query_refresh_job_dataset(name), id) << name;
}

class SourceChangesTest : public ::testing::Test, protected test::JobsFixture {
 protected:
  SourceChangesTest() { set_now("2025-03-01T10:00:00Z"); }
  std::expected<std::uint64_t, EngineError> detect() { return run(detect_source_changes(*engine, 3)); }
  static JobEntry job(core::Schedule s, std::map<std::uint64_t, std::string> sources) {
    JobEntry e;
    e.schedule = std::move(s);
    e.sources = std::move(sources);
    return e;
  }
};

TEST_F(SourceChangesTest, AMovedSourceMarksItsJobsOnceAndAnEmptyStampIsOnlyRecorded) {
  put_source(20, 4, 9);                                 // stamp "4:9:"
  put_source(21, 1, 1, at("2025-03-01T08:00:00Z"));     // "1:1:2025-03-01T08:00:00+00:00"
  // Source 22 is gone (no pins).
  JobEntry moved = job(schedule::OnChange{300}, {{20, "3:9:"}, {21, ""}, {22, "1:1:"}});
  JobEntry also_moved = job(schedule::OnChange{60}, {{20, "4:8:"}});
  also_moved.next_due_at = at("2025-03-01T10:00:30Z");  // already due before the debounce ends
  JobEntry unmeasured = job(schedule::OnChange{300}, {{21, ""}});
  JobEntry marked = job(schedule::OnChange{300}, {{20, "1:1:"}});
  marked.changed_at = at("2025-03-01T09:00:00Z");
  marked.next_due_at = at("2025-03-01T09:05:00Z");
  JobEntry ran_since = job(schedule::OnChange{300}, {{20, "1:1:"}});
  ran_since.last_run_at = at("2025-03-01T10:00:00Z");  // a change at its own last run is no news
  const JobEntry every = job(schedule::Every{60}, {{20, "1:1:"}});
  const JobsDocument stored = {
      {"query-refresh:7", moved},       {"query-refresh:8", also_moved}, {"query-refresh:9", unmeasured},
      {"query-refresh:10", marked},     {"query-refresh:11", ran_since}, {"query-refresh:12", every},
      {"query-refresh:x1", moved},      {"query-refresh:", moved},       {"datasets", moved},
  };
  put_jobs(stored);

  auto due = detect();
  ASSERT_TRUE(due) << due.error().to_string();
  EXPECT_EQ(*due, 3u);

  JobsDocument expected = stored;
  const std::string stamp21 = "1:1:2025-03-01T08:00:00+00:00";
  JobEntry& e7 = expected["query-refresh:7"];
  e7.sources[21] = stamp21;  // recorded; the moved stamp of 20 and the missing 22 stay as they were
  e7.changed_at = at("2025-03-01T10:00:00Z");
  e7.next_due_at = at("2025-03-01T10:05:00Z");
  expected["query-refresh:8"].changed_at = at("2025-03-01T10:00:00Z");
  expected["query-refresh:9"].sources[21] = stamp21;
  JobEntry& e11 = expected["query-refresh:11"];
  e11.changed_at = at("2025-03-01T10:00:00Z");  // marked, but not due: the run was not before it
  EXPECT_EQ(jobs(), expected);

  // Marked jobs stay as they are on the next run, however often their sources move.
  put_source(20, 5, 1);
  const auto writes = faults->writes_seen();
  EXPECT_EQ(detect().value(), 0u);
  EXPECT_EQ(jobs(), expected);
  EXPECT_EQ(faults->writes_seen(), writes);
}

TEST_F(SourceChangesTest, EachSourceIsReadOnceAndAnUnreadableOneWritesNothing) {
  put_source(20, 4, 9);
  int pins_reads = 0;
  racing->watched = dataset_pins_path(3, 20);
  racing->races = 100;
  racing->after_read = [&](store::ObjectStore&) { ++pins_reads; };
  put_jobs({{"query-refresh:7", job(schedule::OnChange{300}, {{20, "1:1:"}})},
            {"query-refresh:8", job(schedule::OnChange{300}, {{20, "1:1:"}})}});
  EXPECT_EQ(detect().value(), 2u);
  EXPECT_EQ(pins_reads, 1);

  // Source 23 names a current version whose manifest is missing: nothing at all is written.
  put_pins(3, 23, pins(4, 5));
  const JobsDocument stored = {{"query-refresh:9", job(schedule::OnChange{300}, {{20, "1:1:"}, {23, "1:1:"}})}};
  put_jobs(stored);
  auto failed = detect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "corrupt: dataset 23 current names missing manifest 4");
  EXPECT_EQ(jobs(), stored);

  // No jobs document: nothing to do and nothing written.
  ASSERT_TRUE(run(store.delete_object(tenant_jobs_path(3))));
  EXPECT_EQ(detect().value(), 0u);
  EXPECT_FALSE(stored_jobs());
}

}  // namespace
}  // namespace tabrix::engine
