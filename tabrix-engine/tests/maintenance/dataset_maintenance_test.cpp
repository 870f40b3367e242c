// One dataset's maintenance: compaction once enough delta files gathered, else the indexes the
// schema asks for, the clean-up only when due, and the report the pass adds up.
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"

#include <gtest/gtest.h>

#include "imports/import_fixture.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "views/view_loading.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine::test {
namespace {

using import_test::kDataset;
using import_test::kTenant;

// Three deltas are few enough to commit inside a test, while one or two stay below the threshold,
// so a test that wants its deltas kept commits no more than that before a pass.
EngineSettings compacting_after_three() {
  EngineSettings settings;
  settings.compact_after_deltas = 3;
  return settings;
}

// Each test starts from 40 imported rows with no delta files and with indexes of filters 1, 2 and
// 3, so every delta it later counts comes from its own commits.
struct MaintenanceTest : ::testing::Test {
  explicit MaintenanceTest(EngineSettings settings = compacting_after_three()) : library{folder.path(), settings} {
    import_test::put_sales_dataset(library.io, library.store, import_test::sales_schema());
    auto imported = import_test::run_whole_import(library.io, *library.engine, "day", import_test::varied_rows(40));
    // A fatal assertion returns from its function, which a constructor does not allow, so a failed
    // import is recorded here and the test body still runs.
    EXPECT_TRUE(imported) << imported.error().to_string();
  }
  // Commits one rename of record n + 1, so n = 0 changes record 1 and the highest n used, 31,
  // changes record 32 of the 40. Callers pass a fresh n each time, which keeps the operation ids
  // distinct. A failed assertion ends only this helper, not the calling test.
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
  // Runs one pass over the dataset with the tenant's saved version ids read just before, and hands
  // back the error for tests that expect the pass to fail.
  std::expected<MaintenanceReport, EngineError> try_maintain() {
    auto saved = library.run(saved_version_ids(*library.engine, kTenant));
    EXPECT_TRUE(saved) << saved.error().to_string();
    return library.run(maintain_dataset(library.engine, kTenant, kDataset, *saved));
  }
  // For passes that must succeed. After a failure it returns an empty report, so the caller's
  // checks compare against zeros instead of reading a value that is not there.
  MaintenanceReport maintain() {
    auto report = try_maintain();
    EXPECT_TRUE(report) << report.error().to_string();
    return report.value_or(MaintenanceReport{});
  }
  // Replaces the stored schema document without publishing a version. The current manifest keeps
  // its old index list, and that difference is what the next pass has to find.
  void put_schema(const core::DatasetSchema& schema) {
    auto put = library.run(store::put_json(library.store, dataset_schema_path(kTenant, kDataset), schema));
    ASSERT_TRUE(put);
  }
  // Adds the sizes up from the manifest, independently of the report. Called after a pass, it
  // measures the version that pass may have published.
  std::uint64_t history_of_current() {
    std::uint64_t bytes = 0;
    for (const core::FileRef& file : current().history) bytes += file.bytes;
    return bytes;
  }
  std::vector<std::uint32_t> indexed_filters() {
    std::vector<std::uint32_t> ids;
    for (const core::IndexRef& index : current().indexes) ids.push_back(index.filter_id);
    // Sorted, so that the tests compare which filters have an index and not the order the manifest
    // lists them in.
    std::ranges::sort(ids);
    return ids;
  }
  /// The current version's index of `filter_id`, index deltas applied, as a query reads it.
  core::IndexState loaded_index(std::uint32_t filter_id) {
    // Kept in a local because `ref` points into it; each call of current() returns a separate
    // copy. The view below gets its own copy too, so `ref` stays valid.
    const core::DatasetManifest manifest = current();
    auto ref = std::ranges::find(manifest.indexes, filter_id, &core::IndexRef::filter_id);
    EXPECT_NE(ref, manifest.indexes.end()) << "no index of filter " << filter_id;
    // The expectation above does not stop the function, so the end iterator must be caught before
    // it is dereferenced.
    if (ref == manifest.indexes.end()) return {};
    auto schema = library.run(load_dataset_schema(*library.engine, kTenant, kDataset)).value();
    auto view = library.run(build_generation_view(library.engine, kTenant, kDataset,
                                                  std::make_shared<const core::DatasetSchema>(std::move(schema)),
                                                  std::make_shared<const core::DatasetManifest>(manifest)));
    EXPECT_TRUE(view) << view.error().to_string();
    if (!view) return {};
    auto index = library.run(load_index_cached(**view, *ref));
    EXPECT_TRUE(index) << index.error().to_string();
    return index ? **index : core::IndexState{};
  }
  // Changes a number where commit() changes a text: n = 1 sets record 2 to 1001. The other id
  // prefix keeps the same n usable with both helpers.
  void change_amount(int n) {
    core::Operation changed;
    changed.operation_id = "amount-" + std::to_string(n);
    changed.dataset_id = kDataset;
    changed.record_id = static_cast<std::uint64_t>(n) + 1;
    changed.fields = core::json::Object{{"Amount", core::json::Value(1000.0 + n)}};
    auto committed = library.run(commit_dataset(library.engine, kTenant, kDataset, {changed}, std::nullopt, 9, false));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  // On an error value() throws, which ends the test as failed, so callers can use the manifest
  // without a check.
  core::DatasetManifest current() { return library.run(current_manifest(*library.engine, kTenant, kDataset, std::nullopt)).value(); }

  // Must stay declared before the library: the library is built from its path, and members are
  // destroyed in reverse order, so the folder outlives it.
  TempFolder folder;
  LibraryProcess library;
};

// Runs on unchanged settings, so the test below pins the built-in compaction threshold and not the
// fixture's three.
struct MaintenanceAtDefaultsTest : MaintenanceTest {
  MaintenanceAtDefaultsTest() : MaintenanceTest(EngineSettings{}) {}
};

TEST_F(MaintenanceTest, CompactsWhenDueAndCleansUpOnlyWhenTheMarkSaysSo) {
  // Exactly the threshold: a count equal to compact_after_deltas already makes compaction due.
  for (int n = 0; n < 3; ++n) commit(n);
  ASSERT_EQ(current().deltas.size(), 3u);
  const MaintenanceReport first = maintain();
  EXPECT_EQ(first.datasets, 1u);
  EXPECT_EQ(first.compacted, 1u);
  EXPECT_EQ(first.cleaned, 1u);
  EXPECT_TRUE(current().deltas.empty());
  std::uint64_t history = 0;
  for (const core::FileRef& file : current().history) history += file.bytes;
  // Keeps the next comparison from passing as 0 == 0, and shows that compaction empties the deltas
  // but leaves history files.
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
  // No commit comes in between, so only the elapsed time can make the clean-up due; the shorter of
  // the two ages is enough.
  library.clock->advance(std::min(library.engine->settings().receipt_retention, library.engine->settings().orphan_file_age));
  EXPECT_EQ(maintain().cleaned, 1u);
}

// One delta is below three and the indexes are complete, so the clean-up is the step that meets
// the held lease. That counts as busy in a successful report, and history is still measured.
TEST_F(MaintenanceTest, ABusyDatasetIsPassedOverAndLeftUnmarked) {
  commit(0);
  auto held = library.run(acquire_dataset_lease(*library.engine, kTenant, kDataset));
  ASSERT_TRUE(held) << held.error().to_string();
  const MaintenanceReport report = maintain();
  EXPECT_EQ(report.busy, 1u);
  EXPECT_EQ(report.cleaned, 0u);
  EXPECT_EQ(report.history_bytes, history_of_current());
  EXPECT_GT(report.history_bytes, 0u);
  // Without a mark the clean-up stays due, so a later pass tries it again.
  EXPECT_FALSE(library.engine->maintenance_marks.get({kTenant, kDataset}));
}

TEST_F(MaintenanceAtDefaultsTest, CompactsFromThirtyTwoDeltasOn) {
  // n runs from 0 to 30, one delta short of the threshold; the commit of n = 31 below makes it 32.
  for (int n = 0; n < 31; ++n) commit(n);
  EXPECT_EQ(maintain().compacted, 0u);
  EXPECT_EQ(current().deltas.size(), 31u);
  commit(31);
  EXPECT_EQ(maintain().compacted, 1u);
  EXPECT_TRUE(current().deltas.empty());
}

TEST_F(MaintenanceTest, AVersionWithEveryIndexTakesNoLeaseAndWritesNothing) {
  commit(0);
  ASSERT_EQ(indexed_filters(), (std::vector<std::uint32_t>{1, 2, 3}));
  maintain();  // the first pass's clean-up, so that the next has none due
  const std::uint64_t before = current().version;
  // Another writer holds the lease: an index step that wanted it would fail the dataset.
  auto held = library.run(acquire_dataset_lease(*library.engine, kTenant, kDataset));
  ASSERT_TRUE(held) << held.error().to_string();
  // Read after the lease was taken, so nothing that acquiring it wrote is counted against the
  // pass.
  const std::uint64_t writes = library.faults->writes_seen();
  const MaintenanceReport report = maintain();
  // With the lease held elsewhere, a pass that had asked for it would have counted the dataset as
  // busy or failed.
  EXPECT_EQ(report.busy, 0u);
  EXPECT_EQ(report.cleaned, 0u);
  EXPECT_EQ(current().version, before);
  EXPECT_EQ(library.faults->writes_seen(), writes);
  library.run(store::release_lease(std::move(*held)));
}

TEST_F(MaintenanceTest, ADatasetWithoutASchemaHasNoIndexWork) {
  commit(0);
  // Uses up the first clean-up, so the pass after the schema's removal has no reason of its own to
  // publish or to need the lease.
  maintain();
  const std::uint64_t before = current().version;
  ASSERT_TRUE(library.run(library.store.delete_object(dataset_schema_path(kTenant, kDataset))));
  auto report = try_maintain();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->busy, 0u);
  EXPECT_EQ(current().version, before);
}

// Removing an index publishes a new version and so needs the lease. Unlike a clean-up that finds
// it taken, the index step then fails the dataset with a Busy error instead of counting it.
TEST_F(MaintenanceTest, AFilterTheSchemaDroppedTakesTheLeaseAndItsIndexGoes) {
  commit(0);
  core::DatasetSchema schema = import_test::sales_schema();
  std::erase_if(schema.filters, [](const core::FilterDef& f) { return f.filter_id == 2; });
  put_schema(schema);
  const core::DatasetManifest before = current();
  {
    auto held = library.run(acquire_dataset_lease(*library.engine, kTenant, kDataset));
    ASSERT_TRUE(held) << held.error().to_string();
    auto refused = try_maintain();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EngineError::Kind::Busy) << refused.error().to_string();
    EXPECT_EQ(current().version, before.version);
    // Given back explicitly, since the pass below needs the lease to drop the index.
    library.run(store::release_lease(std::move(*held)));
  }
  const MaintenanceReport report = maintain();
  const core::DatasetManifest after = current();
  EXPECT_GT(after.version, before.version);
  EXPECT_EQ(indexed_filters(), (std::vector<std::uint32_t>{1, 3}));
  // The rows and their files are the old version's; only the index list changed.
  EXPECT_EQ(after.chunks, before.chunks);
  EXPECT_EQ(after.deltas, before.deltas);
  EXPECT_EQ(after.index_deltas, before.index_deltas);
  EXPECT_EQ(after.record_count, before.record_count);
  // No operation was applied, so the sequence does not move although the version does.
  EXPECT_EQ(after.next_seq, before.next_seq);
  EXPECT_EQ(report.history_bytes, history_of_current());
  EXPECT_GT(report.history_bytes, 0u);
  // Brought in line: the next pass leaves it alone.
  maintain();
  EXPECT_EQ(current().version, after.version);
}

