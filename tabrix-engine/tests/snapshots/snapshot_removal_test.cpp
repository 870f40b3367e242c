// Removing the rows of snapshot dates: what Python decodes from the published version, by the
// column's index and by a walk, and the removals that must write nothing or keep counts sane.
#include "tabrix-engine/snapshots/snapshot_removal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "imports/import_fixture.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "imports/row_rewrite.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {
namespace {

using core::json::Value;

constexpr std::uint64_t kRemovalRows = 3000;

// Snapshot cells by id % 8. Two texts name one instant (one key); a bare date and the same date at
// midnight without a zone are two keys; a row without a cell has the empty key.
const std::vector<std::optional<std::string>> kRemovalDays = {
    "2024-03-01T02:00:00+02:00", "2024-03-01T00:00:00Z", "2024-03-02", "2024-03-02T00:00:00",
    std::nullopt,                "2024-03-03",           "2024-03-04T10:00:00+02:00", "2024-03-02"};

// The sales dataset made a snapshot dataset on Day, with a filter on Day marked for it: version 11
// of generation 2 holds 3000 rows in two chunks (every 41st deleted) and a delta file that moves
// one row to another date, deletes one of a removed date, and adds row 3001.
struct RemovalFixture : GenerationFixture {
  explicit RemovalFixture(bool filters = true) {
    EngineSettings settings;
    settings.lease_wait = std::chrono::seconds(0);
    engine = std::make_shared<Engine>(store, settings, clock);
    core::DatasetSchema sales = import_test::sales_schema();
    sales.rows.snapshot = core::SnapshotSettings{"Day", false, false, std::nullopt};
    sales.filters.push_back({4, 3, core::FieldType::Date, false, {}, {core::FilterSource::SnapshotField}});
    sales.next_filter_id = 5;
    if (!filters) sales.filters.clear();
    EXPECT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, kDataset), sales)));
    schema = std::make_shared<const core::DatasetSchema>(sales);

    for (std::uint64_t id = 1; id <= kRemovalRows; ++id) records.push_back(row(id));
    core::Record moved = records[12];  // from 2024-03-03 to a removed date
    moved.fields.insert_or_assign(3, Value("2024-03-02"));
    moved.version += 1;
    moved.field_versions.insert_or_assign(3, moved.version);
    core::Record dropped = records[1];  // on a removed date, deleted already: never removed again
    dropped.deleted = true;
    dropped.version += 1;
    core::Record added = row(kRemovalRows + 1);

    core::DatasetManifest m = manifest(11, 2);
    m.chunks = {put_chunk("gen2/chunks/a.bin", {records.begin(), records.begin() + 1500}),
                put_chunk("gen2/chunks/b.bin", {records.begin() + 1500, records.end()})};
    m.deltas = {put_deltas("gen2/deltas/000000000003-old.bin", 3, {moved, dropped, added})};
    m.next_seq = 4;
    m.next_record_id = kRemovalRows + 2;
    records[12] = moved;
    records[1] = dropped;
    records.push_back(added);
    for (const auto& r : records) m.record_count += r.deleted ? 0 : 1;
    put_manifest(kTenant, kDataset, m);
    core::Pins p = pins(11, 12);
    p.next_generation = 3;
    put_pins(kTenant, kDataset, p);
  }

  static core::Record row(std::uint64_t id) {
    core::Record r;
    r.record_id = id;
    r.version = 1 + id % 2;
    r.fields.insert_or_assign(1, Value(id % 3 == 0 ? "North" : "South"));
    r.fields.insert_or_assign(2, Value(std::int64_t(id % 11)));
    if (const auto& day = kRemovalDays[id % kRemovalDays.size()]) r.fields.insert_or_assign(3, Value(*day));
    for (const auto& [field, value] : r.fields) r.field_versions.insert_or_assign(field, r.version);
    r.deleted = id % 41 == 0;
    return r;
  }

  // The version rewritten unchanged, so that every filter has a real index and removals go
  // through the postings rather than a walk.
  void index_everything() {
    RecordTransform keep = [](const core::Record&) -> std::expected<std::optional<core::Record>, EngineError> {
      return std::nullopt;
    };
    auto done = run(rewrite_dataset_rows(engine, kTenant, kDataset, RowRewrite{"test", 1}, keep));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::expected<SnapshotRemovalResult, EngineError> remove(SnapshotKeys keys) {
    auto lease = run(acquire_dataset_lease(*engine, kTenant, kDataset));
    EXPECT_TRUE(lease);
    SnapshotRemoval removal{schema, schema->fields[2], std::move(keys), "retention", 9};
    auto done = run(remove_snapshot_rows(engine, kTenant, kDataset, *lease, std::move(removal)));
    run(store::release_lease(std::move(*lease)));
    return done;
  }

  // What the outside checker says of the current version against `records` less `keys`.
  std::string python_check(const std::vector<std::string>& keys) {
    const std::string before = (scratch.path() / "before.jsonl").string();
    const std::string listed = (scratch.path() / "keys.json").string();
    {
      std::ofstream out(before, std::ios::binary);
      for (const core::Record& r : records) out << core::json::write_json_text(r) << '\n';
      std::ofstream key_file(listed, std::ios::binary);
      core::json::Array texts;
      for (const std::string& key : keys) texts.push_back(Value(key));
      key_file << core::json::write_json_text(Value(std::move(texts)));
    }
    const std::string command =
        fmt::format("python3 '{}/store_check.py' '{}' {} {} --removal '{}' 3 '{}' 2>&1; true", TABRIX_TEST_DATA,
                    folder.path().string(), kTenant, kDataset, before, listed);
    return core::test::run_program(command).value_or("could not run the checker");
  }

  core::DatasetManifest current() { return run(current_manifest(*engine, kTenant, kDataset, std::nullopt)).value(); }
  core::Pins stored_pins() { return run(load_dataset_pins(*engine, kTenant, kDataset)).value(); }

  std::vector<core::Record> records;  // every record of version 11, by id
  TempFolder scratch;
};

