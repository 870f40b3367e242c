// Visible row counts and field value counts over a small generation whose indexes the engine's own
// rebuild wrote, and the tuple keys of rows and texts.
#include "tabrix-engine/queries/view_counts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::FieldType;
using core::Record;

constexpr std::uint32_t kCountRegion = 1;
constexpr std::uint32_t kCountNote = 2;

class ViewCountsTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  static Record row(std::uint64_t id, std::optional<std::string> region, std::optional<std::string> note,
                    bool deleted = false) {
    Record r;
    r.record_id = id;
    r.version = 1;
    if (region) r.fields.insert_or_assign(kCountRegion, CellValue(*region));
    if (note) r.fields.insert_or_assign(kCountNote, CellValue(*note));
    r.deleted = deleted;
    return r;
  }

  // Region is indexed, Note is not; two chunks and a delta file that moves row 2 to West and
  // deletes row 3.
  void SetUp() override {
    core::DatasetSchema s;
    s.dataset_id = kDataset;
    s.fields = {{kCountRegion, "Region", FieldType::Text}, {kCountNote, "Note", FieldType::Text}};
    s.next_field_id = 3;
    s.filters = {test::single_filter(10, kCountRegion, FieldType::Text)};
    s.next_filter_id = 11;
    schema = std::make_shared<const core::DatasetSchema>(s);
    auto m = manifest(4, 9);
    m.chunks.push_back(put_chunk("gen9/chunks/0.bin", {row(1, "North", " a"), row(2, "North", "a"), row(3, "South", std::nullopt)}));
    m.chunks.push_back(put_chunk("gen9/chunks/1.bin", {row(4, " North ", std::nullopt), row(5, "South", "b")}));
    m.deltas = {put_deltas("gen9/deltas/1.bin", 1, {row(2, "West", "a"), row(3, "South", std::nullopt, true)})};
    m.record_count = 4;
    auto unindexed = view(m);
    ASSERT_NE(unindexed, nullptr);
    auto refs = run(rebuild_indexes_blocking(*unindexed, s.filters));
    ASSERT_TRUE(refs) << refs.error().to_string();
    m.indexes = *refs;
    view_ = view(m);
    ASSERT_NE(view_, nullptr);
  }

  static core::RowFilter any_region(std::vector<std::string> texts) {
    return core::ValueRules{{core::ValueRule{{"Region", std::move(texts)}}}};
  }
  std::uint64_t count(const core::RowFilter& filter) {
    auto got = run(query_view_rows(*view_, filter));
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(~std::uint64_t{0});
  }
  std::vector<FieldValueCount> values(const core::RowFilter& filter, const std::string& field) {
    auto got = run(query_generation_rows(*view_, filter, field));
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(std::vector<FieldValueCount>{});
  }
  bool no_chunk_read() const {
    std::lock_guard lock(view_->chunk_slot_mutex);
    return std::ranges::all_of(view_->chunk_slots, [](const auto& slot) { return slot == nullptr; });
  }

  std::shared_ptr<GenerationView> view_;
};

TEST_F(ViewCountsTest, RowCountsComeFromTheManifestTheIndexOrTheRows) {
  EXPECT_EQ(count(core::NoRows{}), 0U);
  EXPECT_EQ(count(core::AllRows{}), 4U);
  EXPECT_EQ(count(any_region({"North"})), 2U);  // rows 1 and 4: the index keys trimmed texts
  EXPECT_EQ(count(any_region({"East"})), 0U);   // an exact plan that holds no record
  EXPECT_TRUE(no_chunk_read());
  // Note has no index: its rows are read and tested.
  EXPECT_EQ(count(core::ValueRules{{core::ValueRule{{"Note", {"a"}}}}}), 2U);
}

