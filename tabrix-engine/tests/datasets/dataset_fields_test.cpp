// Replacing a dataset's fields: ids kept by name and never reused, filters kept, dropped or
// re-keyed with their field's type, the catalog entry renamed in its folder, the refusals that
// write nothing, and a repeat that finishes a catalog step that failed.
#include "tabrix-engine/datasets/dataset_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace dataset_fields_test {
namespace {

using core::FieldType;
using core::FilterDef;
using core::FilterField;
using core::FilterSource;
// Aliases that keep the schema and case tables below to one line per row.
constexpr auto Text = FieldType::Text;
constexpr auto Number = FieldType::Number;
constexpr auto Date = FieldType::Date;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 5;

// A filter on one field has an empty part list, and the flag after the type is on for Text alone.
// The refiltering cases below rely on that link between flag and type.
FilterDef single(std::uint32_t id, std::uint32_t field, FieldType type, FilterSource source) {
  return {id, field, type, type == Text, {}, {source}};
}

// Fields a (0, text), b (1, number), c (2, date); filters on a, on c, on [b, a] and on [a, c].
core::DatasetSchema abc() {
  core::DatasetSchema s;
  s.dataset_id = kDataset;
  s.name = "Sales";
  s.fields = {{0, "a", Text}, {1, "b", Number}, {2, "c", Date}};
  // One past the highest id in use, so the next added field gets 3.
  s.next_field_id = 3;
  // A filter over several fields repeats its first part in its leading members: filter 2 leads
  // with field 1 (Number, no folding) and then lists fields 1 and 0.
  s.filters = {single(0, 0, Text, FilterSource::Report), single(1, 2, Date, FilterSource::Manual),
               FilterDef{2, 1, Number, false, {{1, Number, false}, {0, Text, true}}, {FilterSource::Link}},
               FilterDef{3, 0, Text, true, {{0, Text, true}, {2, Date, false}}, {FilterSource::Key}}};
  s.next_filter_id = 4;
  return s;
}

core::DatasetSummary summary(std::uint64_t id, std::string name, std::optional<std::string> folder) {
  core::DatasetSummary s;
  s.dataset_id = id;
  s.name = std::move(name);
  s.folder = std::move(folder);
  return s;
}

// Dataset 5 "Sales" in folder "Finance"; 6 "Costs" in "FINANCE" (the same folder); 7 "Plans" in
// "Ops"; 8 "Gone", deleted, in "Finance".
core::Catalog workspace() {
  core::Catalog c;
  // One past the highest id below, the deleted dataset 8 included.
  c.next_dataset_id = 9;
  c.datasets.emplace(5, summary(5, "Sales", "Finance"));
  c.datasets.emplace(6, summary(6, "Costs", "FINANCE"));
  c.datasets.emplace(7, summary(7, "Plans", "Ops"));
  auto gone = summary(8, "Gone", "Finance");
  gone.deleted = true;
  c.datasets.emplace(8, gone);
  return c;
}

// Each test starts from the same catalog and schema. The constructor reads the notice count once
// and drops it, so that the counts checked later cover just what the test itself does.
class ReplaceFieldsTest : public ::testing::Test, protected test::CatalogFixture {
 public:
  ReplaceFieldsTest() {
    put_catalog(workspace());
    put_schema(kTenant, abc());
    catalog_notices();
  }
  // The refusal cases' setups store their own schema.
  using test::CatalogFixture::put_schema;
  // Reads the document from the store, so a test can compare what was written with what the call
  // returned. A failed read or an absent schema makes `value()` throw, which fails the test.
  core::DatasetSchema stored_schema() {
    return run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(kTenant, kDataset)))
        .value()
        .value()
        .document;
  }
  std::expected<core::DatasetSchema, EngineError> replace(std::uint64_t dataset, std::string name,
                                                         std::vector<core::ColumnSpec> fields) {
    return run(replace_dataset_fields(*engine, kTenant, dataset, std::move(name), std::move(fields)));
  }
};

