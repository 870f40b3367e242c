// The grant routes of a folder over real HTTP, read back from the stored catalog: the list by user
// id, edit on the folder for all five routes, what a caller may grant a person and a group, the
// owner never a grantee, and removals of nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::folder_grants_route_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kViewer = 20;
constexpr std::uint64_t kEditor = 21;
constexpr std::uint64_t kManaging = 22;  // a manager of the workspace holding manage on the folder
constexpr std::uint64_t kAdmin = 23;

// The complete answer for a request refused as invalid; the message goes into the JSON unescaped,
// so it must hold no quotes or backslashes.
std::string refused(std::string_view message) {
  return fmt::format(R"(400 {{"error":"invalid","message":"{}"}})", message);
}

// Folder "Sales" (its id `folder`) of workspace 7, owned by user 1, with people 9, 3 and 12
// granted in that order, the viewer, editor and managing caller too, and group "Team".
class FolderGrants : public ::testing::Test {
 protected:
  // Runs before each test on a world of its own, so grants made by one test are not seen by
  // another. A skip in here also keeps the test body from running.
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    Seed seed(world);
    folder = seed.folder("Sales");
    group = seed.group("Team", {});
    // People 9 and 3 are granted against the order of their ids, so a list in order of granting
    // would differ from one by user id.
    seed.grant_folder(folder, 9, AccessLevel::View);
    seed.grant_folder(folder, 3, AccessLevel::Edit);
    seed.grant_folder(folder, 12, AccessLevel::Manage);
    seed.grant_folder(folder, kViewer, AccessLevel::View);
    seed.grant_folder(folder, kEditor, AccessLevel::Edit);
    seed.grant_folder(folder, kManaging, AccessLevel::Manage);
  }
  // Gives each named user a matching account role; any other id becomes an editor. The role is
  // separate from the grant on the folder: the admin and the owner have no seeded grant and act by
  // their role alone.
  test::Headers caller(std::uint64_t user) {
    AccountRole role = AccountRole::Editor;
    if (user == kOwner) role = AccountRole::Owner;
    if (user == kViewer) role = AccountRole::Viewer;
    if (user == kManaging) role = AccountRole::Manager;
    if (user == kAdmin) role = AccountRole::Admin;
    core::Membership membership = test::member_of(kWorkspace, role, false);
    // Every caller's membership names user 1 as the owner, the same person the tests below try in
    // vain to make a grantee.
    membership.owner_id = kOwner;
    return world.person(user, {membership});
  }
  std::string send(std::string method, std::uint64_t user, const std::string& path, std::string body = {}) {
    // The 7 in the query is `kWorkspace` written out, and both must change together. As the query
    // is added last, `path` must not bring one of its own.
    const std::string target = fmt::format("/v1/folders/{}{}?owner=7", folder, path);
    const test::Headers headers = body.empty() ? caller(user) : test::with_json(caller(user));
    return shown(world.http(std::move(method), target, headers, std::move(body)));
  }
  // Loads the catalog anew on each call, so two results can be compared as before and after. A
  // failed read fails the test and gives an empty summary, which keeps the code from touching a
  // missing value.
  core::FolderSummary stored() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? read->folders.find(folder)->second : core::FolderSummary{};
  }
  // The level goes in unchecked, so that tests can also send ones that must be refused, such as
  // `admin` or `Edit`.
  static std::string mode(std::string_view level) { return fmt::format(R"({{"mode":"{}"}})", level); }

  RouteWorld world;
  std::uint64_t folder = 0;
  std::uint64_t group = 0;
};

TEST_F(FolderGrants, TheListIsByUserIdAndTheGroupsAreLeftOut) {
  // Gives the group a grant on the same folder; without it the list could not show that groups are
  // left out.
  Seed(world).grant_folder(folder, group, AccessLevel::Edit, true);
  const auto entry = [&](std::uint64_t user, std::string_view level) {
    return fmt::format(R"({{"folderId":{},"granteeId":{},"mode":"{}","grantedBy":1}})", folder, user, level);
  };
  // The ids come as 3, 9, 12, 20, 21, 22, though 9 was granted before 3. An editor asks, so edit
  // is enough to see even the manage grants.
  EXPECT_EQ(send("GET", kEditor, "/permissions"),
            "200 [" + entry(3, "edit") + "," + entry(9, "view") + "," + entry(12, "manage") + "," +
                entry(kViewer, "view") + "," + entry(kEditor, "edit") + "," + entry(kManaging, "manage") + "]");
}

TEST_F(FolderGrants, AViewerNeedsEditOnEveryRoute) {
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  // The viewer does hold view on this folder, so the 403 is about the level and not about access
  // as such. Comparing the whole folder afterwards shows that none of the four changing routes
  // touched it.
  const core::FolderSummary before = stored();
  EXPECT_EQ(send("GET", kViewer, "/permissions"), needs_edit);
  EXPECT_EQ(send("PUT", kViewer, "/permissions/9", mode("view")), needs_edit);
  EXPECT_EQ(send("DELETE", kViewer, "/permissions/9"), needs_edit);
  EXPECT_EQ(send("PUT", kViewer, fmt::format("/group-permissions/{}", group), mode("view")), needs_edit);
  EXPECT_EQ(send("DELETE", kViewer, fmt::format("/group-permissions/{}", group)), needs_edit);
  EXPECT_EQ(stored(), before);
}

