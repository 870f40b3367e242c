// The three snapshot date tallies against one small generation, read once by walking its rows and
// once from the indexes the engine's rebuild wrote: every date with its rows
// (`collect_snapshot_dates`), the dates a reader sees with the rows it sees
// (`query_generation_rows` under the reader's row filter), and the dates that fall together when
// stored values are keyed again (`snapshot_merges`).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "datasets/date_time_mode.hpp"
#include "tabrix-engine/queries/view_counts.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::FieldType;
using core::Record;

// Field ids shared by the schema, the rows and the filters. SetUp sets next_field_id to 3, just
// above them, so another column here has to raise it too.
constexpr std::uint32_t kTallyDay = 1;
constexpr std::uint32_t kTallyRegion = 2;
const core::FieldDef kTallyColumn{kTallyDay, "Day", FieldType::Date};

/// A date's key, label and rows, in the order the tallies list them.
using TallyRow = std::tuple<std::string, std::string, std::uint64_t>;

// The same rows seen through two views: walked_ is made before any index exists, indexed_ from the
// same manifest once the rebuilt indexes are added. Equal tallies from both show that the index
// path agrees with the walk, delta included.
class SnapshotTalliesTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // A missing day leaves the field out of the record instead of storing an empty text; the tallies
  // still count such a row, under the empty key.
  static Record tally_row(std::uint64_t id, std::optional<std::string> day, std::string region) {
    Record r;
    r.record_id = id;
    r.version = 1;
    if (day) r.fields.insert_or_assign(kTallyDay, CellValue(*day));
    r.fields.insert_or_assign(kTallyRegion, CellValue(std::move(region)));
    return r;
  }

  // February before January in the rows; row 4 is the only row of 2024-03-01 and a delta deletes
  // it; row 5 has no date.
  void SetUp() override {
    core::DatasetSchema s;
    s.dataset_id = kDataset;
    s.fields = {kTallyColumn, {kTallyRegion, "Region", FieldType::Text}};
    s.next_field_id = 3;
    // Both columns need a filter, as the rebuild is handed this list: Day is the column tallied
    // and Region the one the readers' row filters test.
    s.filters = {test::single_filter(10, kTallyDay, FieldType::Date),
                 test::single_filter(11, kTallyRegion, FieldType::Text)};
    s.next_filter_id = 12;
    schema = std::make_shared<const core::DatasetSchema>(s);
    auto m = manifest(3, 2);
    m.chunks.push_back(put_chunk("gen2/chunks/0.bin", {tally_row(1, "2024-02-01", "North"),
                                                       tally_row(2, "2024-01-05", "South"),
                                                       tally_row(3, "2024-02-01", "South")}));
    m.chunks.push_back(put_chunk("gen2/chunks/1.bin", {tally_row(4, "2024-03-01", "North"),
                                                       tally_row(5, std::nullopt, "North"),
                                                       tally_row(6, "2024-01-05", "North")}));
    // The delta repeats id 4 with a higher version and the deleted mark. The chunk still holds the
    // live row, so a tally that ignored deltas would list 2024-03-01 with one row.
    Record gone = tally_row(4, "2024-03-01", "North");
    gone.version = 2;
    gone.deleted = true;
    m.deltas = {put_deltas("gen2/deltas/1.bin", 1, {gone})};
    // Six rows in the chunks less the deleted row 4.
    m.record_count = 5;
    // This view has to be made before m.indexes is filled below, or the walked half of the test
    // would have indexes to answer from.
    walked_ = view(m);
    ASSERT_NE(walked_, nullptr);
    auto refs = run(rebuild_indexes_blocking(*walked_, s.filters));
    ASSERT_TRUE(refs) << refs.error().to_string();
    m.indexes = *refs;
    // Kept so that the test can delete these files by path later.
    chunks_ = m.chunks;
    indexed_ = view(m);
    ASSERT_NE(indexed_, nullptr);
  }

  // Flattens the tally in the order it iterates, so comparing the lists checks the order of dates
  // as well as their counts.
  std::vector<TallyRow> every_date(const GenerationView& v) {
    auto dates = run(collect_snapshot_dates(v, kTallyColumn));
    EXPECT_TRUE(dates) << dates.error().to_string();
    std::vector<TallyRow> out;
    if (dates)
      for (const auto& [key, info] : *dates) out.emplace_back(key, info.label, info.row_count);
    return out;
  }
  // A failed query also returns an empty list, which two of the cases expect; the EXPECT_TRUE is
  // what keeps a failure from passing as one of them.
  std::vector<TallyRow> visible_dates(const GenerationView& v, const core::RowFilter& filter) {
    auto values = run(query_generation_rows(v, filter, kTallyColumn.name));
    EXPECT_TRUE(values) << values.error().to_string();
    std::vector<TallyRow> out;
    if (values)
      for (const FieldValueCount& value : *values) out.emplace_back(value.value_key, value.display_text, value.row_count);
    return out;
  }
  // The rule names its column by text, so "Region" must match the name given in SetUp's schema.
  static core::RowFilter regions(std::vector<std::string> texts) {
    return core::ValueRules{{core::ValueRule{{"Region", std::move(texts)}}}};
  }

  std::vector<core::ChunkRef> chunks_;
  std::shared_ptr<GenerationView> walked_;
  std::shared_ptr<GenerationView> indexed_;
};

