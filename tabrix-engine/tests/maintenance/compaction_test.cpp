// Compaction: a version with many delta files rewritten into chunks and rebuilt indexes that read
// exactly as it did; what a dataset not due, a process killed part way, a writer that took a lapsed
// lease and a second compactor leave.
#include "maintenance/compaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "imports/import_fixture.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "imports/row_rewrite.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {
namespace {

using import_test::kDataset;
using import_test::kTenant;
using store::HookPoint;

constexpr std::size_t kImportedRows = 20'000;  // three pages of a rewrite
constexpr int kCommits = 32;                    // one delta file each: due at the default threshold

// One process on the library folder, with what the tests read of the dataset.
struct CompactionProcess : LibraryProcess {
  using LibraryProcess::LibraryProcess;

  std::expected<std::optional<std::uint64_t>, EngineError> compact() {
    return run(compact_dataset(engine, kTenant, kDataset));
  }
  core::Pins pins() { return run(load_dataset_pins(*engine, kTenant, kDataset)).value(); }
  core::DatasetManifest manifest(std::uint64_t version) {
    return run(read_manifest(*engine, kTenant, kDataset, version)).value();
  }
  bool has_manifest(std::uint64_t version) {
    return run(store.get_object(dataset_manifest_path(kTenant, kDataset, version))).value().has_value();
  }
  /// Every row a reader that sees all rows reads from the current version, page by page: through
  /// the indexes when `only` names an indexed field.
  std::vector<core::Record> rows(const std::optional<FieldValues>& only = std::nullopt) {
    std::vector<core::Record> out;
    std::uint64_t cursor = 0;
    for (;;) {
      auto page = run(query_dataset(engine, ReadScope::for_request(), std::nullopt, kTenant, kDataset, cursor, 5000,
                                    only));
      EXPECT_TRUE(page) << page.error().to_string();
      if (!page) return out;
      out.insert(out.end(), page->rows.begin(), page->rows.end());
      if (!page->next_cursor) return out;
      cursor = *page->next_cursor;
    }
  }
  /// Every record of the current version as stored, deleted ones included, in id order.
  std::vector<core::Record> records() {
    auto schema = std::make_shared<const core::DatasetSchema>(run(load_dataset_schema(*engine, kTenant, kDataset)).value());
    auto view = run(view_for_generation(engine, schema, kTenant, kDataset, manifest(pins().current))).value();
    std::vector<core::Record> out;
    EXPECT_TRUE(run(for_each_record_batch(*view, true, [&](std::vector<core::Record> batch) {
      out.insert(out.end(), batch.begin(), batch.end());
      return std::expected<void, EngineError>();
    })));
    return out;
  }
  /// The chunk files stored under the dataset's folder, named or not.
  std::set<std::string> chunk_files() {
    const auto listed = run(store.list_objects(dataset_dir_path(kTenant, kDataset))).value();
    std::set<std::string> out;
    for (const auto& entry : listed)
      if (entry.path.find("/chunks/") != std::string::npos) out.insert(entry.path);
    return out;
  }
  /// What the outside checker says of the current version against `records`: "ok\n" or its
  /// problems; nothing when python3 or zstd is missing.
  std::optional<std::string> check(const std::vector<core::Record>& expected, const std::filesystem::path& scratch) {
    std::vector<std::string> lines;
    for (const core::Record& r : expected) lines.push_back(core::json::write_json_text(r));
    return import_test::check_dataset_files(root, scratch, "--records", lines);
  }
};

// Commit `n` of the dataset's history: a region renamed to a new text, another to "NORTH" (a case
// variant of a key the case-folded index holds), an amount cleared, a row deleted and one added.
std::vector<core::Operation> commit_operations(int n) {
  auto op = [n](int k) {
    core::Operation o;
    o.operation_id = fmt::format("c{}-{}", n, k);
    o.dataset_id = kDataset;
    return o;
  };
  const std::uint64_t base = 1 + static_cast<std::uint64_t>(n) * 601;
  std::vector<core::Operation> ops;
  core::Operation renamed = op(0);
  renamed.record_id = base;
  renamed.fields = core::json::Object{{"Region", core::json::Value(fmt::format("Region {}", n % 5))}};
  ops.push_back(std::move(renamed));
  core::Operation cased = op(1);
  cased.record_id = (base + 8192) % kImportedRows + 1;
  cased.fields = core::json::Object{{"Region", core::json::Value("NORTH")}};
  ops.push_back(std::move(cased));
  core::Operation cleared = op(2);
  cleared.record_id = base + 2;
  cleared.fields = core::json::Object{{"Amount", core::json::Value(nullptr)}};
  ops.push_back(std::move(cleared));
  core::Operation removed = op(3);
  removed.record_id = base + 3;
  removed.delete_record = true;
  ops.push_back(std::move(removed));
  core::Operation added = op(4);
  added.fields = import_test::sale(n % 2 == 0 ? "north" : "Zürich", n, "2024-03-05");
  ops.push_back(std::move(added));
  return ops;
}

// The sales dataset as a busy day leaves it, built once per test program and copied for each test:
// 20,000 imported rows, then 32 commits, each its own version with one delta file and index-delta
// files.
const std::filesystem::path& busy_library() {
  static const TempFolder folder;
  static const bool built = [] {
    CompactionProcess library(folder.path());
    import_test::put_sales_dataset(library.io, library.store, import_test::sales_schema());
    auto imported = import_test::run_whole_import(library.io, *library.engine, "day",
                                                  import_test::varied_rows(kImportedRows));
    EXPECT_TRUE(imported) << imported.error().to_string();
    for (int n = 0; n < kCommits; ++n) {
      auto committed = library.run(
          commit_dataset(library.engine, kTenant, kDataset, commit_operations(n), std::nullopt, 9, false));
      EXPECT_TRUE(committed) << committed.error().to_string();
    }
    return imported.has_value();
  }();
  EXPECT_TRUE(built);
  return folder.path();
}

// A copy of the busy library of a test's own.
struct BusyFolder {
  BusyFolder() { std::filesystem::copy(busy_library(), folder.path(), std::filesystem::copy_options::recursive); }
  const std::filesystem::path& path() const { return folder.path(); }
  TempFolder folder;
  TempFolder scratch;
};

const FieldValues kNorth{{"Region", {"north"}}};

TEST(Compaction, TheNextVersionReadsAsTheCompactedOneWithoutDeltasInPageSizedChunks) {
  BusyFolder busy;
  CompactionProcess library(busy.path());
  const core::Pins pins_before = library.pins();
  const core::DatasetManifest before = library.manifest(pins_before.current);
  ASSERT_EQ(before.deltas.size(), static_cast<std::size_t>(kCommits));
  ASSERT_FALSE(before.index_deltas.empty());
  const std::vector<core::Record> rows_before = library.rows();
  const std::vector<core::Record> north_before = library.rows(kNorth);
  const std::vector<core::Record> records_before = library.records();
  ASSERT_GT(north_before.size(), 100u);

  core::trace::test::CaptureEvents events;
  auto compacted = library.compact();
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  ASSERT_EQ(*compacted, pins_before.next_version);
  EXPECT_EQ(library.pins().current, pins_before.next_version);

  // Every row, its version and field versions as they were; the rebuilt indexes answer as the
  // kept-up ones did.
  EXPECT_EQ(library.rows(), rows_before);
  EXPECT_EQ(library.rows(kNorth), north_before);
  EXPECT_EQ(library.records(), records_before);

  const core::DatasetManifest after = library.manifest(**compacted);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_TRUE(after.deltas.empty());
  EXPECT_TRUE(after.index_deltas.empty());
  EXPECT_EQ(after.history, before.history);
  EXPECT_EQ(after.record_count, before.record_count);
  EXPECT_EQ(after.next_record_id, before.next_record_id);
  EXPECT_EQ(after.next_seq, before.next_seq);
  EXPECT_FALSE(after.import_id);
  EXPECT_NE(after.commit_id, before.commit_id);
  EXPECT_EQ(after.created_at, utc_now(*library.engine));
  std::uint64_t previous_max = 0;
  std::uint64_t stored = 0;
  for (const core::ChunkRef& chunk : after.chunks) {
    EXPECT_LE(chunk.count, kRewritePageRecords);
    EXPECT_GT(chunk.min_record_id, previous_max);
    EXPECT_TRUE(chunk.path.starts_with(fmt::format("gen{}/chunks/", before.generation))) << chunk.path;
    previous_max = chunk.max_record_id;
    stored += chunk.count;
  }
  EXPECT_EQ(stored, records_before.size());
  EXPECT_EQ(after.chunks.size(), (records_before.size() + kRewritePageRecords - 1) / kRewritePageRecords);
  ASSERT_EQ(after.indexes.size(), 3u);
  for (const core::IndexRef& index : after.indexes) EXPECT_EQ(index.built_through_seq, before.next_seq - 1);

  // The compacted version stays as it was for whoever still reads it.
  EXPECT_EQ(library.manifest(pins_before.current), before);

  // Python decodes the new chunks and postings on their own.
  if (auto said = library.check(records_before, busy.scratch.path())) {
    EXPECT_EQ(*said, "ok\n");
  }

  std::vector<std::vector<std::variant<std::uint64_t, std::string>>> logged;
  for (const auto& e : events.events())
    if (e.message == "compacted") logged.push_back(e.values);
  EXPECT_EQ(logged, (std::vector<std::vector<std::variant<std::uint64_t, std::string>>>{
                        {kTenant, kDataset, std::to_string(**compacted)}}));

  // A compaction that ran leaves nothing due.
  auto again = library.compact();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(*again);
  EXPECT_EQ(library.pins().current, **compacted);
}

TEST(Compaction, OnlyAVersionWithAtLeastTheThresholdsDeltaFilesIsCompacted) {
  struct Case {
    std::uint64_t threshold;
    bool compacts;
  };
  for (const Case c : {Case{kCommits + 1, false}, Case{kCommits, true}, Case{1, true}}) {
    SCOPED_TRACE(c.threshold);
    BusyFolder busy;
    EngineSettings settings;
    settings.compact_after_deltas = c.threshold;
    CompactionProcess library(busy.path(), settings);
    const core::Pins before = library.pins();
    const std::set<std::string> chunks = library.chunk_files();
    const std::uint64_t writes = library.faults->writes_seen();

    auto compacted = library.compact();
    ASSERT_TRUE(compacted) << compacted.error().to_string();
    EXPECT_EQ(compacted->has_value(), c.compacts);
    if (c.compacts) {
      EXPECT_EQ(library.pins().current, before.next_version);
    } else {
      // Not even the lease was written.
      EXPECT_EQ(library.faults->writes_seen(), writes);
      EXPECT_EQ(library.pins(), before);
      EXPECT_EQ(library.chunk_files(), chunks);
    }
  }
}

// The compactor's caches still hold the version before another process's commit made the dataset
// due; it is compacted all the same.
TEST(Compaction, ACommitOfAnotherProcessThatMakesTheDatasetDueIsSeenThroughTheCaches) {
  BusyFolder busy;
  EngineSettings settings;
  settings.compact_after_deltas = kCommits + 1;
  CompactionProcess library(busy.path(), settings);
  const core::Pins before = library.pins();
  ASSERT_FALSE(library.rows().empty());  // the current version and its pins are cached now
  {
    CompactionProcess other(busy.path());
    auto committed = other.run(
        commit_dataset(other.engine, kTenant, kDataset, commit_operations(kCommits), std::nullopt, 9, false));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  auto compacted = library.compact();
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  EXPECT_EQ(*compacted, before.next_version + 1);  // the version after the commit's
}

// A compactor that waited for the lease while another process compacted the dataset finds
// nothing left to do once it holds it.
TEST(Compaction, ADatasetCompactedElsewhereWhileTheLeaseWasTakenIsNotCompactedAgain) {
  BusyFolder busy;
  CompactionProcess library(busy.path());
  const core::Pins before = library.pins();
  std::expected<std::optional<std::uint64_t>, EngineError> elsewhere;
  library.racing->watched = dataset_lease_path(kTenant, kDataset);
  library.racing->races = 1;
  library.racing->after_read = [&](store::ObjectStore&) {
    CompactionProcess other(busy.path());
    elsewhere = other.compact();
  };
  auto compacted = library.compact();
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  EXPECT_EQ(*elsewhere, before.next_version);
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  EXPECT_FALSE(*compacted);
  EXPECT_EQ(library.pins().current, before.next_version);
  EXPECT_FALSE(library.has_manifest(before.next_version + 1));
}

// The compacting process dies right after its third chunk file is stored: the version it
// compacted stays current and whole, and the next compaction, once the dead one's lease lapsed,
// compacts it.
TEST(Compaction, AProcessKilledAfterItsThirdChunkLeavesTheVersionReadableAndTheNextRunCompacts) {
  BusyFolder busy;
  std::vector<core::Record> rows_before;
  std::vector<core::Record> records_before;
  std::set<std::string> chunks_before;
  core::Pins pins_before;
  {
    CompactionProcess library(busy.path());
    rows_before = library.rows();
    records_before = library.records();
    chunks_before = library.chunk_files();
    pins_before = library.pins();
  }
  // The third page is the last one, so the process dies with every chunk stored and nothing else.
  ASSERT_EQ((records_before.size() + kRewritePageRecords - 1) / kRewritePageRecords, 3u);

  core::test::ChildProcess child([&] {
    CompactionProcess dying(busy.path());
    dying.faults->add_hook(HookPoint{"kill", "*/chunks/*", HookPoint::When::After, HookPoint::Action::Exit, 2});
    (void)dying.compact();
    return 0;
  });
  ASSERT_EQ(child.wait(), 137);

  CompactionProcess library(busy.path());
  EXPECT_EQ(library.pins(), pins_before);
  EXPECT_EQ(library.rows(), rows_before);
  EXPECT_EQ(library.records(), records_before);
  std::set<std::string> left = library.chunk_files();
  for (const std::string& path : chunks_before) left.erase(path);
  EXPECT_EQ(left.size(), 3u);

  library.clock->advance(library.engine->settings().lease_ttl);
  auto compacted = library.compact();
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  EXPECT_EQ(*compacted, pins_before.next_version);
  EXPECT_EQ(library.rows(), rows_before);
  EXPECT_EQ(library.records(), records_before);
  EXPECT_TRUE(library.manifest(**compacted).deltas.empty());
  if (auto said = library.check(records_before, busy.scratch.path())) {
    EXPECT_EQ(*said, "ok\n");
  }
}

// The compactor stalls after its first chunk until its lease lapses; a commit takes the lease and
// publishes. The compactor then fails and the commit is the current version.
TEST(Compaction, ACompactorWhoseLeaseLapsedWhileACommitPublishedFailsAndTheCommitStays) {
  BusyFolder busy;
  CompactionProcess library(busy.path());
  const core::Pins before = library.pins();
  library.faults->add_hook(HookPoint{"stall", "*/chunks/*", HookPoint::When::After, HookPoint::Action::Block, 0});
  std::expected<std::optional<std::uint64_t>, EngineError> compacted;
  std::thread compactor([&] { compacted = library.compact(); });
  ReleaseHookOnExit release{*library.faults, "stall", compactor};
  ASSERT_TRUE(library.faults->wait_for_hook("stall", std::chrono::seconds(30)));

  // Another process on the same clock: the lease lapses for both at once.
  library.clock->advance(library.engine->settings().lease_ttl);
  asio::io_context io;
  auto committer = std::make_shared<Engine>(library.store, EngineSettings{}, library.clock);
  auto committed =
      run_on(io, commit_dataset(committer, kTenant, kDataset, commit_operations(kCommits), std::nullopt, 9, false));
  ASSERT_TRUE(committed) << committed.error().to_string();
  const std::uint64_t commit_version = committed->at(0).manifest_version.value();
  EXPECT_EQ(commit_version, before.next_version);

  library.faults->release_hook("stall");
  compactor.join();
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error().kind, EngineError::Kind::ConcurrentUpdate);
  EXPECT_EQ(compacted.error().to_string(), "concurrent update: lost the lease on dataset 7");

  const core::Pins after = library.pins();
  EXPECT_EQ(after.current, commit_version);
  EXPECT_FALSE(library.has_manifest(commit_version + 1));
  EXPECT_EQ(library.manifest(commit_version).deltas.size(), static_cast<std::size_t>(kCommits + 1));
  const std::vector<core::Record> rows = library.rows();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const core::Record& r) {
    return r.record_id == 1 + kCommits * 601 && r.fields.find(1)->second == core::json::Value("Region 2");
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
