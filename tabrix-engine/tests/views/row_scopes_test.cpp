// Narrowing scoped reads by field indexes, over generations whose indexes the engine's own rebuild
// wrote from the rows: the narrowed set must be exactly the rows the per-row test accepts, also
// when the schema a generation is read with no longer matches the one its indexes were built for.
#include "tabrix-engine/views/row_scopes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"

namespace tabrix::engine {
namespace row_scopes_test {
namespace {

using core::AllOf;
using core::AllRows;
using core::CellValue;
using core::FieldType;
using core::KeySet;
using core::NoRows;
using core::Record;
using core::RecordIdSet;
using core::RowFilter;
using core::ValueRules;

constexpr std::uint32_t kScopeRegion = 1;
constexpr std::uint32_t kScopeAmount = 2;
constexpr std::uint32_t kWhen = 3;
constexpr std::uint32_t kNote = 4;  // never filtered

using test::single_filter;

core::FilterDef combination_filter(std::uint32_t filter_id, std::vector<std::pair<std::uint32_t, FieldType>> fields) {
  core::FilterDef f = single_filter(filter_id, fields.front().first, fields.front().second);
  for (const auto& [id, type] : fields) f.fields.push_back({id, type, type == FieldType::Text});
  return f;
}

// The schema the indexes are built for.
core::DatasetSchema indexed_schema() {
  core::DatasetSchema s;
  s.dataset_id = test::GenerationFixture::kDataset;
  s.fields = {{kScopeRegion, "Region", FieldType::Text},
              {kScopeAmount, "Amount", FieldType::Number},
              {kWhen, "When", FieldType::Date},
              {kNote, "Note", FieldType::Text}};
  s.next_field_id = 5;
  s.filters = {single_filter(10, kScopeRegion, FieldType::Text), single_filter(11, kScopeAmount, FieldType::Number),
               single_filter(12, kWhen, FieldType::Date),
               combination_filter(13, {{kScopeRegion, FieldType::Text}, {kScopeAmount, FieldType::Number}}),
               combination_filter(14, {{kWhen, FieldType::Date}, {kScopeRegion, FieldType::Text}})};
  s.next_filter_id = 15;
  return s;
}

void set_type(core::DatasetSchema& s, std::uint32_t field_id, FieldType type) {
  for (core::FieldDef& f : s.fields)
    if (f.field_id == field_id) f.type = type;
}

// Region and When change type after their indexes were built; the filters stay as they were, as a
// replacement of a source's field list leaves them.
core::DatasetSchema retyped_filters_kept() {
  core::DatasetSchema s = indexed_schema();
  set_type(s, kScopeRegion, FieldType::Number);
  set_type(s, kWhen, FieldType::Text);
  return s;
}

// Region and When change type and their filters are made anew for the new types: same fields,
// new filter ids, while the generation still names the indexes of the old filters.
core::DatasetSchema retyped_filters_remade() {
  core::DatasetSchema s = indexed_schema();
  set_type(s, kScopeRegion, FieldType::Number);
  set_type(s, kWhen, FieldType::Text);
  s.filters = {single_filter(11, kScopeAmount, FieldType::Number), single_filter(20, kScopeRegion, FieldType::Number),
               single_filter(21, kWhen, FieldType::Text),
               combination_filter(22, {{kScopeRegion, FieldType::Number}, {kScopeAmount, FieldType::Number}}),
               combination_filter(23, {{kWhen, FieldType::Text}, {kScopeRegion, FieldType::Number}})};
  return s;
}

// Cells whose text differs between types (white space, zone suffixes, numbers written as text),
// empty and missing cells, a separator inside a text, and the wildcard written as a value.
std::vector<std::optional<CellValue>> region_pool() {
  return {CellValue("North"), CellValue(" North"), CellValue("North "), CellValue("South"), CellValue("south"),
          CellValue(""),      CellValue("  "),     CellValue("a\x1F" "b"), CellValue("*"), CellValue(5.0),
          CellValue(true),    CellValue(nullptr),  std::nullopt};
}
std::vector<std::optional<CellValue>> amount_pool() {
  return {CellValue(5.0), CellValue(std::int64_t{5}), CellValue("5"), CellValue("05"), CellValue(" 5"),
          CellValue(-0.0), CellValue(1e21), CellValue("x"), CellValue(nullptr), std::nullopt};
}
std::vector<std::optional<CellValue>> when_pool() {
  return {CellValue("2024-03-01T02:00:00+02:00"), CellValue("2024-03-01T00:00:00Z"), CellValue("2024-03-01"),
          CellValue("2024-03-01T00:00:00"),       CellValue(" 2024-03-01"),          CellValue(""),
          CellValue(nullptr),                     std::nullopt};
}
// Texts a rule may allow: the printed forms of the pools and near misses.
const std::vector<std::string>& allowed_pool() {
  static const std::vector<std::string> pool = {
      "North", " North ", "north", "South", "", " ", "5", "05", " 5", "-0", "0", "1e+21", "true", "*",
      "a\x1F" "b", "x", "2024-03-01T00:00:00Z", "2024-03-01T02:00:00+02:00", "2024-03-01", "2024-03-01T00:00:00"};
  return pool;
}

Record row(std::uint64_t id, std::map<std::uint32_t, std::optional<CellValue>> cells, bool deleted = false) {
  Record r;
  r.record_id = id;
  r.version = 1;
  for (auto& [field, cell] : cells) {
    if (!cell) continue;
    r.fields.insert_or_assign(field, *cell);
    r.field_versions.insert_or_assign(field, 1);
  }
  r.deleted = deleted;
  return r;
}

std::string describe(const RecordIdSet& ids) {
  std::string out = "{";
  for (std::uint64_t id : ids.ids()) out += std::to_string(id) + " ";
  return out + "}";
}

class RowScopesTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // Writes `rows` as two chunks and an overlay that deletes, changes and adds rows, rebuilds the
  // indexes of `indexed_schema()` from them with the engine's rebuild, and gives the manifest that
  // names those indexes.
  core::DatasetManifest indexed_generation(std::uint32_t generation, const std::vector<Record>& chunk_rows,
                                           const std::vector<Record>& overlay) {
    const std::string gen = "gen" + std::to_string(generation);
    auto m = manifest(generation, generation);
    const std::size_t half = chunk_rows.size() / 2;
    m.chunks = {put_chunk(gen + "/chunks/a.bin", {chunk_rows.begin(), chunk_rows.begin() + half}),
                put_chunk(gen + "/chunks/b.bin", {chunk_rows.begin() + half, chunk_rows.end()})};
    if (!overlay.empty()) m.deltas = {put_deltas(gen + "/deltas/1.bin", 1, overlay)};
    schema = std::make_shared<const core::DatasetSchema>(indexed_schema());
    auto unindexed = view(m);
    auto refs = run(rebuild_indexes_blocking(*unindexed, indexed_schema().filters));
    EXPECT_TRUE(refs) << refs.error().to_string();
    if (refs) m.indexes = *refs;
    return m;
  }

