// Taking a leaving person off the query-editor lists: which datasets are looked at, written and
// counted, the order of the others kept, and the jobs of a query dataset kept in step.
#include "tabrix-engine/queries/query_editors.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

constexpr std::uint64_t kPerson = 8;

class QueryEditorsTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Catalog: 3, 5 (deleted there only), 7, 8, 9 (no schema), 10 (schema deleted), 12.
  QueryEditorsTest() {
    core::Catalog catalog;
    for (std::uint64_t id : {3, 5, 7, 8, 9, 10, 12}) {
      core::DatasetSummary summary;
      summary.dataset_id = id;
      summary.name = "d" + std::to_string(id);
      summary.deleted = id == 5;
      catalog.datasets.insert_or_assign(id, summary);
    }
    EXPECT_TRUE(run(store::put_json(store, catalog_path(7), catalog)));
    put_edited_by(3, {4, kPerson, 6});
    put_edited_by(5, {kPerson});
    put_edited_by(7, {kPerson, 2, kPerson}, true);
    put_edited_by(8, {2});
    put_edited_by(10, {kPerson}, false, true);
    put_edited_by(12, {kPerson});
  }
  void put_edited_by(std::uint64_t id, std::vector<std::uint64_t> editors, bool query = false, bool deleted = false) {
    core::DatasetSchema schema;
    schema.dataset_id = id;
    schema.name = "d" + std::to_string(id);
    schema.deleted = deleted;
    schema.query_editors = std::move(editors);
    if (query) schema.query_definition = core::QueryDefinition{};
    put_schema(7, schema);
  }
  std::vector<std::uint64_t> editors(std::uint64_t id) {
    return run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(7, id))).value()->document.query_editors;
  }
  DatasetJobsSync recording_jobs() {
    return [this](Engine&, std::uint64_t tenant, std::uint64_t dataset) -> boost::asio::awaitable<void> {
      EXPECT_EQ(tenant, 7U);
      synced.push_back(dataset);
      co_return;
    };
  }
  std::vector<std::uint64_t> synced;
};

TEST_F(QueryEditorsTest, EveryLiveListLosesThePersonAndListsThatNoLongerNameThemStillCount) {
  // Dataset 12 is cached naming the person, then loses them in the store behind the cache's back.
  ASSERT_TRUE(run(dataset_schema(*engine, 7, 12)));
  put_edited_by(12, {});
  std::vector<std::optional<std::string>> untouched;
  for (std::uint64_t id : {5, 8, 10, 12}) untouched.push_back(bytes(dataset_schema_path(7, id)));

  EXPECT_EQ(run(remove_query_editor(*engine, 7, kPerson, recording_jobs())), 3U);  // 3, 7 and 12
  EXPECT_EQ(editors(3), (std::vector<std::uint64_t>{4, 6}));
  EXPECT_EQ(editors(7), (std::vector<std::uint64_t>{2}));  // both places in one save
  std::size_t i = 0;
  for (std::uint64_t id : {5, 8, 10, 12}) EXPECT_EQ(bytes(dataset_schema_path(7, id)), untouched[i++]) << id;
  EXPECT_EQ(synced, std::vector<std::uint64_t>{7});
  // The cache serves the written lists.
  EXPECT_EQ(run(dataset_schema(*engine, 7, 3)).value()->query_editors, (std::vector<std::uint64_t>{4, 6}));

  // Again: nobody lists the person any more.
  EXPECT_EQ(run(remove_query_editor(*engine, 7, kPerson, recording_jobs())), 0U);
  EXPECT_EQ(synced, std::vector<std::uint64_t>{7});
}

TEST_F(QueryEditorsTest, ASchemaThatDoesNotReadEndsTheRunAfterTheDatasetsBefore) {
  ASSERT_TRUE(run(store.put_object(dataset_schema_path(7, 8), "{")));
  auto removed = run(remove_query_editor(*engine, 7, kPerson));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, EngineError::Kind::Store);
  EXPECT_EQ(editors(3), (std::vector<std::uint64_t>{4, 6}));
  EXPECT_EQ(editors(12), std::vector<std::uint64_t>{kPerson});

  // The dataset on its own, the person already gone: the schema as stored, nothing written.
  const auto before = bytes(dataset_schema_path(7, 3));
  EXPECT_EQ(run(remove_dataset_query_editor(*engine, 7, 3, kPerson)).value().query_editors,
            (std::vector<std::uint64_t>{4, 6}));
  EXPECT_EQ(bytes(dataset_schema_path(7, 3)), before);
  EXPECT_EQ(run(remove_dataset_query_editor(*engine, 7, 9, kPerson)).error().kind, EngineError::Kind::NotFound);
}

}  // namespace
}  // namespace tabrix::engine
