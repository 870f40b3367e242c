// Paged dataset row queries and visible counts over generations whose indexes the engine's own
// rebuild wrote: pages joined across cursors must hold exactly the live rows the per-row tests
// accept, in record-id order, each once, and the counts must count exactly those rows, whichever
// way the indexes narrow (or cannot) the read.
#include "tabrix-engine/queries/dataset_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "queries/row_access_draws.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/queries/view_counts.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"

namespace tabrix::engine {
namespace {

using core::AllOf;
using core::AllRows;
using core::CellValue;
using core::FieldType;
using core::KeySet;
using core::NoRows;
using core::Record;
using core::RowFilter;
using core::ValueRules;

using test::single_filter;
using test::access_draw::days;
using test::access_draw::FilterDraw;
using test::access_draw::kAmount;
using test::access_draw::kDay;
using test::access_draw::kRegion;
using test::access_draw::regions;
using test::access_draw::row;

// Indexes on Region, on Amount and on (Region, Day).
core::DatasetSchema indexed_schema() {
  core::DatasetSchema s;
  s.dataset_id = test::GenerationFixture::kDataset;
  s.fields = test::access_draw::drawn_fields();
  s.next_field_id = 4;
  // The pair starts as the one-field Region filter and then has its field list replaced, so two of
  // the three filters begin with Region.
  core::FilterDef pair = single_filter(12, kRegion, FieldType::Text);
  pair.fields = {{kRegion, FieldType::Text, true}, {kDay, FieldType::Date, false}};
  s.filters = {single_filter(10, kRegion, FieldType::Text), single_filter(11, kAmount, FieldType::Number), pair};
  s.next_filter_id = 13;
  return s;
}

// Amount turned into a text field after its index was built, its filter left as it was: the index
// keys numbers, the rows now print as texts, so the index must not narrow.
core::DatasetSchema amount_retyped() {
  // Only the type in this copy changes. Filter 11 still declares Number for the field, and a read
  // through this schema has to cope with that mismatch.
  core::DatasetSchema s = indexed_schema();
  s.fields[1].type = FieldType::Text;
  return s;
}

class DatasetQueryTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // `chunk_rows` in chunks of about 500 rows (at least four) and `overlay` as one delta file, with
  // the indexes of `indexed_schema()` rebuilt over the result.
  core::DatasetManifest indexed_generation(const std::vector<Record>& chunk_rows, const std::vector<Record>& overlay) {
    auto m = manifest(4, 9);
    // Integer division sets the sizes: 17,143 rows give 34 chunks with a share of 504, while 8
    // rows give the minimum of 4 chunks with a share of 2.
    const std::size_t chunks = std::max<std::size_t>(4, chunk_rows.size() / 500);
    const std::size_t share = chunk_rows.size() / chunks;
    for (std::size_t i = 0; i < chunks; ++i) {
      const auto from = chunk_rows.begin() + static_cast<std::ptrdiff_t>(i * share);
      // The last chunk runs to the end so that the remainder is kept: with 17,143 rows it holds
      // 511, its share of 504 and the 7 left over.
      const auto to = i + 1 == chunks ? chunk_rows.end() : from + static_cast<std::ptrdiff_t>(share);
      m.chunks.push_back(put_chunk("gen9/chunks/" + std::to_string(i) + ".bin", {from, to}));
    }
    if (!overlay.empty()) m.deltas = {put_deltas("gen9/deltas/1.bin", 1, overlay)};
    schema = std::make_shared<const core::DatasetSchema>(indexed_schema());
    // The rebuild reads through a view made before the index references are put into the manifest,
    // and it takes its filters from `indexed_schema()`, whatever schema a test later reads with.
    auto unindexed = view(m);
    auto refs = run(rebuild_indexes_blocking(*unindexed, indexed_schema().filters));
    // A failure is only recorded here, because the ASSERT macros cannot be used in a function that
    // returns a value. The manifest then goes back without the rebuilt references, so a test that
    // relies on them should check their number.
    EXPECT_TRUE(refs) << refs.error().to_string();
    if (refs) m.indexes = *refs;
    return m;
  }

