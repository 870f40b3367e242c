/*
 * Checks the questions that can be asked of a request credential about one workspace: the role
 * held there, whether saving a dataset is allowed, the owner, the cell, the home workspace and the
 * workspaces not owned. Two small builders make memberships and principals, which the tests turn
 * into a `RequestCredential` beside the `WorkspaceCredential` form. Answers come from the first
 * membership for the workspace, then from the plain tenant list, which counts as editor. The role
 * and access level words, their JSON form and their ranking are checked first, since the later
 * answers depend on comparing roles.
 */
#include "tabrix-core/workspace/membership.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using Ids = std::vector<std::uint64_t>;

// Leaves `owner_id` and `cell` unset; a test that needs them sets them on the returned value.
Membership member(std::uint64_t tenant, AccountRole role, bool save = false) {
  Membership m;
  m.tenant_id = tenant;
  m.role = role;
  m.save_as_dataset = save;
  return m;
}

// Sets no link, ask or embed scope, so answers rest on the tenants and memberships alone. Their
// order is kept, and several tests depend on it.
Principal person(std::uint64_t user, Ids tenants, std::vector<Membership> memberships) {
  Principal p;
  p.user_id = user;
  p.tenants = std::move(tenants);
  p.memberships = std::move(memberships);
  return p;
}

TEST(AccountRole, TextsAndJsonWordsFollowTheRank) {
  // Listed from lowest to highest rank. The strict comparison of neighbours below therefore fixes
  // the whole order.
  const AccountRole roles[] = {AccountRole::Guest,   AccountRole::Viewer, AccountRole::Editor,
                               AccountRole::Manager, AccountRole::Admin,  AccountRole::Owner};
  const char* words[] = {"guest", "viewer", "editor", "manager", "admin", "owner"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(account_role_text(roles[i]), words[i]);
    EXPECT_EQ(parse_account_role(words[i]), roles[i]);
    EXPECT_EQ(json::write_json_text(roles[i]), fmt::format("\"{}\"", words[i]));
    EXPECT_EQ(json::read_json_text<AccountRole>(json::write_json_text(roles[i])), roles[i]);
    if (i > 0) {
      EXPECT_LT(roles[i - 1], roles[i]);
    }
  }
  const AccessLevel levels[] = {AccessLevel::View, AccessLevel::Edit, AccessLevel::Manage,
                                AccessLevel::Admin};
  const char* level_words[] = {"view", "edit", "manage", "admin"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(access_level_text(levels[i]), level_words[i]);
    EXPECT_EQ(json::read_json_text<AccessLevel>(fmt::format("\"{}\"", level_words[i])), levels[i]);
    EXPECT_EQ(json::write_json_text(levels[i]), fmt::format("\"{}\"", level_words[i]));
  }
  // A valid account role is still refused as an access level: the two word lists overlap only in
  // "admin".
  EXPECT_FALSE(json::read_json_text<AccessLevel>("\"owner\""));
}

TEST(AccountRole, ParsingFoldsAsciiCaseAndTrimsNothing) {
  EXPECT_EQ(parse_account_role("OWNER"), AccountRole::Owner);
  EXPECT_EQ(parse_account_role("Viewer"), AccountRole::Viewer);
  struct Refused {
    const char* text;
    const char* message;
  };
  // The message quotes the text after folding, so " Admin" comes back as ' admin' with its space
  // kept. The literals with \x89 are split because the D or d that follows would otherwise be read
  // as another hex digit.
  const Refused refused[] = {
      {"owner ", "unknown account role 'owner '"},
      {" Admin", "unknown account role ' admin'"},
      {"OWNERS", "unknown account role 'owners'"},
      {"", "unknown account role ''"},
      {"\xC3\x89" "DITOR", "unknown account role '\xC3\x89" "ditor'"},  // only A-Z fold
  };
  for (const Refused& r : refused)
    EXPECT_EQ(parse_account_role(r.text).error(), r.message) << r.text;
}

TEST(AccountRole, NoRolePassesNoRankTestAndIsNotGuest) {
  // An empty optional orders below any value it could hold, so even the lowest rank, Guest, is not
  // reached. Rank tests can thus take the optional role directly, without a separate check for no
  // role.
  const std::optional<AccountRole> none;
  EXPECT_FALSE(none >= AccountRole::Guest);
  EXPECT_FALSE(none >= AccountRole::Editor);
  EXPECT_NE(none, AccountRole::Guest);
  EXPECT_FALSE(std::optional(AccountRole::Guest) >= AccountRole::Viewer);
  EXPECT_TRUE(std::optional(AccountRole::Manager) >= AccountRole::Editor);
}

TEST(Membership, RoleInAWorkspace) {
  // Tenant 4 has two memberships and tenant 9 has none, so the cases cover a repeated workspace
  // and a bare tenant id. Workspace 5 is in neither list and yields no role, not Guest.
  const RequestCredential p =
      person(1, {7, 9, 4}, {member(7, AccountRole::Viewer), member(4, AccountRole::Admin),
                            member(4, AccountRole::Guest)});
  EXPECT_EQ(membership_level_of(p, 7), AccountRole::Viewer);  // membership over tenants
  EXPECT_EQ(membership_level_of(p, 9), AccountRole::Editor);  // tenants alone
  EXPECT_EQ(membership_level_of(p, 4), AccountRole::Admin);   // first membership wins
  EXPECT_EQ(membership_level_of(p, 5), std::nullopt);

  // A workspace credential gives viewer in its one workspace and no role elsewhere.
  const RequestCredential link = WorkspaceCredential{3, std::nullopt};
  EXPECT_EQ(membership_level_of(link, 3), AccountRole::Viewer);
  EXPECT_EQ(membership_level_of(link, 4), std::nullopt);
}