TEST_F(MaintenanceTest, AMissingIndexIsBuiltFromTheRowsWithTheirDeltas) {
  // Together with the amount change this makes two deltas on records 1 and 2, one below the
  // threshold, so the pass indexes without compacting.
  commit(0);
  change_amount(1);
  ASSERT_EQ(current().deltas.size(), 2u);
  // Filter 4 is filter 2 again under a new id: its index must hold what filter 2's holds, which
  // the import built and the commits' index deltas kept up.
  core::DatasetSchema schema = import_test::sales_schema();
  core::FilterDef again = schema.filters[1];
  again.filter_id = 4;
  schema.filters.push_back(again);
  schema.next_filter_id = 5;
  put_schema(schema);
  const core::DatasetManifest before = current();

  const MaintenanceReport report = maintain();
  EXPECT_EQ(report.compacted, 0u);
  EXPECT_EQ(report.history_bytes, history_of_current());
  EXPECT_EQ(indexed_filters(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  const core::DatasetManifest after = current();
  EXPECT_GT(after.version, before.version);
  EXPECT_EQ(after.deltas, before.deltas) << "indexing is no compaction";
  // Indexes that were already there are carried over with unchanged references, not rebuilt.
  for (const core::IndexRef& kept : before.indexes)
    EXPECT_NE(std::ranges::find(after.indexes, kept), after.indexes.end()) << kept.path;
  core::IndexState expected = loaded_index(2);
  // The id is the one difference allowed between the two indexes; everything else must match.
  expected.filter_id = 4;
  EXPECT_EQ(loaded_index(4), expected);

  // A commit after the build reaches the new index through its index delta, as it does the old.
  change_amount(2);
  expected = loaded_index(2);
  expected.filter_id = 4;
  EXPECT_EQ(loaded_index(4), expected);
}

TEST_F(MaintenanceTest, AFailedIndexStepGivesTheLeaseBackAtOnce) {
  core::DatasetSchema schema = import_test::sales_schema();
  core::FilterDef again = schema.filters[0];
  again.filter_id = 4;
  schema.filters.push_back(again);
  put_schema(schema);
  const std::uint64_t before = current().version;
  // Strikes the new index's path once: the first pass fails on it, and the last pass of this test
  // builds the same index.
  library.faults->add_hook({"index", "*/index/4/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});
  auto failed = try_maintain();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("injected fault"), std::string::npos) << failed.error().to_string();
  EXPECT_EQ(current().version, before);
  EXPECT_FALSE(library.engine->maintenance_marks.get({kTenant, kDataset})) << "a failed dataset stays due";
  // No wait: the lease is free for the next writer now, not once it runs out.
  auto next = library.run(try_acquire_dataset_lease(*library.engine, kTenant, kDataset));
  ASSERT_TRUE(next) << next.error().to_string();
  library.run(store::release_lease(std::move(*next)));
  const MaintenanceReport report = maintain();
  // The failed pass left no mark, so this one cleans up as well as building the index.
  EXPECT_EQ(report.cleaned, 1u);
  EXPECT_EQ(indexed_filters(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// b starts as a copy of a and adds keys, so the sum covers counters set on both sides (10 + 10 =
// 20) and one set only on the right (0 + 4 = 4).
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
