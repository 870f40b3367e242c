// One dataset's maintenance: compaction once enough delta files gathered, the clean-up only when
// due, and the report the pass adds up.
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"

#include <gtest/gtest.h>

#include "imports/import_fixture.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/commits/publication.hpp"
#include "tabrix-engine/datasets/datasets.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine::test {
namespace {

using import_test::kDataset;
using import_test::kTenant;

EngineSettings compacting_after_three() {
  EngineSettings settings;
  settings.compact_after_deltas = 3;
  return settings;
}

struct MaintenanceTest : ::testing::Test {
  MaintenanceTest() {
    import_test::put_sales_dataset(library.io, library.store, import_test::sales_schema());
    auto imported = import_test::run_whole_import(library.io, *library.engine, "day", import_test::varied_rows(40));
    EXPECT_TRUE(imported) << imported.error().to_string();
  }
  void commit(int n) {
    // A change of an imported row: one delta file and one history file each.
    core::Operation renamed;
    renamed.operation_id = "renamed-" + std::to_string(n);
    renamed.dataset_id = kDataset;
    renamed.record_id = static_cast<std::uint64_t>(n) + 1;
    renamed.fields = core::json::Object{{"Region", core::json::Value("Region " + std::to_string(n))}};
    auto committed = library.run(commit_dataset(library.engine, kTenant, kDataset, {renamed}, std::nullopt, 9, false));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  MaintenanceReport maintain() {
    auto saved = library.run(saved_version_ids(*library.engine, kTenant));
    EXPECT_TRUE(saved) << saved.error().to_string();
    auto report = library.run(maintain_dataset(library.engine, kTenant, kDataset, *saved));
    EXPECT_TRUE(report) << report.error().to_string();
    return report.value_or(MaintenanceReport{});
  }
  core::DatasetManifest current() { return library.run(current_manifest(*library.engine, kTenant, kDataset, std::nullopt)).value(); }

  TempFolder folder;
  LibraryProcess library{folder.path(), compacting_after_three()};
};

TEST_F(MaintenanceTest, CompactsWhenDueAndCleansUpOnlyWhenTheMarkSaysSo) {
  for (int n = 0; n < 3; ++n) commit(n);
  ASSERT_EQ(current().deltas.size(), 3u);
  const MaintenanceReport first = maintain();
  EXPECT_EQ(first.datasets, 1u);
  EXPECT_EQ(first.compacted, 1u);
  EXPECT_EQ(first.cleaned, 1u);
  EXPECT_TRUE(current().deltas.empty());
  std::uint64_t history = 0;
  for (const core::FileRef& file : current().history) history += file.bytes;
  EXPECT_GT(history, 0u);
  EXPECT_EQ(first.history_bytes, history);

  // Nothing changed since: no compaction, and the mark says no clean-up is due yet.
  const MaintenanceReport again = maintain();
  EXPECT_EQ(again.compacted, 0u);
  EXPECT_EQ(again.cleaned, 0u);
  EXPECT_EQ(again.history_bytes, history);

  // A new version, or the mark's age, makes a clean-up due again.
  commit(3);
  EXPECT_EQ(maintain().cleaned, 1u);
  EXPECT_EQ(maintain().cleaned, 0u);
  library.clock->advance(std::min(library.engine->settings().receipt_retention, library.engine->settings().orphan_file_age));
  EXPECT_EQ(maintain().cleaned, 1u);
}

TEST_F(MaintenanceTest, ABusyDatasetIsPassedOverAndLeftUnmarked) {
  auto held = library.run(acquire_dataset_lease(*library.engine, kTenant, kDataset));
  ASSERT_TRUE(held) << held.error().to_string();
  const MaintenanceReport report = maintain();
  EXPECT_EQ(report.busy, 1u);
  EXPECT_EQ(report.cleaned, 0u);
  EXPECT_FALSE(library.engine->maintenance_marks.get({kTenant, kDataset}));
}

TEST(MaintenanceReports, AddUpCounterByCounter) {
  MaintenanceReport a;
  a.datasets = 1;
  a.history_bytes = 10;
  a.removed_files = 2;
  MaintenanceReport b = a;
  b.keys = 4;
  a += b;
  MaintenanceReport expected;
  expected.datasets = 2;
  expected.history_bytes = 20;
  expected.removed_files = 4;
  expected.keys = 4;
  EXPECT_EQ(a, expected);
}

}  // namespace
}  // namespace tabrix::engine::test