TEST_F(FolderGrants, WhatACallerMayGrantAPersonAndAGroup) {
  const std::string owner = refused("the owner always has full access");
  const std::string manage = refused("granting manage needs manage on this item");
  const std::string person_admin = refused("grant view, edit or manage; admin is an account role");
  const std::string group_admin = refused("grant a group view, edit or manage; admin is an account role");
  const std::string to_group = fmt::format("/group-permissions/{}", group);
  const auto person_granted = [&](std::uint64_t to, std::string_view level, std::uint64_t by) {
    return fmt::format(R"(200 {{"folderId":{},"granteeId":{},"mode":"{}","grantedBy":{}}})", folder, to, level, by);
  };
  const auto group_granted = [&](std::string_view level, std::uint64_t by) {
    return fmt::format(R"(200 {{"folderId":{},"groupId":{},"mode":"{}","grantedBy":{}}})", folder, group, level, by);
  };
  const core::FolderSummary before = stored();
  EXPECT_EQ(send("PUT", kEditor, "/permissions/1", mode("view")), owner);
  // Here two rules apply at once, the owner as grantee and the level `admin`. The answer names the
  // owner, so that check comes first.
  EXPECT_EQ(send("PUT", kOwner, "/permissions/1", mode("admin")), owner);
  // The editor holds just edit on the folder and cannot hand on more than that, neither to a
  // person nor, in the next line, to a group.
  EXPECT_EQ(send("PUT", kEditor, "/permissions/40", mode("manage")), manage);
  EXPECT_EQ(send("PUT", kEditor, to_group, mode("manage")), manage);
  // Even the owner and an admin are refused this level, so it is the level itself that is invalid
  // and not a right the caller lacks.
  EXPECT_EQ(send("PUT", kOwner, "/permissions/40", mode("admin")), person_admin);
  EXPECT_EQ(send("PUT", kAdmin, to_group, mode("admin")), group_admin);
  // Levels are case-sensitive: `Edit` already fails while the body is read, hence 422 and not the
  // 400 of the rules above. Only the status is compared.
  EXPECT_EQ(send("PUT", kEditor, "/permissions/40", mode("Edit")).substr(0, 4), "422 ");
  // One comparison covers all seven refused requests.
  EXPECT_EQ(stored(), before);

  EXPECT_EQ(send("PUT", kManaging, "/permissions/40", mode("manage")), person_granted(40, "manage", kManaging));
  // The admin has no grant on the folder, and the account role is enough to grant manage. Person 9
  // already had view, so this replaces a grant, and `granted_by` moves to the admin.
  EXPECT_EQ(send("PUT", kAdmin, "/permissions/9", mode("manage")), person_granted(9, "manage", kAdmin));
  // The end date is accepted without an error but appears neither in the answer nor, as checked
  // below, in the stored grant.
  EXPECT_EQ(send("PUT", kEditor, "/permissions/41", R"({"mode":"edit","expiresAt":"2030-01-01T00:00:00Z"})"),
            person_granted(41, "edit", kEditor));
  EXPECT_EQ(send("PUT", kManaging, to_group, mode("manage")), group_granted("manage", kManaging));
  const core::FolderSummary after = stored();
  EXPECT_EQ(after.grants.find(40)->second, (core::Grant{AccessLevel::Manage, kManaging, std::nullopt, std::nullopt}));
  EXPECT_EQ(after.grants.find(9)->second.granted_by, kAdmin);
  EXPECT_FALSE(after.grants.find(41)->second.expires_at) << "a folder grant keeps no end";
  EXPECT_EQ(after.group_grants.find(group)->second.mode, AccessLevel::Manage);
}

TEST_F(FolderGrants, RemovalsSayWhetherAGrantWasThere) {
  // The fixture grants only people, so the group needs its grant here before there is one to
  // remove.
  Seed(world).grant_folder(folder, group, AccessLevel::View, true);
  const std::string to_group = fmt::format("/group-permissions/{}", group);
  // Person 12 holds manage, and an editor may still remove that grant, although the same editor
  // may not give manage to anyone.
  EXPECT_EQ(send("DELETE", kEditor, "/permissions/12"), R"(200 {"removed":true})");
  // Repeating a removal is no error: the answer stays 200 and only the flag turns to false.
  EXPECT_EQ(send("DELETE", kEditor, "/permissions/12"), R"(200 {"removed":false})");
  EXPECT_EQ(send("DELETE", kEditor, to_group), R"(200 {"removed":true})");
  EXPECT_EQ(send("DELETE", kEditor, to_group), R"(200 {"removed":false})");
  // No grant was ever made to 77, and the answer is the same as for one already removed, not a
  // 404.
  EXPECT_EQ(send("DELETE", kEditor, "/group-permissions/77"), R"(200 {"removed":false})");
  const core::FolderSummary after = stored();
  EXPECT_FALSE(after.grants.contains(12));
  EXPECT_TRUE(after.group_grants.empty());
}

}  // namespace
}  // namespace tabrix::api::folder_grants_route_test
