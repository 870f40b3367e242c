// Report and embed token claims turned into principals: links and memberships, the cell rules, the
// revocations, and the narrowing of an embed to its one workspace. Claims are written as the JSON an
// issuer signs and principals shown in their JSON form, so each row reads as token in, person out.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-auth/claims.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "trust_fixture.hpp"

namespace tabrix::auth {
namespace {

namespace json = core::json;

// The revocation times are set around this second. The rows spell it out as 1700000000 inside
// their JSON, so a change here has to be made there too.
constexpr std::int64_t kIssued = 1'700'000'000;

// Reads the claim with the token claim dialect, so the rows can write an id as a number or as a
// text. On bad JSON it records a failure and goes on with a null value or an empty T, so the row
// then fails by its text and the table runs on.
template <class T>
T claim_from(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  auto read = json::read_json_value<T>(value ? *value : json::Value(), core::kTokenClaimDialect);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().to_string());
  return read ? std::move(*read) : T{};
}

// A check's value in its JSON form, or its refusal's text.
template <class T>
std::string outcome(const std::expected<T, TokenError>& result) {
  if (!result) return result.error().to_string();
  // The cell checks succeed without a value, and there is no JSON form to write for void, so the
  // branch has to be chosen at compile time.
  if constexpr (std::is_void_v<T>)
    return "ok";
  else
    return json::write_json_text(*result);
}

// One conversion: the claim's JSON, and the JSON or refusal text that outcome() must give for it.
struct ClaimRow {
  std::string_view claim;
  std::string_view shown;
};

// An id may be a number or a text, even with a plus sign: "+3" becomes 3. A group id of 0 and a
// cell of blanks vanish from the result, and a cell is trimmed, here of a space and a newline.
// 18446744073709551616 is 2^64, one more than a 64-bit id can hold. The refusal says "user id"
// whichever id was wrong.
TEST(LinkScopeFromClaim, ConvertsInOrderAndDropsEmptyParts) {
  const ClaimRow rows[] = {
      {R"({"tenantId":"+3","reportId":9,"groupId":0,"cell":"  "})", R"({"tenantId":3,"reportId":9})"},
      {R"({"tenantId":3,"reportId":"9","groupId":"4","cell":" eu-1\n"})",
       R"({"tenantId":3,"reportId":9,"groupId":4,"cell":"eu-1"})"},
      // The group is converted first, then the workspace and the report.
      {R"({"tenantId":"x","reportId":"y","groupId":"z"})", "malformed token: 'z' is not a user id"},
      {R"({"tenantId":"x","reportId":"y"})", "malformed token: 'x' is not a user id"},
      {R"({"tenantId":3,"reportId":"18446744073709551616"})",
       "malformed token: '18446744073709551616' is not a user id"},
  };
  for (const ClaimRow& row : rows)
    EXPECT_EQ(outcome(link_scope_from_claim(claim_from<core::LinkClaim>(row.claim))), row.shown) << row.claim;
}

// The rows with two faults fix the order of the checks: tenantId, then role, then ownerId. So "-1"
// is reported before "Boss", and "Boss" before "4x". Case is folded for the role alone: "OWNER"
// becomes "owner" while the cell "EU" stays as it is. The cell is trimmed but the role is not, so
// " Manager" is refused.
TEST(MembershipFromClaim, RolesKeepTheirTextButNotTheirCase) {
  const ClaimRow rows[] = {
      {R"({"tenantId":"+42","role":"Manager","ownerId":0,"cell":" eu ","saveAsDataset":true})",
       R"({"tenantId":42,"role":"manager","saveAsDataset":true,"cell":"eu"})"},
      {R"({"tenantId":1,"role":"OWNER","ownerId":"7","cell":"EU"})",
       R"({"tenantId":1,"role":"owner","ownerId":7,"cell":"EU"})"},
      {R"({"tenantId":1,"role":" Manager"})", "invalid token: unknown account role ' Manager'"},
      // The refusal quotes the role as the issuer wrote it.
      {R"({"tenantId":1,"role":"Boss"})", "invalid token: unknown account role 'Boss'"},
      {R"({"tenantId":"-1","role":"Boss"})", "malformed token: '-1' is not a user id"},
      {R"({"tenantId":1,"role":"Boss","ownerId":"4x"})", "invalid token: unknown account role 'Boss'"},
      {R"({"tenantId":1,"role":"viewer","ownerId":"4x"})", "malformed token: '4x' is not a user id"},
      {R"({"tenantId":"","role":"viewer"})", "malformed token: '' is not a user id"},
  };
  for (const ClaimRow& row : rows)
    EXPECT_EQ(outcome(membership_from_claim(claim_from<core::MembershipClaim>(row.claim))), row.shown) << row.claim;
}

// Users 9 and 0 are revoked after kIssued, client "desk" too; client "late" only at kIssued.
struct ClaimTrust : ::testing::Test {
  // A token is stale when its iat lies before the revocation time, not when it equals it. With iat
  // 1700000000, user 9 and client "desk" (revoked at 1700000001) are refused and client "late"
  // (revoked at 1700000000) passes. User 0 is in the list because a public link is tested under
  // that id.
  ClaimTrust() {
    const auto after = core::UtcDateTime::from_unix_seconds(kIssued + 1).value();
    const auto at = core::UtcDateTime::from_unix_seconds(kIssued).value();
    install_trust_blob(*f.trust, {{}, {{9, after}, {0, after}}, {{"desk", after}, {"late", at}}}, "e");
  }