TEST(Membership, SavingAsADataset) {
  const RequestCredential p =
      person(1, {9}, {member(1, AccountRole::Editor, false), member(2, AccountRole::Editor, true),
                      member(3, AccountRole::Manager, true), member(4, AccountRole::Admin, false),
                      member(5, AccountRole::Owner, false), member(6, AccountRole::Viewer, true),
                      member(7, AccountRole::Guest, true), member(8, AccountRole::Admin, false),
                      member(8, AccountRole::Editor, true)});
  // An editor needs the flag (1 against 2), while admin and owner pass without it (4, 5). For
  // viewer and guest the flag changes nothing (6, 7). Workspace 9 comes from the tenant list: it
  // counts as editor but has no membership to carry the flag, so the answer is no.
  const std::pair<std::uint64_t, bool> cases[] = {{1, false}, {2, true}, {3, true},
                                                  {4, true},  {5, true}, {6, false},
                                                  {7, false}, {8, true}, {9, false}};
  for (const auto& [ws, may] : cases) EXPECT_EQ(can_save_as_dataset(p, ws), may) << ws;
  EXPECT_FALSE(can_save_as_dataset(RequestCredential(WorkspaceCredential{2, {}}), 2));
}

TEST(Membership, OwnerAndCell) {
  Membership viewer = member(7, AccountRole::Viewer);
  viewer.owner_id = 40;
  viewer.cell = "eu-1";
  Membership owner = member(8, AccountRole::Owner);
  owner.owner_id = 41;  // the person's own role says more than the claim
  // Workspace 8 answers 12, the person's own id, because the role there is Owner. Workspace 10 has
  // a membership without an owner id, and 9 is a bare tenant, so neither names an owner.
  const RequestCredential p = person(12, {9}, {viewer, owner, member(10, AccountRole::Admin)});
  EXPECT_EQ(workspace_owner_of(p, 7), 40u);
  EXPECT_EQ(workspace_owner_of(p, 8), 12u);
  EXPECT_EQ(workspace_owner_of(p, 10), std::nullopt);
  EXPECT_EQ(workspace_owner_of(p, 9), std::nullopt);
  EXPECT_EQ(membership_cell_of(p, 7), "eu-1");
  EXPECT_EQ(membership_cell_of(p, 8), std::nullopt);
  EXPECT_EQ(membership_cell_of(p, 9), std::nullopt);

  const RequestCredential bound = WorkspaceCredential{3, "us-2"};
  EXPECT_EQ(workspace_owner_of(bound, 3), std::nullopt);
  EXPECT_EQ(membership_cell_of(bound, 3), "us-2");
  EXPECT_EQ(membership_cell_of(bound, 4), std::nullopt);
  EXPECT_EQ(membership_cell_of(RequestCredential(WorkspaceCredential{3, {}}), 3), std::nullopt);
}

TEST(Membership, HomeWorkspace) {
  // The first Owner membership in list order is home: 12, although 5 is lower and the admin entry
  // for 3 comes earlier.
  Principal p = person(1, {}, {member(3, AccountRole::Admin), member(12, AccountRole::Owner),
                               member(5, AccountRole::Owner)});
  EXPECT_EQ(home_workspace_of(p), 12u);
  // An embed scope takes precedence over owned workspaces, so home moves from 12 to 30.
  p.embed.emplace().tenant_id = 30;
  EXPECT_EQ(home_workspace_of(p), 30u);
  EXPECT_EQ(home_workspace_of(person(1, {4}, {member(4, AccountRole::Admin)})), std::nullopt);
  EXPECT_EQ(home_workspace_of(WorkspaceCredential{6, {}}), 6u);
}

TEST(Membership, NonOwnedWorkspaces) {
  // Tenants and memberships are merged, sorted and freed of repeats: 8, 3, 8 and 5 become 5 and 8,
  // because 3 is owned.
  EXPECT_EQ(non_owned_workspaces_of(person(1, {8, 3, 8}, {member(3, AccountRole::Owner),
                                                          member(5, AccountRole::Editor)})),
            (Ids{5, 8}));
  // The first membership decides: a later owner entry does not hide the workspace.
  EXPECT_EQ(non_owned_workspaces_of(person(1, {}, {member(6, AccountRole::Viewer),
                                                   member(6, AccountRole::Owner),
                                                   member(2, AccountRole::Owner)})),
            (Ids{6}));
  EXPECT_EQ(non_owned_workspaces_of(Principal{}), Ids{});
}

TEST(Membership, GroupsOfAUser) {
  Catalog catalog;
  catalog.groups[20].members = {4, 9};
  catalog.groups[3].members = {9};
  catalog.groups[7].members = {4};
  // Group ids come back ascending, not in the order the groups were added. A user in no group gets
  // an empty list.
  EXPECT_EQ(groups_of_user(catalog, 9), (Ids{3, 20}));
  EXPECT_EQ(groups_of_user(catalog, 5), Ids{});
}

}  // namespace
}  // namespace tabrix::core
