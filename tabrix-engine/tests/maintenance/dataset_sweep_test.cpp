// The dataset sweep on a manual clock: the budget that spreads a large workspace over several
// passes, failing datasets that are still measured, size repairs that leave a concurrent
// publication's figure alone, and deleted datasets purged only once the delay is over.
#include "maintenance/dataset_sweep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <set>
#include <vector>

#include "catalog_fixture.hpp"
#include "retention_library.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {
namespace {

using namespace std::chrono_literals;
using core::trace::test::CaptureEvents;

constexpr std::uint64_t kSweepTenant = 8;

class DatasetSweepTest : public ::testing::Test, protected RetentionLibrary {
 protected:
  // A maintenance that notes each dataset it is given, takes `each` of the manual clock and fails
  // for the datasets of `failing`.
  DatasetMaintenance noting(std::chrono::nanoseconds each = 0ns, std::set<std::uint64_t> failing = {}) {
    return [this, each, failing](std::shared_ptr<Engine>, std::uint64_t, std::uint64_t dataset,
                                 const SavedVersionIds&) -> asio::awaitable<std::expected<MaintenanceReport, EngineError>> {
      visited.push_back(dataset);
      clock->advance(each);
      if (failing.contains(dataset)) co_return std::unexpected(EngineError::invalid("the test refuses it"));
      MaintenanceReport report;
      report.datasets = 1;
      co_return report;
    };
  }
  std::expected<DatasetSweepRun, EngineError> sweep(MaintenanceReport& report, std::optional<std::uint64_t> cursor,
                                                 std::chrono::nanoseconds time_left, DatasetMaintenance maintain) {
    return run(sweep_datasets(engine, kSweepTenant, report, cursor, time_left, std::move(maintain)));
  }

  // A current version 1 whose files add up to `chunk_bytes` + `history_bytes`; no file is stored.
  void put_sized_version(std::uint64_t dataset, std::uint64_t chunk_bytes, std::uint64_t history_bytes = 0) {
    core::DatasetManifest m = core::new_manifest(1, "first", core::UtcDateTime{});
    m.chunks = {core::ChunkRef{"gen1/chunks/a.bin", 0, 1, chunk_bytes, 1, 1}};
    if (history_bytes != 0) m.history = {core::FileRef{"gen1/history/1.bin", 1, 0, 1, history_bytes}};
    ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(kSweepTenant, dataset, 1), m)));
    ASSERT_TRUE(run(store::put_json(store, dataset_pins_path(kSweepTenant, dataset), core::first_pins(m))));
  }
  static core::DatasetSummary sized(std::uint64_t dataset, std::uint64_t stored_bytes) {
    core::DatasetSummary s = summary(dataset);
    s.stored_bytes = stored_bytes;
    return s;
  }
  core::DatasetSummary deleted(std::uint64_t dataset, std::optional<std::chrono::nanoseconds> ago) {
    core::DatasetSummary s = summary(dataset, true);
    if (ago) s.deleted_at = core::UtcDateTime::from_sys_time(clock->wall_now() - *ago);
    return s;
  }
  core::Catalog stored_catalog() {
    return run(store::get_json<core::Catalog>(store, catalog_path(kSweepTenant))).value().value().document;
  }
  std::size_t stored_objects(std::uint64_t dataset) {
    return run(store.list_objects(dataset_dir_path(kSweepTenant, dataset))).value().size();
  }

  std::vector<std::uint64_t> visited;
};

TEST_F(DatasetSweepTest, TheBudgetStopsBetweenDatasetsAndTheCursorResumesAfterTheLastBegun) {
  std::vector<core::DatasetSummary> many;
  for (std::uint64_t id = 1; id <= 1000; ++id) many.push_back(summary(id));
  put_catalog(kSweepTenant, many);

  CaptureEvents capture;
  MaintenanceReport report;
  // 10 ms a dataset against 5 s: the test before dataset 501 finds 5.000 s spent, not more.
  auto first = sweep(report, std::nullopt, 5s, noting(10ms));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, (DatasetSweepRun{false, 501}));
  std::vector<std::uint64_t> expected(501);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(report.datasets, 501u);
  const auto spent = events_named(capture.events(), "maintenance budget spent; continuing next pass");
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].level, core::trace::Level::Debug);

  visited.clear();
  auto second = sweep(report, first->cursor, 5s, noting(10ms));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, (DatasetSweepRun{true, std::nullopt}));
  expected.resize(499);
  std::iota(expected.begin(), expected.end(), 502);
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(report.datasets, 1000u);

  // A cursor at the last dataset leaves nothing to visit: finished, the cursor cleared.
  visited.clear();
  EXPECT_EQ(sweep(report, 1000, 5s, noting(10ms)).value(), (DatasetSweepRun{true, std::nullopt}));
  EXPECT_TRUE(visited.empty());

  // Time gone before the first dataset (here, a slow catalog read) with nothing left: no dataset
  // is begun and the cursor stays where it was.
  slow->slow_path = catalog_path(kSweepTenant);
  slow->delay = 1ms;
  EXPECT_EQ(sweep(report, 7, 0ns, noting(10ms)).value(), (DatasetSweepRun{false, 7}));
  EXPECT_TRUE(visited.empty());
}

