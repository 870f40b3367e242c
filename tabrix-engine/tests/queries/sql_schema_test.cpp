// A dataset's table description: its columns with their types as stored, which calculated fields
// can be columns, which summary calculations are the table's, and its folder, from the schema,
// the catalog and the calculation documents as stored.
#include "tabrix-engine/queries/sql_schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine::sql_schema_test {
namespace {

using core::FieldType;
using query::ValueKind;

constexpr std::uint64_t kSqlTenant = 3;
constexpr std::uint64_t kSqlDataset = 7;

// The fourth value is the same fixed text for each field. The expected CalculatedColumn values
// further down hold only name, formula and type, so this text has no place in the table
// description.
core::CalculatedField calc(std::string name, std::string formula, FieldType type) {
  return {std::move(name), std::move(formula), type, "shown to users, not to queries"};
}

// The name here differs from the names given to put_calc, so a test that expects "Revenue" or
// "Count" also proves that the name came from the calculation's own document and not from the
// catalog entry.
core::SummaryCalcRef calc_ref(std::uint64_t id, std::uint64_t primary, std::vector<std::uint64_t> datasets) {
  core::SummaryCalcRef r;
  r.summary_calc_id = id;
  r.name = "as the catalog lists it";
  r.primary_dataset_id = primary;
  r.dataset_ids = std::move(datasets);
  return r;
}

// Tests edit `schema` and `catalog` in memory, but describe() reads the store, so a change counts
// only after put_schema or put_catalog has written it. Calculation documents are written
// separately by put_calc, which lets a test list a calculation in the catalog without storing its
// document.
class SqlSchemaTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  SqlSchemaTest() {
    schema.dataset_id = kSqlDataset;
    schema.name = "Sales";
    // The field ids run 1, 4, 2, so a result sorted by id would differ from one in the schema's
    // own order. The next free id, 5, stays above the highest used.
    schema.fields = {{1, "Region", FieldType::Text}, {4, "Amount", FieldType::Number}, {2, "Day", FieldType::Date}};
    schema.next_field_id = 5;
  }

  // ASSERT_TRUE in a helper returns from the helper alone: a failed write is recorded as a
  // failure, yet the calling test runs on.
  void put_catalog() { ASSERT_TRUE(run(store::put_json(store, catalog_path(kSqlTenant), catalog))); }
  // The primary dataset is always kSqlDataset here, whatever the catalog entry for the same id
  // says.
  void put_calc(std::uint64_t id, std::string name, std::string formula, std::vector<std::uint64_t> datasets) {
    core::SummaryCalcSummary s;
    s.summary_calc_id = id;
    s.name = std::move(name);
    s.formula = std::move(formula);
    s.primary_dataset_id = kSqlDataset;
    s.dataset_ids = std::move(datasets);
    s.format = "0.0";
    s.description = "dropped";
    ASSERT_TRUE(run(store::put_json(store, summary_calc_path(kSqlTenant, id), s)));
  }
  std::expected<SqlTableSchema, EngineError> describe() { return run(dataset_sql_schema(*engine, kSqlTenant, kSqlDataset)); }

  core::DatasetSchema schema;
  core::Catalog catalog;
};

TEST_F(SqlSchemaTest, ColumnsKeepTheSchemaOrderAndTheirTypes) {
  // The three fields expected as columns refer to this dataset's fields by bare brackets alone.
  // The others name a dataset, as in Targets.Goal, or do not parse, as with the trailing plus.
  // "Deep" hides its Orders reference inside SUM within IF, so looking at the outermost call would
  // not be enough.
  schema.display.calculated_fields = {
      calc("Margin", "[Amount] * 2", FieldType::Number),
      calc("Against goal", "[Amount] - Targets.Goal", FieldType::Number),
      calc("Broken", "[Amount] +", FieldType::Number),
      calc("Label", "UPPER(  [Region] )", FieldType::Text),
      calc("Own, but named", "Sales.Amount", FieldType::Number),  // whichever dataset it names
      calc("Deep", "IF([Day] > 0, 1, SUM(Orders[Amount]))", FieldType::Number),
      calc("Shifted", "[Day] + 1", FieldType::Date),
  };
  put_schema(kSqlTenant, schema);
  auto table = describe();
  ASSERT_TRUE(table) << table.error().to_string();

  EXPECT_EQ(table->dataset_id, kSqlDataset);
  EXPECT_EQ(table->name, "Sales");
  // This has to be an ASSERT, because the loop below indexes three columns and would read past the
  // end of a shorter list.
  ASSERT_EQ(table->columns.size(), 3U);
  const std::pair<const char*, ValueKind> columns[] = {
      {"Region", ValueKind::Text}, {"Amount", ValueKind::Number}, {"Day", ValueKind::Date}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table->columns[i].name, columns[i].first);
    EXPECT_EQ(table->columns[i].kind, columns[i].second) << columns[i].first;
    EXPECT_FALSE(table->columns[i].origin.has_value());
  }
  // Formulas are compared as exact text, so the two spaces inside UPPER must survive; a formula
  // printed back from its parsed form could lose them.
  EXPECT_EQ(table->calculated_columns,
            (std::vector<CalculatedColumn>{{"Margin", "[Amount] * 2", FieldType::Number},
                                           {"Label", "UPPER(  [Region] )", FieldType::Text},
                                           {"Shifted", "[Day] + 1", FieldType::Date}}));
  // Rejected fields are reported by name, in the order the schema lists them, and do not make the
  // whole description fail.
  EXPECT_EQ(table->unusable_calculated_fields,
            (std::vector<std::string>{"Against goal", "Broken", "Own, but named", "Deep"}));
  EXPECT_TRUE(table->summary_calculations.empty());
  EXPECT_TRUE(table->hidden_columns.empty());
  EXPECT_TRUE(table->personal_columns.empty());
  EXPECT_EQ(table->handle, 0U);
  EXPECT_FALSE(table->folder.has_value()) << "no catalog, so no folder";
}

