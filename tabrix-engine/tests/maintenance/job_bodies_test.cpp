// The retention and sweep bodies run as the tenant jobs run them, with the outcomes the pass
// records.
#include "tabrix-engine/maintenance/job_bodies.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "retention_library.hpp"

namespace tabrix::engine::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBodiesTenant = 12;

class JobBodiesTest : public ::testing::Test, protected RetentionLibrary {
 protected:
  JobOutcome run_job(std::string_view name, const core::JobEntry& entry,
                     std::chrono::steady_clock::time_point pass_start) {
    return run(run_tenant_job(engine, kBodiesTenant, name, entry, report, pass_start, 5s, maintenance_job_bodies()));
  }
  MaintenanceReport report;
};

TEST_F(JobBodiesTest, RetentionAndTheSweepRunAsJobs) {
  put_catalog(kBodiesTenant, {summary(1), summary(2)});
  put_snapshot_dataset(kBodiesTenant, 1, {"2024-05-01", "2024-06-14"},
                       core::SnapshotRetention{std::nullopt, std::nullopt, core::Span{7, core::SpanUnit::Days}});
  put_snapshot_dataset(kBodiesTenant, 2, {"2024-06-14"}, std::nullopt);
  set_day(2024, 6, 15);
  const core::JobEntry fresh;

  EXPECT_EQ(run_job(kRetentionJob, fresh, clock->now()),
            (JobOutcome{"retention", core::JobStatus::Ok, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(report.keys, 1u);
  EXPECT_EQ(report.rows, 2u);

  // Both datasets maintained; dataset 2's size (0 on the catalog) put right, while the removal's
  // publication noted dataset 1's itself.
  EXPECT_EQ(run_job(kDatasetsJob, fresh, clock->now()),
            (JobOutcome{"datasets", core::JobStatus::Ok, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(report.datasets, 2u);
  EXPECT_EQ(report.stored_bytes_repairs, 1u);

  // The pass's budget spent already, and a catalog read that takes time: no dataset is begun and
  // the entry's cursor is kept.
  slow->slow_path = catalog_path(kBodiesTenant);
  slow->delay = 1ms;
  core::JobEntry interrupted;
  interrupted.cursor = 1;
  const auto long_ago = clock->now() - 6s;
  EXPECT_EQ(run_job(kDatasetsJob, interrupted, long_ago),
            (JobOutcome{"datasets", core::JobStatus::Partial, "time budget spent", 1, std::nullopt}));
  EXPECT_EQ(report.datasets, 2u);
}

}  // namespace
}  // namespace tabrix::engine::test