TEST_F(DatasetSweepTest, AFailingDatasetIsLoggedAndStillMeasured) {
  put_catalog(kSweepTenant, {sized(1, 100), sized(2, 7), sized(3, 9), sized(4, 0)});
  put_sized_version(1, 100);
  put_sized_version(2, 100, 150);
  put_sized_version(4, 40);  // dataset 3 has no version to measure

  CaptureEvents capture;
  MaintenanceReport report;
  auto swept = sweep(report, std::nullopt, 5s, noting(0ns, {2}));
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_TRUE(swept->finished);
  EXPECT_EQ(report.datasets, 3u);
  EXPECT_EQ(report.stored_bytes_repairs, 2u);

  const auto failed = events_named(capture.events(), "dataset maintenance failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, core::trace::Level::Warn);
  EXPECT_EQ(failed[0].values, (decltype(failed[0].values){kSweepTenant, std::uint64_t{2}, std::string("invalid: the test refuses it")}));
  const auto repaired = events_named(capture.events(), "repaired cached stored bytes");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].values, (decltype(repaired[0].values){kSweepTenant, std::uint64_t{2}}));

  const core::Catalog after = stored_catalog();
  EXPECT_EQ(after.datasets.at(1).stored_bytes, 100u);
  EXPECT_EQ(after.datasets.at(2).stored_bytes, 250u);
  EXPECT_EQ(after.datasets.at(3).stored_bytes, 9u);
  EXPECT_EQ(after.datasets.at(4).stored_bytes, 40u);
}

TEST_F(DatasetSweepTest, ARepairLeavesTheSizeAPublicationNotedAfterTheMeasurement) {
  put_catalog(kSweepTenant, {sized(1, 5), sized(2, 6)});
  put_sized_version(1, 100);
  put_sized_version(2, 300);
  // Dataset 1 publishes while the sweep maintains dataset 2, after dataset 1 was measured.
  DatasetMaintenance publishing_first = [this](std::shared_ptr<Engine> e, std::uint64_t t, std::uint64_t d,
                                               const SavedVersionIds& s) -> asio::awaitable<std::expected<MaintenanceReport, EngineError>> {
    if (d == 2) {
      const StoredBytesChange published{1, 999, std::nullopt};
      auto noted = co_await note_stored_bytes(*e, t, std::span<const StoredBytesChange>(&published, 1));
      EXPECT_EQ(noted.value_or(0), 1u);
    }
    co_return co_await noting()(std::move(e), t, d, s);
  };
  MaintenanceReport report;
  ASSERT_TRUE(sweep(report, std::nullopt, 5s, publishing_first));
  EXPECT_EQ(report.stored_bytes_repairs, 1u);
  const core::Catalog after = stored_catalog();
  EXPECT_EQ(after.datasets.at(1).stored_bytes, 999u);
  EXPECT_EQ(after.datasets.at(2).stored_bytes, 300u);
}

// Another process published version 2 and noted its size; this engine still caches the pins of
// version 1. Measuring the cached version would take the catalog's up-to-date figure for drift
// and write the old size over it.
TEST_F(DatasetSweepTest, TheSizeCheckMeasuresTheVersionInTheStoreNotACachedOne) {
  put_catalog(kSweepTenant, {sized(1, 100)});
  put_sized_version(1, 100);
  ASSERT_TRUE(run(dataset_pins(*engine, kSweepTenant, 1)));  // cached, and fresh on the standing clock
  core::DatasetManifest next = core::new_manifest(1, "second", core::UtcDateTime{});
  next.version = 2;
  next.chunks = {core::ChunkRef{"gen1/chunks/b.bin", 0, 1, 180, 1, 1}};
  ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(kSweepTenant, 1, 2), next)));
  ASSERT_TRUE(run(store::put_json(store, dataset_pins_path(kSweepTenant, 1), core::first_pins(next))));
  put_catalog(kSweepTenant, {sized(1, 180)});

  MaintenanceReport report;
  ASSERT_TRUE(sweep(report, std::nullopt, 5s, noting()));
  EXPECT_EQ(report.stored_bytes_repairs, 0u);
  EXPECT_EQ(stored_catalog().datasets.at(1).stored_bytes, 180u);
}

