// Access denials answered as 403s, and the levels a person may grant a group.

#include "access/access_denial.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::api {
namespace {

using core::AccessLevel;

// Checks both ways a denial is answered, the bare error and the one wrapped in a result. The body
// is compared as complete JSON text, so a changed field order, code or sentence fails as well as a
// changed status.
TEST(AccessDenial, EachDenialIsA403WithItsSentence) {
  const std::pair<AccessDenial, std::string_view> cases[] = {
      {{auth::NeedsLevel{AccessLevel::View}}, "needs view permission"},
      {{auth::NeedsLevel{AccessLevel::Edit}}, "needs edit permission"},
      {{auth::NeedsLevel{AccessLevel::Manage}}, "needs manage permission"},
      {{auth::NeedsLevel{AccessLevel::Admin}}, "needs admin permission"},
      {{auth::NotMember{}}, "not a member of this tenant"},
      {{auth::NoPermission{}}, "no permission on this item"},
  };
  for (const auto& [denial, text] : cases) {
    const ApiError e = access_denied_error(denial);
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.body_text(), R"({"error":"forbidden","message":")" + std::string(text) + R"("})");
    const auto as_result = access_denied_result<int>(denial);
    // Ends the test on a result that holds a value, since the next line reads its error.
    ASSERT_FALSE(as_result);
    EXPECT_EQ(as_result.error().body_text(), e.body_text());
  }
}

// Unlike an access denial, a level that may not be granted is answered as a 400 with the code
// "invalid".
TEST(AccessDenial, GrantLevelsByRoleAndOwnLevel) {
  constexpr std::string_view kManage = "granting manage needs manage on this item";
  constexpr std::string_view kAdmin = "grant a group view, edit or manage; admin is an account role";
  struct Case {
    WorkspaceRole role;
    AccessLevel granted;
    AccessLevel own;
    std::string_view refusal;  // empty: allowed
  };
  // Granting manage takes an own level of manage or higher, except for admins and owners, who may
  // do it with view. Admin is refused even to an owner whose own level is admin. View and edit
  // need nothing more: a guest with view may grant edit.
  const Case cases[] = {
      {WorkspaceRole::Manager, AccessLevel::Manage, AccessLevel::Edit, kManage},
      {WorkspaceRole::Manager, AccessLevel::Manage, AccessLevel::Manage, ""},
      {WorkspaceRole::Guest, AccessLevel::Manage, AccessLevel::Admin, ""},
      {WorkspaceRole::Guest, AccessLevel::Manage, AccessLevel::View, kManage},
      {WorkspaceRole::Admin, AccessLevel::Manage, AccessLevel::View, ""},
      {WorkspaceRole::Owner, AccessLevel::Manage, AccessLevel::View, ""},
      {WorkspaceRole::Owner, AccessLevel::Admin, AccessLevel::Admin, kAdmin},
      {WorkspaceRole::Guest, AccessLevel::Admin, AccessLevel::View, kAdmin},
      {WorkspaceRole::Guest, AccessLevel::View, AccessLevel::View, ""},
      {WorkspaceRole::Guest, AccessLevel::Edit, AccessLevel::View, ""},
  };
  for (const Case& c : cases) {
    const auto refused = check_grant_level(c.role, c.granted, c.own);
    // Names the role and the granted level in a failure; rows that differ only in the own level
    // share this trace.
    SCOPED_TRACE(std::string(core::account_role_text(c.role)) + " grants " +
                 std::string(core::access_level_text(c.granted)));
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused.has_value());
    } else {
      // Guards the reads below: without a refusal the test stops here instead of reading an empty
      // optional.
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 400);
      EXPECT_EQ(refused->code, "invalid");
      EXPECT_EQ(refused->message, c.refusal);
    }
  }
}

}  // namespace
}  // namespace tabrix::api
