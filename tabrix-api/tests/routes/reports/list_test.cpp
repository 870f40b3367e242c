// GET "/v1/reports" over real HTTP with minted persons: the owned list in the token's order of the
// owned workspaces and the shared list of the others ascending, each grouped by workspace with
// ascending report ids and without deleted reports; what an owned entry carries and leaves out;
// the kind filter's table; the public link whole only for those who manage the report; and one
// workspace that cannot be read failing the whole list.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/reports/list_world.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::report_list_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::report_list::listed;
using test::report_list::ListWorld;
using test::route_answers::shown;

/// Member `name` of entry `index` of a list answer, as compact JSON; "absent" when it is not there.
std::string list_member(const std::string& body, std::size_t index, std::string_view name) {
  // A body that is not a JSON array and an index past its end both give "no entry", so a refused
  // request shows up as a failed comparison with the answer's text in it.
  const auto parsed = core::json::parse_value(body);
  const core::json::Array* entries = parsed ? parsed->if_array() : nullptr;
  if (entries == nullptr || index >= entries->size()) return "no entry";
  const core::json::Value* member = (*entries)[index].if_object()->find(name);
  // "absent" and "null" are kept apart because the list leaves some members out and writes others
  // as null, and the tests tell the two cases from each other.
  return member ? core::json::to_compact(*member) : "absent";
}

TEST(ReportList, OwnedWorkspacesComeInTokenOrderAndSharedOnesAscendingEachByAscendingReport) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ListWorld w;
  const Headers ann = w.ann();
  // Workspace 9 stands before 7 because Ann's token names it first. Sorting the owned workspaces
  // by id would turn the two around and fail here.
  const std::vector<std::string> owned = {
      fmt::format("9/{} admin", w.nine),
      fmt::format("7/{} admin", w.board),
      fmt::format("7/{} admin", w.print),
  };
  EXPECT_EQ(listed(w.list(ann).body), owned) << "workspace 7, in tenants too, is read for the owned list only";
  EXPECT_EQ(listed(w.list(ann, "?shared=false").body), owned);
  // Ann's edit grant on the folder of "Shelf" comes out as view, since she is only a viewer of
  // workspace 8. "Other" is left out, as nobody granted it to her. In workspace 10 the edit grant
  // holds in full, and 3 is the user who gave it.
  const std::vector<std::string> shared = {
      fmt::format(R"(8/{} view "report" 1 null)", w.plan),
      fmt::format(R"(8/{} view "folder" 1 {})", w.shelf, w.readers),
      fmt::format(R"(10/{} edit "report" 3 null)", w.ten),
  };
  EXPECT_EQ(listed(w.list(ann, "?shared=true").body), shared);

  // An admin sees all three reports of workspace 8 through the role, with no grant behind them, so
  // both the granting user and the group are null. "Other" appears here although no grant names
  // it.
  const Headers admin = w.world.person(30, {member_of(8, AccountRole::Admin)});
  EXPECT_EQ(listed(w.list(admin, "?shared=true").body),
            (std::vector<std::string>{fmt::format(R"(8/{} admin "role" null null)", w.plan),
                                      fmt::format(R"(8/{} admin "role" null null)", w.other),
                                      fmt::format(R"(8/{} admin "role" null null)", w.shelf)}));
  EXPECT_EQ(shown(w.list(admin)), "200 []") << "an admin owns nothing";
  EXPECT_EQ(shown(w.list(w.world.person(32, {member_of(12, AccountRole::Owner)}))), "200 []")
      << "an owned workspace without a catalog";
  // The token names workspace 9 twice, first as viewer and then as owner. Were the later or the
  // stronger role taken, "Nine" would be in this owned list.
  EXPECT_EQ(listed(w.list(w.world.person(33, {member_of(9, AccountRole::Viewer), member_of(9, AccountRole::Owner)})).body),
            std::vector<std::string>{})
      << "the first membership of a workspace counts";
  EXPECT_EQ(shown(w.list(w.world.person(31, {}, {9}), "?shared=true")), "200 []") << "an editor granted nothing";
}

TEST(ReportList, AnOwnedEntryHasNoAccessRouteItsLastOpeningOrNullAndItsBlockersOnce) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ListWorld w;
  const std::string body = w.list(RouteWorld::launch_key()).body;
  // Fixes which entry stands at which index: the checks below read "Board" at 0 and "Print" at 1,
  // and would mean nothing in another order.
  ASSERT_EQ(listed(body), (std::vector<std::string>{fmt::format("7/{} admin", w.board), fmt::format("7/{} admin", w.print)}));
  for (const std::size_t index : {0u, 1u})
    for (const char* member : {"via", "grantedBy", "viaGroupId"})
      EXPECT_EQ(list_member(body, index, member), "absent") << member;
  // The world's clock starts at 17:46:40 and is moved 1500 ms before the opening is recorded,
  // which gives 17:46:41.500.
  EXPECT_EQ(list_member(body, 0, "lastOpenedAt"), R"("2030-03-17T17:46:41.500Z")");
  // "Print" was not opened. Its member is still written, as null, unlike the access members above,
  // which are left out.
  EXPECT_EQ(list_member(body, 1, "lastOpenedAt"), "null");
  // The catalog's own list is Ledger, Sales, Ledger, and the answer repeats it in that order with
  // the duplicate. The blockers are gathered from the same list, yet Ledger is named once there.
  EXPECT_EQ(list_member(body, 0, "datasetIds"), fmt::format("[{0},{1},{0}]", w.ledger, w.sales));
  EXPECT_EQ(list_member(body, 0, "publicBlockedBy"), fmt::format("[{}]", w.ledger));
  EXPECT_EQ(list_member(body, 1, "publicBlockedBy"), "[]");
  EXPECT_EQ(list_member(body, 1, "kind"), R"("printable")");
}

