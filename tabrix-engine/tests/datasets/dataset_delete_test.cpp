// Deleting a dataset: schema and catalog entry marked, the connections and summary calculations
// that name it gone with their documents, a second deletion refused with nothing written, and a
// deletion whose catalog write failed finished by the next call.
#include "tabrix-engine/datasets/dataset_delete.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace dataset_delete_test {
namespace {

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 5;

core::DatasetSchema schema(std::uint64_t id) {
  core::DatasetSchema s;
  s.dataset_id = id;
  s.name = "d" + std::to_string(id);
  s.fields = {{0, "Region", core::FieldType::Text}};
  s.next_field_id = 1;
  return s;
}

core::DatasetSummary summary(std::uint64_t id) {
  core::DatasetSummary s;
  s.dataset_id = id;
  s.name = "d" + std::to_string(id);
  s.folder = "Finance";
  s.stored_bytes = 1000 + id;
  return s;
}

core::DatasetConnectionSummary connection(std::uint64_t id, std::uint64_t from, std::uint64_t to) {
  core::DatasetConnectionSummary c;
  c.connection_id = id;
  c.from_dataset_id = from;
  c.to_dataset_id = to;
  c.fields = {{"Region", "Region"}};
  return c;
}

core::SummaryCalcRef calc(std::uint64_t id, std::vector<std::uint64_t> datasets) {
  core::SummaryCalcRef r;
  r.summary_calc_id = id;
  r.name = "calc" + std::to_string(id);
  r.primary_dataset_id = datasets.front();
  r.dataset_ids = std::move(datasets);
  return r;
}

// Datasets 5, 7, 9 and 12; connections 5->9, 12->5 and 9->12; summary calculations over [7, 5],
// [7] and [5].
core::Catalog workspace() {
  core::Catalog c;
  c.next_dataset_id = 13;
  for (std::uint64_t id : {5, 7, 9, 12}) c.datasets.emplace(id, summary(id));
  c.connections.emplace(1, connection(1, 5, 9));
  c.connections.emplace(2, connection(2, 12, 5));
  c.connections.emplace(3, connection(3, 9, 12));
  c.next_connection_id = 4;
  c.summary_calcs.emplace(1, calc(1, {7, 5}));
  c.summary_calcs.emplace(2, calc(2, {7}));
  c.summary_calcs.emplace(3, calc(3, {5}));
  c.next_summary_calc_id = 4;
  return c;
}

class DeleteDatasetTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  DeleteDatasetTest() {
    put_catalog(workspace());
    for (std::uint64_t id : {5, 7, 9, 12})
      EXPECT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, id), schema(id))));
    for (std::uint64_t id : {1, 2, 3}) {
      core::SummaryCalcSummary doc;
      doc.summary_calc_id = id;
      EXPECT_TRUE(run(store::put_json(store, summary_calc_path(kTenant, id), doc)));
    }
    notices();
  }
  std::optional<core::DatasetSchema> raw_schema(std::uint64_t id) {
    auto got = run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(kTenant, id))).value();
    if (!got) return std::nullopt;
    return got->document;
  }
  /// The notices sent since the last call: how many catalog changes, and the datasets told that
  /// their row access changed, in order.
  struct Notices {
    int catalog_changes = 0;
    std::vector<std::uint64_t> row_access;
  };
  Notices notices() {
    Notices n;
    while (auto got = listener.try_recv()) {
      const core::EngineEvent& event = got->value();
      if (std::holds_alternative<core::events::CatalogChanged>(event)) ++n.catalog_changes;
      if (const auto* changed = std::get_if<core::events::RowAccessChanged>(&event))
        n.row_access.push_back(changed->dataset_id);
    }
    return n;
  }
  bool calc_stored(std::uint64_t id) { return bytes(summary_calc_path(kTenant, id)).has_value(); }
  std::expected<void, EngineError> remove(std::uint64_t id) { return run(delete_dataset(*engine, kTenant, id)); }

  // Everything a finished deletion of dataset 5 leaves, and the notices it sent: one catalog
  // change, then the datasets at the other end of its connections (9, then 12) and those they
  // reach, never 5 itself.
  void expect_deleted() {
    const Notices sent = notices();
    EXPECT_EQ(sent.catalog_changes, 1);
    ASSERT_FALSE(sent.row_access.empty());
    EXPECT_EQ(sent.row_access.front(), 9u);
    EXPECT_NE(std::ranges::find(sent.row_access, 12u), sent.row_access.end());
    EXPECT_EQ(std::ranges::find(sent.row_access, kDataset), sent.row_access.end());

    EXPECT_TRUE(raw_schema(kDataset)->deleted);
    EXPECT_FALSE(run(load_dataset_schema(*engine, kTenant, kDataset)));

    const core::Catalog c = catalog();
    core::DatasetSummary entry = summary(kDataset);
    entry.deleted = true;
    entry.deleted_at = utc_now(*engine);
    entry.stored_bytes = 0;
    EXPECT_EQ(c.datasets.at(kDataset), entry);
    EXPECT_EQ(c.datasets.at(9), summary(9));
    EXPECT_EQ(c.connections.size(), 1u);
    EXPECT_EQ(c.connections.at(3), connection(3, 9, 12));
    EXPECT_EQ(c.next_connection_id, 4u);
    EXPECT_EQ(c.summary_calcs.size(), 1u);
    EXPECT_EQ(c.summary_calcs.at(2), calc(2, {7}));
    EXPECT_FALSE(calc_stored(1));
    EXPECT_TRUE(calc_stored(2));
    EXPECT_FALSE(calc_stored(3));
    // The name is free again in its folder.
    EXPECT_TRUE(check_dataset_name_free(c, 0, "finance", "D5"));
  }
};