  // The live rows the per-row test accepts, read one by one, under the filter a reader's read tests
  // with (["*"] entries dropped).
  RecordIdSet accepted_one_by_one(const GenerationView& v, const RowFilter& scope) {
    RecordIdSet ids;
    auto walked = run(for_each_record_batch(v, false, [&](std::vector<Record> batch) -> std::expected<void, EngineError> {
      for (const Record& r : batch)
        if (core::filter_matches(without_all_values_entries(scope), v.schema->fields, r)) ids.insert(r.record_id);
      return {};
    }));
    EXPECT_TRUE(walked) << walked.error().to_string();
    return ids;
  }

  ScopeCandidates candidates(const GenerationView& v, const RowFilter& scope) {
    IndexMemo memo;
    auto got = run(scope_candidates(v, memo, scope));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : ScopeCandidates{};
  }
};

// ---- Random scopes against the per-row test ----

struct ScopeDraw {
  std::mt19937_64& random;
  std::vector<std::vector<std::string>> known_keys;  // real keys of rows, per key-field list

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random() % n); }

  core::ValueRule value_map() {
    static const std::vector<std::string> names = {"Region", "Amount", "When", "Note", "Nope"};
    core::ValueRule rule;
    // No field now and then: a map the indexes cannot answer.
    const std::size_t fields = pick(10) == 0 ? 0 : 1 + pick(2);
    for (std::size_t i = 0; i < fields; ++i) {
      // Mostly indexed fields, so that most maps narrow.
      const std::string& name = names[pick(8) < 7 ? pick(3) : pick(names.size())];
      std::vector<std::string>& allowed = rule[name];
      const std::size_t n = pick(4);
      for (std::size_t j = 0; j < n; ++j) allowed.push_back(allowed_pool()[pick(allowed_pool().size())]);
    }
    return rule;
  }