TEST(ReportList, TheKindFilterIsTrimmedExactAndOptional) {
  ListWorld w;
  const std::string board = fmt::format("7/{} admin", w.board);
  const std::string print = fmt::format("7/{} admin", w.print);
  // A case fills either the expected entries or the refusal. The queries are percent-encoded:
  // `%20%20%09` is two spaces and a tab, which trims to nothing and so filters nothing.
  // `%20Printable%0A` loses its space and line feed first, and the refusal quotes what is left.
  // Case counts, so "Dashboard" is refused, and the shared list checks the kind in the same way.
  const struct {
    const char* query;
    std::vector<std::string> listed;
    std::string refusal;
  } cases[] = {
      {"", {board, print}, ""},
      {"?kind=", {board, print}, ""},
      {"?kind=%20%20%09", {board, print}, ""},
      {"?kind=%20printable%20", {print}, ""},
      {"?kind=dashboard", {board}, ""},
      {"?kind=Dashboard", {}, R"(400 {"error":"invalid","message":"kind is dashboard or printable, not 'Dashboard'"})"},
      {"?kind=%20Printable%0A", {}, R"(400 {"error":"invalid","message":"kind is dashboard or printable, not 'Printable'"})"},
      {"?shared=true&kind=table", {}, R"(400 {"error":"invalid","message":"kind is dashboard or printable, not 'table'"})"},
  };
  for (const auto& c : cases) {
    const auto answer = w.list(RouteWorld::launch_key(), c.query);
    if (c.refusal.empty())
      EXPECT_EQ(listed(answer.body), c.listed) << c.query;
    else
      EXPECT_EQ(shown(answer), c.refusal) << c.query;
  }
}

TEST(ReportList, ThePublicLinkIsWholeOnlyForThoseWhoManageTheReport) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ListWorld w;
  const std::string set_at = R"("2030-03-17T17:46:41.500Z")";
  // What remains for callers who may not manage: the token, the recipients and the creation time
  // are left out altogether, while `createdBy` stays as null.
  const std::string reduced =
      R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":1,"setAt":)" + set_at + R"(,"createdBy":null})";
  // Every time in the link is the one instant at which the world was built, so a single text
  // serves for all of them. The 43 and 12 characters repeat the token and the recipient's key as
  // the world stored them.
  const std::string whole = R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":1,"setAt":)" + set_at +
                            R"(,"token":")" + std::string(43, 'L') + R"(","createdBy":1,"createdAt":)" + set_at +
                            R"(,"recipients":{")" + std::string(12, 'T') + R"(":{"label":"Bea","createdBy":1,)" +
                            R"("createdAt":)" + set_at + R"(,"openCount":0}}})";
  // The second and third callers are the same person with the same manage grant and differ only in
  // their role. The editor's role caps the grant at edit and the link comes reduced, so it is the
  // resulting mode that decides, not the grant itself.
  const struct {
    const char* who;
    Headers headers;
    std::string mode;
    std::string link;
  } cases[] = {
      {"a viewer granted view", w.ann(), R"("view")", reduced},
      {"a manager granted manage", w.world.person(test::report_list::kPlanManager, {member_of(8, AccountRole::Manager)}),
       R"("manage")", whole},
      {"an editor granted manage, capped at edit",
       w.world.person(test::report_list::kPlanManager, {member_of(8, AccountRole::Editor)}), R"("edit")", reduced},
      {"an admin", w.world.person(30, {member_of(8, AccountRole::Admin)}), R"("admin")", whole},
  };
  for (const auto& c : cases) {
    const std::string body = w.list(c.headers, "?shared=true").body;
    // The two checks after this read entry 0, so it must be "Plan", the first report made in
    // workspace 8. The assertion stops the test if another entry comes first.
    ASSERT_EQ(list_member(body, 0, "reportId"), std::to_string(w.plan)) << c.who << ": " << body;
    EXPECT_EQ(list_member(body, 0, "mode"), c.mode) << c.who;
    EXPECT_EQ(list_member(body, 0, "publicLink"), c.link) << c.who;
  }
}

TEST(ReportList, AWorkspaceThatCannotBeReadFailsTheWholeList) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ListWorld w;
  // A lone brace is not a complete JSON document, so reading the activity of workspace 10 fails.
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the request is sent.
  std::ofstream(w.world.folder.path() / "u10/activity.json", std::ios::binary) << "{";
  const auto answer = w.list(w.ann(), "?shared=true");
  EXPECT_EQ(answer.status, 500) << answer.body;
  // Workspace 8 can be read and comes before 10 in the list, yet none of its entries may show up
  // in the answer.
  EXPECT_EQ(answer.body.find("reportId"), std::string::npos) << "no partial list: " << answer.body;
  // The three are "Nine", "Board" and "Print", from workspaces 9 and 7.
  EXPECT_EQ(listed(w.list(w.ann()).body).size(), 3u) << "the owned list reads no workspace 10";
}

}  // namespace
}  // namespace tabrix::api::report_list_test
