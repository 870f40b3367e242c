// The launch key narrowed by the front end's headers: each refusal in order with its exact answer,
// and what a local Ask adds to the request's own copy of the desktop person.
#include "credentials/local_narrowing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace tabrix::api {
namespace {

// The desktop person: owner of 9, viewer of 3, editor of 5 through `tenants` alone.
core::Principal desktop_person() {
  core::Principal p;
  p.user_id = 1;
  p.name = "You";
  // Workspace 5 must stay out of the memberships below: the first Ask case relies on it to see an
  // editor membership added, and the write-back test clears this list to make the person a
  // stranger there.
  p.tenants = {5};
  p.memberships = {{9, core::AccountRole::Owner, std::nullopt, false, std::nullopt},
                   {3, core::AccountRole::Viewer, 9, false, "eu"}};
  return p;
}

// Encodes without checking, so that the tests can also wrap text that doesn't read as a scope or
// claim.
std::string header_of(std::string_view json) { return core::encode_base64url(json); }

// Passing 0 for either id gives JSON that is well formed but is refused as a scope that doesn't
// read.
std::string ask_json(std::uint64_t tenant, std::uint64_t zororud = 11) {
  return R"({"zororudId":)" + std::to_string(zororud) + R"(,"tenantId":)" + std::to_string(tenant) +
         R"(,"datasets":{"12":["a"]},"rowsAllowed":true,"sessionId":null})";
}

// A request to `target`, with "x-requested-with" unless `requested_with` is empty.
ListedRequestHead front_end_head(std::string target, std::string_view requested_with = "qzd") {
  std::vector<std::pair<std::string, std::string>> fields;
  // The name is sent in mixed case and still found, while the value has to match exactly: "QZD" is
  // refused below. An empty value leaves the header out altogether.
  if (!requested_with.empty()) fields.emplace_back("X-Requested-With", requested_with);
  return ListedRequestHead(std::move(target), std::move(fields));
}

// One request to a narrowing check and what it answers.
struct NarrowingRow {
  std::string_view what;
  std::string target;
  std::string header;
  std::string requested_with;
  std::string shown;
};

// A refusal's status and body, or the person's memberships and Ask written out.
std::string shown(const std::expected<core::Principal, ApiError>& r) {
  if (!r) return std::to_string(r.error().status) + " " + r.error().body_text();
  // The memberships and the Ask are joined by one space, which is why the expected texts below
  // have a space after the closing bracket.
  return core::json::write_json_text(r->memberships) + " " + core::json::write_json_text(r->ask);
}

// The header is read first: the "not base64url" row also lacks x-requested-with, yet is answered
// for the scope. Whether the workspace is the person's comes after the owner check, so the row for
// workspace 8 sends a matching owner=8 to get that far.
TEST(LocalAskScope, RefusalsInOrderAndTheMembershipItAdds) {
  const std::string refused = R"(403 {"error":"delegation","message":")";
  const std::string code = R"(","code":"delegation"})";
  const std::string scope_of_5 = R"({"zororudId":11,"tenantId":5,"datasets":{"12":["a"]},"rowsAllowed":true,"sessionId":null})";
  // Padding is accepted at the end of the header ("==") but not inside it, and white space may
  // follow the JSON while a second value may not. The owner is compared as a number without
  // unescaping: +3 counts as 3, but %35 does not count as 5. With owner=3&owner=5 the first one
  // decides, so an Ask for 5 is refused.
  const NarrowingRow rows[] = {
      {"a workspace only in tenants gains an editor membership", "/v1/q?owner=5", header_of(ask_json(5)), "qzd",
       R"([{"tenantId":9,"role":"owner"},{"tenantId":3,"role":"viewer","ownerId":9,"cell":"eu"},)"
       R"({"tenantId":5,"role":"editor"}] )" + scope_of_5},
      {"a member keeps the membership", "/v1/q?owner=+3", header_of(ask_json(3)) + "==", "qzd",
       R"([{"tenantId":9,"role":"owner"},{"tenantId":3,"role":"viewer","ownerId":9,"cell":"eu"}] )"
       R"({"zororudId":11,"tenantId":3,"datasets":{"12":["a"]},"rowsAllowed":true,"sessionId":null})"},
      {"white space after the JSON", "/v1/q?owner=5", header_of(ask_json(5) + " \n"), "qzd",
       R"([{"tenantId":9,"role":"owner"},{"tenantId":3,"role":"viewer","ownerId":9,"cell":"eu"},)"
       R"({"tenantId":5,"role":"editor"}] )" + scope_of_5},
      {"not base64url", "/v1/q?owner=5", "e30=x", "", refused + "the local Ask scope doesn't read" + code},
      {"padded base64", "/v1/q?owner=5", core::encode_base64url(ask_json(5)).insert(4, "="), "qzd",
       refused + "the local Ask scope doesn't read" + code},
      {"not visible ASCII", "/v1/q?owner=5", header_of(ask_json(5)) + "\x7f", "qzd",
       refused + "the local Ask scope doesn't read" + code},
      {"no question", "/v1/q?owner=5", header_of(ask_json(5, 0)), "qzd", refused + "the local Ask scope doesn't read" + code},
      {"no workspace", "/v1/q?owner=0", header_of(ask_json(0)), "qzd", refused + "the local Ask scope doesn't read" + code},
      {"something after the scope", "/v1/q?owner=5", header_of(ask_json(5) + "{}"), "qzd",
       refused + "the local Ask scope doesn't read" + code},
      {"no x-requested-with", "/v1/q?owner=5", header_of(ask_json(5)), "", refused + "a local Ask needs x-requested-with: qzd" + code},
      {"x-requested-with in capitals", "/v1/q?owner=5", header_of(ask_json(5)), "QZD",
       refused + "a local Ask needs x-requested-with: qzd" + code},
      {"no owner", "/v1/q?tenant=5", header_of(ask_json(5)), "qzd",
       refused + "a local Ask works only in tenant 5: send ?owner=5" + code},
      {"an escaped owner", "/v1/q?owner=%35", header_of(ask_json(5)), "qzd",
       refused + "a local Ask works only in tenant 5: send ?owner=5" + code},
      {"another owner first", "/v1/q?owner=3&owner=5", header_of(ask_json(5)), "qzd",
       refused + "a local Ask works only in tenant 5: send ?owner=5" + code},
      {"not the person's", "/v1/q?owner=8", header_of(ask_json(8)), "qzd",
       refused + "a local Ask's tenant isn't one of yours" + code},
  };
  // One person serves all the rows, so a change made by one call would show in the later rows and
  // in the comparison at the end.
  const core::Principal published = desktop_person();
  for (const auto& row : rows)
    EXPECT_EQ(shown(local_ask_scope(front_end_head(row.target, row.requested_with), published, row.header)), row.shown)
        << row.what;
  EXPECT_EQ(published, desktop_person()) << "the published person is never changed";
}