TEST_F(ViewCountsTest, AnIndexedFieldIsListedFromItsPostingsWithinTheCandidates) {
  const std::vector<FieldValueCount> all = values(core::AllRows{}, "Region");
  EXPECT_TRUE(no_chunk_read());
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].value_key, "North");
  EXPECT_EQ(all[0].row_count, 2U);
  EXPECT_EQ(all[1], (FieldValueCount{"South", "South", 1}));
  EXPECT_EQ(all[2], (FieldValueCount{"West", "West", 1}));
  // Within an exact plan only the candidates count, and keys left with none are dropped.
  const std::vector<FieldValueCount> some = values(any_region({"North", "West"}), "Region");
  ASSERT_EQ(some.size(), 2U);
  EXPECT_EQ(some[0].value_key, "North");
  EXPECT_EQ(some[1].value_key, "West");
}

TEST_F(ViewCountsTest, AFieldWithoutAnIndexIsTalliedRowByRow) {
  // " a" and "a" print alike as texts: one item, shown as the lower record id shows it; rows
  // without a Note count under the null value's key.
  const std::vector<FieldValueCount> notes = values(core::AllRows{}, "Note");
  ASSERT_EQ(notes.size(), 3U);
  EXPECT_EQ(notes[0], (FieldValueCount{core::cell_text(core::text_mode(FieldType::Text), nullptr), "", 1}));
  EXPECT_EQ(notes[1], (FieldValueCount{"a", " a", 2}));
  EXPECT_EQ(notes[2], (FieldValueCount{"b", "b", 1}));
  const std::vector<FieldValueCount> north = values(any_region({"North"}), "Note");
  ASSERT_EQ(north.size(), 2U);
  EXPECT_EQ(north[1], (FieldValueCount{"a", " a", 1}));
}

TEST_F(ViewCountsTest, AnUnknownFieldIsRefusedEvenForAReaderWhoSeesNothing) {
  for (const core::RowFilter& filter : {core::RowFilter(core::NoRows{}), core::RowFilter(core::AllRows{})}) {
    auto got = run(query_generation_rows(*view_, filter, "Nope"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, EngineError::Kind::Invalid);
    EXPECT_EQ(got.error().text, "unknown field 'Nope'");
  }
  EXPECT_TRUE(values(core::NoRows{}, "Region").empty());
}

TEST_F(ViewCountsTest, NoRowsCountsNothingWithoutOpeningTheDataset) {
  auto got = run(query_view_rows(engine, ReadScope{}, std::nullopt, kTenant, 999, core::NoRows{}));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, 0U);
  EXPECT_FALSE(run(query_view_rows(engine, ReadScope{}, std::nullopt, kTenant, 999, core::AllRows{})));
}

TEST(TupleKeys, TextsAndRowValuesJoinWithTheUnitSeparator) {
  const std::vector<std::string> texts = {"a", "b", "c"};
  const std::vector<std::size_t> positions = {2, 0};
  EXPECT_EQ(join_tuple_key(texts, positions), "c\x1f" "a");
  EXPECT_EQ(join_tuple_key(texts, std::vector<std::size_t>{}), "");

  const std::vector<core::FieldDef> fields = {{1, "Region", FieldType::Text}, {2, "Amount", FieldType::Number}};
  core::FieldValues values;
  values.insert_or_assign(1, CellValue(" North "));
  values.insert_or_assign(2, CellValue(3.0));
  const std::vector<std::uint32_t> both = {1, 2};
  EXPECT_EQ(row_tuple_key(both, fields, values), "North\x1f" "3");
  // A field the row lacks prints as a null value; one the schema lacks is read as text.
  core::FieldValues first_only;
  first_only.insert_or_assign(1, CellValue("North"));
  EXPECT_EQ(row_tuple_key(both, fields, first_only), "North\x1f");
  const std::vector<std::uint32_t> unknown = {9};
  core::FieldValues other;
  other.insert_or_assign(9, CellValue(" x "));
  EXPECT_EQ(row_tuple_key(unknown, fields, other), "x");
}

}  // namespace
}  // namespace tabrix::engine
