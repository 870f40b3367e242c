// Appended rows as the next version of the current generation: numbering, chunking, removals of
// overwritten dates, the rewrite that gives stored rows their missing date, and the indexes each
// way leaves. Python reads every published version back (frames, postings against the records)
// and counts the live rows per date.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imports/append_fixture.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "imports/append_version.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine::append_test {
namespace {

using core::test::TempFolder;

// Runs appends against a small dataset in a temporary folder and checks the manifest that each
// append publishes. A test first makes the dataset, usually copies the current manifest, appends
// rows under an import id, and then reads the current manifest again. The copy has to be taken
// before the append, because expected ids, sequence numbers and paths are worked out from it. The
// append's own result is compared with the rows given, and the manifest with both. No state passes
// between tests, since the fixture gives each one a new folder and library.
AppendOptions overwrite_all() {
  AppendOptions o;
  o.on_collision = core::CollisionMode::Overwrite;
  return o;
}

// Keeps the manifest's order, so comparing two results also notices chunks that changed places.
std::vector<std::string> paths_of(const std::vector<core::ChunkRef>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.path);
  return out;
}

class AppendVersionTest : public ::testing::Test {
 protected:
  // Declared before the library because members are built in this order and the library's
  // initializer needs the folder's path. Destruction runs the other way, so the library goes
  // first.
  TempFolder folder;
  Library lib{folder.path()};
};

TEST_F(AppendVersionTest, AppendedRowsContinueTheNumberingInChunksOf8192AfterTheKeptOnes) {
  lib.make_dataset(stock_schema(), rows_of(1000, "2024-01-01"));
  const core::DatasetManifest before = lib.current();
  // The 1000 stored rows hold ids 1 to 1000, so the append must start at 1001.
  ASSERT_EQ(before.next_record_id, 1001u);

  auto result = lib.append("big", {}, rows_of(20000, "2024-02-01"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->import.first_record_id, 1001u);
  EXPECT_EQ(result->import.record_count, 20000u);
  // Each entry is a date, the rows added under it and the stored rows removed for it. No stored
  // row has this date, so nothing is removed.
  EXPECT_EQ(result->snapshots, (std::vector<core::AppendedKey>{{"2024-02-01", 20000, 0}}));

  const core::DatasetManifest after = lib.current();
  EXPECT_EQ(after.version, result->import.manifest_version);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.import_id, "big");
  EXPECT_EQ(after.record_count, 21000u);
  EXPECT_EQ(after.next_record_id, 21001u);
  // An append takes one sequence number however many chunks it writes, here three.
  EXPECT_EQ(after.next_seq, before.next_seq + 1);
  ASSERT_EQ(after.chunks.size(), before.chunks.size() + 3);
  // The old chunk references must come first and unchanged in every member. The size check above
  // has to pass before this comparison and the indexing below.
  EXPECT_TRUE(std::equal(before.chunks.begin(), before.chunks.end(), after.chunks.begin()));
  // Count, first id and last id of each new chunk. 20000 rows split into 8192 + 8192 + 3616, and
  // the ids follow on without a gap: 1001 + 8192 - 1 = 9192, then 9193 to 17384, then 17385 to
  // 21000.
  const std::vector<std::array<std::uint64_t, 3>> added = {{8192, 1001, 9192}, {8192, 9193, 17384}, {3616, 17385, 21000}};
  for (std::size_t i = 0; i < added.size(); ++i) {
    const core::ChunkRef& c = after.chunks[before.chunks.size() + i];
    EXPECT_EQ((std::array<std::uint64_t, 3>{c.count, c.min_record_id, c.max_record_id}), added[i]) << i;
    EXPECT_TRUE(c.path.starts_with(fmt::format("gen{}/chunks/", before.generation))) << c.path;
  }
  expect_python_dates(folder.path(), "{\"2024-01-01\": 1000, \"2024-02-01\": 20000}");
}

TEST_F(AppendVersionTest, WideAppendedRowsAreCutIntoChunksBySize) {
  lib.make_dataset(stock_schema(), rows_of(3, "2024-01-01"));
  const core::DatasetManifest before = lib.current();
  std::vector<Object> wide;
  // Each row carries 1 MiB of one letter, 'a' to 'j', so ten rows reach the size limit long before
  // the 8192-row limit.
  for (int i = 0; i < 10; ++i) wide.push_back(stock(std::string(std::size_t{1} << 20, 'a' + i), i, "2024-02-01"));
  auto result = lib.append("wide", {}, wide);
  ASSERT_TRUE(result) << result.error().to_string();
  const core::DatasetManifest after = lib.current();
  std::vector<std::uint64_t> counts;
  for (std::size_t i = before.chunks.size(); i < after.chunks.size(); ++i) counts.push_back(after.chunks[i].count);
  // A chunk closes after its fourth wide row, so ten rows give 4, 4 and 2.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{4, 4, 2}));
  EXPECT_EQ(after.record_count, 13u);
}

