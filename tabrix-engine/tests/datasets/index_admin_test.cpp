/*
 * Checks how a dataset's schema, manifest and row access rules are combined into one index entry
 * per filter. The schema built here is the shared input: dataset_index_entries gets it directly,
 * with a manifest and rules made in memory, while describe_dataset_indexes reads its documents
 * from the fixture's store. The stored case therefore writes schema, manifest, pins and rules
 * before it expects entries. Entries are checked by position, so they have to follow the order of
 * the schema's filters.
 */
#include "tabrix-engine/datasets/index_admin.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

using core::FieldType;
using core::FilterSource;

core::DatasetSchema index_admin_schema() {
  core::DatasetSchema s;
  s.dataset_id = 4;
  s.name = "Sales";
  s.fields = {{1, "Region", FieldType::Text}, {2, "Team", FieldType::Text}, {3, "#9", FieldType::Text},
              {4, "Day", FieldType::Date}};
  s.next_field_id = 5;
  // Filter 2 has no sources, filter 3 combines fields 1 and 2 and carries Link twice, and filter 5
  // is a combination of a single field; each has its own outcome in the expected entries.
  s.filters = {
      {1, 1, FieldType::Text, true, {}, {FilterSource::RowAccess, FilterSource::Report}},
      {2, 2, FieldType::Text, true, {}, {}},
      {3, 1, FieldType::Text, true, {{1, FieldType::Text, true}, {2, FieldType::Text, true}},
       {FilterSource::Link, FilterSource::Link, FilterSource::RowAccess}},
      // Field 9 is gone; a field named "#9" is a filter column, but it is not this one.
      {4, 9, FieldType::Text, true, {}, {FilterSource::Manual}},
      {5, 4, FieldType::Date, false, {{4, FieldType::Date, false}}, {FilterSource::Key}},
  };
  s.next_filter_id = 6;
  return s;
}

// Each entry in its JSON form, as the index routes answer it.
std::vector<std::string> listed(const std::vector<DatasetIndexEntry>& entries) {
  std::vector<std::string> texts;
  for (const DatasetIndexEntry& entry : entries) texts.push_back(core::json::write_json_text(entry));
  return texts;
}

TEST(DatasetIndexEntries, ListEachFilterWithItsFieldsSourcesRowAccessAndState) {
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Region", "Team", "#9", "Day"};
  rules.starting_access = {{"Team", core::StartingAccess::AllValues}};
  core::DatasetManifest manifest;
  // Two indexes share id 1. The entry reports the 300 bytes of i1a, neither the 999 of i1b nor
  // their sum. Index 5 comes first here, yet the entries keep the filters' order.
  manifest.indexes = {{5, 4, {}, 1, "i5", 0, 40, 0}, {1, 1, {}, 1, "i1a", 0, 300, 0}, {1, 1, {}, 2, "i1b", 0, 999, 0}};

  // No sources reads as report, and the double Link is listed once. Region and Day are filter
  // columns without a starting access, so they show noAccess. A combination of two fields has no
  // row access of its own and shows null, while one of a single field is treated like a plain
  // filter. A field that is gone is shown as # and its id, and a pending index has no bytes.
  const std::vector<std::string> expected = {
      R"({"indexId":1,"fields":["Region"],"sources":["rowAccess","report"],"rowAccess":"noAccess","rowAccessEnabled":true,"state":"built","bytes":300})",
      R"({"indexId":2,"fields":["Team"],"sources":["report"],"rowAccess":"allValues","rowAccessEnabled":true,"state":"pending"})",
      R"({"indexId":3,"fields":["Region","Team"],"sources":["link","rowAccess"],"rowAccess":null,"rowAccessEnabled":true,"state":"pending"})",
      R"({"indexId":4,"fields":["#9"],"sources":["manual"],"rowAccess":null,"rowAccessEnabled":true,"state":"pending"})",
      R"({"indexId":5,"fields":["Day"],"sources":["key"],"rowAccess":"noAccess","rowAccessEnabled":true,"state":"built","bytes":40})",
  };
  EXPECT_EQ(listed(dataset_index_entries(index_admin_schema(), manifest, rules)), expected);

  // Rules switched off still show each column's starting access; without filter columns none.
  rules.enabled = false;
  const auto off = dataset_index_entries(index_admin_schema(), manifest, rules);
  EXPECT_EQ(off[1].row_access, core::StartingAccess::AllValues);
  EXPECT_FALSE(off[1].row_access_enabled);
  // The filter columns decide whether an entry has row access at all, so the starting access still
  // set for Team no longer counts.
  rules.field_names.clear();
  for (const DatasetIndexEntry& entry : dataset_index_entries(index_admin_schema(), manifest, rules))
    EXPECT_EQ(entry.row_access, std::nullopt) << entry.index_id;
}

struct DescribeIndexesTest : ::testing::Test, test::EngineFixture {};

TEST_F(DescribeIndexesTest, ReadsTheSchemaTheCurrentManifestAndTheRules) {
  EXPECT_EQ(run(describe_dataset_indexes(*engine, 3, 4)).error().to_string(), "not found: dataset 4");
  ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(3, 4), index_admin_schema())));
  core::DatasetManifest current = manifest(2, 1);
  current.indexes = {{2, 2, {}, 1, "i2", 0, 64, 0}};
  put_manifest(3, 4, current);
  // The pins make version 2 the current one, so index 2 is read as built with 64 bytes.
  put_pins(3, 4, pins(2, 3));
  core::RowAccessDoc rules;
  rules.field_names = {"Team"};
  ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(3, 4), rules)));

  const auto entries = run(describe_dataset_indexes(*engine, 3, 4));
  ASSERT_TRUE(entries) << entries.error().to_string();
  // The schema's five filters set the number of entries, although the manifest knows one index.
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[1].state, IndexState::Built);
  EXPECT_EQ((*entries)[1].bytes, 64u);
  EXPECT_EQ((*entries)[1].row_access, core::StartingAccess::NoAccess);
  EXPECT_EQ((*entries)[0].state, IndexState::Pending);
  EXPECT_EQ((*entries)[0].row_access, std::nullopt);

  // Rules that cannot be read fail the whole call; they are not taken as no rules.
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 4), "{")));
  EXPECT_TRUE(run(describe_dataset_indexes(*engine, 3, 4)).error().to_string().starts_with("store: corrupt json"));
}

TEST(DatasetIndexEntries, ADatasetWithoutFiltersListsNothing) {
  core::DatasetSchema bare = index_admin_schema();
  bare.filters.clear();
  EXPECT_TRUE(dataset_index_entries(bare, core::DatasetManifest{}, core::RowAccessDoc{}).empty());
}

}  // namespace
}  // namespace tabrix::engine