  KeySet key_set() {
    static const std::vector<std::vector<std::string>> field_lists = {
        {"Region", "Amount"}, {"When", "Region"}, {"Region"}, {"Amount", "Region"}, {"Region", "Nope"}, {}};
    const std::size_t which = pick(8) < 6 ? pick(3) : pick(field_lists.size());
    KeySet set{field_lists[which], {}};
    const std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      if (which < known_keys.size() && !known_keys[which].empty() && pick(3) != 0) {
        set.keys.insert(known_keys[which][pick(known_keys[which].size())]);
        continue;
      }
      std::string key;
      for (std::size_t f = 0; f < set.key_fields.size(); ++f) {
        if (f != 0) key += core::kKeySeparator;
        key += allowed_pool()[pick(allowed_pool().size())];
      }
      set.keys.insert(key);
    }
    return set;
  }

  RowFilter scope(int depth) {
    const std::size_t kind = pick(depth > 2 ? 4 : 6);
    switch (kind) {
      case 0: return pick(4) == 0 ? RowFilter(AllRows{}) : RowFilter(NoRows{});
      case 1:
      case 2: {
        ValueRules any;
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) any.rules.push_back(value_map());
        return any;
      }
      case 3: return key_set();
      default: {
        AllOf all;
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) all.filters.push_back(scope(depth + 1));
        return all;
      }
    }
  }
};

// The keys rows really have for the first three key-field lists of `ScopeDraw::key_set`, printed
// in the types of `read_schema`, with empty parts kept so that such keys are drawn too.
std::vector<std::vector<std::string>> real_keys(const std::vector<Record>& rows, const core::DatasetSchema& read_schema) {
  const std::vector<std::vector<std::uint32_t>> lists = {
      {kScopeRegion, kScopeAmount}, {kWhen, kScopeRegion}, {kScopeRegion}};
  std::vector<std::vector<std::string>> keys;
  for (const auto& list : lists) {
    std::vector<std::pair<std::uint32_t, core::TextMode>> parts;
    for (std::uint32_t id : list)
      for (const core::FieldDef& f : read_schema.fields)
        if (f.field_id == id) parts.emplace_back(id, core::text_mode(f.type));
    std::vector<std::string>& out = keys.emplace_back();
    for (const Record& r : rows) out.push_back(core::key_cells_text(r.fields, parts));
  }
  return keys;
}

struct ReadCase {
  const char* name;
  core::DatasetSchema read_schema;
  int least_narrowed_to_rows;  // over all generations, so that the comparison is not a vacuous one
  // The read schema's filters get indexes of their own, named after the old ones.
  bool indexes_rebuilt = false;
};

