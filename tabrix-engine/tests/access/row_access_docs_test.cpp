/*
 * Reads row-access documents back from the store: an absent one gives a default document with row
 * access off, a stored one comes back whole, and one that can't be decoded gives an error that
 * names its path.
 */
#include "tabrix-engine/access/row_access_docs.hpp"

#include <gtest/gtest.h>

#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

struct RowAccessDocTest : ::testing::Test, test::EngineFixture {};

TEST_F(RowAccessDocTest, AMissingDocumentIsRowAccessOffAndADamagedOneAnError) {
  const auto missing = run(read_row_access_doc(store, 3, 4));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, core::RowAccessDoc{});
  EXPECT_FALSE(missing->enabled);

  core::RowAccessDoc doc;
  doc.version = 6;
  doc.enabled = true;
  doc.field_names = {"Region", "Team"};
  doc.users[12] = {{"Region", {"North"}}};
  ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(3, 4), doc)));
  EXPECT_EQ(run(read_row_access_doc(store, 3, 4)).value(), doc);
  // Each dataset reads its own document.
  EXPECT_EQ(run(read_row_access_doc(store, 3, 5)).value(), core::RowAccessDoc{});

  // This is valid JSON with a string where a bool belongs, so a wrong type must be an error too
  // and must not fall back to row access off.
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 4), R"({"enabled":"yes"})")));
  const auto damaged = run(read_row_access_doc(store, 3, 4));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("corrupt json at u3/datasets/4/row-access.json: "))
      << damaged.error().to_string();
}

}  // namespace
}  // namespace tabrix::engine