TEST_F(ReplaceFieldsTest, KeepsIdsAndFiltersOfListedFieldsInTheGivenOrder) {
  // The name has blanks on both ends, one of them the wide space U+3000; both are trimmed while
  // the inner space stays.
  const auto replaced = replace(kDataset, "  Sales 2026\u3000", {{"b", Number}, {"d", Text}, {"a", Text}});
  ASSERT_TRUE(replaced) << replaced.error().to_string();

  core::DatasetSchema expected = abc();
  expected.name = "Sales 2026";
  // Order comes from the request, ids from the stored schema: b keeps 1 and a keeps 0, while d is
  // unknown and takes the next id, 3, which moves the counter to 4.
  expected.fields = {{1, "b", Number}, {3, "d", Text}, {0, "a", Text}};
  expected.next_field_id = 4;
  // The filters on c, alone or with a, go; the others keep their ids and sources.
  expected.filters = {abc().filters[0], abc().filters[2]};
  EXPECT_EQ(*replaced, expected);
  EXPECT_EQ(stored_schema(), expected);

  // The catalog entry takes the trimmed name and a new time stamp, but stays in its folder.
  const core::DatasetSummary entry = catalog().datasets.at(kDataset);
  EXPECT_EQ(entry.name, "Sales 2026");
  EXPECT_EQ(entry.folder, "Finance");
  EXPECT_EQ(entry.updated_at, utc_now(*engine));
  EXPECT_EQ(catalog_notices(), 1u);

  // A dropped name listed again is a new field: ids only grow.
  const auto again = replace(kDataset, "Sales 2026", {{"c", Date}});
  ASSERT_TRUE(again);
  // c had id 2 at first. After being dropped it comes back as 4, the counter's value at that
  // moment, so nothing stored under id 2 can be taken for the new field.
  EXPECT_EQ(again->fields, (std::vector<core::FieldDef>{{4, "c", Date}}));
  EXPECT_EQ(again->next_field_id, 5u);
  // a and b are no longer listed, so the two filters that survived the first call go as well.
  EXPECT_TRUE(again->filters.empty());
}

TEST_F(ReplaceFieldsTest, AFieldWhoseTypeChangesKeepsItsIdAndItsFiltersTakeTheNewTypeUnderNewIds) {
  struct Case {
    FieldType from, to;
  };
  const Case cases[] = {{Text, Number}, {Text, Date}, {Number, Text}, {Date, Text}, {Date, Number}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to));
    core::DatasetSchema s = abc();
    // x stands alone in filter 0 and second in filter 1, behind y, whose type stays. Filter 1 is
    // re-keyed just the same, so looking at a filter's leading field is not enough.
    s.fields = {{0, "x", c.from}, {1, "y", Text}};
    s.next_field_id = 2;
    s.filters = {single(0, 0, c.from, FilterSource::Report),
                 FilterDef{1, 1, Text, true, {{1, Text, true}, {0, c.from, c.from == Text}}, {FilterSource::Link}}};
    s.next_filter_id = 2;
    put_schema(kTenant, s);

    const auto replaced = replace(kDataset, "Sales", {{"x", c.to}, {"y", Text}});
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    // Folding follows the new type: it turns on when x becomes Text and off when x stops being
    // Text.
    const bool fold = c.to == Text;
    // Both filters touch x, so ids 0 and 1 become 2 and 3, in the same order and with their
    // sources, and the counter ends at 4.
    const std::vector<FilterDef> filters = {
        single(2, 0, c.to, FilterSource::Report),
        FilterDef{3, 1, Text, true, {{1, Text, true}, {0, c.to, fold}}, {FilterSource::Link}}};
    EXPECT_EQ(replaced->fields, (std::vector<core::FieldDef>{{0, "x", c.to}, {1, "y", Text}}));
    EXPECT_EQ(replaced->filters, filters);
    EXPECT_EQ(replaced->next_filter_id, 4u);
    EXPECT_EQ(stored_schema().filters, filters);

    // The indexes the stored generation built under the old ids hold the old type's key texts:
    // they must no longer pass for the re-keyed filters, or a scoped read would trust them.
    const core::IndexState on_x{0, 0, {}, {}};
    const core::IndexState on_y_x{1, 1, {1, 0}, {}};
    EXPECT_FALSE(index_fits_schema(*replaced, on_x));
    EXPECT_FALSE(index_fits_schema(*replaced, on_y_x));
  }
}

