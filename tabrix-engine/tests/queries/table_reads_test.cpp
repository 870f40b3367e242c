// Planning Workbench table reads: the reader's row filter, pushed conditions and pushed join keys
// narrow one candidate set where an index answers them, with one note per source.
#include "tabrix-engine/queries/table_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "views/filter_index_answers.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "views/view_loading.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/run/join_key_filter.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::FieldType;
using core::Record;
using query::IndexCondition;
using query::ScanKey;
using query::ValueKind;
namespace cond = query::index_condition;

constexpr std::uint32_t kPlanRegion = 1;
constexpr std::uint32_t kPlanAmount = 2;
constexpr std::uint32_t kPlanDay = 3;
constexpr std::uint32_t kPlanNote = 4;

Record plan_row(std::uint64_t id, CellValue region, CellValue amount, std::string day, std::string note) {
  Record r;
  r.record_id = id;
  r.version = 1;
  r.fields.insert_or_assign(kPlanRegion, std::move(region));
  r.fields.insert_or_assign(kPlanAmount, std::move(amount));
  r.fields.insert_or_assign(kPlanDay, CellValue(std::move(day)));
  r.fields.insert_or_assign(kPlanNote, CellValue(std::move(note)));
  return r;
}

class TableReadsTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // Region, Amount and Day have indexes of their own, Note has none.
  core::DatasetSchema plan_schema(core::DateTimeMode mode = core::DateTimeMode::WallClock) const {
    core::DatasetSchema s;
    s.dataset_id = kDataset;
    s.fields = {{kPlanRegion, "Region", FieldType::Text}, {kPlanAmount, "Amount", FieldType::Number},
                {kPlanDay, "Day", FieldType::Date}, {kPlanNote, "Note", FieldType::Text}};
    s.next_field_id = 5;
    s.filters = {test::single_filter(10, kPlanRegion, FieldType::Text), test::single_filter(11, kPlanAmount, FieldType::Number),
                 test::single_filter(12, kPlanDay, FieldType::Date)};
    s.next_filter_id = 13;
    s.rows.date_time_mode = mode;
    return s;
  }

  void SetUp() override {
    schema = std::make_shared<const core::DatasetSchema>(plan_schema());
    generation_ = manifest(4, 9);
    generation_.chunks.push_back(put_chunk(
        "gen9/chunks/0.bin",
        {plan_row(1, CellValue("North"), CellValue(7.0), "2024-05-01", "x"),
         plan_row(2, CellValue("Northwest"), CellValue("007"), "2024-05-02T10:00:00", "y"),
         plan_row(3, CellValue("South"), CellValue(8.0), "2024-05-03", "x"),
         plan_row(4, CellValue(true), CellValue(9.0), "2024-05-04", "z")}));
    generation_.record_count = 4;
    auto unindexed = view(generation_);
    ASSERT_NE(unindexed, nullptr);
    auto refs = run(rebuild_indexes_blocking(*unindexed, schema->filters));
    ASSERT_TRUE(refs) << refs.error().to_string();
    generation_.indexes = *refs;
    view_ = view(generation_);
    ASSERT_NE(view_, nullptr);
  }

  TablePlan plan(const core::RowFilter& filter, std::vector<IndexCondition> conditions, std::vector<ScanKey> keys = {}) {
    auto got = run(table_candidates(*view_, filter, conditions, keys));
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? std::move(*got) : TablePlan{};
  }
  static std::vector<std::uint64_t> ids(const TablePlan& p) {
    return p.candidates ? p.candidates->ids() : std::vector<std::uint64_t>{};
  }
  static ScanKey join(std::string column, std::unordered_set<std::string> texts, ValueKind kind, bool use_index = true) {
    return ScanKey{std::move(column), std::make_shared<const std::unordered_set<std::string>>(std::move(texts)),
                   use_index, kind};
  }
  static IndexCondition equals(std::string column, std::vector<query::IndexKey> keys) {
    return IndexCondition{std::move(column), cond::Equals{std::move(keys)}};
  }

  core::DatasetManifest generation_;
  std::shared_ptr<GenerationView> view_;
};

