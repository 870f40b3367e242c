// Snapshot dates over generations written with the core encoders: keys and labels of every kind of
// snapshot cell, the index and the walk answering alike, failures that never fall back, and the
// entries that remove rows, checked against the rows as the test wrote them.
#include "tabrix-engine/snapshots/snapshot_dates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-engine/views/chunk_columns.hpp"

namespace tabrix::engine {

void PrintTo(const SnapshotDateInfo& info, std::ostream* out) {
  *out << "{label \"" << info.label << "\", " << info.row_count << " rows}";
}

namespace {

using core::CellValue;
using core::FieldType;
using core::Record;

constexpr std::uint32_t kSnapField = 1;
constexpr std::uint32_t kOtherField = 2;
constexpr std::uint32_t kSnapFilter = 4;

const core::FieldDef kColumn{kSnapField, "Snapshot", FieldType::Date};

// A live record with the snapshot cell `cell` (none: no entry at all) and field 2 = "r{id}".
Record snap_row(std::uint64_t id, std::optional<CellValue> cell, std::uint64_t version = 1, bool deleted = false) {
  Record r;
  r.record_id = id;
  r.version = version;
  if (cell) {
    r.fields.insert_or_assign(kSnapField, *cell);
    r.field_versions.insert_or_assign(kSnapField, version);
  }
  r.fields.insert_or_assign(kOtherField, CellValue("r" + std::to_string(id)));
  r.field_versions.insert_or_assign(kOtherField, 1);
  r.deleted = deleted;
  return r;
}

// A row addressed by key, as an input dataset's rows are.
Record keyed(Record r, std::string key) {
  r.key = std::move(key);
  return r;
}

core::FilterDef snapshot_filter(FieldType type) {
  core::FilterDef f;
  f.filter_id = kSnapFilter;
  f.field_id = kSnapField;
  f.value_type = type;
  f.sources = {core::FilterSource::SnapshotField};
  return f;
}

class SnapshotDatesTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // Rows of every kind of snapshot cell over two chunks and an overlay. Row 4 is live in its chunk
  // but deleted by the overlay; row 6 is deleted in its chunk; row 12 lives only in the overlay.
  core::DatasetManifest mixed_generation() {
    auto m = manifest(1, 1);
    m.chunks = {
        put_chunk("gen1/chunks/a.bin", {snap_row(1, "2024-03-01T02:00:00+02:00"), snap_row(2, std::nullopt),
                                        keyed(snap_row(3, nullptr), "K-3"),
                                        snap_row(4, "2024-03-01T00:00:00Z")}),
        put_chunk("gen1/chunks/b.bin", {snap_row(5, "2024-03-01T00:00:00Z"), snap_row(6, "2024-03-02", 2, true),
                                        snap_row(7, "   "), snap_row(8, "2024-03-01"), snap_row(9, "2024-03-01T00:00:00"),
                                        snap_row(10, 5.0)}),
    };
    m.deltas = {put_deltas("gen1/deltas/1.bin", 1,
                           {snap_row(4, "2024-03-01T00:00:00Z", 2, true), snap_row(11, true), snap_row(12, "2024-03-01")})};
    return m;
  }
  // What `mixed_generation` holds by snapshot date, as the test reads its rows.
  static SnapshotDates mixed_dates() {
    return {
        {"", {"", 2}},
        {"   ", {"   ", 1}},
        {"2024-03-01", {"2024-03-01", 2}},
        {"2024-03-01T00:00:00", {"2024-03-01T00:00:00", 1}},
        {"2024-03-01T00:00:00Z", {"2024-03-01T02:00:00+02:00", 2}},
        {"5", {"5", 1}},
        {"true", {"true", 1}},
    };
  }
  // The same dates as postings of the snapshot column's index, with one key left empty.
  core::IndexRef put_mixed_index(const std::string& path = "gen1/index/4/1/postings.bin") {
    core::IndexState index;
    index.filter_id = kSnapFilter;
    index.field_id = kSnapField;
    index.postings = {
        {"", {"", {2, 3}}},
        {"   ", {"   ", {7}}},
        {"2024-03-01", {"2024-03-01", {8, 12}}},
        {"2024-03-01T00:00:00", {"2024-03-01T00:00:00", {9}}},
        {"2024-03-01T00:00:00Z", {"2024-03-01T02:00:00+02:00", {1, 5}}},
        {"2024-03-02", {"2024-03-02", {}}},
        {"5", {"5", {10}}},
        {"true", {"true", {11}}},
    };
    return put_index(path, index);
  }
  void use_filter(FieldType type) {
    auto s = std::make_shared<core::DatasetSchema>();
    s->filters = {snapshot_filter(type)};
    schema = s;
  }
  // Removes every chunk file, so that only an index can answer.
  void drop_chunks(const core::DatasetManifest& m) {
    for (const auto& c : m.chunks) remove_file(c.path);
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  }
};

TEST_F(SnapshotDatesTest, AWalkCountsEveryLiveRowUnderItsKeyWithTheLabelOfTheFirstRowMet) {
  auto v = view(mixed_generation());
  auto dates = run(collect_snapshot_dates(*v, kColumn));
  ASSERT_TRUE(dates) << dates.error().to_string();
  EXPECT_EQ(*dates, mixed_dates());
  for (const auto& slot : v->chunk_slots) EXPECT_EQ(slot, nullptr) << "a walk leaves no chunk held by the view";
}

TEST_F(SnapshotDatesTest, TheColumnsIndexAnswersWithoutReadingARowAndLeavesEmptyPostingsOut) {
  use_filter(FieldType::Date);
  auto m = mixed_generation();
  m.indexes = {put_mixed_index()};
  drop_chunks(m);
  auto v = view(m);
  auto dates = run(collect_snapshot_dates(*v, kColumn));
  ASSERT_TRUE(dates) << dates.error().to_string();
  EXPECT_EQ(*dates, mixed_dates());
}

TEST_F(SnapshotDatesTest, RowIdsOfKeysAreTheSameFromTheIndexAndFromAWalk) {
  struct Case {
    const char* what;
    SnapshotKeys keys;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {"no keys", {}, {}},
      {"keys no row has", {"2024-03-03", "2024-03-01T00:00"}, {}},
      {"the empty key: missing and null cells", {""}, {2, 3}},
      {"one instant in two zones, the deleted state left out", {"2024-03-01T00:00:00Z"}, {1, 5}},
      {"blanks and a bare date, overlay included", {"   ", "2024-03-01"}, {7, 8, 12}},
      {"a key whose only row is deleted", {"2024-03-02"}, {}},
      {"not the zone text as written", {"2024-03-01T02:00:00+02:00"}, {}},
      {"number and boolean keys", {"5", "true"}, {10, 11}},
  };
  auto walked = mixed_generation();
  auto walk_view = view(walked);

  use_filter(FieldType::Date);
  auto indexed = mixed_generation();
  indexed.indexes = {put_mixed_index()};
  drop_chunks(indexed);
  auto index_view = view(indexed);

  for (const Case& c : cases) {
    auto from_index = run(record_ids_for_snapshot_keys(*index_view, kColumn, c.keys));
    ASSERT_TRUE(from_index) << c.what << ": " << from_index.error().to_string();
    EXPECT_EQ(from_index->ids(), c.ids) << c.what << " (index)";
  }
  // The walk needs the chunks the index case removed.
  mixed_generation();
  for (const Case& c : cases) {
    auto from_walk = run(record_ids_for_snapshot_keys(*walk_view, kColumn, c.keys));
    ASSERT_TRUE(from_walk) << c.what << ": " << from_walk.error().to_string();
    EXPECT_EQ(from_walk->ids(), c.ids) << c.what << " (walk)";
  }
}

TEST_F(SnapshotDatesTest, AnIndexThatCannotAnswerIsAnErrorOrIsPassedOverButNeverGuessedFrom) {
  // An index written for a text filter keeps zoned texts as written: the walk gives the dates.
  use_filter(FieldType::Text);
  auto m = mixed_generation();
  core::IndexState text_index;
  text_index.filter_id = kSnapFilter;
  text_index.field_id = kSnapField;
  text_index.postings = {{"2024-03-01T02:00:00+02:00", {"2024-03-01T02:00:00+02:00", {1}}}};
  m.indexes = {put_index("gen1/index/4/1/postings.bin", text_index)};
  auto retyped = view(m);
  auto dates = run(collect_snapshot_dates(*retyped, kColumn));
  ASSERT_TRUE(dates) << dates.error().to_string();
  EXPECT_EQ(*dates, mixed_dates());
  auto ids = run(record_ids_for_snapshot_keys(*retyped, kColumn, {"2024-03-01T00:00:00Z"}));
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(ids->ids(), (std::vector<std::uint64_t>{1, 5}));

  // A missing index file is the view's error: no walk instead, though every chunk is there.
  use_filter(FieldType::Date);
  auto lost = mixed_generation();
  lost.indexes = {put_mixed_index("gen1/index/4/2/postings.bin")};
  remove_file("gen1/index/4/2/postings.bin");
  auto v = view(lost);
  const std::string missing = "corrupt: manifest names missing file u3/datasets/7/gen1/index/4/2/postings.bin";
  EXPECT_EQ(run(collect_snapshot_dates(*v, kColumn)).error().to_string(), missing);
  EXPECT_EQ(run(record_ids_for_snapshot_keys(*v, kColumn, {""})).error().to_string(), missing);
}

TEST_F(SnapshotDatesTest, AnEmptyGenerationHasNoDatesAndNoRowsAndAChunkThatCannotBeReadFailsTheWalk) {
  auto empty = view(manifest(1, 1));
  auto dates = run(collect_snapshot_dates(*empty, kColumn));
  ASSERT_TRUE(dates) << dates.error().to_string();
  EXPECT_TRUE(dates->empty());
  auto ids = run(record_ids_for_snapshot_keys(*empty, kColumn, {""}));
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_TRUE(ids->empty());

  auto m = mixed_generation();
  remove_file("gen1/chunks/b.bin");
  auto broken = view(m);
  const std::string missing = "corrupt: manifest names missing file u3/datasets/7/gen1/chunks/b.bin";
  EXPECT_EQ(run(collect_snapshot_dates(*broken, kColumn)).error().to_string(), missing);
  EXPECT_EQ(run(record_ids_for_snapshot_keys(*broken, kColumn, {})).error().to_string(), missing);
}

// ---- the column read against the whole-record walk ----

// What the whole-record walk gives, as these reads gave it before they read the snapshot column
// alone: the oracle of the column read.
SnapshotDates snapshot_walk_dates(test::GenerationFixture& fx, const GenerationView& v, const core::FieldDef& column) {
  SnapshotDates dates;
  auto walked = fx.run(for_each_record_batch(v, false, [&](std::vector<Record> batch) -> std::expected<void, EngineError> {
    for (const Record& record : batch) {
      const auto cell = record.fields.find(column.field_id);
      const CellValue* value = cell == record.fields.end() ? nullptr : &cell->second;
      auto [at, fresh] = dates.try_emplace(snapshot_key(column, record));
      if (fresh) at->second.label = core::value_text(value);
      ++at->second.row_count;
    }
    return {};
  }));
  EXPECT_TRUE(walked) << walked.error().to_string();
  return dates;
}

std::vector<std::uint64_t> snapshot_walk_ids(test::GenerationFixture& fx, const GenerationView& v,
                                             const core::FieldDef& column, const SnapshotKeys& keys) {
  std::vector<std::uint64_t> ids;
  auto walked = fx.run(for_each_record_batch(v, false, [&](std::vector<Record> batch) -> std::expected<void, EngineError> {
    for (const Record& record : batch)
      if (keys.contains(snapshot_key(column, record))) ids.push_back(record.record_id);
    return {};
  }));
  EXPECT_TRUE(walked) << walked.error().to_string();
  return ids;
}

// A generation as a dataset gets one after imports, edits and deletions: chunks of runs of
// snapshot cells of every kind (texts that trim, zoned date-times, bare dates, numbers, booleans,
// null, no entry), some deleted in their chunk; an overlay that changes cells (to other dates, to
// null, to no entry), deletes rows, revives deleted ones, and adds rows before, between and after
// the chunks; and chunks whose ranges overlap earlier ones, which the walk passes over in part or
// whole. Drawn from a fixed seed, so a failure repeats.
core::DatasetManifest snapshot_churned_generation(test::GenerationFixture& fx) {
  const std::vector<std::optional<CellValue>> cells = {
      CellValue("2024-03-01"),
      CellValue("2024-03-02"),
      CellValue(" 2024-03-02 "),
      CellValue("2024-03-01T02:00:00+02:00"),
      CellValue("2024-03-01T00:00:00Z"),
      CellValue("2024-02-29T23:00:00-01:00"),
      CellValue("2024-03-03T00:00:00"),
      CellValue(""),
      CellValue(nullptr),
      std::nullopt,
      CellValue(5.0),
      CellValue(true),
  };
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  const auto draw = [&seed](std::uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  // Runs of one cell, as rows of one date arrive together.
  std::size_t current = 0;
  std::uint64_t left = 0;
  const auto next_cell = [&]() -> const std::optional<CellValue>& {
    if (left == 0) {
      current = draw(cells.size());
      left = 1 + draw(40);
    }
    --left;
    return cells[current];
  };
  const auto rows = [&](std::uint64_t first, std::uint64_t last) {
    std::vector<Record> out;
    for (std::uint64_t id = first; id <= last; ++id) {
      const bool deleted = draw(20) == 0;
      out.push_back(snap_row(id, next_cell(), deleted ? 2 : 1, deleted));
    }
    return out;
  };
  auto m = fx.manifest(1, 1);
  m.chunks = {
      fx.put_chunk("gen1/chunks/c1.bin", rows(20, 1500)),
      fx.put_chunk("gen1/chunks/c2.bin", rows(1601, 3000)),
      fx.put_chunk("gen1/chunks/inside.bin", rows(2000, 2600)),   // wholly inside c2's range
      fx.put_chunk("gen1/chunks/across.bin", rows(2800, 4000)),  // from inside c2's range on
      fx.put_chunk("gen1/chunks/c4.bin", rows(4001, 6000)),
  };
  std::vector<Record> overlay;
  for (std::uint64_t id = 1; id <= 6100; ++id) {
    // Rows before the first chunk, in the gap between c1 and c2, and after the last chunk.
    const bool outside = id < 20 || (id > 1500 && id <= 1600) || id > 6000;
    if (outside ? draw(3) != 0 : draw(9) != 0) continue;
    const std::uint64_t kind = draw(5);
    Record r = snap_row(id, next_cell(), 3, kind == 0);
    if (kind == 1) r.fields.erase(kSnapField);
    overlay.push_back(std::move(r));
  }
  m.deltas = {fx.put_deltas("gen1/deltas/1.bin", 1, overlay)};
  return m;
}

TEST_F(SnapshotDatesTest, TheColumnReadGivesTheWalksKeysLabelsCountsAndRowsUnderEveryColumnType) {
  const core::DatasetManifest m = snapshot_churned_generation(*this);
  auto v = view(m);
  // The stored cells stay as written whatever the column's type became: a retyped column reads
  // them in its new type's text mode.
  for (const FieldType type : {FieldType::Date, FieldType::Text, FieldType::Number}) {
    SCOPED_TRACE(std::string(core::field_type_label(type)));
    const core::FieldDef column{kSnapField, "Snapshot", type};
    const SnapshotDates expected = snapshot_walk_dates(*this, *v, column);
    ASSERT_GE(expected.size(), 8u) << "the generation holds dates of every kind";
    auto dates = run(collect_snapshot_dates(*v, column));
    ASSERT_TRUE(dates) << dates.error().to_string();
    EXPECT_EQ(*dates, expected);

    // Every other key, the empty key (no date), and a key no row has.
    SnapshotKeys keys = {"", "1999-01-01"};
    bool take = true;
    for (const auto& [key, info] : expected) {
      if (take) keys.insert(key);
      take = !take;
    }
    for (const SnapshotKeys& asked : {keys, SnapshotKeys{}, SnapshotKeys{"2024-03-01T00:00:00Z"}}) {
      auto ids = run(record_ids_for_snapshot_keys(*v, column, asked));
      ASSERT_TRUE(ids) << ids.error().to_string();
      EXPECT_EQ(ids->ids(), snapshot_walk_ids(*this, *v, column, asked)) << asked.size() << " keys";
    }
  }
}

TEST_F(SnapshotDatesTest, TheColumnReadSharesTheRowFiltersCachedColumnAndReadsNoFileOnceItIsHeld) {
  const core::DatasetManifest m = snapshot_churned_generation(*this);
  auto v = view(m);
  const SnapshotDates expected = snapshot_walk_dates(*this, *v, kColumn);
  auto first = run(collect_snapshot_dates(*v, kColumn));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, expected);
  for (const auto& slot : v->chunk_slots) EXPECT_EQ(slot, nullptr) << "the column read holds no chunk in the view";

  // The Workbench's row filter asks for the field's stored cells: the column the dates were read
  // from is held for every chunk the walk reads (not for the one it passes over wholly).
  const ColumnRequest cells[] = {{kSnapField, formula::FormulaType::Text, true}};
  for (std::size_t k = 0; k < m.chunks.size(); ++k)
    EXPECT_EQ(held_chunk_columns(*v, k, cells).has_value(), m.chunks[k].path != "gen1/chunks/inside.bin")
        << m.chunks[k].path;

  // The chunk files gone, the held columns and the overlay still give the same answers.
  const SnapshotKeys keys = {"2024-03-01T00:00:00Z", ""};
  const std::vector<std::uint64_t> expected_ids = snapshot_walk_ids(*this, *v, kColumn, keys);
  ASSERT_FALSE(expected_ids.empty());
  for (const auto& chunk : m.chunks) remove_file(chunk.path);
  engine->caches().chunk_cache.remove_if([](const auto&) { return true; });  // the walk's frames
  auto again = run(collect_snapshot_dates(*v, kColumn));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, expected);
  auto ids = run(record_ids_for_snapshot_keys(*v, kColumn, keys));
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(ids->ids(), expected_ids);
}

