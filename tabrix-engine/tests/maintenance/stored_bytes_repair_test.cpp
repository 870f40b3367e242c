// The repair of cached stored sizes at the end of a sweep: what it counts and logs, and that it
// never fails the pass.
#include "maintenance/stored_bytes_repair.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "retention_library.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {
namespace {

using core::trace::test::CaptureEvents;

constexpr std::uint64_t kRepairTenant = 5;

class StoredBytesRepairTest : public ::testing::Test, protected RetentionLibrary {
 protected:
  StoredBytesRepairTest() {
    core::DatasetSummary gone = summary(3, true);
    gone.stored_bytes = 30;
    core::DatasetSummary sized = summary(1);
    sized.stored_bytes = 10;
    core::DatasetSummary other = summary(2);
    other.stored_bytes = 20;
    put_catalog(kRepairTenant, {sized, other, gone});
  }
  // What the repair counted, and the messages it logged.
  std::pair<std::uint64_t, std::vector<std::string>> repair(std::vector<StoredBytesChange> measurements) {
    CaptureEvents capture;
    MaintenanceReport report;
    report.stored_bytes_repairs = 100;
    run(run_stored_bytes_repair(*engine, kRepairTenant, report, std::move(measurements)));
    std::vector<std::string> lines;
    for (const auto& e : capture.events()) lines.push_back(e.message);
    return {report.stored_bytes_repairs - 100, lines};
  }
  std::uint64_t stored(std::uint64_t dataset) {
    return run(load_catalog(*engine, kRepairTenant)).value().datasets.at(dataset).stored_bytes;
  }
};

TEST_F(StoredBytesRepairTest, CountsAndLogsOnlyTheSizesItChanged) {
  using Lines = std::vector<std::string>;
  // Equal sizes, a deleted summary, an unknown dataset and an expectation the catalog no longer
  // meets change nothing, and nothing is said.
  EXPECT_EQ(repair({{1, 10, std::nullopt}, {3, 99, std::nullopt}, {9, 5, std::nullopt}, {2, 21, 19}}),
            (std::pair{std::uint64_t{0}, Lines{}}));
  EXPECT_EQ(repair({{1, 11, 10}, {2, 22, std::nullopt}, {2, 22, 20}}),
            (std::pair{std::uint64_t{2}, Lines{"repaired cached stored bytes"}}));
  EXPECT_EQ(stored(1), 11u);
  EXPECT_EQ(stored(2), 22u);
  EXPECT_EQ(stored(3), 30u);
}

TEST_F(StoredBytesRepairTest, AnUnreadableCatalogIsAWarningAndAnEmptyListReadsNothing) {
  reads->refused = catalog_path(kRepairTenant);
  const int before = reads->reads(catalog_path(kRepairTenant));
  EXPECT_EQ(repair({}), (std::pair{std::uint64_t{0}, std::vector<std::string>{}}));
  EXPECT_EQ(reads->reads(catalog_path(kRepairTenant)), before);

  CaptureEvents capture;
  MaintenanceReport report;
  run(run_stored_bytes_repair(*engine, kRepairTenant, report, {{1, 11, 10}}));
  EXPECT_EQ(report, MaintenanceReport{});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].message, "repairing cached stored bytes failed");
  ASSERT_EQ(events[0].values.size(), 2u);
  EXPECT_EQ(events[0].values[0], (decltype(events[0].values)::value_type{kRepairTenant}));
  EXPECT_NE(std::get<std::string>(events[0].values[1]).find("read refused"), std::string::npos);
}

}  // namespace
}  // namespace tabrix::engine::test