TEST_F(TableReadsTest, AReaderOfEveryRowWithNothingPushedGetsNoPlan) {
  const TablePlan p = plan(core::AllRows{}, {});
  EXPECT_FALSE(p.candidates);
  EXPECT_TRUE(p.notes.empty());
  EXPECT_TRUE(p.indexed_fields.empty());
  EXPECT_FALSE(p.check);
  auto reader = run(reader_candidates(*view_, core::AllRows{}));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->narrowed);
  EXPECT_FALSE(reader->check_rows);
}

TEST_F(TableReadsTest, EachAnsweredSourceAddsItsNoteAndNarrowsTheCandidates) {
  const core::RowFilter north_or_south = core::ValueRules{{core::ValueRule{{"Region", {"North", "South", "Northwest"}}}}};
  const TablePlan p = plan(north_or_south,
                           {equals("Region", {std::string("north"), std::string("Northwest")}),
                            IndexCondition{"Region", cond::Prefix{"NORTH"}},
                            IndexCondition{"Region", cond::Range{std::string("a"), true, std::nullopt, false}},
                            equals("Note", {std::string("x")}), equals("Missing", {std::string("x")})});
  EXPECT_EQ(p.notes, (std::vector<std::string>{"row access", "Region in 2 values", "Region starts with"}));
  EXPECT_EQ(p.indexed_fields, (std::vector<std::string>{"Region"}));
  EXPECT_EQ(ids(p), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(p.check);

  // A row filter the indexes cannot name leaves its test to the rows and adds no note.
  const TablePlan rows = plan(core::ValueRules{{core::ValueRule{{"Note", {"x"}}}}}, {equals("Amount", {7.0})});
  EXPECT_TRUE(rows.check);
  EXPECT_EQ(rows.notes, (std::vector<std::string>{"Amount ="}));
  EXPECT_EQ(ids(rows), (std::vector<std::uint64_t>{1, 2}));  // "007" is read as 7
}

TEST_F(TableReadsTest, JoinKeysAreAnsweredOnlyWhereTheirKindFitsTheField) {
  const TablePlan p = plan(core::AllRows{}, {},
                           {join("Region", {"North", "TRUE", "Elsewhere"}, ValueKind::Text),
                            join("Region", {"7"}, ValueKind::Number), join("Day", {"2024-05-01"}, ValueKind::Date),
                            join("Amount", {"South"}, ValueKind::Text), join("Region", {"South"}, ValueKind::Text, false),
                            join("Note", {"x"}, ValueKind::Text)});
  EXPECT_EQ(p.notes, (std::vector<std::string>{"Region in 3 join keys"}));
  EXPECT_TRUE(p.indexed_fields.empty());
  EXPECT_EQ(ids(p), (std::vector<std::uint64_t>{1, 4}));  // the stored truth value joins as "TRUE"

  const TablePlan numbers = plan(core::AllRows{}, {}, {join("Amount", {"7", "9"}, ValueKind::Number)});
  EXPECT_EQ(ids(numbers), (std::vector<std::uint64_t>{1, 2, 4}));
  // Keys that come with their filter are met by it, as their texts are ("007" read as 7).
  auto seven_nine = std::make_shared<query::JoinKeyFilter>(ValueKind::Number);
  seven_nine->add_number(7);
  seven_nine->add_number(9);
  ScanKey filtered = join("Amount", {}, ValueKind::Number);
  filtered.filter = seven_nine;
  EXPECT_EQ(ids(plan(core::AllRows{}, {}, {filtered})), (std::vector<std::uint64_t>{1, 2, 4}));

  // A set holding no key of the index reads no row, and the note still counts every key.
  const TablePlan none = plan(core::AllRows{}, {}, {join("Region", {"East", "West"}, ValueKind::Text)});
  ASSERT_TRUE(none.candidates);
  EXPECT_TRUE(none.candidates->empty());
  EXPECT_EQ(none.notes, (std::vector<std::string>{"Region in 2 join keys"}));
}

TEST_F(TableReadsTest, DateConditionsAreLeftToTheRowsWhereTheDatasetKeepsZones) {
  const IndexCondition day = equals("Day", {std::string("2024-05-02")});
  EXPECT_EQ(ids(plan(core::AllRows{}, {day})), (std::vector<std::uint64_t>{2}));
  view_ = view_as(generation_, plan_schema(core::DateTimeMode::Zoned));
  const TablePlan zoned = plan(core::AllRows{}, {day});
  EXPECT_FALSE(zoned.candidates);
  EXPECT_TRUE(zoned.notes.empty());
}

// After commits the plan reads each index file as written and takes the changed records' keys
// from the overlay; the candidates must be those of the index with every delta file applied, as
// `load_index_cached` gives it, for every kind of condition and join key.
TEST_F(TableReadsTest, ChangedRecordsAnswerByTheirKeysNowAsTheIndexWithItsDeltasDoes) {
  const auto changed_row = [](std::uint64_t id, CellValue region, CellValue amount) {
    Record r = plan_row(id, std::move(region), std::move(amount), "2024-05-09", "w");
    r.version = 2;
    return r;
  };
  Record deleted = plan_row(3, CellValue("South"), CellValue(8.0), "2024-05-03", "x");
  deleted.version = 2;
  deleted.deleted = true;
  const std::vector<Record> after = {
      changed_row(1, CellValue("south"), CellValue(8.0)),        // moved to another key, case changed
      changed_row(2, CellValue("NORTH"), CellValue("7")),        // onto a key in another case
      deleted,                                                   // gone
      changed_row(5, CellValue("North"), CellValue(9.0)),        // new, onto an existing key
      changed_row(6, CellValue("No\x01rth"), CellValue(1.0)),    // an ignorable control inside
      changed_row(7, CellValue("true"), CellValue(0.0)),         // a truth value's text
      changed_row(8, CellValue(std::string("caf\xC3\xA9")), CellValue(2.0)),
  };
  std::vector<core::IndexDeltaEntry> index_deltas;
  for (const Record& next : after) {
    const Record* previous = nullptr;
    Record old;
    if (next.record_id <= 4) {
      const std::uint64_t id = next.record_id;
      old = id == 1   ? plan_row(1, CellValue("North"), CellValue(7.0), "2024-05-01", "x")
            : id == 2 ? plan_row(2, CellValue("Northwest"), CellValue("007"), "2024-05-02T10:00:00", "y")
                      : plan_row(3, CellValue("South"), CellValue(8.0), "2024-05-03", "x");
      previous = &old;
    }
    for (const core::FilterDef& filter : schema->filters)
      if (auto entry = core::index_delta_entry(previous, next.deleted ? nullptr : &next, next.record_id, filter))
        index_deltas.push_back(std::move(*entry));
  }
  generation_.version = 5;
  generation_.deltas.push_back(put_deltas("gen9/deltas/1.bin", 1, after));
  generation_.index_deltas.push_back(put_index_deltas("gen9/index-deltas/1.bin", 1, index_deltas));
  generation_.next_record_id = 9;
  view_ = view(generation_);
  ASSERT_NE(view_, nullptr);

  // The general path: each index with every delta file applied, every key read back.
  const auto full_answer = [&](const IndexCondition& condition) -> std::optional<std::vector<std::uint64_t>> {
    const core::FieldDef* field = core::find_field(*schema, condition.column);
    auto index = run(load_index_for_version(*view_, field->field_id));
    EXPECT_TRUE(index && *index);
    auto answer = answer_condition_from_index(*schema, **index, condition, false);
    if (!answer) return std::nullopt;
    return answer->ids();
  };
  const std::vector<IndexCondition> cases = {
      equals("Region", {std::string("north")}),
      equals("Region", {std::string(" SOUTH ")}),
      equals("Region", {std::string("north"), std::string("Northwest"), std::string("east")}),
      equals("Region", {std::string("yes")}),  // truthy: the stored truth value and "true" may match
      equals("Region", {std::string("CAFE")}),
      equals("Region", {std::string("caf\xC3\xA9")}),
      equals("Region", {std::string("7")}),  // reads as a number: every key read back
      equals("Amount", {7.0}),
      equals("Amount", {std::string("8")}),
      IndexCondition{"Region", cond::Prefix{"no"}},
      IndexCondition{"Region", cond::IsBlank{}},
      IndexCondition{"Amount", cond::Range{1.0, true, 8.0, false}},
  };
  for (const IndexCondition& condition : cases) {
    const TablePlan p = plan(core::AllRows{}, {condition});
    const auto want = full_answer(condition);
    ASSERT_EQ(p.candidates.has_value(), want.has_value()) << describe_filter_condition(condition);
    if (want) {
      EXPECT_EQ(ids(p), *want) << describe_filter_condition(condition);
    }
  }

  // Join keys likewise, against the full index's own answer.
  for (const ScanKey& key : {join("Region", {"North", "NORTH", "south", "TRUE"}, ValueKind::Text),
                             join("Amount", {"7", "8", "9"}, ValueKind::Number)}) {
    const core::FieldDef* field = core::find_field(*schema, key.column);
    auto index = run(load_index_for_version(*view_, field->field_id));
    ASSERT_TRUE(index && *index);
    const auto want = answer_join_keys_from_index(*schema, **index, key);
    ASSERT_TRUE(want);
    EXPECT_EQ(ids(plan(core::AllRows{}, {}, {key})), want->ids()) << key.column;
  }
}

// An IN list of texts over a many-keyed index, answered from the index file read for lookups with
// the records changed since it was written: the same candidates as the index decoded whole with its
// delta files applied, and exactly the live rows whose Region the query's comparison finds listed.
// The lists hold keys absent from the index, keys given twice and in another case, the index's first
// and last keys, and keys that records moved onto, off or out of after the file was written.
TEST_F(TableReadsTest, AListOfKeysIsAnsweredFromTheIndexFileAsFromTheWholeIndexAndTheRows) {
  constexpr std::uint64_t kRows = 600;
  const auto region_of = [](std::uint64_t id) { return "R" + std::to_string(id); };
  std::vector<Record> first, second;
  for (std::uint64_t id = 1; id <= kRows; ++id)
    (id <= kRows / 2 ? first : second)
        .push_back(plan_row(id, CellValue(region_of(id)), CellValue(static_cast<double>(id)), "2024-05-01", "n"));
  // "A" sorts before every "R…" key and "zz" after, so each is the index's first or last posting.
  first.front().fields.insert_or_assign(kPlanRegion, CellValue("A"));
  second.back().fields.insert_or_assign(kPlanRegion, CellValue("zz"));
  core::DatasetManifest m = manifest(4, 11);
  m.chunks.push_back(put_chunk("gen11/chunks/0.bin", first));
  m.chunks.push_back(put_chunk("gen11/chunks/1.bin", second));
  m.record_count = kRows;
  m.next_record_id = kRows + 1;
  auto unindexed = view(m);
  ASSERT_NE(unindexed, nullptr);
  auto refs = run(rebuild_indexes_blocking(*unindexed, schema->filters));
  ASSERT_TRUE(refs) << refs.error().to_string();
  m.indexes = *refs;

  // Since the file: R5 moves to R7's key in another case, R9 moves to a key no file posting has,
  // R11 and the last posting's only record go, a new record takes R13's key, and R15 takes "A".
  const auto moved = [&](std::uint64_t id, std::string region) {
    Record r = plan_row(id, CellValue(std::move(region)), CellValue(static_cast<double>(id)), "2024-05-01", "n");
    r.version = 2;
    return r;
  };
  Record gone = moved(11, region_of(11));
  gone.deleted = true;
  Record gone_last = moved(kRows, "zz");
  gone_last.deleted = true;
  const std::vector<Record> after = {moved(5, "r7"), moved(9, "Elsewhere"), gone, gone_last,
                                     moved(kRows + 1, region_of(13)), moved(15, "A")};
  std::vector<core::IndexDeltaEntry> index_deltas;
  for (const Record& next : after) {
    std::optional<Record> old;
    if (next.record_id <= kRows) {
      const auto& chunk = next.record_id <= kRows / 2 ? first : second;
      old = *std::ranges::find(chunk, next.record_id, &Record::record_id);
    }
    for (const core::FilterDef& filter : schema->filters)
      if (auto entry = core::index_delta_entry(old ? &*old : nullptr, next.deleted ? nullptr : &next, next.record_id,
                                               filter))
        index_deltas.push_back(std::move(*entry));
  }
  m.version = 5;
  m.deltas.push_back(put_deltas("gen11/deltas/1.bin", 1, after));
  m.index_deltas.push_back(put_index_deltas("gen11/index-deltas/1.bin", 1, index_deltas));
  m.next_record_id = kRows + 2;
  view_ = view(m);
  ASSERT_NE(view_, nullptr);
  ASSERT_TRUE(index_has_later_deltas(*view_, m.indexes.front()));

  std::vector<Record> rows;
  ASSERT_TRUE(run(for_each_record_batch(*view_, false, [&](std::vector<Record> batch) {
    rows.insert(rows.end(), batch.begin(), batch.end());
    return std::expected<void, EngineError>();
  })));
  const auto row_answer = [&](const std::vector<std::string>& listed) {
    std::vector<std::uint64_t> out;
    for (const Record& r : rows) {
      const auto text = r.fields.find(kPlanRegion)->second.if_text();
      const auto value = formula::FormulaValue::text(std::string(text.value()));
      if (std::ranges::any_of(listed, [&](const std::string& l) {
            return formula::compare_formula_values(value, formula::FormulaValue::text(l)) == formula::ValueOrder::Equal;
          }))
        out.push_back(r.record_id);
    }
    return out;
  };
  auto whole = run(load_index_for_version(*view_, kPlanRegion));
  ASSERT_TRUE(whole && *whole);

  std::vector<std::string> many;
  for (std::uint64_t id = 2; id < kRows; id += 7) many.push_back(region_of(id));
  many.push_back("r2");     // given again in another case
  many.push_back("R2");     // and again as it is
  many.push_back("R9999");  // absent
  const std::vector<std::vector<std::string>> lists = {
      many,
      {"a", "ZZ"},                               // the first and last postings, in other cases
      {"R5", "R7", "R9", "Elsewhere", "elsewhere"},  // moved off, onto, and onto a new key
      {"R11", "R13", "R15"},                     // deleted, taken by a new record, moved to "A"
      {"Nowhere", "R0", "R601"},                 // none of them
  };
  for (const auto& listed : lists) {
    std::vector<query::IndexKey> keys(listed.begin(), listed.end());
    const IndexCondition condition = equals("Region", keys);
    const TablePlan p = plan(core::AllRows{}, {condition});
    ASSERT_TRUE(p.candidates) << listed.front();
    const auto full = answer_condition_from_index(*schema, **whole, condition, false);
    ASSERT_TRUE(full);
    EXPECT_EQ(ids(p), full->ids()) << listed.front();
    EXPECT_EQ(ids(p), row_answer(listed)) << listed.front();
  }
  EXPECT_EQ(ids(plan(core::AllRows{}, {equals("Region", {std::string("a"), std::string("ZZ")})})),
            (std::vector<std::uint64_t>{1, 15}));
}

TEST_F(TableReadsTest, AnIndexThatCannotBeLoadedEndsThePlanWithTheEngineText) {
  for (const core::IndexRef& ref : generation_.indexes) remove_file(ref.path);
  auto got = run(table_candidates(*view_, core::AllRows{}, std::vector<IndexCondition>{equals("Amount", {7.0})},
                                  std::vector<ScanKey>{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().number, 50007);
  EXPECT_NE(got.error().message.find("index"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace tabrix::engine