TEST_F(AppendVersionTest, DiscardedAndFilledBlanksUseUpNoRecordIds) {
  lib.make_dataset(stock_schema(), rows_of(3, "2024-01-01"));
  struct Case {
    const char* id;
    bool discard;
    std::optional<std::string> fill;
    std::uint64_t records;
    std::uint64_t discarded;
    std::vector<core::AppendedKey> snapshots;
  };
  const Case cases[] = {
      {"discard", true, std::nullopt, 95, 5, {{"2024-03-01", 95, 0}}},
      {"fill", false, "2024-04-01", 100, 0, {{"2024-03-01", 95, 0}, {"2024-04-01", 5, 0}}},
  };
  // Three stored rows use ids 1 to 3. Both cases append to the same dataset, so this runs on from
  // 4: the first case takes 4 to 98 and the second 99 to 198.
  std::uint64_t next_id = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<Object> rows = rows_of(95, "2024-03-01");
    // The positions ascend, so each blank stays at the index it was given. At the last one the
    // list has 99 rows, so index 99 is its end and the result is 100 rows.
    for (std::size_t at : {0u, 17u, 40u, 41u, 99u}) rows.insert(rows.begin() + at, stock("Blank", 1, std::nullopt));
    AppendOptions options;
    options.discard_blanks = c.discard;
    options.fill = c.fill;
    // The second case meets 2024-03-01 again, stored by the first. Adding keeps those 95 rows,
    // which gives the 190 counted at the end.
    options.on_collision = core::CollisionMode::Add;
    auto result = lib.append(c.id, options, rows);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->import.first_record_id, next_id);
    EXPECT_EQ(result->import.record_count, c.records);
    EXPECT_EQ(result->discarded, c.discarded);
    EXPECT_EQ(result->snapshots, c.snapshots);
    // At most 100 rows fit in one chunk, so the last chunk spans the whole import.
    const core::ChunkRef last = lib.current().chunks.back();
    EXPECT_EQ(last.min_record_id, next_id);
    EXPECT_EQ(last.max_record_id, next_id + c.records - 1);
    next_id += c.records;
  }
  expect_python_dates(folder.path(), "{\"2024-01-01\": 3, \"2024-03-01\": 190, \"2024-04-01\": 5}");
}

TEST_F(AppendVersionTest, OverwritingADateRemovesItsRowsWithOneDeltaAndOneHistoryFileLeavingTheChunks) {
  lib.make_dataset(stock_schema(), rows_of(7, "2024-01-01") + rows_of(3, "2024-02-01"));
  const core::DatasetManifest before = lib.current();

  auto result = lib.append("over", overwrite_all(), rows_of(10, "2024-01-01", 3));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->snapshots, (std::vector<core::AppendedKey>{{"2024-01-01", 10, 7}}));

  const core::DatasetManifest after = lib.current();
  // Seven rows leave and ten arrive: 10 - 7 + 10 = 13, three more than before.
  EXPECT_EQ(after.record_count, before.record_count + 3);
  ASSERT_EQ(after.deltas.size(), before.deltas.size() + 1);
  ASSERT_EQ(after.history.size(), before.history.size() + 1);
  EXPECT_EQ(after.deltas.back().count, 7u);
  EXPECT_EQ(after.history.back().count, 7u);
  // The file names use the sequence number the old manifest held as next, together with the new
  // commit's id.
  EXPECT_EQ(after.deltas.back().path, delta_chunk_path(before.generation, before.next_seq, after.commit_id));
  EXPECT_EQ(after.history.back().path, history_chunk_path(before.generation, before.next_seq, after.commit_id));
  const auto kept = paths_of(before.chunks);
  const auto now = paths_of(after.chunks);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), now.begin()));
  // The indexes were patched, not rebuilt from the rows: Python checks them against the records.
  EXPECT_EQ(after.indexes.size(), before.indexes.size());
  expect_python_dates(folder.path(), "{\"2024-01-01\": 10, \"2024-02-01\": 3}");
}

TEST_F(AppendVersionTest, StoredRowsWithoutADateAreRewrittenWithTheExistingFill) {
  lib.make_dataset(stock_schema(),
                   rows_of(4, std::nullopt) + rows_of(3, "2024-01-01") + rows_of(2, "2024-02-01"));
  const core::DatasetManifest before = lib.current();

  // Blank stored rows count under the fill's date, so overwriting that date takes them too.
  AppendOptions options;
  options.existing_fill = "2024-01-01";
  options.on_collision = core::CollisionMode::Overwrite;
  auto result = lib.append("fill", options, rows_of(5, "2024-01-01"));
  ASSERT_TRUE(result) << result.error().to_string();
  // The seven removed are the four blank rows plus the three stored under 2024-01-01.
  EXPECT_EQ(result->snapshots, (std::vector<core::AppendedKey>{{"2024-01-01", 5, 7}}));

  const core::DatasetManifest after = lib.current();
  // The rewrite leaves the overwritten rows out of the new chunks, so no delta has to mark them as
  // removed.
  EXPECT_TRUE(after.deltas.empty());
  EXPECT_EQ(after.record_count, 9u - 7u + 5u);
  // Nine stored rows leave 10 as the next id and the five appended ones take 10 to 14. The rewrite
  // itself uses up no ids.
  EXPECT_EQ(after.next_record_id, 15u);
  // Every filter of the schema has a new index; none of the old files is named any more.
  ASSERT_EQ(after.indexes.size(), stock_schema().filters.size());
  for (const core::IndexRef& ref : after.indexes)
    for (const core::IndexRef& old : before.indexes) EXPECT_NE(ref.path, old.path);
  expect_python_dates(folder.path(), "{\"2024-01-01\": 5, \"2024-02-01\": 2}");
}