TEST_F(SnapshotTalliesTest, EveryDateAndTheDatesAReaderSeesCountTheSameRowsByWalkOrIndex) {
  // Ascending by key, the blank key first; 2024-03-01, whose only row is deleted, in neither list.
  const std::vector<TallyRow> every = {{"", "", 1}, {"2024-01-05", "2024-01-05", 2}, {"2024-02-01", "2024-02-01", 2}};
  struct Case {
    const char* reader;
    core::RowFilter filter;
    std::vector<TallyRow> seen;
  };
  // Worked from the rows: North is rows 1, 5 and 6, giving one each for 2024-02-01, blank and
  // 2024-01-05, with row 4 deleted. South is rows 2 and 3, one for each date.
  const Case cases[] = {
      {"no row filter: the counts of every date", core::AllRows{}, every},
      {"North: one row of each date and the blank one", regions({"North"}),
       {{"", "", 1}, {"2024-01-05", "2024-01-05", 1}, {"2024-02-01", "2024-02-01", 1}}},
      {"South: no blank row left", regions({"South"}), {{"2024-01-05", "2024-01-05", 1}, {"2024-02-01", "2024-02-01", 1}}},
      {"a filter excluding every row of 2024-02-01",
       core::ValueRules{{core::ValueRule{{"Day", {"2024-01-05"}}}}}, {{"2024-01-05", "2024-01-05", 2}}},
      {"only the deleted row's date: nothing left to see", core::ValueRules{{core::ValueRule{{"Day", {"2024-03-01"}}}}},
       {}},
      {"no row at all", core::NoRows{}, {}},
  };
  // The walked view must come first, because the indexed pass deletes the chunk files that walking
  // reads.
  for (const auto* v : {walked_.get(), indexed_.get()}) {
    const char* how = v == walked_.get() ? "walked" : "indexed";
    if (v == indexed_.get()) {
      // Without the chunk files only the indexes can answer.
      for (const core::ChunkRef& chunk : chunks_) remove_file(chunk.path);
      // The walked pass may have left chunk data in the engine's caches, which could answer even
      // with the files gone.
      invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    }
    EXPECT_EQ(every_date(*v), every) << how;
    for (const Case& c : cases) EXPECT_EQ(visible_dates(*v, c.filter), c.seen) << how << ": " << c.reader;
  }
}

// Keys must differ within one case: a repeated key would overwrite the earlier label and count,
// not add to them.
SnapshotDates tally_dates(std::vector<TallyRow> rows) {
  SnapshotDates out;
  for (auto& [key, label, count] : rows) out[key] = SnapshotDateInfo{label, count};
  return out;
}

// Keys with a zone move to Berlin local time without one, where they can meet a key already stored
// that way. In June 10:00Z becomes 12:00; in January 08:00Z becomes 09:00.
TEST(SnapshotCollisionsTest, DatesFallingOnOneKeyCollideAndASingleTextNever) {
  const auto berlin = core::TimeZone::find("Europe/Berlin");
  ASSERT_TRUE(berlin);
  using Collisions = std::vector<EngineError::SnapshotCollision>;
  struct Case {
    const char* what;
    std::vector<TallyRow> dates;
    Collisions collisions;
  };
  // On 2024-10-27 Berlin's clocks go back at 01:00Z, so 00:30Z (+02:00) and 01:30Z (+01:00) both
  // read 02:30 and join the zoneless 02:30: 3 rows for the first key, 2 + 5 = 7 for the rest. In
  // the last case "first" means the lowest key, not the first listed: 08:00Z gives 2 and 09:00
  // gives 1.
  const Case cases[] = {
      {"two texts: the first one's rows, then the second one's",
       {{"2024-06-01T10:00:00Z", "2024-06-01T12:00:00+02:00", 4}, {"2024-06-01T12:00:00", "2024-06-01T12:00:00", 6}},
       {{"2024-06-01T12:00:00", {"2024-06-01T10:00:00Z", "2024-06-01T12:00:00"}, 4, 6}}},
      {"three texts: the first one's rows, then the sum of the other two",
       {{"2024-10-27T00:30:00Z", "2024-10-27T02:30:00+02:00", 3},
        {"2024-10-27T01:30:00Z", "2024-10-27T01:30:00Z", 2},
        {"2024-10-27T02:30:00", "2024-10-27T02:30:00", 5}},
       {{"2024-10-27T02:30:00", {"2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z", "2024-10-27T02:30:00"}, 3, 7}}},
      {"a single text, however many rows", {{"2024-07-01", "2024-07-01", 1'000'000}}, {}},
      {"the blank key never takes part", {{"", "", 9}, {"2024-07-01", "2024-07-01", 1}}, {}},
      {"collisions in ascending order of the shared key, others left out",
       {{"2024-01-05T09:00:00", "2024-01-05T09:00:00", 1},
        {"2024-01-05T08:00:00Z", "2024-01-05T09:00:00+01:00", 2},
        {"2024-01-04T08:00:00Z", "2024-01-04T09:00:00+01:00", 7},
        {"2024-01-04T09:00:00", "2024-01-04T09:00:00", 8},
        {"2024-02-01", "2024-02-01", 5}},
       {{"2024-01-04T09:00:00", {"2024-01-04T08:00:00Z", "2024-01-04T09:00:00"}, 7, 8},
        {"2024-01-05T09:00:00", {"2024-01-05T08:00:00Z", "2024-01-05T09:00:00"}, 2, 1}}},
  };
  // Whole lists are compared, so an extra collision or a wrong order fails too.
  for (const Case& c : cases) EXPECT_EQ(snapshot_merges(tally_dates(c.dates), *berlin), c.collisions) << c.what;
}

}  // namespace
}  // namespace tabrix::engine