TEST_F(RowScopesTest, NarrowedRowsAreExactlyThoseAcceptedOneByOne) {
  const std::vector<ReadCase> cases = {
      {"the schema the indexes were built for", indexed_schema(), 100},
      {"fields retyped after the indexes were built, filters kept", retyped_filters_kept(), 0},
      {"fields retyped after the indexes were built, filters made anew", retyped_filters_remade(), 0},
      {"filters made anew with indexes of their own after the stale ones", retyped_filters_remade(), 60, true},
  };
  std::mt19937_64 random(20261218);
  const auto regions = region_pool();
  const auto amounts = amount_pool();
  const auto whens = when_pool();
  std::vector<int> narrowed_to_rows(cases.size(), 0);
  for (std::uint32_t generation = 1; generation <= 12; ++generation) {
    std::vector<Record> chunk_rows, overlay;
    const std::uint64_t n = 20 + random() % 60;
    auto draw_row = [&](std::uint64_t id, bool deleted) {
      return row(id,
                 {{kScopeRegion, regions[random() % regions.size()]},
                  {kScopeAmount, amounts[random() % amounts.size()]},
                  {kWhen, whens[random() % whens.size()]},
                  {kNote, CellValue("n" + std::to_string(id % 3))}},
                 deleted);
    };
    for (std::uint64_t id = 1; id <= n; ++id) chunk_rows.push_back(draw_row(id, random() % 10 == 0));
    for (int i = 0; i < 8; ++i) overlay.push_back(draw_row(1 + random() % (n + 10), random() % 4 == 0));
    const core::DatasetManifest m = indexed_generation(generation, chunk_rows, overlay);
    ASSERT_FALSE(m.indexes.empty());

    std::vector<Record> all_rows = chunk_rows;
    all_rows.insert(all_rows.end(), overlay.begin(), overlay.end());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const ReadCase& c = cases[k];
      SCOPED_TRACE(std::string(c.name) + ", generation " + std::to_string(generation));
      auto v = view_as(m, c.read_schema);
      ASSERT_NE(v, nullptr);
      if (c.indexes_rebuilt) {
        auto refs = run(rebuild_indexes_blocking(*v, c.read_schema.filters));
        ASSERT_TRUE(refs) << refs.error().to_string();
        core::DatasetManifest both = m;
        both.version += 100;
        both.indexes.insert(both.indexes.end(), refs->begin(), refs->end());
        v = view_as(both, c.read_schema);
        ASSERT_NE(v, nullptr);
      }
      ScopeDraw draw{random, real_keys(all_rows, c.read_schema)};
      for (int i = 0; i < 80; ++i) {
        const RowFilter scope = draw.scope(0);
        const ScopeCandidates got = candidates(*v, scope);
        ASSERT_FALSE(got.narrowed && got.check_rows);
        if (!got.narrowed) continue;
        if (!got.narrowed->empty()) ++narrowed_to_rows[k];
        const RecordIdSet expected = accepted_one_by_one(*v, scope);
        ASSERT_EQ(*got.narrowed, expected) << "scope " << i << ": narrowed " << describe(*got.narrowed)
                                           << ", accepted one by one " << describe(expected);
      }
      // Amount keeps its type and its filter throughout: its index still serves.
      const RowFilter amounts = ValueRules{{{{"Amount", {"5", "05", " 5", "x", "0"}}}}};
      const ScopeCandidates by_amount = candidates(*v, amounts);
      ASSERT_TRUE(by_amount.narrowed);
      EXPECT_EQ(*by_amount.narrowed, accepted_one_by_one(*v, amounts));
    }
  }
  for (std::size_t k = 0; k < cases.size(); ++k)
    EXPECT_GE(narrowed_to_rows[k], cases[k].least_narrowed_to_rows) << cases[k].name;
}

// ---- Which stored index may stand in for the per-row test ----