  // Runs claims through the report path with no Ask scope handed in. Without a served cell the
  // settings name none, and the cell is then not compared.
  std::string report(std::string_view claims, std::optional<std::string_view> served = std::nullopt) const {
    return outcome(principal_from_report_claims(claim_from<core::ReportClaims>(claims), std::nullopt, *f.trust,
                                                set_served_cell({}, served)));
  }
  // The same for the embed path, which takes no Ask scope.
  std::string embed(std::string_view claims, std::optional<std::string_view> served = std::nullopt) const {
    return outcome(
        principal_from_embed_claims(claim_from<core::ReportClaims>(claims), *f.trust, set_served_cell({}, served)));
  }

  // Built before the constructor's body runs, which fills its trust store. GoogleTest makes a new
  // fixture object for each test, so no test sees another's changes.
  test::TrustFixture f;
};

// One token and its outcome. The claims and the expected text are owned strings, because some rows
// put them together at run time from person_with() or a shared prefix.
struct PrincipalRow {
  std::string_view what;
  std::string claims;
  std::optional<std::string_view> served;
  std::string shown;
};

// The first row shows what is left alone: tenants keep their order and their duplicate, and jti
// keeps its blanks. Its ask and embed claims leave no trace in the person, not even the embed's
// zero ids. Rows with two faults fix the order: revocation, then tenants, then memberships. For a
// link the cell comes before revocation, since the rows with a wrong or absent cell have iat 1 and
// would otherwise be stale. An exp before iat is accepted here, so lifetimes are not this
// function's check.
TEST_F(ClaimTrust, ReportClaimsMakeAPerson) {
  const PrincipalRow rows[] = {
      {"a person, ids as texts and numbers, in claim order",
       R"({"sub":"+42","name":"Ann","jti":" j ","tenants":[4,"3","4"],"iat":1700000000,"exp":1700000600,)"
       R"("memberships":[{"tenantId":5,"role":"Admin","ownerId":"8","cell":" eu "},{"tenantId":2,"role":"guest"}],)"
       R"("embed":{"tenantId":0,"reportId":0},"ask":{"zororudId":1,"tenantId":5},"wb":null})",
       std::nullopt,
       R"({"userId":42,"name":"Ann","tenants":[4,3,4],"memberships":[{"tenantId":5,"role":"admin","ownerId":8,)"
       R"("cell":"eu"},{"tenantId":2,"role":"guest"}],"iat":1700000000,"exp":1700000600,"jti":" j "})"},
      {"memberships are not cell-checked here", R"({"sub":1,"iat":1,"exp":2,"memberships":[{"tenantId":5,"role":"viewer"}]})",
       "eu", R"({"userId":1,"name":"","tenants":[],"memberships":[{"tenantId":5,"role":"viewer"}],"iat":1,"exp":2,"jti":""})"},
      {"user 0", R"({"sub":0,"iat":1,"exp":2})", std::nullopt, "invalid token: user id 0 is not a user"},
      {"user 0 as text", R"({"sub":"0","iat":1,"exp":2})", std::nullopt, "invalid token: user id 0 is not a user"},
      {"a signed sub", R"({"sub":"-1","iat":1,"exp":2})", std::nullopt, "malformed token: '-1' is not a user id"},
      {"a link's sub is never read",
       R"({"sub":"nobody","iat":1700000001,"exp":2,"tenants":[3],"link":{"tenantId":3,"reportId":"9","groupId":0,"cell":" eu "}})",
       "eu", R"({"userId":0,"name":"","tenants":[3],"memberships":[],"link":{"tenantId":3,"reportId":9,"cell":"eu"},)"
             R"("iat":1700000001,"exp":2,"jti":""})"},
      {"a link of another cell", R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":3,"reportId":9,"cell":"EU"}})", "eu",
       "this workspace lives in cell 'EU', not in this Report API's cell 'eu'"},
      {"a link without a cell", R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":3,"reportId":9}})", "eu",
       "the token names no cell for this workspace; this Report API serves cell 'eu'"},
      {"a revoked user", R"({"sub":9,"iat":1700000000,"exp":2})", std::nullopt, "token is stale; fetch a new one"},
      {"revocation before the ids that follow", R"({"sub":9,"iat":1700000000,"exp":2,"tenants":["4x"]})", std::nullopt,
       "token is stale; fetch a new one"},
      {"a revoked user after the revocation", R"({"sub":9,"iat":1700000001,"exp":2})", std::nullopt,
       R"({"userId":9,"name":"","tenants":[],"memberships":[],"iat":1700000001,"exp":2,"jti":""})"},
      {"a link is tested as user 0", R"({"sub":5,"iat":1700000000,"exp":2,"link":{"tenantId":3,"reportId":9}})",
       std::nullopt, "token is stale; fetch a new one"},
      {"tenants before memberships", R"({"sub":1,"iat":1,"exp":2,"tenants":[""],"memberships":[{"tenantId":1,"role":"x"}]})",
       std::nullopt, "malformed token: '' is not a user id"},
      {"a bad role", R"({"sub":1,"iat":1,"exp":2,"memberships":[{"tenantId":1,"role":"viewer"},{"tenantId":2,"role":"x"}]})",
       std::nullopt, "invalid token: unknown account role 'x'"},
  };
  // The row's description is printed on a mismatch, and EXPECT lets the others run.
  for (const PrincipalRow& row : rows) EXPECT_EQ(report(row.claims, row.served), row.shown) << row.what;
}

// The claims here carry no ask, so the scope on the person can only come from the argument. An ask
// written in the claims is not picked up by itself, as the first row of ReportClaimsMakeAPerson
// shows.
TEST_F(ClaimTrust, AnAskScopeHandedInIsKept) {
  const core::AskScope ask{1, 5, {{12, {"a"}}}, true, "s"};
  const auto person = principal_from_report_claims(claim_from<core::ReportClaims>(R"({"sub":1,"iat":1,"exp":2})"),
                                                   ask, *f.trust, {});
  // Must stop the test on failure, because the next line reads through the result.
  ASSERT_TRUE(person);
  EXPECT_EQ(person->ask, ask);
}

// A person in workspace 3 as admin (owner 8), 4 as guest, 6 as owner, 7 only through `tenants`.
constexpr std::string_view kPerson =
    R"("sub":42,"name":"Ann","jti":"j","iat":1700000000,"exp":1700000600,"tenants":[7,3],"memberships":[)"
    R"({"tenantId":3,"role":"admin","ownerId":8,"cell":" eu ","saveAsDataset":true},{"tenantId":4,"role":"guest"},)"
    R"({"tenantId":6,"role":"owner","ownerId":1}])";

// kPerson is a list of members without braces, so this adds them and puts a comma in only when
// more members follow; a trailing comma would not be JSON.
std::string person_with(std::string_view more) {
  return "{" + std::string(kPerson) + (more.empty() ? "" : ",") + std::string(more) + "}";
}

// Whatever the person holds elsewhere, the result has one tenant and one membership, both for the
// embed's workspace. Admin and owner drop to viewer, a guest stays a guest, and saveAsDataset is
// gone. The admin's membership keeps its ownerId 8, the owner's loses its ownerId. Workspace 7 is
// known only through tenants, so it gets a viewer membership without a cell, which passes only
// when no cell is served. The cell is trimmed but compared with its case: "eu" is not "EU".
TEST_F(ClaimTrust, AnEmbedThroughAPersonIsNarrowedToItsWorkspace) {
  // Ends right after the embed key, so each row that uses it adds the scope object and the brace
  // that closes the principal.
  const std::string narrowed = R"({"userId":42,"name":"Ann","tenants":[3],"memberships":[{"tenantId":3,"role":"viewer",)"
                               R"("ownerId":8,"cell":"eu"}],"iat":1700000000,"exp":1700000600,"jti":"j","embed":)";
  // In the scope, clientId and origins are trimmed, a blank origin is dropped, a text groupId
  // becomes a number and a bookmarkId of 0 disappears. The client's revocation is tested on the
  // trimmed id, so " desk " is found, and before the person is read: that row has sub 0 and still
  // answers stale.
  const PrincipalRow rows[] = {
      {"an admin becomes a viewer, the scope cleaned",
       person_with(R"("embed":{"tenantId":3,"reportId":"9","clientId":" c-1 ","origins":[" https://a.test ","  ",)"
                   R"("https://b.test"],"groupId":"5","bookmarkId":0})"),
       "eu",
       narrowed + R"({"tenantId":3,"reportId":9,"clientId":"c-1","origins":["https://a.test","https://b.test"],"groupId":5}})"},
      {"a guest stays a guest", person_with(R"("embed":{"tenantId":4,"reportId":9,"bookmarkId":2})"), std::nullopt,
       R"({"userId":42,"name":"Ann","tenants":[4],"memberships":[{"tenantId":4,"role":"guest"}],"iat":1700000000,)"
       R"("exp":1700000600,"jti":"j","embed":{"tenantId":4,"reportId":9,"bookmarkId":2}})"},
      {"an owner is not named as the owner", person_with(R"("embed":{"tenantId":6,"reportId":9})"), std::nullopt,
       R"({"userId":42,"name":"Ann","tenants":[6],"memberships":[{"tenantId":6,"role":"viewer"}],"iat":1700000000,)"
       R"("exp":1700000600,"jti":"j","embed":{"tenantId":6,"reportId":9}})"},
      {"an editor through tenants, no served cell", person_with(R"("embed":{"tenantId":7,"reportId":9})"), std::nullopt,
       R"({"userId":42,"name":"Ann","tenants":[7],"memberships":[{"tenantId":7,"role":"viewer"}],"iat":1700000000,)"
       R"("exp":1700000600,"jti":"j","embed":{"tenantId":7,"reportId":9}})"},
      {"an editor through tenants names no cell", person_with(R"("embed":{"tenantId":7,"reportId":9})"), "eu",
       "the token names no cell for this workspace; this Report API serves cell 'eu'"},
      {"the membership's cell differs in case", person_with(R"("embed":{"tenantId":3,"reportId":9})"), "EU",
       "this workspace lives in cell 'eu', not in this Report API's cell 'EU'"},
      {"not the person's workspace", person_with(R"("embed":{"tenantId":5,"reportId":9})"), std::nullopt,
       "invalid token: an embed token's tenant is not one of the user's"},
      {"a revoked client, before the person is read",
       R"({"sub":0,"iat":1700000000,"exp":2,"embed":{"tenantId":3,"reportId":9,"clientId":" desk "}})", std::nullopt,
       "token is stale; fetch a new one"},
      {"a client revoked at the token's second",
       person_with(R"("embed":{"tenantId":3,"reportId":9,"clientId":"late"})"), std::nullopt,
       narrowed + R"({"tenantId":3,"reportId":9,"clientId":"late"}})"},
      {"the person's own checks", R"({"sub":0,"iat":1,"exp":2,"embed":{"tenantId":3,"reportId":9}})", std::nullopt,
       "invalid token: user id 0 is not a user"},
  };
  for (const PrincipalRow& row : rows) EXPECT_EQ(embed(row.claims, row.served), row.shown) << row.what;
}

// Rows with two faults fix the order. An ask or wb claim is refused first, then a missing embed,
// then ids that don't parse, with the report before the group. Zero ids come next, ahead of a
// blank clientId, and a group needs a client. With a link, differing reports are named before the
// client that a link's embed may not have.
TEST_F(ClaimTrust, EmbedClaimsAreCheckedInOrder) {
  // A groupId of 0 counts as no group, so that row gets past the client rule and fails only at the
  // membership. In the link row that succeeds, tenants stays [5] although the embed is for
  // workspace 3, since a link is not narrowed; its sub "x" is not read, and its iat is late enough
  // for the revocation of user 0.
  const PrincipalRow rows[] = {
      {"a write-back claim", R"({"sub":1,"iat":1,"exp":2,"wb":{"runId":1,"tenantId":2,"datasetId":3,"invokerUserId":4}})",
       std::nullopt, "invalid token: an embed token is not an Ask or write-back token"},
      {"an Ask claim, before the missing embed", R"({"sub":1,"iat":1,"exp":2,"ask":{"zororudId":1,"tenantId":2}})",
       std::nullopt, "invalid token: an embed token is not an Ask or write-back token"},
      {"no embed claim", R"({"sub":1,"iat":1,"exp":2})", std::nullopt, "invalid token: an embed token needs an embed claim"},
      {"a bad id", R"({"sub":1,"iat":1,"exp":2,"embed":{"tenantId":3,"reportId":"9x","groupId":"y"}})", std::nullopt,
       "malformed token: '9x' is not a user id"},
      {"a zero report", R"({"sub":1,"iat":1,"exp":2,"embed":{"tenantId":3,"reportId":"0","clientId":" "}})",
       std::nullopt, "invalid token: an embed token's ids must not be 0"},
      {"a blank client without a group", R"({"sub":1,"iat":1,"exp":2,"embed":{"tenantId":3,"reportId":9,"clientId":"  "}})",
       std::nullopt, "invalid token: an embed token's clientId must not be blank"},
      {"a group without a client", R"({"sub":1,"iat":1,"exp":2,"embed":{"tenantId":3,"reportId":9,"groupId":5}})",
       std::nullopt, "invalid token: an embed token's groupId needs a clientId"},
      {"group 0 is none", R"({"sub":1,"iat":1,"exp":2,"embed":{"tenantId":3,"reportId":9,"groupId":0}})", std::nullopt,
       "invalid token: an embed token's tenant is not one of the user's"},
      {"a link to another report, with a client",
       R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":3,"reportId":8},"embed":{"tenantId":3,"reportId":9,"clientId":"c"}})",
       std::nullopt, "invalid token: an embed token's link and embed name different reports"},
      {"a link's embed with a client",
       R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":3,"reportId":9},"embed":{"tenantId":3,"reportId":9,"clientId":"c"}})",
       std::nullopt, "invalid token: a public link's embed names no client or group"},
      {"a link's bad id", R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":"t","reportId":9},"embed":{"tenantId":3,"reportId":9}})",
       std::nullopt, "malformed token: 't' is not a user id"},
      {"a link's embed is not narrowed",
       R"({"sub":"x","iat":1700000001,"exp":2,"tenants":[5],"link":{"tenantId":3,"reportId":9,"cell":"eu"},)"
       R"("embed":{"tenantId":"3","reportId":9,"origins":["o"]}})",
       "eu", R"({"userId":0,"name":"","tenants":[5],"memberships":[],"link":{"tenantId":3,"reportId":9,"cell":"eu"},)"
             R"("iat":1700000001,"exp":2,"jti":"","embed":{"tenantId":3,"reportId":9,"origins":["o"]}})"},
      {"a link's embed of another cell",
       R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":3,"reportId":9},"embed":{"tenantId":3,"reportId":9}})", "eu",
       "the token names no cell for this workspace; this Report API serves cell 'eu'"},
  };
  for (const PrincipalRow& row : rows) EXPECT_EQ(embed(row.claims, row.served), row.shown) << row.what;
}

// Both principals are built with no served cell, so building them refuses nothing over cells and
// each row tests check_token_cell or check_session_cell alone. The first asks about one workspace,
// the second whether the token has any workspace in the served cell.
TEST_F(ClaimTrust, TheCellRulesOfAPrincipal) {
  const auto person = principal_from_report_claims(claim_from<core::ReportClaims>(person_with("")),
                                                   std::nullopt, *f.trust, {});
  // iat is one second after kIssued, because at kIssued the revocation of user 0 would refuse the
  // link. The membership in cell "eu" is there to show that a link's memberships are left out of
  // both checks.
  const auto link = principal_from_report_claims(
      claim_from<core::ReportClaims>(
          R"({"sub":1,"iat":1700000001,"exp":2,"link":{"tenantId":3,"reportId":9,"cell":"us"},"memberships":[{"tenantId":4,"role":"owner","cell":"eu"}]})"),
      std::nullopt, *f.trust, {});
  // Has to come before the table, whose rows dereference both results while it is being built.
  ASSERT_TRUE(person && link);
  // Default settings name no served cell, and with them both checks accept a token that names
  // none.
  const ClaimSettings none;
  const ClaimSettings eu = set_served_cell({}, "eu");
  const ClaimSettings us = set_served_cell({}, "us");
  const std::string no_cell = "the token names no cell for this workspace; this Report API serves cell 'eu'";
  // Here shown is what the check gave and expected is the text it must equal, unlike PrincipalRow,
  // where shown is the expected text. The outcomes are computed as the table is filled, so the
  // loop only compares. For a session one match is enough: workspace 3 is in "eu", and that
  // workspaces 4 and 6 name no cell does no harm.
  struct Row {
    std::string_view what;
    std::string shown;
    std::string_view expected;
  } rows[] = {
      {"no served cell, no cell named", outcome(check_token_cell(none, *person, 7)), "ok"},
      {"a membership's trimmed cell", outcome(check_token_cell(eu, *person, 3)), "ok"},
      {"a membership without a cell", outcome(check_token_cell(eu, *person, 4)), no_cell},
      {"only in tenants", outcome(check_token_cell(eu, *person, 7)), no_cell},
      {"another cell", outcome(check_token_cell(us, *person, 3)),
       "this workspace lives in cell 'eu', not in this Report API's cell 'us'"},
      {"the link's workspace", outcome(check_token_cell(us, *link, 3)), "ok"},
      {"a link's memberships give no cell", outcome(check_token_cell(eu, *link, 4)), no_cell},
      {"session: no served cell", outcome(check_session_cell(none, *person)), "ok"},
      {"session: one membership in the cell", outcome(check_session_cell(eu, *person)), "ok"},
      {"session: none in the cell", outcome(check_session_cell(us, *person)),
       "the token names no workspace in this Report API's cell 'us'"},
      {"session: a link's own cell", outcome(check_session_cell(us, *link)), "ok"},
      {"session: a link's memberships do not count", outcome(check_session_cell(eu, *link)),
       "the token names no workspace in this Report API's cell 'eu'"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.shown, row.expected) << row.what;
}

}  // namespace
}  // namespace tabrix::auth