TEST_F(AppendVersionTest, StoredRowsWithoutADateKeepTheirIdsAndTakeTheFillWhenTheirDateIsAdded) {
  lib.make_dataset(stock_schema(), rows_of(4, std::nullopt) + rows_of(2, "2024-02-01"));
  AppendOptions options;
  options.existing_fill = "2024-01-01";
  auto result = lib.append("fill-add", options, rows_of(1, "2024-03-01"));
  ASSERT_TRUE(result) << result.error().to_string();
  const core::DatasetManifest after = lib.current();
  EXPECT_EQ(after.record_count, 7u);
  EXPECT_TRUE(after.deltas.empty());
  // Reads through the engine's own view of the new manifest, so single records can be looked up by
  // id.
  auto view = lib.run(view_for_generation(lib.engine, std::make_shared<const core::DatasetSchema>(stock_schema()),
                                          kTenant, kDataset, after));
  ASSERT_TRUE(view);
  // The blank rows were stored first and so hold ids 1 to 4. Row id - 1 of the same generated rows
  // gives the Region each must still have.
  for (std::uint64_t id = 1; id <= 4; ++id) {
    auto row = lib.run(find_record(**view, id)).value();
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->fields.find(3)->second, Value("2024-01-01")) << id;
    EXPECT_EQ(row->fields.find(1)->second, *rows_of(4, std::nullopt)[id - 1].find("Region")) << id;
  }
  expect_python_dates(folder.path(), "{\"2024-01-01\": 4, \"2024-02-01\": 2, \"2024-03-01\": 1}");
}

TEST_F(AppendVersionTest, ARetypedFiltersIndexIsDroppedAndOneOfAFilterTheSchemaLostIsKept) {
  lib.make_dataset(stock_schema(), rows_of(6, "2024-01-01"));
  // An index of a filter the schema no longer has (as a filter removed after the version was
  // written leaves it).
  core::DatasetManifest m = lib.current();
  core::IndexRef orphan = m.indexes.front();
  orphan.filter_id = 40;
  m.indexes.push_back(orphan);
  // Overwrites the current manifest under its own version, so the append starts from one that
  // names the extra index.
  ASSERT_TRUE(lib.run(store::put_json(lib.store, dataset_manifest_path(kTenant, kDataset, m.version), m)));
  // Has to follow the write, or the append could still work from a cached manifest without the
  // extra index.
  invalidate_dataset_caches(lib.engine->caches(), kTenant, kDataset);

  // Amount meets a text, so it becomes a text field and its filter's postings are stale.
  std::vector<Object> rows = rows_of(2, "2024-02-01");
  rows[1].insert("Amount", Value("many"));
  auto result = lib.append("retype", {}, rows);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->type_changes,
            (std::vector<core::TypeChange>{{"Amount", core::FieldType::Number, core::FieldType::Text}}));

  const core::DatasetManifest after = lib.current();
  std::vector<std::uint32_t> filters;
  for (const core::IndexRef& ref : after.indexes) filters.push_back(ref.filter_id);
  // Filter 2 is missing because its postings no longer fit the retyped field. The index that was
  // kept comes first, although it was last in the manifest before.
  EXPECT_EQ(filters, (std::vector<std::uint32_t>{40, 1, 3, 4}));
  EXPECT_EQ(after.indexes.front(), orphan);
}

TEST_F(AppendVersionTest, AnUploadThatYieldsNoRecordsStillPublishesANewVersion) {
  lib.make_dataset(stock_schema(), rows_of(3, "2024-01-01"));
  const core::DatasetManifest before = lib.current();
  AppendOptions options;
  options.discard_blanks = true;
  auto result = lib.append("nothing", options, rows_of(4, std::nullopt));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->import.record_count, 0u);
  EXPECT_EQ(result->discarded, 4u);
  const core::DatasetManifest after = lib.current();
  EXPECT_GT(after.version, before.version);
  EXPECT_EQ(paths_of(after.chunks), paths_of(before.chunks));
  EXPECT_EQ(after.record_count, 3u);
  // Discarded rows take no ids, so the next import still starts at 4.
  EXPECT_EQ(after.next_record_id, before.next_record_id);
}

}  // namespace
}  // namespace tabrix::engine::append_test