  // Every page from the first until one comes without a next cursor, joined.
  std::expected<std::vector<Record>, EngineError> all_pages(const GenerationView& v, const RowFilter& filter,
                                                            std::uint64_t limit,
                                                            const std::optional<FieldValues>& values) {
    std::vector<Record> joined;
    // Record ids in these tests start at 1, so cursor 0 stands before the first row.
    std::uint64_t cursor = 0;
    for (;;) {
      auto page = run(query_dataset_rows(v, filter, cursor, limit, values));
      if (!page) return std::unexpected(page.error());
      // A limit of 0 is held to the same bound as a limit of 1.
      EXPECT_LE(page->rows.size(), std::max<std::uint64_t>(limit, 1));
      EXPECT_EQ(page->manifest_version, v.manifest->version);
      EXPECT_EQ(page->manifest_generation, v.manifest->generation);
      for (Record& r : page->rows) joined.push_back(std::move(r));
      if (!page->next_cursor) return joined;
      // The cursor has to move strictly forward, since a repeated one would ask for the same page
      // again.
      EXPECT_GT(*page->next_cursor, cursor);
      cursor = *page->next_cursor;
    }
  }
};

// Reference check for field equalities, made on one row without an index. Each named field must
// match, and within a field one of its texts is enough; a field with an empty list of texts
// matches no row. Names must exist in the schema, because the looked-up field is dereferenced
// unchecked; the caller sorts out the unknown name "Nope" first.
bool values_hold(const FieldValues& values, const core::DatasetSchema& s, const Record& r) {
  for (const auto& [name, texts] : values) {
    const core::FieldDef* field = core::find_field(s, name);
    const core::TextMode mode = core::text_mode(field->type);
    const auto cell = r.fields.find(field->field_id);
    // A missing cell is passed on as null and still yields a text, so an equality can be compared
    // with rows that lack the field. The requested text goes through the same mode, which keeps
    // both sides in one form.
    const std::string text = core::cell_text(mode, cell == r.fields.end() ? nullptr : &cell->second);
    if (std::ranges::none_of(texts, [&](const std::string& t) { return core::text_by_mode(mode, t) == text; }))
      return false;
  }
  return true;
}

TEST_F(DatasetQueryTest, JoinedPagesAreExactlyTheRowsTheTestsAccept) {
  // The fixed seed makes a failing draw repeatable. Adding or removing a call to the generator
  // changes the data and draws that follow it.
  std::mt19937_64 random(20261219);
  std::vector<Record> chunk_rows;
  const std::uint64_t n = 20000;
  for (std::uint64_t id = 1; id <= n; ++id)
    if (random() % 7 != 0) chunk_rows.push_back(row(id, 1, random, random() % 15 == 0));
  // Deltas move rows between regions, delete rows and add rows past the chunks.
  std::map<std::uint64_t, Record> overlay;
  // Ids run from 1 to 20,100, so a delta can replace a chunk row, fill one of the gaps left above
  // or lie past the last chunk. An id drawn twice keeps its last row, and the map hands the deltas
  // over in ascending id order.
  for (int i = 0; i < 2500; ++i) {
    const std::uint64_t id = 1 + random() % (n + 100);
    overlay.insert_or_assign(id, row(id, 2, random, random() % 5 == 0));
  }
  std::vector<Record> deltas;
  for (auto& [id, r] : overlay) deltas.push_back(r);
  core::DatasetManifest m = indexed_generation(chunk_rows, deltas);
  ASSERT_EQ(m.indexes.size(), 3U);

  // The expected state is built in the order the layers apply: chunk rows, then deltas over them.
  // Deleted rows are erased only at the end, because a deleted delta must first displace the live
  // chunk row with its id.
  std::map<std::uint64_t, Record> live;
  for (const Record& r : chunk_rows) live.insert_or_assign(r.record_id, r);
  for (const Record& r : deltas) live.insert_or_assign(r.record_id, r);
  std::erase_if(live, [](const auto& entry) { return entry.second.deleted; });
  m.record_count = live.size();

  // The same stored files and indexes are read through both schemas, so only the declared type of
  // Amount differs between the rounds.
  for (const core::DatasetSchema& read_schema : {indexed_schema(), amount_retyped()}) {
    SCOPED_TRACE(read_schema.fields[1].type == FieldType::Text ? "Amount retyped" : "as indexed");
    auto v = view_as(m, read_schema);
    ASSERT_NE(v, nullptr);
    FilterDraw draw{random};
    int non_empty = 0;
    for (int i = 0; i < 70; ++i) {
      SCOPED_TRACE("draw " + std::to_string(i));
      const RowFilter filter = draw.filter(0);
      const std::optional<FieldValues> values = draw.field_values();
      // An unknown field name is refused unless the filter is NoRows, which answers with an empty
      // page before the name matters. Those draws fall through to the ordinary comparison with no
      // expected rows.
      if (values && values->contains("Nope") && !std::holds_alternative<NoRows>(filter)) {
        auto refused = run(query_dataset_rows(*v, filter, 0, 10, values));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, EngineError::Kind::Invalid);
        EXPECT_EQ(refused.error().text, "unknown field 'Nope'");
        continue;
      }
      // The per-row test gets the filter without its all-values entries, while the query below
      // gets it as drawn; both must accept the same rows.
      const RowFilter open = without_all_values_entries(filter);
      std::vector<std::uint64_t> expected;
      if (!std::holds_alternative<NoRows>(filter))
        for (const auto& [id, r] : live)
          if (core::filter_matches(open, read_schema.fields, r) && (!values || values_hold(*values, read_schema, r)))
            expected.push_back(id);
      // Fewer than 40 expected rows are read with a limit of 0, 1 or 2, so that cursors fall
      // between single rows. Larger results use 40 to 439, which keeps the number of pages small.
      const std::uint64_t limit = expected.size() < 40 ? random() % 3 : 40 + random() % 400;
      auto joined = all_pages(*v, filter, limit, values);
      ASSERT_TRUE(joined) << joined.error().to_string();
      std::vector<std::uint64_t> got;
      for (const Record& r : *joined) {
        EXPECT_FALSE(r.deleted);
        // The whole record is compared, not just its id, so a stale chunk row served in place of
        // its delta fails here.
        EXPECT_EQ(r, live.at(r.record_id));
        got.push_back(r.record_id);
      }
      // Strictly ascending: record-id order with no row twice.
      EXPECT_TRUE(std::ranges::adjacent_find(got, std::greater_equal<>{}) == got.end());
      ASSERT_EQ(got, expected);
      if (!expected.empty()) ++non_empty;
      // The count queries below take a filter but no field equalities, so a draw with equalities
      // has no matching count to compare.
      if (values) continue;

      // The counts see the same rows: in all, and per value of a field.
      auto count = run(query_view_rows(*v, filter));
      ASSERT_TRUE(count) << count.error().to_string();
      EXPECT_EQ(*count, expected.size());
      // The draws take the three fields in turn, so under the retyped schema every third draw
      // tallies Amount as text.
      const std::string& name = read_schema.fields[i % 3].name;
      const core::FieldDef& field = read_schema.fields[i % 3];
      std::map<std::string, std::uint64_t> tally;
      for (const std::uint64_t id : expected) {
        const auto cell = live.at(id).fields.find(field.field_id);
        ++tally[core::cell_text(core::text_mode(field.type),
                                cell == live.at(id).fields.end() ? nullptr : &cell->second)];
      }
      auto counted = run(query_generation_rows(*v, filter, name));
      ASSERT_TRUE(counted) << counted.error().to_string();
      EXPECT_TRUE(std::ranges::is_sorted(*counted, {}, &FieldValueCount::value_key));
      std::map<std::string, std::uint64_t> got_tally;
      for (const FieldValueCount& item : *counted) {
        EXPECT_GT(item.row_count, 0U);
        // A value listed twice would vanish unnoticed in a map, so the result of the insertion is
        // checked as well.
        EXPECT_TRUE(got_tally.emplace(item.value_key, item.row_count).second) << item.value_key;
      }
      EXPECT_EQ(got_tally, tally) << name;
    }
    // Guards against a run that passes because nearly all draws match nothing: at least 25 of the
    // 70 must have compared real rows.
    EXPECT_GE(non_empty, 25);
  }
}