TEST_F(DeleteDatasetTest, MarksSchemaAndEntryAndTakesOutWhatNamesTheDataset) {
  const auto deleted = remove(kDataset);
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  expect_deleted();
}

TEST_F(DeleteDatasetTest, ADeletionWhoseCatalogWriteFailedIsFinishedByTheNextCall) {
  faults->set_write_budget(1);  // the schema is marked; the catalog write fails
  const auto failed = remove(kDataset);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "store: injected fault on write to u3/catalog.json");
  EXPECT_TRUE(raw_schema(kDataset)->deleted);
  EXPECT_EQ(catalog(), workspace());
  EXPECT_TRUE(calc_stored(1) && calc_stored(3));

  faults->set_write_budget(std::nullopt);
  const auto repeated = remove(kDataset);
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  expect_deleted();

  // Finished once, a third call finds nothing left to do.
  const auto writes = faults->writes_seen();
  const auto third = remove(kDataset);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "not found: dataset 5");
  EXPECT_EQ(faults->writes_seen(), writes);
}

TEST_F(DeleteDatasetTest, RefusalsWriteNothing) {
  ASSERT_TRUE(remove(kDataset));
  notices();
  struct Case {
    std::uint64_t dataset;
    std::string error;
  };
  const Case cases[] = {
      {0, "invalid: the permissions dataset cannot be deleted"},
      {kDataset, "not found: dataset 5"},  // deleted to the end already
      {40, "not found: dataset 40"},       // never stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset);
    const core::Catalog before = catalog();
    const auto writes = faults->writes_seen();
    const auto deleted = remove(c.dataset);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().to_string(), c.error);
    EXPECT_EQ(faults->writes_seen(), writes);
    EXPECT_EQ(catalog(), before);
    const Notices sent = notices();
    EXPECT_EQ(sent.catalog_changes, 0);
    EXPECT_TRUE(sent.row_access.empty());
  }
}

TEST_F(DeleteDatasetTest, ADatasetWithoutCatalogEntryIsStillDeletedAndItsConnectionsGo) {
  core::Catalog c = workspace();
  c.datasets.erase(kDataset);
  put_catalog(c);
  ASSERT_TRUE(remove(kDataset));
  EXPECT_TRUE(raw_schema(kDataset)->deleted);
  const core::Catalog after = catalog();
  EXPECT_FALSE(after.datasets.contains(kDataset));
  EXPECT_EQ(after.connections.size(), 1u);
  EXPECT_EQ(after.summary_calcs.size(), 1u);
}

}  // namespace
}  // namespace dataset_delete_test
}  // namespace tabrix::engine
