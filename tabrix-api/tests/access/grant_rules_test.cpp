// The levels a caller may grant one person, on a report (admin possible) and on a folder.

#include "access/grant_rules.hpp"
#include "tabrix-core/workspace/membership.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tabrix::api {
namespace {

using core::AccessLevel;

TEST(GrantRules, PersonGrantsByOwnerRoleLevelAndItemKind) {
  constexpr std::string_view kOwner = "the owner always has full access";
  constexpr std::string_view kManage = "granting manage needs manage on this item";
  constexpr std::string_view kAdmin = "grant view, edit or manage; admin is an account role";
  constexpr std::uint64_t kOwnerId = 7;
  constexpr std::uint64_t kOther = 9;
  constexpr auto kReport = AdminGrants::Allowed;
  constexpr auto kFolder = AdminGrants::Refused;
  struct Case {
    WorkspaceRole role;
    std::optional<std::uint64_t> owner;
    std::uint64_t grantee;
    AccessLevel granted;
    AccessLevel own;
    AdminGrants kind;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      // The owner rule comes first, for every level, even from the owner and even for view.
      {WorkspaceRole::Owner, kOwnerId, kOwnerId, AccessLevel::View, AccessLevel::Admin, kReport, kOwner},
      {WorkspaceRole::Owner, kOwnerId, kOwnerId, AccessLevel::Admin, AccessLevel::Admin, kReport, kOwner},
      {WorkspaceRole::Editor, kOwnerId, kOwnerId, AccessLevel::Manage, AccessLevel::Edit, kFolder, kOwner},
      // No known owner: nobody is the owner, so the grant is judged on its level.
      {WorkspaceRole::Editor, std::nullopt, kOwnerId, AccessLevel::View, AccessLevel::Edit, kFolder, ""},
      {WorkspaceRole::Editor, kOwnerId, kOther, AccessLevel::Edit, AccessLevel::Edit, kFolder, ""},
      // Manage: from an admin or owner, or from a caller holding manage on the item.
      {WorkspaceRole::Editor, kOwnerId, kOther, AccessLevel::Manage, AccessLevel::Edit, kReport, kManage},
      {WorkspaceRole::Manager, kOwnerId, kOther, AccessLevel::Manage, AccessLevel::Edit, kFolder, kManage},
      {WorkspaceRole::Editor, kOwnerId, kOther, AccessLevel::Manage, AccessLevel::Manage, kFolder, ""},
      {WorkspaceRole::Admin, kOwnerId, kOther, AccessLevel::Manage, AccessLevel::Edit, kFolder, ""},
      // Admin: on a report from an admin or owner; never on a folder.
      {WorkspaceRole::Admin, kOwnerId, kOther, AccessLevel::Admin, AccessLevel::Admin, kReport, ""},
      {WorkspaceRole::Owner, kOwnerId, kOther, AccessLevel::Admin, AccessLevel::Admin, kReport, ""},
      {WorkspaceRole::Manager, kOwnerId, kOther, AccessLevel::Admin, AccessLevel::Manage, kReport, kAdmin},
      {WorkspaceRole::Owner, kOwnerId, kOther, AccessLevel::Admin, AccessLevel::Admin, kFolder, kAdmin},
      {WorkspaceRole::Admin, kOwnerId, kOther, AccessLevel::Admin, AccessLevel::Admin, kFolder, kAdmin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::account_role_text(c.role)) + " grants " +
                 std::string(core::access_level_text(c.granted)) + " to " + std::to_string(c.grantee) +
                 (c.kind == kReport ? " on a report" : " on a folder"));
    const auto refused = check_person_grant(c.role, c.owner, c.grantee, c.granted, c.own, c.kind);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused.has_value());
    } else {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 400);
      EXPECT_EQ(refused->code, "invalid");
      EXPECT_EQ(refused->message, c.refusal);
    }
  }
}

}  // namespace
}  // namespace tabrix::api