TEST_F(ReplaceFieldsTest, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::uint64_t dataset;
    std::string name;
    std::vector<core::ColumnSpec> fields;
    std::string error;
    // Runs after the plain schema is stored and may replace it; an empty function leaves that
    // schema in place.
    std::function<void(ReplaceFieldsTest&)> setup = {};
  };
  // This list is acceptable by itself, so a case that passes it is refused for something else.
  const std::vector<core::ColumnSpec> ab = {{"a", Text}, {"b", Number}};
  // Names are compared trimmed, so "a " counts as a second "a". The taken name is found although
  // dataset 6 spells both its name and its folder differently; the message quotes the caller's
  // spelling and this dataset's own folder.
  const Case cases[] = {
      {"the permissions dataset", 0, "Sales", ab, "invalid: dataset 0 has no source to replace"},
      {"a blank name", kDataset, " \t\u2003", ab, "invalid: a dataset needs a name"},
      {"a name listed twice", kDataset, "Sales", {{"a", Text}, {"a ", Text}, {"b", Number}, {"a", Number}},
       "invalid: field 'a' is listed twice"},
      {"no catalog entry", 12, "Sales", ab, "not found: dataset 12"},
      {"a deleted catalog entry", 8, "Gone", ab, "not found: dataset 8"},
      {"a name taken in the folder, in other case", kDataset, "costs", ab,
       "invalid: there is already a dataset named 'Finance.costs'"},
      {"an input dataset", kDataset, "Sales", ab,
       "invalid: an input dataset is typed into; it has no source to replace",
       [](ReplaceFieldsTest& t) {
         core::DatasetSchema s = abc();
         s.rows.input = core::InputKeys{{"a"}, ""};
         t.put_schema(kTenant, s);
       }},
      {"a schema marked deleted", kDataset, "Sales", ab, "not found: dataset 5",
       [](ReplaceFieldsTest& t) {
         core::DatasetSchema s = abc();
         // The catalog entry for dataset 5 is still live here, so the refusal comes from the flag
         // in the schema.
         s.deleted = true;
         t.put_schema(kTenant, s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what an earlier case's setup stored.
    put_schema(kTenant, abc());
    if (c.setup) c.setup(*this);
    const core::DatasetSchema schema_before = stored_schema();
    const core::Catalog catalog_before = catalog();
    // Taken after the setup, whose own writes must not count.
    const auto writes = faults->writes_seen();

    const auto replaced = replace(c.dataset, c.name, c.fields);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().to_string(), c.error);
    EXPECT_EQ(faults->writes_seen(), writes);
    EXPECT_EQ(stored_schema(), schema_before);
    EXPECT_EQ(catalog(), catalog_before);
    EXPECT_EQ(catalog_notices(), 0u);
  }
}

TEST_F(ReplaceFieldsTest, NamesInOtherFoldersAndAnEmptyListAreAccepted) {
  // "Plans" lives in another folder; the dataset stays in its own.
  const auto replaced = replace(kDataset, "Plans", {});
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_TRUE(replaced->fields.empty());
  EXPECT_TRUE(replaced->filters.empty());
  // Emptying the lists leaves both counters where they were, so later fields and filters cannot
  // take over an old id.
  EXPECT_EQ(replaced->next_field_id, 3u);
  EXPECT_EQ(replaced->next_filter_id, 4u);
  EXPECT_EQ(catalog().datasets.at(kDataset).name, "Plans");
  EXPECT_EQ(catalog().datasets.at(kDataset).folder, "Finance");
}

TEST_F(ReplaceFieldsTest, TheSameFieldsWriteNoSchemaButStillStampTheCatalog) {
  const auto before = faults->writes_seen();
  const auto replaced = replace(kDataset, "Sales", {{"a", Text}, {"b", Number}, {"c", Date}});
  ASSERT_TRUE(replaced);
  // Equality covers filter ids too: a field listed with its old type does not re-key its filters.
  EXPECT_EQ(*replaced, abc());
  EXPECT_EQ(faults->writes_seen() - before, 1u);  // the catalog alone
  EXPECT_EQ(catalog().datasets.at(kDataset).updated_at, utc_now(*engine));
  EXPECT_EQ(catalog_notices(), 1u);
}

TEST_F(ReplaceFieldsTest, ARepeatAfterAFailedCatalogStepFinishesIt) {
  faults->set_write_budget(1);  // the schema, then the catalog write fails
  const auto failed = replace(kDataset, "Sales 2", {{"b", Number}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "store: injected fault on write to u3/catalog.json");
  // The schema is written first and is not rolled back when the catalog write fails, so for a
  // while the two disagree on the name.
  EXPECT_EQ(stored_schema().name, "Sales 2");
  EXPECT_EQ(catalog().datasets.at(kDataset).name, "Sales");

  faults->set_write_budget(std::nullopt);
  const auto repeated = replace(kDataset, "Sales 2", {{"b", Number}});
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  // The second call finds the fields and name already in the schema and still goes on to the
  // catalog. b keeps id 1 through both calls.
  EXPECT_EQ(repeated->fields, (std::vector<core::FieldDef>{{1, "b", Number}}));
  EXPECT_EQ(catalog().datasets.at(kDataset).name, "Sales 2");
}

}  // namespace
}  // namespace dataset_fields_test
}  // namespace tabrix::engine