// A small fixed generation for exact answers. Live are row 1 ("North"), row 2 (" North ") and rows
// 3 to 6 ("West"); rows 7 and 8 are "West" in the chunks, but the delta file replaces them with
// deleted "North" rows.
class DatasetQueryEdgesTest : public DatasetQueryTest {
 protected:
  void SetUp() override {
    std::mt19937_64 random(7);
    std::vector<Record> rows;
    for (std::uint64_t id = 1; id <= 8; ++id) rows.push_back(row(id, 1, random));
    rows[0].fields.insert_or_assign(kRegion, CellValue("North"));
    rows[1].fields.insert_or_assign(kRegion, CellValue(" North "));
    for (std::size_t i = 2; i < rows.size(); ++i) rows[i].fields.insert_or_assign(kRegion, CellValue("West"));
    // Past the last North row only deleted ones remain.
    std::vector<Record> overlay = {rows[6], rows[7]};
    for (Record& r : overlay) {
      r.fields.insert_or_assign(kRegion, CellValue("North"));
      r.deleted = true;
    }
    generation_ = indexed_generation(rows, overlay);
    view_ = view_as(generation_, indexed_schema());
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference the
    // view without a check.
    ASSERT_NE(view_, nullptr);
  }
  DatasetRowPage page(const RowFilter& filter, std::uint64_t cursor, std::uint64_t limit,
                      const std::optional<FieldValues>& values = std::nullopt) {
    auto got = run(query_dataset_rows(*view_, filter, cursor, limit, values));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : DatasetRowPage{};
  }
  static std::vector<std::uint64_t> ids(const DatasetRowPage& p) {
    std::vector<std::uint64_t> out;
    for (const Record& r : p.rows) out.push_back(r.record_id);
    return out;
  }
  core::DatasetManifest generation_;
  std::shared_ptr<GenerationView> view_;
};