// The link takes the place of the person's own workspaces when the Ask is checked. Workspace 4,
// which is in neither list, is let in as viewer, and workspace 9 is refused although the person
// owns it. The memberships already there are still written out unchanged.
TEST(LocalAskScope, APersonThroughALinkHasOnlyTheLinksWorkspace) {
  core::Principal linked = desktop_person();
  linked.link = core::LinkScope{4, 40, std::nullopt, std::nullopt};
  EXPECT_EQ(shown(local_ask_scope(front_end_head("/v1/q?owner=4"), linked, header_of(ask_json(4)))),
            R"([{"tenantId":9,"role":"owner"},{"tenantId":3,"role":"viewer","ownerId":9,"cell":"eu"},)"
            R"({"tenantId":4,"role":"viewer"}] {"zororudId":11,"tenantId":4,"datasets":{"12":["a"]},)"
            R"("rowsAllowed":true,"sessionId":null})");
  // error() is taken without a check, which holds because this call has to be refused.
  EXPECT_EQ(local_ask_scope(front_end_head("/v1/q?owner=9"), linked, header_of(ask_json(9))).error().message,
            "a local Ask's tenant isn't one of yours");
}

// The default action id is 32 lowercase hex digits, the form that the claim needs. invokerEmail is
// left out on purpose of the first case, which expects it back as an empty text.
std::string writeback_json(std::string_view action = "0123456789abcdef0123456789abcdef", std::uint64_t dataset = 12) {
  return R"({"runId":7,"tenantId":5,"datasetId":)" + std::to_string(dataset) + R"(,"actionId":")" + std::string(action) +
         R"(","invokerUserId":4,"invokerName":"Ann"})";
}

