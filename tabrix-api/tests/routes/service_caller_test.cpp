// The write-back service caller check on requests built in process: the order of its refusals,
// the role a principal acts with in the workspace it names, and the kinds it serves no caller for.
#include "routes/service_caller.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "tabrix-api/credentials/credential_policy.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api::service_caller_test {

/// What the check answers for `credential` on a request naming `query` and `requested_with`: the
/// caller as "workspace user role", or the refusal as "status message".
std::string answer(std::optional<RequestCredential> credential, std::string query,
                   std::optional<std::string> requested_with = "qzd") {
  // The check is called directly, with no server or router before it, so the captured id and the
  // path without /v1 are filled in by hand. A new request is built for each call, and nothing
  // carries over between cases.
  http::Request head{"PUT", "/v1/datasets/1/writeback/external" + query, 11, {}};
  // No value leaves the header out altogether. The default is the accepted value, so a case about
  // something else need not mention it.
  if (requested_with) head.fields.add("x-requested-with", *requested_with);
  http::MemoryBody body("");
  RouteRequest request{head,   "/datasets/1/writeback/external", {{"id", "1"}}, body, 1024, WRITEBACK_SERVICE,
                       engine::ReadScope::for_request(), std::move(credential)};
  auto caller = authorize_writeback_service_caller(request);
  if (!caller) return fmt::format("{} {}", caller.error().status, caller.error().message);
  return fmt::format("{} {} {}", caller->workspace, caller->user_id,
                     caller->role ? core::account_role_text(*caller->role) : "none");
}

// Workspace 7 has a membership with a role, while 8 stands in the tenants list alone. The
// difference lets one person show both ways to a role.
core::Principal member_of_seven_as_manager() {
  core::Principal person;
  person.user_id = 9;
  person.tenants = {7, 8};
  person.memberships = {core::Membership{7, core::AccountRole::Manager, std::nullopt, false, std::nullopt}};
  return person;
}

RequestCredential grant(core::Principal principal) { return RequestCredential(credential::ServiceGrant{std::move(principal)}); }

TEST(WritebackServiceCaller, TheWorkspaceIsAskedFirstThenTheFrontEndsHeaderExactly) {
  const core::Principal person = member_of_seven_as_manager();
  // Both the workspace and the header are missing here, and the refusal names the workspace: that
  // is what shows the order. An owner that is no number counts as none.
  EXPECT_EQ(answer(grant(person), "", std::nullopt), "403 send ?owner= the workspace");
  EXPECT_EQ(answer(grant(person), "?owner=seven"), "403 send ?owner= the workspace");
  EXPECT_EQ(answer(grant(person), "?tenant=7"), "403 send ?owner= the workspace") << "only owner names it";
  const std::string needs_header = "403 a local write-back service call needs x-requested-with: qzd";
  EXPECT_EQ(answer(grant(person), "?owner=7", std::nullopt), needs_header);
  // The header's value is compared as it stands: another case or a trailing blank is refused like
  // a missing header.
  EXPECT_EQ(answer(grant(person), "?owner=7", "QZD"), needs_header);
  EXPECT_EQ(answer(grant(person), "?owner=7", "qzd "), needs_header);
  EXPECT_EQ(answer(grant(person), "?owner=7"), "7 9 manager");
}

TEST(WritebackServiceCaller, TheRoleComesFromALinkAMembershipOrTheTenantsList) {
  const core::Principal person = member_of_seven_as_manager();
  EXPECT_EQ(answer(grant(person), "?owner=8"), "8 9 editor") << "listed in tenants only";
  // Workspace 9 is in neither the memberships nor the tenants list.
  EXPECT_EQ(answer(grant(person), "?owner=9"), "403 that workspace isn't one of yours");
  core::Principal link = person;
  // The link takes the place of the person's own standing. In 8 the caller drops from editor to
  // viewer, and 7 is refused although the membership there says manager.
  link.link = core::LinkScope{8, 3, std::nullopt, std::nullopt};
  EXPECT_EQ(answer(grant(link), "?owner=8"), "8 9 viewer");
  EXPECT_EQ(answer(grant(link), "?owner=7"), "403 that workspace isn't one of yours") << "a link's workspace only";
}

TEST(WritebackServiceCaller, OtherKindsHaveNoServiceCallerAndNoCredentialIsMissing) {
  // Owner and header are both in order, so the kind of credential alone decides. A person who
  // manages workspace 7 is refused, and so is a named grant for that same workspace.
  EXPECT_EQ(answer(RequestCredential(credential::Person{member_of_seven_as_manager()}), "?owner=7"),
            "500 this route has no write-back service caller");
  EXPECT_EQ(answer(RequestCredential(credential::NamedServiceGrant{"writeback", 7, std::nullopt}), "?owner=7"),
            "500 this route has no write-back service caller");
  EXPECT_EQ(answer(std::nullopt, "?owner=7"), "401 no report session (cookie) or token");
}

TEST(WritebackServiceCaller, ThePrincipalForTheAccessCheckListsTheOneWorkspaceWithTheCallersRole) {
  // The values are the workspace, the user and the role. The principal built from them gives no
  // level in 8, so an access check made with it can't reach beyond the workspace the call named.
  const core::Principal principal = service_caller_principal({7, 9, core::AccountRole::Editor});
  EXPECT_EQ(principal.user_id, 9u);
  EXPECT_EQ(principal.tenants, std::vector<std::uint64_t>{7});
  EXPECT_EQ(core::membership_level_of(principal, 7), core::AccountRole::Editor);
  EXPECT_EQ(core::membership_level_of(principal, 8), std::nullopt);
}

}  // namespace tabrix::api::service_caller_test