TEST_F(DatasetQueryEdgesTest, NoRowsIgnoresAnUnknownEqualityField) {
  const DatasetRowPage p = page(NoRows{}, 0, 10, FieldValues{{"Nope", {"x"}}});
  EXPECT_TRUE(p.rows.empty());
  EXPECT_FALSE(p.next_cursor);
  EXPECT_EQ(p.manifest_version, generation_.version);
  EXPECT_EQ(p.manifest_generation, generation_.generation);
}

TEST_F(DatasetQueryEdgesTest, AnEmptyAnyOfBesideAllRowsLetsNothingThrough) {
  // AllOf needs each part to accept the row. Value rules without an alternative accept none, so
  // the AllRows beside them cannot let a row back in.
  const DatasetRowPage p = page(AllOf{{ValueRules{}, AllRows{}}}, 0, 100);
  EXPECT_TRUE(p.rows.empty());
  EXPECT_FALSE(p.next_cursor);
}

TEST_F(DatasetQueryEdgesTest, AnAllValuesEntryLimitsNothing) {
  const ValueRules every_region{{{{"Region", {"*"}}}}};
  EXPECT_EQ(ids(page(every_region, 0, 100)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  const AllOf west{{every_region, ValueRules{{{{"Region", {"West"}}}}}}};
  EXPECT_EQ(ids(page(west, 0, 100)), (std::vector<std::uint64_t>{3, 4, 5, 6}));
}

TEST_F(DatasetQueryEdgesTest, LimitZeroGivesAtMostOneRow) {
  const DatasetRowPage p = page(AllRows{}, 0, 0);
  EXPECT_EQ(ids(p), (std::vector<std::uint64_t>{1}));
  // The cursor is the id of the last row returned, from which the next page continues.
  EXPECT_EQ(p.next_cursor, 1U);
}

TEST_F(DatasetQueryEdgesTest, AFullPageBeforeOnlyDeletedRowsStillCarriesACursor) {
  const RowFilter north = ValueRules{{{{"Region", {"North  "}}}}};
  const std::vector<std::optional<FieldValues>> equalities = {std::nullopt, FieldValues{{"Region", {" North"}}}};
  for (const std::optional<FieldValues>& values : equalities) {
    // The two operands differ in value category, so the conditional yields a temporary, a copy of
    // `north` in the first round. The reference keeps it alive to the end of the loop body.
    const RowFilter& filter = values ? RowFilter(AllRows{}) : north;
    const DatasetRowPage first = page(filter, 0, 2, values);
    EXPECT_EQ(ids(first), (std::vector<std::uint64_t>{1, 2}));
    // The page is full at 2 rows and carries a cursor although only deleted rows 7 and 8 would
    // still match. Callers must therefore accept an empty last page.
    ASSERT_EQ(first.next_cursor, 2U);
    const DatasetRowPage second = page(filter, *first.next_cursor, 2, values);
    EXPECT_TRUE(second.rows.empty());
    EXPECT_FALSE(second.next_cursor);
  }
}

}  // namespace
}  // namespace tabrix::engine