// The checks resemble those of the Ask, but a run that passes yields the claim itself, not a
// changed person. The answers also differ in wording: the owner refusal says "workspace 5" here
// and "tenant 5" for an Ask, so the texts can't be shared.
TEST(LocalWritebackClaim, RefusalsInOrder) {
  const std::string refused = R"(403 {"error":"writeback","message":")";
  const std::string code = R"(","code":"writeback"})";
  // The shown function above takes a Principal, so the claim needs a writer of its own; a refusal
  // is shown in the same form.
  const auto shown_claim = [](const std::expected<core::WritebackDelegation, ApiError>& r) {
    return r ? core::json::write_json_text(*r) : std::to_string(r.error().status) + " " + r.error().body_text();
  };
  // The action id is refused both in capitals and with 31 digits, and dataset 0 is refused like an
  // unreadable claim. An id sent as text, "7" for 7, isn't converted. One "=" at the end of the
  // header is accepted, as for an Ask.
  const NarrowingRow rows[] = {
      {"a run in a workspace of tenants", "/v1/datasets/12/writeback?owner=5", header_of(writeback_json()) + "=", "qzd",
       R"({"runId":7,"tenantId":5,"datasetId":12,"actionId":"0123456789abcdef0123456789abcdef","invokerUserId":4,)"
       R"("invokerEmail":"","invokerName":"Ann"})"},
      {"an action id in capitals", "/v1/x?owner=5", header_of(writeback_json("0123456789ABCDEF0123456789ABCDEF")), "qzd",
       refused + "the local write-back claim doesn't read" + code},
      {"an action id too short", "/v1/x?owner=5", header_of(writeback_json("0123456789abcdef0123456789abcde")), "qzd",
       refused + "the local write-back claim doesn't read" + code},
      {"dataset 0", "/v1/x?owner=5", header_of(writeback_json("0123456789abcdef0123456789abcdef", 0)), "qzd",
       refused + "the local write-back claim doesn't read" + code},
      {"an id as text", "/v1/x?owner=5", header_of(R"({"runId":"7","tenantId":5,"datasetId":1,"actionId":"","invokerUserId":4})"),
       "qzd", refused + "the local write-back claim doesn't read" + code},
      {"no x-requested-with", "/v1/x?owner=5", header_of(writeback_json()), "",
       refused + "a local write-back run needs x-requested-with: qzd" + code},
      {"another workspace", "/v1/x?owner=3", header_of(writeback_json()), "qzd",
       refused + "this local write-back run works only in workspace 5: send ?owner=5" + code},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shown_claim(local_writeback_claim(front_end_head(row.target, row.requested_with), desktop_person(),
                                                row.header)),
              row.shown)
        << row.what;
  core::Principal stranger = desktop_person();
  // Without this list workspace 5 is nowhere in the person, as the memberships name 9 and 3. The
  // owner and x-requested-with are right, so the request gets as far as the check of the person's
  // workspaces.
  stranger.tenants.clear();
  EXPECT_EQ(shown_claim(local_writeback_claim(front_end_head("/v1/x?owner=5"), stranger, header_of(writeback_json()))),
            refused + "a local write-back run's tenant isn't one of yours" + code);
}

}  // namespace
}  // namespace tabrix::api
