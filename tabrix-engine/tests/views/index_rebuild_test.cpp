// Index rebuilds over generations written with the core encoders: the stored postings against
// postings the test recomputes from the rows it wrote, the references as the view's own reader
// takes them, index generations and taken names, and failures that write nothing.
#include "tabrix-engine/views/index_rebuild.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "views/view_loading.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::FieldType;
using core::Record;

core::FilterDef one_field(std::uint32_t filter_id, std::uint32_t field_id, FieldType type, bool case_fold = false) {
  core::FilterDef f;
  f.filter_id = filter_id;
  f.field_id = field_id;
  f.value_type = type;
  f.case_fold = case_fold;
  return f;
}

core::FilterDef combination(std::uint32_t filter_id, std::vector<core::FilterField> fields) {
  core::FilterDef f;
  f.filter_id = filter_id;
  f.field_id = fields.front().field_id;
  f.value_type = fields.front().value_type;
  f.fields = std::move(fields);
  return f;
}

const std::vector<core::FilterDef>& filters() {
  static const std::vector<core::FilterDef> all = {
      one_field(4, 1, FieldType::Text),
      one_field(5, 2, FieldType::Number),
      one_field(6, 3, FieldType::Date),
      combination(7, {{1, FieldType::Text, false}, {3, FieldType::Date, false}}),
      one_field(8, 1, FieldType::Text, true),
  };
  return all;
}

// The postings of `filter` over `rows`, worked out here from the cells: the key of each part in its
// type's text mode, parts joined by the unit separator, the label from the lowest id with the key.
core::IndexState expected_index(const core::FilterDef& filter, const std::map<std::uint64_t, Record>& rows) {
  core::IndexState index;
  index.filter_id = filter.filter_id;
  index.field_id = filter.field_id;
  std::vector<std::pair<std::uint32_t, FieldType>> parts;
  if (filter.fields.size() >= 2)
    for (const auto& f : filter.fields) {
      parts.emplace_back(f.field_id, f.value_type);
      index.field_ids.push_back(f.field_id);
    }
  else
    parts.emplace_back(filter.field_id, filter.value_type);
  for (const auto& [id, r] : rows) {
    if (r.deleted) continue;
    std::string key, label;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto cell = r.fields.find(parts[i].first);
      const CellValue* value = cell == r.fields.end() ? nullptr : &cell->second;
      if (i > 0) {
        key += '\x1f';
        label += '\x1f';
      }
      key += core::cell_text(core::text_mode(parts[i].second), value);
      label += core::value_text(value);
    }
    auto [at, fresh] = index.postings.try_emplace(key);
    if (fresh) at->second.label = label;
    at->second.ids.insert(id);
  }
  return index;
}

// A record of cells drawn from small pools (so keys repeat, with blanks, case, outer white space,
// zones, numbers as texts, mixed types and missing cells) for fields 1 (texts), 2 (numbers) and 3
// (dates).
Record random_record(std::mt19937& random, std::uint64_t id, std::uint64_t version) {
  static const std::vector<std::optional<CellValue>> texts = {"North", "north", " North ", "", "   ", std::nullopt,
                                                              CellValue(nullptr), "Süd", CellValue(3.0)};
  static const std::vector<std::optional<CellValue>> numbers = {CellValue(1.0), CellValue(2.5), CellValue(-0.0),
                                                                CellValue(0.0), CellValue(7.0), CellValue(1e21),
                                                                std::nullopt, "7",
                                                                CellValue(1.5e-7), CellValue(0.000001),
                                                                CellValue(123456789012345678901.0), CellValue(-42)};
  static const std::vector<std::optional<CellValue>> dates = {
      "2024-03-01T02:00:00+02:00", "2024-03-01T00:00:00Z", "2024-03-01", "2024-03-01T00:00:00",
      std::nullopt, CellValue(true), "2024-03-01T00:00:00.5+01:00", "2024-02-29T23:30+00:30",
      "2024-03-01T00:00:00.0004Z", "2024-03-01T00:00:00+24:00"};
  auto draw = [&random](const auto& pool) { return pool[random() % pool.size()]; };
  Record r;
  r.record_id = id;
  r.version = version;
  const std::optional<CellValue> cells[] = {draw(texts), draw(numbers), draw(dates)};
  for (std::uint32_t f = 1; f <= 3; ++f)
    if (cells[f - 1]) {
      r.fields.insert_or_assign(f, *cells[f - 1]);
      r.field_versions.insert_or_assign(f, version);
    }
  return r;
}

class IndexRebuildTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // Rows drawn from small pools of cells (so keys repeat, with blanks, case, zones and missing
  // cells), over three chunks and more rows than one page, then an overlay that changes keys,
  // deletes rows, revives none and adds rows past the last chunk. `rows` is the generation as the
  // test wrote it.
  core::DatasetManifest random_generation(std::map<std::uint64_t, Record>& rows, std::uint64_t dataset = kDataset) {
    std::mt19937 random(20240301);
    auto make = [&random](std::uint64_t id, std::uint64_t version) { return random_record(random, id, version); };
    auto m = manifest(1, 1);
    std::uint64_t id = 0;
    for (int chunk = 0; chunk < 3; ++chunk) {
      std::vector<Record> records;
      for (int i = 0; i < 3500; ++i) {
        id += 1 + random() % 2;
        Record r = make(id, 1);
        r.deleted = random() % 10 == 0;
        records.push_back(r);
        rows[r.record_id] = r;
      }
      m.chunks.push_back(put_chunk("gen1/chunks/" + std::to_string(chunk) + ".bin", records, 0, 0, dataset));
    }
    std::vector<core::DeltaEntry> overlay;
    for (int i = 0; i < 600; ++i) {
      Record r = make(1 + random() % (id + 50), 2);
      r.deleted = random() % 3 == 0;
      overlay.push_back({"op", r});
      rows[r.record_id] = r;
    }
    auto frame = core::encode_entries_frame(core::FrameKind::Delta, std::span<const core::DeltaEntry>(overlay)).value();
    m.deltas = {core::FileRef{"gen1/deltas/3.bin", 3, frame.checksum, overlay.size(), frame.bytes.size()}};
    put_file("gen1/deltas/3.bin", std::move(frame.bytes), dataset);
    return m;
  }
};

TEST_F(IndexRebuildTest, StoredPostingsEqualThoseRecomputedFromTheRows) {
  std::map<std::uint64_t, Record> rows;
  auto m = random_generation(rows);
  auto v = view(m);
  auto refs = run(rebuild_indexes_blocking(*v, filters()));
  ASSERT_TRUE(refs) << refs.error().to_string();
  ASSERT_EQ(refs->size(), filters().size());
  for (std::size_t i = 0; i < filters().size(); ++i) {
    const core::FilterDef& filter = filters()[i];
    const core::IndexRef& ref = (*refs)[i];
    SCOPED_TRACE("filter " + std::to_string(filter.filter_id));
    EXPECT_EQ(ref.path, index_file_path(1, filter.filter_id, 1));
    EXPECT_EQ(ref.index_generation, 1u);
    EXPECT_EQ(ref.filter_id, filter.filter_id);
    EXPECT_EQ(ref.field_id, filter.field_id);
    const std::vector<std::uint32_t> field_ids =
        filter.fields.size() >= 2 ? std::vector<std::uint32_t>{1, 3} : std::vector<std::uint32_t>{};
    EXPECT_EQ(ref.field_ids, field_ids);
    EXPECT_EQ(ref.built_through_seq, 3u);
    auto stored = run(store.get_object(dataset_subpath(kTenant, kDataset, ref.path)));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->bytes.size(), ref.bytes);
    auto index = core::decode_index_frame((*stored)->bytes, ref.checksum);
    ASSERT_TRUE(index) << index.error().to_string();
    const core::IndexState expected = expected_index(filter, rows);
    EXPECT_GT(expected.postings.size(), 3u) << "the pools give several keys";
    EXPECT_EQ(*index, expected);
  }
}