TEST(IndexFitsSchema, OnlyAnIndexKeyedInTheFieldsCurrentTypesServes) {
  core::IndexState region;  // as the writer leaves an index of filter 10
  region.filter_id = 10;
  region.field_id = kScopeRegion;
  core::IndexState pair;  // and of the combination 13
  pair.filter_id = 13;
  pair.field_id = kScopeRegion;
  pair.field_ids = {kScopeRegion, kScopeAmount};

  // A filter on one field that lists it as its one entry is keyed in the entry's type.
  core::DatasetSchema entry_differs = indexed_schema();
  entry_differs.filters[0].fields = {{kScopeRegion, FieldType::Number, false}};
  core::DatasetSchema entry_agrees = indexed_schema();
  entry_agrees.filters[0].fields = {{kScopeRegion, FieldType::Text, true}};
  core::DatasetSchema pair_entry_differs = indexed_schema();
  pair_entry_differs.filters[3].fields[1].value_type = FieldType::Text;
  core::DatasetSchema other_fields = indexed_schema();
  other_fields.filters[3].fields = {{kScopeAmount, FieldType::Number, false}, {kScopeRegion, FieldType::Text, true}};
  core::DatasetSchema field_gone = indexed_schema();
  field_gone.fields.erase(field_gone.fields.begin());

  struct Case {
    const char* name;
    core::DatasetSchema schema;
    const core::IndexState& index;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"as built", indexed_schema(), region, true},
      {"combination as built", indexed_schema(), pair, true},
      {"field retyped, filter kept", retyped_filters_kept(), region, false},
      {"field retyped, combination kept", retyped_filters_kept(), pair, false},
      {"filter made anew", retyped_filters_remade(), region, false},
      {"combination made anew", retyped_filters_remade(), pair, false},
      {"one listed entry of another type", entry_differs, region, false},
      {"one listed entry of the same type", entry_agrees, region, true},
      {"a combination entry of another type", pair_entry_differs, pair, false},
      {"the filter id now on other fields", other_fields, pair, false},
      {"the field gone", field_gone, region, false},
  };
  for (const Case& c : cases) EXPECT_EQ(index_fits_schema(c.schema, c.index), c.fits) << c.name;
}

// ---- The shape of the answer, case by case ----

class RowScopeCasesTest : public RowScopesTest {
 protected:
  void SetUp() override {
    generation_ = indexed_generation(
        1,
        {row(1, {{kScopeRegion, CellValue("North")}, {kScopeAmount, CellValue(5.0)}}),
         row(2, {{kScopeRegion, CellValue(" North")}, {kScopeAmount, CellValue("05")}}),
         row(3, {{kScopeRegion, CellValue("South")}}),
         row(4, {{kScopeRegion, CellValue("")}, {kScopeAmount, CellValue(7.0)}}),
         row(5, {{kScopeRegion, CellValue("North")}, {kScopeAmount, CellValue(5.0)}}, true),
         row(6, {{kScopeRegion, CellValue("a\x1F")}, {kScopeAmount, CellValue(5.0)}})},
        {});
  }
  core::DatasetManifest generation_;
};

struct ShapeCase {
  const char* name;
  RowFilter scope;
  std::optional<RecordIdSet> narrowed;  // none: row tests, unless `neither`
  bool neither = false;
};

