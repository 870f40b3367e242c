/*
 * Checks reading row access documents from the store, first for one dataset and then for all live
 * datasets of a catalog. Documents are written with the plain store functions and read back
 * through the row access functions, which are judged by content, store version and error text. The
 * fixture's helper puts its version and group id into the document, so a result taken from the
 * wrong dataset would not compare equal.
 */
#include "tabrix-engine/row_access/row_access_docs.hpp"

#include <gtest/gtest.h>

#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "catalog_fixture.hpp"

namespace tabrix::engine {
namespace {

struct RowAccessDocTest : ::testing::Test, test::CatalogFixture {
  core::RowAccessDoc rules(std::uint64_t version, std::uint64_t group) {
    core::RowAccessDoc doc;
    doc.version = version;
    doc.enabled = true;
    doc.field_names = {"Region", "Team"};
    doc.users[12] = {{"Region", {"North"}}};
    doc.groups[group] = {{"Team", {"A"}}};
    return doc;
  }
};

TEST_F(RowAccessDocTest, AMissingDocumentIsRowAccessOffWithoutAVersionAndADamagedOneAnError) {
  const auto missing = run(read_row_access_doc(store, 3, 4));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->doc, core::RowAccessDoc{});
  EXPECT_FALSE(missing->store_version);

  const core::RowAccessDoc doc = rules(6, 2);
  const store::ObjectVersion put = run(store::put_json(store, dataset_row_access_path(3, 4), doc)).value();
  const auto stored = run(read_row_access_doc(store, 3, 4)).value();
  EXPECT_EQ(stored.doc, doc);
  // The store version is the one the put returned; it is separate from the version field inside
  // the document, which is 6 here.
  EXPECT_EQ(stored.store_version, put);
  // Each dataset reads its own document.
  EXPECT_EQ(run(read_row_access_doc(store, 3, 5)).value().doc, core::RowAccessDoc{});

  // This is well-formed JSON, so the error comes from its shape: enabled holds a text where a
  // boolean belongs.
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 4), R"({"enabled":"yes"})")));
  const auto damaged = run(read_row_access_doc(store, 3, 4));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("corrupt json at u3/datasets/4/row-access.json: "))
      << damaged.error().to_string();
}

TEST_F(RowAccessDocTest, AllDocumentsAreThoseOfLiveDatasetsThatHaveOneInIdOrder) {
  core::Catalog c;
  for (const std::uint64_t id : {2, 4, 6, 9}) {
    core::DatasetSummary entry;
    entry.dataset_id = id;
    c.datasets.insert_or_assign(id, entry);
  }
  c.datasets.find(4)->second.deleted = true;
  put_catalog(c);
  // 4 is deleted and keeps its document; 6 has none.
  for (const std::uint64_t id : {9, 2, 4})
    ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(3, id), rules(id, id * 10))));
  // Of ids 2, 4, 6 and 9 only 2 and 9 remain. The documents were written with 9 first, so the
  // order comes from the ids.
  const auto all = run(load_all_row_access_docs(*engine, 3));
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].dataset_id, 2u);
  EXPECT_EQ((*all)[0].doc, rules(2, 20));
  EXPECT_EQ((*all)[1].dataset_id, 9u);
  EXPECT_EQ((*all)[1].store_version, run(read_row_access_doc(store, 3, 9)).value().store_version);

  // One unreadable document ends the whole read.
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 9), "[1,")));
  const auto damaged = run(load_all_row_access_docs(*engine, 3));
  ASSERT_FALSE(damaged);
  // The text is that of the single read with "store: " in front.
  EXPECT_TRUE(damaged.error().to_string().starts_with("store: corrupt json at u3/datasets/9/row-access.json"))
      << damaged.error().to_string();
}

}  // namespace
}  // namespace tabrix::engine