TEST_F(DatasetSweepTest, ADeletedDatasetIsPurgedAfterTheDelayNotAtIt) {
  const auto delay = engine->settings().deleted_retention;
  put_catalog(kSweepTenant, {deleted(0, delay + 1h), deleted(2, delay + 1s), deleted(3, delay), deleted(4, std::nullopt),
                        summary(20)});
  for (const std::uint64_t id : {0, 2, 3, 4, 20}) put_snapshot_dataset(kSweepTenant, id, {"2024-06-01"}, std::nullopt);
  ttl_cache_put(*engine, kSweepTenant, 2, std::make_shared<const core::DatasetSchema>());
  ttl_cache_put_if_newer(*engine, kSweepTenant, 2, std::make_shared<const core::Pins>());
  auto listener = subscribe_engine_events(*engine, io.get_executor());

  MaintenanceReport report;
  auto swept = sweep(report, std::nullopt, 5s, noting());
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_TRUE(swept->finished);
  EXPECT_EQ(report.purged_datasets, 1u);
  EXPECT_EQ(visited, std::vector<std::uint64_t>{20});  // no deleted dataset is maintained...
  for (const std::uint64_t id : {0, 2, 3, 4})          // ...nor measured
    EXPECT_EQ(reads->reads(dataset_pins_path(kSweepTenant, id)), 0) << id;
  EXPECT_EQ(stored_objects(2), 0u);
  EXPECT_GT(stored_objects(20), 0u);  // a folder whose name only starts like the purged one's
  EXPECT_GT(stored_objects(0), 0u);
  EXPECT_FALSE(engine->caches().schema_cache.holds({kSweepTenant, 2}));
  EXPECT_FALSE(engine->caches().pins_cache.holds({kSweepTenant, 2}));
  std::vector<std::uint64_t> listed;
  for (const auto& [id, summary] : stored_catalog().datasets) listed.push_back(id);
  EXPECT_EQ(listed, (std::vector<std::uint64_t>{0, 3, 4, 20}));
  EXPECT_EQ(count_catalog_notices(listener, kSweepTenant), 1u);

  // A second later dataset 3 is past the delay too; this sweep maintains dataset 20 for real.
  clock->advance(1s);
  MaintenanceReport later;
  ASSERT_TRUE(run(sweep_datasets(engine, kSweepTenant, later, std::nullopt, 5s)));
  EXPECT_EQ(later.purged_datasets, 1u);
  EXPECT_EQ(later.datasets, 1u);
  EXPECT_EQ(stored_objects(3), 0u);
  listed.clear();
  for (const auto& [id, summary] : stored_catalog().datasets) listed.push_back(id);
  EXPECT_EQ(listed, (std::vector<std::uint64_t>{0, 4, 20}));
  EXPECT_EQ(count_catalog_notices(listener, kSweepTenant), 1u);
}

// A purge that fails must not end the sweep: a failed sweep keeps its cursor before the dataset,
// so every later pass would stop at the same purge and never reach the datasets after it.
TEST_F(DatasetSweepTest, AFailingPurgeIsWarnedAndTheSweepGoesOnThenALaterSweepPurges) {
  const auto long_ago = engine->settings().deleted_retention + 1h;
  put_catalog(kSweepTenant, {summary(1), deleted(2, long_ago), summary(3)});
  for (const std::uint64_t id : {1, 2, 3}) put_snapshot_dataset(kSweepTenant, id, {"2024-06-01"}, std::nullopt);
  faults->add_hook({"purge", "*datasets/2/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});

  CaptureEvents capture;
  MaintenanceReport report;
  auto swept = sweep(report, std::nullopt, 5s, noting());
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(*swept, (DatasetSweepRun{true, std::nullopt}));
  EXPECT_EQ(visited, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(report.purged_datasets, 0u);
  const auto warned =
      events_named(capture.events(), "purging a deleted dataset failed; it is tried again on a later pass");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::trace::Level::Warn);
  EXPECT_EQ(warned[0].target, "tabrix_engine::maintenance");
  EXPECT_EQ(warned[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  ASSERT_EQ(warned[0].values.size(), 3u);
  EXPECT_EQ(warned[0].values[1], (decltype(warned[0].values)::value_type{std::uint64_t{2}}));
  EXPECT_TRUE(stored_catalog().datasets.contains(2));

  visited.clear();
  MaintenanceReport later;
  ASSERT_TRUE(sweep(later, std::nullopt, 5s, noting()));
  EXPECT_EQ(later.purged_datasets, 1u);
  EXPECT_EQ(visited, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(stored_objects(2), 0u);
  EXPECT_FALSE(stored_catalog().datasets.contains(2));
}

}  // namespace
}  // namespace tabrix::engine::test