// Python decodes the chunks, the delta, history and index-delta files and the postings, and
// compares them with the rows its own key rule removes.
TEST(SnapshotRemovalTest, PythonFindsExactlyTheRowsOfTheRemovedDatesDeleted) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the stored files";
  const std::vector<std::string> keys = {"2024-03-01T00:00:00Z", "2024-03-02"};
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "by the index" : "by a walk");
    RemovalFixture f;
    if (indexed) f.index_everything();
    const core::DatasetManifest base = f.current();
    auto removed = f.remove({keys.begin(), keys.end()});
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(removed->version, f.stored_pins().current);
    EXPECT_EQ(removed->version, base.version + 1);
    EXPECT_EQ(f.python_check(keys), "ok\n");

    const core::DatasetManifest now = f.current();
    EXPECT_EQ(now.record_count, base.record_count - removed->rows);
    EXPECT_EQ(now.next_seq, base.next_seq + 1);
    EXPECT_EQ(now.chunks, base.chunks);  // chunks are never rewritten
    ASSERT_EQ(now.index_deltas.size(), base.index_deltas.size() + 1);
    EXPECT_EQ(now.index_deltas.back().path.rfind(fmt::format("gen2/index-deltas/{:012}-", base.next_seq), 0), 0u)
        << now.index_deltas.back().path;

    // The oracle must notice a date left in place, or it proves nothing.
    const std::string said = f.python_check({keys.front()});
    EXPECT_NE(said, "ok\n");
  }
}

TEST(SnapshotRemovalTest, KeysOfNoLiveRowWriteAndPublishNothing) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "by the index" : "by a walk");
    RemovalFixture f;
    if (indexed) f.index_everything();
    const core::DatasetManifest base = f.current();
    const core::Pins pins = f.stored_pins();
    // "2024-03-01T02:00:00+02:00" is how one row stores its date, not its key.
    auto removed = f.remove({"1999-12-31", "2024-03-01T02:00:00+02:00", "2024-03-05"});
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, (SnapshotRemovalResult{0, 2, base.version}));
    EXPECT_EQ(f.stored_pins(), pins);
    EXPECT_EQ(f.current(), base);
  }
}

TEST(SnapshotRemovalTest, CountsNeverDropBelowZeroAndNoFiltersWriteNoIndexDeltas) {
  RemovalFixture f(false);
  core::DatasetManifest stale = f.current();
  stale.record_count = 3;  // a count that already lags behind the rows
  f.put_manifest(f.kTenant, f.kDataset, stale);
  auto removed = f.remove({"2024-03-03"});
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_GT(removed->rows, 3u);
  const core::DatasetManifest now = f.current();
  EXPECT_EQ(now.record_count, 0u);
  EXPECT_TRUE(now.index_deltas.empty());
  EXPECT_EQ(now.deltas.size(), 2u);
  EXPECT_EQ(now.history.size(), 1u);
  EXPECT_EQ(now.commit_id.rfind("retention-", 0), 0u);
}

TEST(SnapshotRemovalTest, RemovingDatesHoldsTheLeaseOnlyForTheRemovalAndTellsReaders) {
  RemovalFixture f;
  EngineEventReceiver listener = subscribe_engine_events(*f.engine, f.io.get_executor());
  const core::DatasetManifest base = f.current();
  {
    auto held = f.run(store::acquire_lease(f.store, dataset_lease_path(f.kTenant, f.kDataset),
                                           std::chrono::seconds(30), std::chrono::seconds(0),
                                           store::LeaseOptions{f.engine->shared_clock()}));
    ASSERT_TRUE(held);
    auto busy = f.run(remove_snapshot_dates(f.engine, f.kTenant, f.kDataset, {"2024-03-03"}, "retention", 9));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "busy: u3/datasets/7/lease");
    EXPECT_EQ(f.current(), base);
    f.run(store::release_lease(std::move(*held)));
  }
  {
    // A removal that fails on a read gives the lease back as well.
    RemovalFixture broken;
    broken.remove_file("gen2/chunks/b.bin");
    auto failed = broken.run(remove_snapshot_dates(broken.engine, broken.kTenant, broken.kDataset, {"2024-03-03"},
                                                   "retention", 9));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(broken.lease_is_free());
  }
  core::trace::test::CaptureEvents log;
  auto removed = f.run(remove_snapshot_dates(f.engine, f.kTenant, f.kDataset, {"2024-03-03", "1999-01-01"},
                                             "retention", 9));
  ASSERT_TRUE(removed) << removed.error().to_string();
  ASSERT_GT(removed->rows, 0u);
  EXPECT_TRUE(f.lease_is_free());

  const auto seen = log.events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].message, "removed snapshot dates");
  using Logged = std::variant<std::uint64_t, std::string>;
  EXPECT_EQ(seen[0].values, (std::vector<Logged>{std::uint64_t{3}, std::uint64_t{7}, std::uint64_t{2}, removed->rows,
                                                 std::uint64_t{9}, std::string("retention")}));
  bool replaced = false;
  while (auto got = listener.try_recv())
    if (got->has_value())
      if (const auto* r = std::get_if<core::events::DatasetReplaced>(&got->value()))
        replaced = r->dataset_id == 7 && r->manifest_version == removed->version;
  EXPECT_TRUE(replaced);
}

}  // namespace
}  // namespace tabrix::engine::test