TEST_F(IndexRebuildTest, AVersionNamingTheRebuiltIndexesReadsThemAndAppliesNoEarlierIndexDelta) {
  std::map<std::uint64_t, Record> rows;
  auto m = random_generation(rows);
  // An index-delta file of the same commit as the deltas: its change is in the rows already, so
  // applying it again to a rebuilt index would add a record no row has.
  m.index_deltas = {put_index_deltas("gen1/index-deltas/3.bin", 3, {{1, std::nullopt, 999'999, std::nullopt, "ghost", "ghost"}})};
  auto v = view(m);
  auto refs = run(rebuild_indexes_blocking(*v, filters()));
  ASSERT_TRUE(refs) << refs.error().to_string();

  auto next = m;
  next.version = 2;
  next.commit_id = "c2";
  next.indexes = *refs;
  auto rebuilt = view(next);
  struct Case {
    std::vector<std::uint32_t> fields;
    std::size_t filter;
  };
  for (const Case& c : {Case{{1}, 0}, Case{{2}, 1}, Case{{3}, 2}, Case{{1, 3}, 3}}) {
    auto index = run(find_index_for_fields(*rebuilt, c.fields));
    ASSERT_TRUE(index) << index.error().to_string();
    ASSERT_NE(*index, nullptr);
    EXPECT_EQ(**index, expected_index(filters()[c.filter], rows)) << "filter " << filters()[c.filter].filter_id;
  }
}

TEST_F(IndexRebuildTest, EachFilterStartsAboveItsHighestIndexGenerationAndSkipsTakenNames) {
  core::DatasetManifest m = manifest(1, 2);
  m.chunks = {put_chunk("gen2/chunks/0.bin", {rec(1, "a"), rec(2, "b")})};
  auto previous = [](std::uint32_t filter_id, std::uint32_t index_generation) {
    core::IndexRef ref;
    ref.filter_id = filter_id;
    ref.index_generation = index_generation;
    return ref;
  };
  m.indexes = {previous(4, 2), previous(4, 5), previous(9, 3)};
  put_file(index_file_path(2, 6, 1), "another writer's file");
  put_file(index_file_path(2, 6, 2), "and another");
  const std::vector<core::FilterDef> wanted = {one_field(4, 1, FieldType::Text), one_field(6, 1, FieldType::Text),
                                               one_field(9, 1, FieldType::Number)};
  auto v = view(m);
  auto refs = run(rebuild_indexes_blocking(*v, wanted));
  ASSERT_TRUE(refs) << refs.error().to_string();
  struct Expected {
    std::uint32_t index_generation;
  };
  const Expected expected[] = {{6}, {3}, {4}};
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ((*refs)[i].index_generation, expected[i].index_generation) << "filter " << wanted[i].filter_id;
    EXPECT_EQ((*refs)[i].path, index_file_path(2, wanted[i].filter_id, expected[i].index_generation));
    EXPECT_EQ((*refs)[i].built_through_seq, 0u) << "a generation without deltas";
  }
  auto theirs = run(store.get_object(dataset_subpath(kTenant, kDataset, index_file_path(2, 6, 1))));
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ((*theirs)->bytes, "another writer's file");

  auto none = run(rebuild_indexes_blocking(*v, {}));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

TEST_F(IndexRebuildTest, ThePermissionsFolderTakesDatasetZerosFilesAndAnUnreadableChunkWritesNothing) {
  std::map<std::uint64_t, Record> rows;
  auto permissions = random_generation(rows, 0);
  auto v = view(permissions, 0);
  auto refs = run(rebuild_indexes_blocking(*v, {filters()[0]}));
  ASSERT_TRUE(refs) << refs.error().to_string();
  auto stored = run(store.get_object("u3/datasets/permissions/" + (*refs)[0].path));
  ASSERT_TRUE(stored && *stored) << "written beside dataset 0's other files";

  rows.clear();
  auto m = random_generation(rows);
  remove_file("gen1/chunks/2.bin");
  auto broken = view(m);
  EXPECT_EQ(run(rebuild_indexes_blocking(*broken, filters())).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/chunks/2.bin");
  for (const auto& filter : filters()) {
    auto written = run(store.get_object(dataset_subpath(kTenant, kDataset, index_file_path(1, filter.filter_id, 1))));
    ASSERT_TRUE(written);
    EXPECT_FALSE(*written) << "filter " << filter.filter_id;
  }
}

// The outside checker reads the library with Python alone (frames, chunk tables, Roaring bytes, key
// texts) and recomputes every index's postings from the records.
class IndexRebuildCheckerTest : public IndexRebuildTest {
 protected:
  void SetUp() override {
    if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
      GTEST_SKIP() << "python3 and zstd check the library";
  }
  // Publishes `m` as version 2 with `schema_filters` in the schema (no schema document when
  // empty), copies the dataset's objects into a folder and gives what the checker says.
  std::string publish_and_check(core::DatasetManifest m, const std::vector<core::FilterDef>& schema_filters) {
    m.version = 2;
    m.commit_id = "c2";
    put_manifest(kTenant, kDataset, m);
    put_pins(kTenant, kDataset, pins(2, 3));
    if (!schema_filters.empty()) {
      core::DatasetSchema doc;
      doc.dataset_id = kDataset;
      doc.name = "Sales";
      doc.filters = schema_filters;
      EXPECT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, kDataset), doc)));
    } else {
      EXPECT_TRUE(run(store.delete_object(dataset_schema_path(kTenant, kDataset))));
    }
    core::test::TempFolder library;
    auto listed = run(store.list_objects(dataset_dir_path(kTenant, kDataset)));
    EXPECT_TRUE(listed);
    for (const auto& entry : *listed) {
      auto object = run(store.get_object(entry.path));
      EXPECT_TRUE(object && *object) << entry.path;
      store::test::write_file(library.path() / entry.path, (*object)->bytes);
    }
    const std::string command = fmt::format("python3 '{}/store_check.py' '{}' {} {} 2>&1; echo \"exit $?\"",
                                            TABRIX_TEST_DATA, library.path().string(), kTenant, kDataset);
    return core::test::run_program(command).value_or("could not run the checker");
  }
};

TEST_F(IndexRebuildCheckerTest, RebuiltPostingsAreThoseThePythonCheckerRecomputesFromTheRecords) {
  std::map<std::uint64_t, Record> rows;
  auto m = random_generation(rows);
  // Already in the rows: the checker, like the view, must not apply it to the rebuilt indexes.
  m.index_deltas = {put_index_deltas("gen1/index-deltas/3.bin", 3, {{1, std::nullopt, 999'999, std::nullopt, "ghost", "ghost"}})};
  auto refs = run(rebuild_indexes_blocking(*view(m), filters()));
  ASSERT_TRUE(refs) << refs.error().to_string();
  m.indexes = *refs;
  EXPECT_EQ(publish_and_check(m, filters()), "ok\nexit 0\n");
}

// The checker is the oracle above, so it must see each kind of wrong postings.
TEST_F(IndexRebuildCheckerTest, TheCheckerFindsPostingsThatDisagreeWithTheRecords) {
  std::map<std::uint64_t, Record> rows;
  auto m = random_generation(rows);
  auto without_deltas = m;
  without_deltas.deltas.clear();
  auto stale = run(rebuild_indexes_blocking(*view(without_deltas), {filters()[2]}));
  ASSERT_TRUE(stale) << stale.error().to_string();
  auto fresh = run(rebuild_indexes_blocking(*view(m), {filters()[2]}));
  ASSERT_TRUE(fresh) << fresh.error().to_string();

  struct Case {
    const char* what;
    std::vector<core::IndexRef> indexes;
    std::vector<core::FileRef> index_deltas;
    std::vector<core::FilterDef> schema_filters;
    std::string said;  // the start of what the checker prints
  };
  const core::FileRef ghost =
      put_index_deltas("gen1/index-deltas/4.bin", 4, {{3, std::nullopt, 999'999, std::nullopt, "ghost", "ghost"}});
  const std::string path = (*fresh)[0].path;
  const std::vector<Case> cases = {
      {"built before the deltas", *stale, {}, {filters()[2]}, (*stale)[0].path + ": key "},
      {"a later index delta adds an id no record has", *fresh, {ghost}, {filters()[2]},
       path + ": key 'ghost' holds [999999], the records give []\n"},
      {"read as another filter's type", *fresh, {}, {one_field(6, 3, FieldType::Text)}, path + ": key "},
      {"a filter the schema lacks", *fresh, {}, {filters()[0]}, path + ": filter 6 is not in the schema\n"},
      {"no schema: postings are not checked", *fresh, {ghost}, {}, "ok\n"},
  };
  for (const Case& c : cases) {
    auto damaged = m;
    damaged.indexes = c.indexes;
    damaged.index_deltas = c.index_deltas;
    const std::string said = publish_and_check(damaged, c.schema_filters);
    EXPECT_EQ(said.substr(0, c.said.size()), c.said) << c.what << ": " << said;
    EXPECT_EQ(said.ends_with("exit 0\n"), c.said == "ok\n") << c.what << ": " << said;
  }
}

// Ids in runs, in dense blocks and above 32 bits: every container kind of the stored sets, read by
// the checker's own Roaring reader. A set read from bytes with a run container keeps it when
// written again, which a set built id by id never has.
TEST_F(IndexRebuildCheckerTest, TheCheckersRoaringReaderTakesRunsDenseBlocksAndHighIds) {
  auto run_bytes = [](std::uint16_t first, std::uint16_t last) {
    std::string bytes;
    auto put = [&bytes](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    };
    put(1, 8);      // one group
    put(0, 4);      // its high 32 bits
    put(12347, 4);  // runs, one container
    put(1, 1);      // container 0 is a run container
    put(0, 2);      // its key
    put(last - first, 2);  // its cardinality - 1
    put(1, 2);      // one run
    put(first, 2);
    put(last - first, 2);
    return bytes;
  };
  std::vector<Record> records;
  core::IndexState index;
  index.filter_id = 4;
  index.field_id = 1;
  auto add = [&](std::uint64_t id, const std::string& key) {
    records.push_back(rec(id, key));
    if (key == "a") return;  // its posting comes from run bytes below
    index.postings[key].label = key;
    index.postings[key].ids.insert(id);
  };
  for (std::uint64_t id = 1; id <= 6000; ++id) add(id, "a");
  for (std::uint64_t id = 10'001; id <= 30'000; id += 2) add(id, "b");
  for (std::uint64_t id : {(1ULL << 32) + 1, (1ULL << 32) + 3, 1ULL << 40}) add(id, "c");
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", records)};
  m.next_record_id = (1ULL << 40) + 1;

  struct Case {
    const char* what;
    std::uint16_t run_last;
    const char* said;
  };
  const Case cases[] = {
      {"the run holds exactly the rows of a", 6000, "ok\nexit 0\n"},
      {"the run holds one id too many", 6001, "gen1/index/4/"},
  };
  std::uint32_t index_generation = 0;
  for (const Case& c : cases) {
    const std::string runs_written = run_bytes(1, c.run_last);
    auto runs = core::RecordIdSet::deserialize(runs_written);
    ASSERT_TRUE(runs) << runs.error();
    index.postings["a"] = core::Posting{"a", *runs};
    // Our writer never writes runs, so the frame of another writer is made by hand: the posting's
    // bytes swapped for the run container's.
    m.indexes = {put_index(index_file_path(1, 4, ++index_generation), index)};
    auto payload = core::decode_frame(core::FrameKind::IndexBinary, core::encode_index_frame(index).value().bytes);
    ASSERT_TRUE(payload);
    const auto sized = [](const std::string& set) {
      std::string out;
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((set.size() >> (8 * i)) & 0xFF));
      return out + set;
    };
    const std::string written = sized(runs->serialize());
    const std::size_t at = payload->find(written);
    ASSERT_NE(at, std::string::npos);
    payload->replace(at, written.size(), sized(runs_written));
    auto frame = core::encode_frame(core::FrameKind::IndexBinary, *payload);
    ASSERT_TRUE(frame);
    m.indexes[0].checksum = frame->checksum;
    m.indexes[0].bytes = frame->bytes.size();
    put_file(m.indexes[0].path, std::move(frame->bytes));
    const std::string said = publish_and_check(m, {one_field(4, 1, FieldType::Text)});
    EXPECT_EQ(said.substr(0, std::string(c.said).size()), c.said) << c.what << ": " << said;
  }
  auto rebuilt = run(rebuild_indexes_blocking(*view(m), {one_field(4, 1, FieldType::Text)}));
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  m.indexes = *rebuilt;
  EXPECT_EQ(publish_and_check(m, {one_field(4, 1, FieldType::Text)}), "ok\nexit 0\n");
}

TEST_F(IndexRebuildTest, ABuilderGivesARecordAddedTwiceOnePlaceAndADeletedOneNone) {
  IndexBuilder builder({one_field(4, 1, FieldType::Text)});
  builder.add(rec(2, "b"));
  builder.add(rec(1, " b "));
  builder.add(rec(2, "b"));
  builder.add(gone(3, "b"));
  core::IndexState expected;
  expected.filter_id = 4;
  expected.field_id = 1;
  expected.postings = {{"b", {"b", {1, 2}}}};
  EXPECT_EQ(builder.indexes(), std::vector<core::IndexState>{expected});
}

// Indexes large enough to be written in parts on the pool (every filter has a key for each of
// 140,000 records) store the very frames taken whole.
TEST_F(IndexRebuildTest, IndexesWrittenInPartsAtOnceStoreTheFramesTakenWhole) {
  std::mt19937 random(77);
  IndexBuilder builder(filters());
  std::vector<Record> run_of;
  for (std::uint64_t id = 1; id <= 140'000; ++id) {
    run_of.push_back(random_record(random, id, 1));
    if (run_of.size() < 8192 && id < 140'000) continue;
    for (std::size_t i = builder.ready_indexes(); i-- > 0;) builder.add_to(i, run_of);
    run_of.clear();
  }
  IndexBuilder whole = builder;
  auto frames = whole.take_index_frames();
  ASSERT_TRUE(frames);
  auto refs = run(write_rebuilt_indexes(*engine, IndexRebuildTarget{kTenant, kDataset, 1, 0, {}}, std::move(builder)));
  ASSERT_TRUE(refs) << refs.error().to_string();
  ASSERT_EQ(refs->size(), frames->size());
  for (std::size_t i = 0; i < frames->size(); ++i) {
    auto stored = run(store.get_object(dataset_subpath(kTenant, kDataset, (*refs)[i].path)));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->bytes, (*frames)[i].bytes) << "filter " << filters()[i].filter_id;
  }
}

// The general path the builder stands beside: each record's delta entry applied to the indexes in
// turn, as the commit path applies index deltas.
struct BuilderStep {
  bool add = true;
  Record record;
};

std::vector<core::IndexState> applied_in_turn(const std::vector<core::FilterDef>& filters,
                                              std::vector<core::IndexState> indexes,
                                              const std::vector<BuilderStep>& steps) {
  for (const BuilderStep& step : steps) {
    if (step.record.deleted) continue;
    for (std::size_t i = 0; i < filters.size() && i < indexes.size(); ++i) {
      const Record* r = &step.record;
      auto entry = core::index_delta_entry(step.add ? nullptr : r, step.add ? r : nullptr, r->record_id, filters[i]);
      if (entry) core::apply_index_delta(indexes[i], *entry);
    }
  }
  return indexes;
}

// Seeded runs of adds (ids mostly rising, some repeated or out of order, some deleted records)
// and removes of records added before, from empty indexes and from stored postings, one of them
// stored for another filter: the builder's postings and frames against the entries applied in turn.
TEST(IndexBuilderAgainstDeltas, GivesThePostingsAndFramesOfEachEntryAppliedInTurn) {
  std::vector<core::FilterDef> with_stored = filters();
  std::vector<core::IndexState> stored = IndexBuilder(with_stored).indexes();
  stored[0].postings = {{"North", {"North (stored)", {1, 900}}}, {"zz", {"zz", {5}}}};
  stored[3].postings = {{"north\x1f", {"stored pair", {2}}}};
  stored[4].filter_id = 99;  // another filter's index: the entries of filter 8 do not touch it
  stored[4].field_ids = {1, 3};
  stored[4].postings = {{"kept", {"kept", {3}}}};
  for (int start = 0; start < 2; ++start) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      std::mt19937 random(seed * 7919 + static_cast<std::uint32_t>(start));
      std::vector<BuilderStep> steps;
      std::vector<Record> added;
      std::uint64_t id = 0;
      const int rows = seed == 1 ? 0 : static_cast<int>(50 + random() % 400);
      for (int n = 0; n < rows; ++n) {
        const std::uint32_t roll = random() % 100;
        if (roll < 8 && !added.empty()) {
          steps.push_back({false, added[random() % added.size()]});
          continue;
        }
        std::uint64_t at = ++id;
        if (roll < 12 && id > 3) at = id - 1 - random() % 3;  // again, or out of order
        Record r = random_record(random, at, 1);
        r.deleted = roll >= 96;
        steps.push_back({true, r});
        if (!r.deleted) added.push_back(std::move(r));
      }
      auto builder = [&] {
        return start == 0 ? IndexBuilder(filters()) : IndexBuilder(with_stored, stored);
      };
      const std::vector<core::IndexState> expected =
          applied_in_turn(filters(), start == 0 ? IndexBuilder(filters()).indexes() : stored, steps);
      IndexBuilder looked_at = builder();
      IndexBuilder encoded = builder();
      // Runs of adds handed over an index at a time, as an import hands a chunk's records.
      IndexBuilder by_index = builder();
      std::vector<Record> run;
      auto hand_over = [&by_index, &run] {
        const std::size_t n = by_index.ready_indexes();
        for (std::size_t i = n; i-- > 0;) by_index.add_to(i, run);
        run.clear();
      };
      for (const BuilderStep& step : steps) {
        if (step.add) {
          looked_at.add(step.record);
          encoded.add(step.record);
          run.push_back(step.record);
        } else {
          looked_at.remove(step.record);
          encoded.remove(step.record);
          hand_over();
          by_index.remove(step.record);
        }
      }
      hand_over();
      SCOPED_TRACE(fmt::format("seed {} from {}", seed, start == 0 ? "empty indexes" : "stored postings"));
      EXPECT_EQ(looked_at.indexes(), expected);
      EXPECT_EQ(by_index.indexes(), expected);
      // The same frames taken an index at a time, each on a thread of its own, as a rebuild writes them.
      IndexBuilder apart = encoded;
      ASSERT_EQ(apart.index_count(), expected.size());
      std::vector<std::optional<std::expected<core::EncodedFrame, core::FrameError>>> taken(expected.size());
      {
        std::vector<std::thread> threads;
        for (std::size_t i = taken.size(); i-- > 0;)
          threads.emplace_back([&apart, &taken, i] { taken[i] = apart.take_index_frame(i); });
        for (std::thread& t : threads) t.join();
      }
      auto frames = encoded.take_index_frames();
      ASSERT_TRUE(frames);
      ASSERT_EQ(frames->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        auto general = core::encode_index_frame(expected[i]);
        ASSERT_TRUE(general);
        EXPECT_EQ((*frames)[i].bytes, general->bytes) << "filter " << expected[i].filter_id;
        EXPECT_EQ((*frames)[i].checksum, general->checksum);
        ASSERT_TRUE(taken[i] && *taken[i]);
        EXPECT_EQ((*taken[i])->bytes, general->bytes) << "filter " << expected[i].filter_id << " taken apart";
      }
      EXPECT_TRUE(encoded.take_indexes().empty());
    }
  }
}

// Postings far larger than the seeded runs: keys with thousands of ids in one container (bitsets),
// ids on both sides of 2^32 (two groups), ids given again or out of order, deleted records, and
// cells of every kind, lists and objects among them, in a filter on numbers, a case-folded one on
// texts and one on both, handed over in runs of any length as an import hands its chunks. The
// frames taken an index at a time and the postings against the entries applied in turn.
TEST(IndexBuilderAgainstDeltas, GivesTheFramesOfLargePostingsAndCellsOfEveryKind) {
  const std::vector<core::FilterDef> on = {
      one_field(1, 2, FieldType::Number),
      one_field(2, 1, FieldType::Text, true),
      combination(3, {{1, FieldType::Text, false}, {2, FieldType::Number, false}}),
  };
  core::json::Object object;
  object.insert("k", CellValue(2.0));
  const std::vector<CellValue> cells = {CellValue(1.0),
                                        CellValue(-0.0),
                                        CellValue(0.0),
                                        CellValue(std::uint64_t{1} << 60),
                                        CellValue(-7),
                                        CellValue(true),
                                        CellValue(false),
                                        CellValue(nullptr),
                                        "x",
                                        " X ",
                                        "",
                                        "1",
                                        CellValue(core::json::Array{CellValue(1.0), "a"}),
                                        CellValue(core::json::Array{}),
                                        CellValue(std::move(object))};
  std::mt19937 random(4099);
  std::vector<BuilderStep> steps;
  std::uint64_t last = 0;
  for (std::uint64_t n = 0; n < 30000; ++n) {
    std::uint64_t id = n < 15000 ? n + 1 : (std::uint64_t{1} << 32) - 22000 + n;
    if (random() % 50 == 0 && last > 100) id = last - random() % 100;  // again, or out of order
    last = std::max(last, id);
    Record r;
    r.record_id = id;
    r.version = 1;
    if (random() % 10 != 0) r.fields.insert_or_assign(1, cells[random() % cells.size()]);
    if (random() % 10 != 0)
      r.fields.insert_or_assign(2, random() % 8 == 0 ? cells[random() % cells.size()]
                                                     : CellValue(static_cast<double>(random() % 2)));
    r.deleted = random() % 33 == 0;
    steps.push_back({true, std::move(r)});
  }
  const std::vector<core::IndexState> expected = applied_in_turn(on, IndexBuilder(on).indexes(), steps);
  IndexBuilder builder(on);
  std::vector<Record> run;
  for (std::size_t at = 0; at < steps.size();) {
    const std::size_t length = 1 + random() % 3000;
    run.clear();
    for (; at < steps.size() && run.size() < length; ++at) run.push_back(steps[at].record);
    const std::size_t n = builder.ready_indexes();
    for (std::size_t i = n; i-- > 0;) builder.add_to(i, run);
  }
  IndexBuilder settled = builder;
  EXPECT_EQ(settled.indexes(), expected);
  ASSERT_EQ(builder.index_count(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto general = core::encode_index_frame(expected[i]);
    ASSERT_TRUE(general);
    // In parts written at once, last first, and in one part.
    IndexBuilder copy = builder;
    IndexFrameInParts apart = copy.take_index_frame_in_parts(i, 5, 1000);
    EXPECT_EQ(apart.parts(), 5U);
    {
      std::vector<std::thread> threads;
      for (std::size_t k = apart.parts(); k-- > 0;) threads.emplace_back([&apart, k] { apart.write_part(k); });
      for (std::thread& t : threads) t.join();
    }
    auto in_parts = apart.finish();
    ASSERT_TRUE(in_parts);
    EXPECT_EQ(in_parts->bytes, general->bytes) << "filter " << expected[i].filter_id << " in parts";
    auto frame = builder.take_index_frame(i);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, general->bytes) << "filter " << expected[i].filter_id;
  }
  // The postings are as large as meant: a key with a bitset container and ids in two groups.
  const auto zero = expected[0].postings.find("0");
  ASSERT_NE(zero, expected[0].postings.end());
  EXPECT_GT(zero->second.ids.count_in_range(0, 65535), 4096U);
  EXPECT_GT(zero->second.ids.count_in_range(std::uint64_t{1} << 32, UINT64_MAX), 0U);
}

}  // namespace
}  // namespace tabrix::engine