// ---- row removal ----

core::FilterDef combination_filter() {
  core::FilterDef f;
  f.filter_id = 9;
  f.field_id = kSnapField;
  f.value_type = FieldType::Date;
  f.fields = {{kSnapField, FieldType::Date, false}, {kOtherField, FieldType::Text, false}};
  return f;
}

core::FilterDef other_field_filter() {
  core::FilterDef f;
  f.filter_id = 5;
  f.field_id = kOtherField;
  return f;
}

TEST_F(SnapshotDatesTest, RemovalGivesATombstoneHistoryAndIndexDeltasPerLiveRowInIdOrder) {
  auto m = mixed_generation();
  auto v = view(m);
  const core::FilterDef filters[] = {snapshot_filter(FieldType::Date), combination_filter(), other_field_filter()};
  const auto at = core::UtcDateTime::from_unix_seconds(1'700'000'000).value();
  // 4 and 6 are deleted, 99 absent; 12 lives in the overlay only.
  const core::RecordIdSet ids{12, 4, 99, 6, 1, 3};
  auto removal = run(prepare_row_removal(*v, ids, filters, "op-9", 17, at));
  ASSERT_TRUE(removal) << removal.error().to_string();

  RowRemoval expected;
  for (const Record& r : {snap_row(1, "2024-03-01T02:00:00+02:00"), keyed(snap_row(3, nullptr), "K-3"), snap_row(12, "2024-03-01")}) {
    Record tombstone = r;
    tombstone.version = 2;
    tombstone.deleted = true;
    expected.delta_entries.push_back({"op-9", tombstone});
    expected.history_entries.push_back({r, "op-9", at, 17});
    expected.removed_records.push_back(r);
  }
  const std::string r1 = "r1", r3 = "r3", r12 = "r12";
  expected.index_delta_entries = {
      {kSnapField, std::nullopt, 1, "2024-03-01T00:00:00Z", std::nullopt, ""},
      {kSnapField, 9, 1, std::string("2024-03-01T00:00:00Z\x1f") + r1, std::nullopt, ""},
      {kOtherField, std::nullopt, 1, r1, std::nullopt, ""},
      {kSnapField, std::nullopt, 3, "", std::nullopt, ""},
      {kSnapField, 9, 3, std::string("\x1f") + r3, std::nullopt, ""},
      {kOtherField, std::nullopt, 3, r3, std::nullopt, ""},
      {kSnapField, std::nullopt, 12, "2024-03-01", std::nullopt, ""},
      {kSnapField, 9, 12, std::string("2024-03-01\x1f") + r12, std::nullopt, ""},
      {kOtherField, std::nullopt, 12, r12, std::nullopt, ""},
  };
  EXPECT_EQ(*removal, expected);

  // Without index definitions only the index deltas go.
  auto plain = run(prepare_row_removal(*v, ids, {}, "op-9", 17, at));
  ASSERT_TRUE(plain) << plain.error().to_string();
  expected.index_delta_entries.clear();
  EXPECT_EQ(*plain, expected);
}

TEST_F(SnapshotDatesTest, RemovingNothingGivesFourEmptyListsAndReadsNoChunk) {
  struct Case {
    const char* what;
    core::RecordIdSet ids;
  };
  const Case cases[] = {
      {"no ids", {}},
      {"only deleted or absent rows", {6, 99}},
  };
  auto m = mixed_generation();
  remove_file("gen1/chunks/a.bin");  // holds none of the ids, so is never read
  auto v = view(m);
  const core::FilterDef filters[] = {snapshot_filter(FieldType::Date)};
  for (const Case& c : cases) {
    auto removal = run(prepare_row_removal(*v, c.ids, filters, "op", 1, core::UtcDateTime()));
    ASSERT_TRUE(removal) << c.what << ": " << removal.error().to_string();
    EXPECT_EQ(*removal, RowRemoval{}) << c.what;
  }
  // A chunk that holds a requested id and cannot be read fails the removal.
  EXPECT_EQ(run(prepare_row_removal(*v, {2}, filters, "op", 1, core::UtcDateTime())).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/chunks/a.bin");
}

TEST_F(SnapshotDatesTest, RemovalReadsPageAfterPageUntilTheLastRequestedRow) {
  // More rows than one page holds, in one chunk: ids on both sides of the page boundary go.
  std::vector<Record> rows;
  core::RecordIdSet ids;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= 20'000; ++id) {
    rows.push_back(snap_row(id, id % 2 == 0 ? "2024-01-01" : "2024-01-02"));
    if (id % 997 == 0 || id == 20'000) {
      ids.insert(id);
      expected.push_back(id);
    }
  }
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/big.bin", rows)};
  auto v = view(m);
  auto removal = run(prepare_row_removal(*v, ids, {}, "op", 1, core::UtcDateTime()));
  ASSERT_TRUE(removal) << removal.error().to_string();
  std::vector<std::uint64_t> removed;
  for (const auto& entry : removal->delta_entries) removed.push_back(entry.record.record_id);
  EXPECT_EQ(removed, expected);
  EXPECT_EQ(removal->history_entries.size(), expected.size());
}

}  // namespace
}  // namespace tabrix::engine