TEST_F(RowScopeCasesTest, EachScopeGivesASetRowTestsOrNeither) {
  const ValueRules north{{{{"Region", {"North"}}}}};
  const ValueRules unindexed{{{{"Note", {"x"}}}}};
  const std::vector<ShapeCase> cases = {
      {"every row: neither", AllRows{}, std::nullopt, true},
      {"no row: the empty set", NoRows{}, RecordIdSet{}},
      {"no value maps: the empty set", ValueRules{}, RecordIdSet{}},
      {"no children: row tests", AllOf{}, std::nullopt},
      {"every row among children: row tests", AllOf{{AllRows{}}}, std::nullopt},
      {"a map without fields: row tests", ValueRules{{core::ValueRule{}}}, std::nullopt},
      {"a field without index: row tests", unindexed, std::nullopt},
      {"one map without index spoils the others", ValueRules{{north.rules[0], unindexed.rules[0]}}, std::nullopt},
      {"a field the schema lacks: no row", ValueRules{{{{"Nope", {"x"}}}}}, RecordIdSet{}},
      {"text found trimmed, deleted rows left out", ValueRules{{{{"Region", {" North "}}}}}, RecordIdSet{1, 2}},
      {"a number looked up as written", ValueRules{{{{"Amount", {"05"}}}}}, RecordIdSet{2}},
      {"a number in its own text", ValueRules{{{{"Amount", {"5"}}}}}, RecordIdSet{1, 6}},
      {"an empty text allowed finds empty cells", ValueRules{{{{"Region", {""}}}}}, RecordIdSet{4}},
      {"fields of one map intersect", ValueRules{{{{"Region", {"North"}}, {"Amount", {"5", "7"}}}}}, RecordIdSet{1}},
      {"maps unite", ValueRules{{{{"Region", {"South"}}}, {{"Amount", {"7"}}}}}, RecordIdSet{3, 4}},
      {"an empty child empties the rest", AllOf{{north, NoRows{}}}, RecordIdSet{}},
      {"a child without a set gives row tests after an empty one", AllOf{{NoRows{}, unindexed}}, std::nullopt},
      {"children intersect", AllOf{{north, ValueRules{{{{"Amount", {"5"}}}}}}}, RecordIdSet{1}},
      {"keys with an empty member are left out", KeySet{{"Region", "Amount"}, {"North\x1F" "5", "\x1F" "7", "South\x1F"}},
       RecordIdSet{1}},
      {"a key on one indexed field", KeySet{{"Region"}, {"South", ""}}, RecordIdSet{3}},
      {"keys on fields without a combination index: row tests", KeySet{{"Amount", "Region"}, {"5\x1FNorth"}},
       std::nullopt},
      {"keys naming a field the schema lacks: no row", KeySet{{"Region", "Nope"}, {"North\x1Fx"}}, RecordIdSet{}},
      {"keys without fields: no row", KeySet{{}, {""}}, RecordIdSet{}},
      // Row 6's Region holds a separator, so "a\x1F\x1F5" is its real key: with more members than
      // fields an empty member may be a cell's own, and only the rows can tell.
      {"a separator inside a cell: row tests", KeySet{{"Region", "Amount"}, {"a\x1F\x1F" "5"}}, std::nullopt},
  };
  auto v = view_as(generation_, indexed_schema());
  ASSERT_NE(v, nullptr);
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeCandidates got = candidates(*v, c.scope);
    EXPECT_EQ(got.check_rows, !c.narrowed && !c.neither);
    ASSERT_EQ(got.narrowed.has_value(), c.narrowed.has_value());
    if (!c.narrowed) continue;
    EXPECT_EQ(*got.narrowed, *c.narrowed) << describe(*got.narrowed);
    EXPECT_EQ(*got.narrowed, accepted_one_by_one(*v, c.scope)) << "the per-row test disagrees";
  }
  // The per-row test does accept row 6 under that key, so leaving the key out would lose it.
  EXPECT_EQ(accepted_one_by_one(*v, KeySet{{"Region", "Amount"}, {"a\x1F\x1F" "5"}}), RecordIdSet{6});
}

