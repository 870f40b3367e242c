// A saved query's summary: its members in order and the caller's rights by role.
#include "records/saved_query_summary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api::saved_query_summary_test {
namespace {

using core::AccountRole;
using core::json::Value;

// The workspace each summary in this test is asked for. Rights have to come from a membership in
// 7, so the membership in 8 further down stands for a member elsewhere.
constexpr std::uint64_t kTenant = 7;

// Builds a caller with at most one membership, in `kTenant`. An empty role adds none, so that
// caller is known by the user id alone until the test adds something.
core::Principal member(std::uint64_t user, std::optional<AccountRole> role) {
  core::Principal p;
  p.user_id = user;
  if (role) p.memberships.push_back({kTenant, *role, std::nullopt, false, std::nullopt});
  return p;
}

// The id, name and time are fixed; the folder and the owner are what the rights depend on. The 250
// left over after whole seconds in the milliseconds is what `updatedAt` shows as `.250Z`.
core::SavedQuerySummary query(core::SavedQueryFolder folder, std::uint64_t owner) {
  return {4, "Open orders", folder, owner, *core::UtcDateTime::from_unix_millis(1'714'557'600'250)};
}

// The exact text pins the member order once; the table then looks at the two rights alone.
TEST(SavedQuerySummary, MembersInOrderAndRightsByRole) {
  EXPECT_EQ(core::json::to_compact(saved_query_summary(query(core::SavedQueryFolder::Shared, 1),
                                                       member(1, AccountRole::Editor), kTenant)),
            R"({"savedQueryId":4,"name":"Open orders","folder":"shared","ownerUserId":1,)"
            R"("updatedAt":"2024-05-01T10:00:00.250Z","canSave":true,"canDelete":true})");

  // Same user and the strongest role used here, but with a link scope added: the link takes away
  // saving even from the query's owner, while deleting stays.
  core::Principal link = member(1, AccountRole::Owner);
  link.link = core::LinkScope{kTenant, 9, std::nullopt, std::nullopt};
  core::Principal listed_only = member(1, std::nullopt);
  listed_only.tenants = {kTenant};
  core::Principal elsewhere = member(1, std::nullopt);
  elsewhere.memberships.push_back({8, AccountRole::Owner, std::nullopt, false, std::nullopt});
  struct Case {
    const char* name;
    core::SavedQueryFolder folder;
    core::Principal caller;
    bool can_save;
    bool can_delete;
  };
  using enum core::SavedQueryFolder;
  // The loop makes user 1 the owner of each query, so `member(2, ...)` is someone else. In the
  // shared folder an editor saves as the owner but not as user 2, and a viewer who owns the query
  // may still delete it. In `Mine` ownership decides: the viewer who owns it gets both rights, an
  // admin who does not gets neither.
  const Case cases[] = {
      {"the editor who owns a shared query", Shared, member(1, AccountRole::Editor), true, true},
      {"another editor", Shared, member(2, AccountRole::Editor), false, false},
      {"an admin", Shared, member(2, AccountRole::Admin), true, true},
      {"an owner of the workspace", Shared, member(2, AccountRole::Owner), true, true},
      {"a manager", Shared, member(2, AccountRole::Manager), false, false},
      {"its owner, now a viewer", Shared, member(1, AccountRole::Viewer), false, true},
      {"its owner, listed in tenants only", Shared, listed_only, true, true},
      {"its owner, a member elsewhere only", Shared, elsewhere, false, true},
      {"its owner through a public link", Shared, link, false, true},
      {"its owner, in mine", Mine, member(1, AccountRole::Viewer), true, true},
      {"an admin, in another's mine", Mine, member(2, AccountRole::Admin), false, false},
  };
  for (const Case& c : cases) {
    const Value summary = saved_query_summary(query(c.folder, 1), c.caller, kTenant);
    EXPECT_EQ(*summary.if_object()->find("canSave")->if_bool(), c.can_save) << c.name;
    EXPECT_EQ(*summary.if_object()->find("canDelete")->if_bool(), c.can_delete) << c.name;
  }
}

}  // namespace
}  // namespace tabrix::api::saved_query_summary_test
