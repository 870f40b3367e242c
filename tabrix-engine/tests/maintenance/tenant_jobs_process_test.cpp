// The jobs document between two processes on one library folder: one keeps 200 query datasets'
// refresh jobs in step while the other records 200 job outcomes, each through its own conditional
// writes; every entry either of them wrote is there at the end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "maintenance/jobs_fixture.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

constexpr int kEach = 200;

TEST(TenantJobsProcesses, InterleavedSyncsAndRecordingsLoseNoEntry) {
  core::test::TempFolder library;
  // Written as plain files before any child starts: the store reads its objects as such.
  for (int i = 1; i <= kEach; ++i) {
    const auto id = static_cast<std::uint64_t>(i);
    const std::filesystem::path path = library.path() / dataset_schema_path(3, id);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << store::encode_json(test::query_dataset_schema(id, test::on_change(), {id + 1000}));
  }
  // The two start each of their writes together: every step is a race that one of them loses at
  // least once. Running free instead, the one that wins keeps winning (its next write is under way
  // whenever the other reads), and the other runs out of attempts: a limit of the attempts, not a
  // lost entry.
  core::test::BytePipe steps[2];
  auto reports = core::test::run_reporting_children(2, [&](std::size_t which, int out, core::test::StartGate& gate) {
    core::test::BytePipe& mine = steps[which];
    core::test::BytePipe& theirs = steps[1 - which];
    mine.close_reading();
    theirs.close_writing();
    return test::engine_child(library.path(), gate, [&](asio::io_context& io, Engine& engine) {
      int failures = 0;
      core::trace::test::CaptureEvents events;
      for (int i = 1; i <= kEach; ++i) {
        if (which == 0) {
          store::test::run_on(io, sync_dataset_jobs(engine, 3, static_cast<std::uint64_t>(i)));
        } else {
          const std::vector<JobOutcome> outcome = {{fmt::format("probe-{}", i), core::JobStatus::Ok, "", std::nullopt, {}}};
          if (!store::test::run_on(io, record_job_outcomes(engine, 3, outcome))) ++failures;
        }
        mine.send('.');
        (void)theirs.receive();
      }
      for (const auto& e : events.events())
        if (e.level >= core::trace::Level::Warn) ++failures;
      const std::string line = fmt::format("{} failures\n", failures);
      (void)::write(out, line.data(), line.size());
      return failures == 0 ? 0 : 1;
    });
  });
  for (auto& pipe : steps) {
    pipe.close_reading();
    pipe.close_writing();
  }
  for (const auto& r : reports) EXPECT_EQ(r.exit, 0) << r.output;

  asio::io_context io;
  auto documents = test::folder_document_store(library.path());
  ASSERT_TRUE(documents);
  auto read = store::test::run_on(io, store::get_json<core::JobsDocument>(*documents, tenant_jobs_path(3)));
  ASSERT_TRUE(read && *read);
  const core::JobsDocument& jobs = (*read)->document;
  EXPECT_EQ(jobs.size(), 2u * kEach);
  for (int i = 1; i <= kEach; ++i) {
    const auto refresh = jobs.find(query_refresh_job_name(static_cast<std::uint64_t>(i)));
    ASSERT_NE(refresh, jobs.end()) << i;
    EXPECT_EQ(refresh->second.sources, (SourceStamps{{static_cast<std::uint64_t>(i) + 1000, ""}}));
    const auto probe = jobs.find(fmt::format("probe-{}", i));
    ASSERT_NE(probe, jobs.end()) << i;
    EXPECT_EQ(probe->second.last_status, core::JobStatus::Ok);
  }
}

}  // namespace
}  // namespace tabrix::engine
