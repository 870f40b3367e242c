// Folder grants to people and groups: what the result says, what a set replaces, and what is
// refused before anything is written.
#include "tabrix-engine/catalog/folders.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace tabrix::engine {
namespace {

using core::AccessLevel;

class FolderGrantsTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  // Folder 3, whose user 7 holds a view grant that expires; group 42 is not in the catalog, group 5 is.
  void SetUp() override {
    core::Catalog c;
    core::FolderSummary folder;
    folder.folder_id = 3;
    folder.name = "Sales";
    c.folders.emplace(3, folder);
    core::GroupSummary group;
    group.group_id = 5;
    group.name = "Team";
    c.groups.emplace(5, group);
    put_catalog(c);
    catalog_notices();
  }
  const core::FolderSummary& folder(const core::Catalog& c) { return c.folders.find(3)->second; }
  std::expected<bool, EngineError> grant(std::uint64_t folder_id, std::uint64_t user, std::optional<AccessLevel> mode) {
    return run(set_folder_grant(*engine, 3, folder_id, user, mode, 1));
  }
  std::expected<bool, EngineError> group_grant(std::uint64_t folder_id, std::uint64_t group,
                                               std::optional<AccessLevel> mode) {
    return run(set_folder_group_grant(*engine, 3, folder_id, group, mode, 1));
  }
};

TEST_F(FolderGrantsTest, ASetReplacesTheWholeGrantAndARemovalSavesEvenWhenNothingWasThere) {
  EXPECT_EQ(grant(3, 7, AccessLevel::Edit), false);
  EXPECT_EQ(catalog_notices(), 1u);
  EXPECT_EQ(folder(catalog()).grants.find(7)->second, (core::Grant{AccessLevel::Edit, 1, std::nullopt, std::nullopt}));

  // An expiry written meanwhile is dropped by the next set.
  core::Catalog c = catalog();
  c.folders.find(3)->second.grants.find(7)->second.expires_at = c.folders.find(3)->second.created_at;
  put_catalog(c);
  EXPECT_EQ(grant(3, 7, AccessLevel::View), true);
  EXPECT_EQ(folder(catalog()).grants.find(7)->second, (core::Grant{AccessLevel::View, 1, std::nullopt, std::nullopt}));

  EXPECT_EQ(grant(3, 7, std::nullopt), true);
  EXPECT_EQ(grant(3, 7, std::nullopt), false);  // saved and announced all the same
  EXPECT_EQ(catalog_notices(), 3u);
  EXPECT_TRUE(folder(catalog()).grants.empty());
}

TEST_F(FolderGrantsTest, GroupGrantsNeedAKnownGroupOnlyToSet) {
  EXPECT_EQ(group_grant(3, 5, AccessLevel::Manage), false);
  EXPECT_EQ(folder(catalog()).group_grants.find(5)->second.mode, AccessLevel::Manage);
  auto unknown = group_grant(3, 42, AccessLevel::View);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "not found: group 42");
  EXPECT_EQ(group_grant(3, 42, std::nullopt), false);
  EXPECT_EQ(group_grant(3, 5, std::nullopt), true);
  EXPECT_EQ(catalog_notices(), 3u);
}

TEST_F(FolderGrantsTest, AnUnknownFolderIsRefusedAndNothingIsWritten) {
  const auto before = run(store.get_object(catalog_path(3))).value().value().version;
  for (const std::optional<AccessLevel>& mode : {std::optional<AccessLevel>(AccessLevel::View), std::optional<AccessLevel>()}) {
    for (const auto& got : {grant(99, 7, mode), group_grant(99, 5, mode)}) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "not found: folder 99");
    }
  }
  EXPECT_EQ(run(store.get_object(catalog_path(3))).value().value().version, before);
  EXPECT_EQ(catalog_notices(), 0u);
  // Without a catalog document there is no folder either, and none is created.
  ASSERT_TRUE(run(store.delete_object(catalog_path(3))));
  EXPECT_FALSE(grant(3, 7, AccessLevel::View));
  EXPECT_FALSE(bytes(catalog_path(3)));
}

}  // namespace
}  // namespace tabrix::engine