TEST_F(SqlSchemaTest, SummaryCalculationsAreThoseWhosePrimaryDatasetItIsAsTheirDocumentsSay) {
  put_schema(kSqlTenant, schema);
  // The ids are given as 9, 2, 5, 6 while the result is expected as 2, then 9. Entry 6 has no
  // document and is left out without an error.
  catalog.summary_calcs = {{9, calc_ref(9, kSqlDataset, {kSqlDataset})},
                           {2, calc_ref(2, kSqlDataset, {kSqlDataset, 8})},
                           {5, calc_ref(5, 8, {8, kSqlDataset})},  // only lists this dataset
                           {6, calc_ref(6, kSqlDataset, {})}};     // its document is missing
  put_catalog();
  put_calc(2, "Revenue", "SUM([Amount])", {kSqlDataset, 8});
  // This document names kSqlDataset as primary while the catalog entry for 5 names dataset 8. The
  // calculation is still expected to be absent, so the catalog's primary decides which ones belong
  // to the table.
  put_calc(5, "Elsewhere", "SUM([x])", {8, kSqlDataset});
  put_calc(9, "Count", "COUNT([Region])", {kSqlDataset});
  auto table = describe();
  ASSERT_TRUE(table) << table.error().to_string();
  ASSERT_EQ(table->summary_calculations.size(), 2U);
  EXPECT_EQ(table->summary_calculations[0].name, "Revenue");
  EXPECT_EQ(table->summary_calculations[0].formula, "SUM([Amount])");
  EXPECT_EQ(table->summary_calculations[0].dataset_ids, (std::vector<std::uint64_t>{kSqlDataset, 8}));
  EXPECT_EQ(table->summary_calculations[1].name, "Count");
  EXPECT_EQ(table->summary_calculations[1].dataset_ids, (std::vector<std::uint64_t>{kSqlDataset}));
}

TEST_F(SqlSchemaTest, TheFolderIsTheCatalogEntrysWhenThereIsOne) {
  put_schema(kSqlTenant, schema);
  core::DatasetSummary entry;
  entry.dataset_id = kSqlDataset;
  entry.name = "Sales";
  // A neighbour with a folder of its own is stored in each round, so taking the folder from the
  // wrong entry would give "Elsewhere".
  core::DatasetSummary other;
  other.dataset_id = kSqlDataset + 1;
  other.name = "Other";
  other.folder = "Elsewhere";
  // The cases are an entry with a folder, an entry without one, and no entry at all; the last two
  // must both give no folder.
  const std::pair<std::optional<std::string>, bool> cases[] = {{"Finance/EMEA", true}, {std::nullopt, true},
                                                               {std::nullopt, false}};
  for (const auto& [folder, listed] : cases) {
    entry.folder = folder;
    // Clearing first matters because emplace keeps an existing key: without it the second round
    // would still hold "Finance/EMEA" and the third would still list the dataset.
    catalog.datasets = {};
    if (listed) catalog.datasets.emplace(kSqlDataset, entry);
    catalog.datasets.emplace(kSqlDataset + 1, other);
    put_catalog();
    auto table = describe();
    ASSERT_TRUE(table) << table.error().to_string();
    // The expected folder is empty in two cases, so printing `listed` tells which of them failed.
    EXPECT_EQ(table->folder, folder) << listed;
  }
}

TEST_F(SqlSchemaTest, ReadFailuresAreReturnedUnchanged) {
  // Nothing has been stored yet, so the schema itself is what cannot be found.
  auto missing = describe();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::NotFound) << missing.error().to_string();

  put_schema(kSqlTenant, schema);
  // put_object writes the raw text, which put_json could not produce from a Catalog. A catalog
  // that is absent is accepted in the first test, whereas one that cannot be read is an error.
  ASSERT_TRUE(run(store.put_object(catalog_path(kSqlTenant), "{not a catalog")));
  auto damaged = describe();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, EngineError::Kind::Store) << damaged.error().to_string();

  catalog.summary_calcs = {{2, calc_ref(2, kSqlDataset, {kSqlDataset})}};
  // A readable catalog must replace the damaged one, or the read would stop there again and never
  // reach the calculation document.
  put_catalog();
  // An array is valid JSON but not a calculation object. Unlike a missing document, which is
  // skipped, this one fails the whole description.
  ASSERT_TRUE(run(store.put_object(summary_calc_path(kSqlTenant, 2), "[]")));
  auto bad_calc = describe();
  ASSERT_FALSE(bad_calc);
  EXPECT_EQ(bad_calc.error().kind, EngineError::Kind::Store) << bad_calc.error().to_string();
}

}  // namespace
}  // namespace tabrix::engine::sql_schema_test
