// The reload preview over random stored versions: the values before a window's cutoff and their
// row counts come out the same from the field's index (chunk-time index with later index deltas)
// as from a walk over the rows (chunks overlaid by later delta records), including values whose
// key text does not sort by date; the index giving way where its keys cannot stand for the rows
// (zone suffixes on the wall clock) or do not fit the schema; and the answers that need no rows.
#include "tabrix-engine/imports/reload_preview.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"

namespace tabrix::engine {

// Failures show the answer as its JSON.
void PrintTo(const ReloadPreview& preview, std::ostream* out) { *out << core::json::write_json_text(preview); }

namespace reload_preview_test {
namespace {

constexpr std::uint32_t kDay = 1;

// Key texts that sort by bytes against dates in every way: plain dates, date-times, zone
// suffixes, a year with a sign or five digits, blanks and texts that are no dates at all.
const std::vector<std::string> kValues = {
    "2023-12-30", "2023-12-31", "2024-01-01", "2024-01-02", "2024-01-03T23:59:59", "2023-12-31T23:00:00-02:00",
    "2024-01-01T01:00:00+02:00", "2022-06-15", "+10000-01-01", "-0001-03-01", "", "n/a", "2024-02-30"};

core::FilterDef day_filter() {
  core::FilterDef f;
  f.filter_id = 1;
  f.field_id = kDay;
  f.value_type = core::FieldType::Date;
  f.fields = {{kDay, core::FieldType::Date, false}};
  return f;
}

core::Record day_record(std::uint64_t id, const std::string& value, std::uint64_t version, bool deleted = false) {
  core::Record r;
  r.record_id = id;
  r.version = version;
  if (!value.empty()) r.fields.insert_or_assign(kDay, core::CellValue(value));
  r.field_versions.insert_or_assign(kDay, version);
  r.deleted = deleted;
  return r;
}

core::ResolvedWindow window(std::optional<std::string> drop_before, std::optional<std::string> zone) {
  core::ResolvedWindow w;
  w.field = "Day";
  w.from = "2024-01-01";
  w.drop_before = std::move(drop_before);
  w.time_zone = std::move(zone);
  return w;
}

class ReloadPreviewTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  ReloadPreviewTest() {
    core::DatasetSchema s;
    s.dataset_id = kDataset;
    s.name = "Sales";
    s.fields = {{kDay, "Day", core::FieldType::Date}, {2, "Region", core::FieldType::Text}};
    s.filters = {day_filter()};
    schema = std::make_shared<const core::DatasetSchema>(s);
  }
};

TEST_F(ReloadPreviewTest, IndexAndRowWalkAgreeOnRandomVersions) {
  std::mt19937_64 rng(20240101);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const core::FieldDef& day = schema->fields[0];
  int compared_with_rows = 0;
  int gave_way = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Half the rounds hold no zone suffix, so that the index answers on the wall clock too.
    const bool suffixes = round % 2 == 0;
    auto pick_value = [&]() -> const std::string& {
      for (;;) {
        const std::string& value = kValues[pick(kValues.size())];
        if (suffixes || !core::split_zone_suffix(value)) return value;
      }
    };
    // Chunks of records, then delta files that change, delete and add records.
    std::map<std::uint64_t, core::Record> current;
    core::DatasetManifest m = manifest(static_cast<std::uint64_t>(round) + 1, 1);
    const std::string prefix = "gen1/r" + std::to_string(round) + "/";
    std::uint64_t next_id = 1;
    IndexBuilder base({day_filter()});
    const std::size_t chunks = 1 + pick(3);
    for (std::size_t c = 0; c < chunks; ++c) {
      std::vector<core::Record> records;
      const std::size_t n = pick(12);
      for (std::size_t i = 0; i < n; ++i) {
        core::Record r = day_record(next_id++, pick_value(), 1, pick(8) == 0);
        base.add(r);
        current[r.record_id] = r;
        records.push_back(std::move(r));
      }
      m.chunks.push_back(put_chunk(prefix + "chunk" + std::to_string(c) + ".bin", records));
    }
    m.indexes = {put_index(prefix + "index.bin", base.take_indexes().front())};
    const std::size_t delta_files = pick(3);
    for (std::size_t d = 0; d < delta_files; ++d) {
      const std::uint64_t seq = d + 1;
      std::vector<core::Record> changed;
      std::vector<core::IndexDeltaEntry> index_changes;
      const std::size_t n = 1 + pick(6);
      for (std::size_t i = 0; i < n; ++i) {
        const bool fresh = current.empty() || pick(3) == 0;
        const std::uint64_t id = fresh ? next_id++ : std::next(current.begin(), pick(current.size()))->first;
        std::optional<core::Record> previous;
        if (auto it = current.find(id); it != current.end() && !it->second.deleted) previous = it->second;
        const std::uint64_t version = current.contains(id) ? current[id].version + 1 : 1;
        core::Record next = day_record(id, pick_value(), version, !fresh && pick(4) == 0);
        const core::Record* next_live = next.deleted ? nullptr : &next;
        if (auto entry = core::index_delta_entry(previous ? &*previous : nullptr, next_live, id, day_filter()))
          index_changes.push_back(*entry);
        current[id] = next;
        changed.push_back(std::move(next));
      }
      m.deltas.push_back(put_deltas(prefix + "delta" + std::to_string(seq) + ".bin", seq, changed));
      if (!index_changes.empty())
        m.index_deltas.push_back(put_index_deltas(prefix + "idx" + std::to_string(seq) + ".bin", seq, index_changes));
    }
    m.next_record_id = next_id;
    auto v = view(m);
    ASSERT_NE(v, nullptr);

    for (const auto& drop : std::vector<std::optional<std::string>>{std::nullopt, "2024-01-01", "2023-12-31",
                                                                    "2024-01-02T12:00:00"}) {
      for (bool utc : {false, true}) {
        const auto w = window(drop, utc ? std::optional<std::string>("Europe/Berlin") : std::nullopt);
        auto by_index = run(reload_preview_from_index(*v, day, w, utc));
        ASSERT_TRUE(by_index) << by_index.error().to_string();
        auto by_rows = run(reload_preview_from_rows(*v, day, w, utc));
        ASSERT_TRUE(by_rows) << by_rows.error().to_string();
        EXPECT_EQ(by_rows->drop_before, drop.value_or(""));
        EXPECT_TRUE(std::is_sorted(by_rows->remove.begin(), by_rows->remove.end()));
        if (!by_index->has_value()) {
          // Only a zone suffix on the wall clock makes the index give way.
          EXPECT_TRUE(suffixes && !utc);
          ++gave_way;
          continue;
        }
        EXPECT_EQ(**by_index, *by_rows) << drop.value_or("no cutoff") << (utc ? " zoned" : " wall clock");
        if (!by_rows->remove.empty()) ++compared_with_rows;
      }
    }
  }
  // The rounds must have had something to drop, or agreement would prove nothing.
  EXPECT_GT(compared_with_rows, 40);
  EXPECT_GT(gave_way, 0);
}

TEST_F(ReloadPreviewTest, AnIndexThatNoLongerFitsTheSchemaGivesWayToTheRows) {
  // The field was a text field when the index was written: its keys are trimmed texts, not date
  // keys brought to UTC. A padded value reads as no date in the row, and so is kept.
  core::FilterDef text_filter = day_filter();
  text_filter.value_type = core::FieldType::Text;
  text_filter.fields = {{kDay, core::FieldType::Text, true}};
  const std::vector<core::Record> records = {day_record(1, " 2023-12-30", 1),
                                             day_record(2, "2024-01-01T01:00:00+02:00", 1),
                                             day_record(3, "2023-11-01", 1)};
  struct Case {
    const char* what;
    std::vector<core::FilterDef> schema_filters;
  };
  const Case cases[] = {
      {"filter of the field's former type", {text_filter}},
      {"filter since dropped", {}},
  };
  IndexBuilder builder({text_filter});
  for (const core::Record& r : records) builder.add(r);
  core::DatasetManifest m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunk.bin", records)};
  m.indexes = {put_index("gen1/index.bin", builder.take_indexes().front())};
  const core::ResolvedWindow w = window("2024-01-01", std::nullopt);
  const ReloadPreview expected{"2024-01-01", {"2023-11-01", "2023-12-31T23:00:00Z"}, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::DatasetSchema s = *schema;
    s.filters = c.schema_filters;
    schema = std::make_shared<const core::DatasetSchema>(s);
    auto v = view(m);
    ASSERT_NE(v, nullptr);
    auto by_index = run(reload_preview_from_index(*v, s.fields[0], w, true));
    ASSERT_TRUE(by_index) << by_index.error().to_string();
    EXPECT_FALSE(by_index->has_value());
    auto by_rows = run(reload_preview_from_rows(*v, s.fields[0], w, true));
    ASSERT_TRUE(by_rows) << by_rows.error().to_string();
    EXPECT_EQ(*by_rows, expected);
  }
}

TEST_F(ReloadPreviewTest, CountsEachValueBeforeTheCutoffWithItsRows) {
  core::DatasetManifest m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunk.bin", {day_record(1, "2023-12-30", 1), day_record(2, "2023-12-30", 1),
                                           day_record(3, "2024-01-05", 1), day_record(4, "2023-12-31", 1, true),
                                           day_record(5, "-0001-03-01", 1)})};
  // Record 2 moves inside the window afterwards; record 3 moves before the cutoff.
  m.deltas = {put_deltas("gen1/delta.bin", 1, {day_record(2, "2024-01-02", 2), day_record(3, "2023-11-01", 2)})};
  auto v = view(m);
  auto got = run(reload_preview_from_rows(*v, schema->fields[0], window("2024-01-01", std::nullopt), false));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (ReloadPreview{"2024-01-01", {"-0001-03-01", "2023-11-01", "2023-12-30"}, 3}));
}

}  // namespace
}  // namespace reload_preview_test
}  // namespace tabrix::engine