// Row access writes ["*"] for a field that starts with all values: such a reader is limited by
// his other entries only, whether the indexes answer or the rows are tested.
TEST_F(RowScopeCasesTest, AnAllValuesEntryLimitsNothing) {
  auto v = view_as(generation_, indexed_schema());
  ASSERT_NE(v, nullptr);
  struct Case {
    const char* name;
    RowFilter scope;
    bool narrows;
  };
  const std::vector<Case> cases = {
      {"beside an indexed limit", ValueRules{{{{"Amount", {"5"}}, {"Region", {"*"}}}}}, true},
      {"beside a limit the rows are tested for",
       AllOf{{ValueRules{{{{"Note", {""}}, {"Region", {"*"}}}}}, ValueRules{{{{"Amount", {"5"}}}}}}}, false},
      {"alone inside every-of", AllOf{{ValueRules{{{{"Region", {"*"}}}}}, ValueRules{{{{"Amount", {"5"}}}}}}}, false},
  };
  for (const auto& [name, scope, narrows] : cases) {
    SCOPED_TRACE(name);
    IndexMemo memo;
    auto got = run(scope_candidates(*v, memo, scope));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->narrowed.has_value(), narrows);
    RecordIdSet seen;
    if (got->narrowed) {
      seen = *got->narrowed;
    } else {
      ASSERT_TRUE(got->check_rows);
      auto walked = run(for_each_record_batch(*v, false, [&](std::vector<Record> batch) -> std::expected<void, EngineError> {
        for (const Record& r : batch)
          if (core::filter_matches(without_all_values_entries(scope), v->schema->fields, r)) seen.insert(r.record_id);
        return {};
      }));
      ASSERT_TRUE(walked);
    }
    EXPECT_EQ(seen, (RecordIdSet{1, 6})) << describe(seen);
  }
  // Only the whole list ["*"] is the wildcard; a cell holding "*" is what a longer list names.
  EXPECT_EQ(without_all_values_entries(ValueRules{{{{"Region", {"*", "North"}}}}}),
            RowFilter(ValueRules{{{{"Region", {"*", "North"}}}}}));
  EXPECT_EQ(without_all_values_entries(ValueRules{{{{"Region", {"*"}}}}}), RowFilter(ValueRules{{core::ValueRule{}}}));
}

TEST_F(RowScopeCasesTest, NestingHasNoFixedDepth) {
  RowFilter scope = ValueRules{{{{"Region", {"North"}}}}};
  for (int i = 0; i < 3000; ++i) {
    AllOf outer;
    outer.filters.push_back(std::move(scope));
    scope = std::move(outer);
  }
  auto v = view_as(generation_, indexed_schema());
  const ScopeCandidates got = candidates(*v, scope);
  ASSERT_TRUE(got.narrowed);
  EXPECT_EQ(*got.narrowed, (RecordIdSet{1, 2}));
}

// ---- The memo of one read ----

TEST_F(RowScopeCasesTest, OneReadLoadsEachIndexOnceAndRetriesOnlyWhatFailed) {
  auto v = view_as(generation_, indexed_schema());
  const RowFilter scope = AllOf{{ValueRules{{{{"Region", {"North"}}}}}, KeySet{{"Region", "Amount"}, {"North\x1F" "5"}}}};
  IndexMemo memo;
  auto first = run(scope_candidates(*v, memo, scope));
  ASSERT_TRUE(first) << first.error().to_string();

  // With the files gone and the engine's cache emptied, only the memo can answer.
  for (const core::IndexRef& ref : generation_.indexes) remove_file(ref.path);
  engine->caches().index_cache.remove_if([](const IndexKey&) { return true; });
  auto again = run(scope_candidates(*v, memo, scope));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->narrowed, first->narrowed);

  // A load that fails is passed up and remembered by nobody: once the file is back, the same memo
  // loads it.
  IndexMemo fresh;
  auto failed = run(scope_candidates(*v, fresh, scope));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Corrupt) << failed.error().to_string();
  EXPECT_EQ(fresh.size(), 0u);
  auto rebuilt =
      view_as(indexed_generation(2, {row(1, {{kScopeRegion, CellValue("North")}, {kScopeAmount, CellValue(5.0)}})}, {}),
              indexed_schema());
  IndexMemo retried;
  std::vector<std::uint32_t> region{kScopeRegion};
  const core::IndexRef region_ref = rebuilt->manifest->indexes.front();
  const std::string bytes = run(store.get_object(dataset_subpath(kTenant, kDataset, region_ref.path))).value()->bytes;
  remove_file(region_ref.path);
  engine->caches().index_cache.remove_if([](const IndexKey&) { return true; });
  ASSERT_FALSE(run(index_for_fields(*rebuilt, retried, region)));
  put_file(region_ref.path, bytes);
  auto loaded = run(index_for_fields(*rebuilt, retried, region));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_TRUE((*loaded)->postings.contains("North"));
}

}  // namespace
}  // namespace row_scopes_test
}  // namespace tabrix::engine
