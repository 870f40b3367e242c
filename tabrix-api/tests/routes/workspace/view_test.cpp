// GET "/v1/workspace" over real HTTP: a folder tree with person and group grants gives each caller
// the folder and report levels of a table written by hand, under "nearest" and under "highest"; an
// ancestor shown only for what lies below it has `mode` null; a guest gets no groups; a caller who
// opens no report causes no second read of the catalog; the owner's whole answer is a golden text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::workspace_view_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kEditor = 10, kManager = 11, kViewer = 12, kGuest = 13;

// Folders: A (top) holding B, and C (top). Reports: Ra in A, Rb in B, Rc in C, Rd at the top level.
// Grants: the editor edit on A and view on Rb; the manager's group manage on B and the manager view
// on Rb; the viewer view on Rc; the guest view on Rd. Rc has a public link, Rd an embed setting.
struct TreeWorld {
  TreeWorld() {
    Seed seed(world);
    a = seed.folder("A");
    b = seed.folder("B", a);
    c = seed.folder("C");
    ra = seed.report("Ra", {}, a);
    rb = seed.report("Rb", {}, b);
    rc = seed.report("Rc", {}, c);
    rd = seed.report("Rd");
    team = seed.group("Team", {kManager, 40});
    seed.grant_folder(a, kEditor, AccessLevel::Edit);
    seed.grant_report(rb, kEditor, AccessLevel::View);
    seed.grant_folder(b, team, AccessLevel::Manage, true);
    seed.grant_report(rb, kManager, AccessLevel::View);
    seed.grant_report(rc, kViewer, AccessLevel::View);
    seed.grant_report(rd, kGuest, AccessLevel::View);
    seed.grant_report(rc, team, AccessLevel::Edit, true);
    seed.catalog([this](core::Catalog& catalog) {
      core::PublicLink link;
      link.enabled = true;
      link.set_by = 1;
      link.set_at = core::test::utc(2030, 1, 2, 3, 4, 5, 500'000'000);
      link.token = std::string(43, 'x');
      link.created_by = 1;
      link.created_at = link.set_at;
      catalog.reports.at(rc).public_link = link;
      catalog.reports.at(rd).embed = core::EmbedSetting{true, {"https://example.com"}, 1, link.set_at};
    });
  }

  Headers caller(std::uint64_t user, AccountRole role) { return world.person(user, {test::member_of(kWorkspace, role)}); }

  std::string view(const Headers& headers) { return shown(world.http("GET", "/v1/workspace?owner=7", headers)); }

  RouteWorld world;
  std::uint64_t a = 0, b = 0, c = 0, ra = 0, rb = 0, rc = 0, rd = 0, team = 0;
};

core::json::Object parsed(const std::string& shown_answer) {
  EXPECT_EQ(shown_answer.substr(0, 4), "200 ") << shown_answer;
  auto value = core::json::parse_value(shown_answer.substr(4));
  EXPECT_TRUE(value && value->if_object()) << shown_answer;
  return value && value->if_object() ? *value->if_object() : core::json::Object{};
}

/// "name=mode" for each entry of `list` ("null" for a null mode), in the answer's order.
std::string modes(const core::json::Object& answer, std::string_view list) {
  std::string out;
  const core::json::Value* entries = answer.find(list);
  if (entries == nullptr || !entries->if_array()) return "missing";
  for (const core::json::Value& entry : *entries->if_array()) {
    const core::json::Object& object = *entry.if_object();
    const core::json::Value* mode = object.find("mode");
    if (!out.empty()) out += " ";
    out += *object.find("name")->if_text();
    out += "=";
    out += mode->if_text() ? std::string(*mode->if_text()) : std::string("null");
  }
  return out;
}

TEST(WorkspaceView, EachCallersLevelsFollowTheGrantRule) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  struct Row {
    const char* who;
    Headers headers;
    std::string folders, nearest, highest;
  };
  const Row rows[] = {
      {"owner", RouteWorld::launch_key(), "A=admin B=admin C=admin", "Ra=admin Rb=admin Rc=admin Rd=admin",
       "Ra=admin Rb=admin Rc=admin Rd=admin"},
      {"editor", w.caller(kEditor, AccountRole::Editor), "A=edit B=edit", "Ra=edit Rb=view", "Ra=edit Rb=edit"},
      // The group's grant on Rc is capped by nothing but the role: a manager edits it.
      {"manager", w.caller(kManager, AccountRole::Manager), "A=null B=manage C=null", "Rb=view Rc=edit",
       "Rb=manage Rc=edit"},
      {"viewer", w.caller(kViewer, AccountRole::Viewer), "C=null", "Rc=view", "Rc=view"},
      {"guest", w.caller(kGuest, AccountRole::Guest), "", "Rd=view", "Rd=view"},
  };
  for (const char* rule : {"nearest", "highest"}) {
    if (std::string_view(rule) == "highest") {
      ASSERT_EQ(shown(w.world.http("PUT", "/v1/workspace/grant-rule?owner=7", test::with_json(RouteWorld::launch_key()),
                                   R"({"grantRule":"highest"})")),
                R"(200 {"grantRule":"highest"})");
    }
    for (const Row& row : rows) {
      const core::json::Object answer = parsed(w.view(row.headers));
      EXPECT_EQ(modes(answer, "folders"), row.folders) << row.who << " " << rule;
      EXPECT_EQ(modes(answer, "reports"), std::string_view(rule) == "nearest" ? row.nearest : row.highest)
          << row.who << " " << rule;
      EXPECT_EQ(core::json::to_compact(*answer.find("grantRule")), std::string("\"") + rule + "\"");
    }
  }
}

TEST(WorkspaceView, AGuestGetsNoGroupsAndTheGrantsOfWhatItOpensOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  const core::json::Object guest = parsed(w.view(w.caller(kGuest, AccountRole::Guest)));
  EXPECT_EQ(core::json::to_compact(*guest.find("role")), R"("guest")");
  EXPECT_EQ(core::json::to_compact(*guest.find("groups")), "[]");
  EXPECT_EQ(core::json::to_compact(*guest.find("grants")),
            R"([{"itemType":"report","item":4,"granteeId":13,"mode":"view","grantedBy":1,"expiresAt":null}])");
  EXPECT_EQ(core::json::to_compact(*guest.find("groupGrants")), "[]");
  const core::json::Object viewer = parsed(w.view(w.caller(kViewer, AccountRole::Viewer)));
  EXPECT_EQ(core::json::to_compact(*viewer.find("groups")), R"([{"groupId":1,"name":"Team","memberCount":2}])");
}

TEST(WorkspaceView, ACallerWhoOpensNoReportCausesNoSecondCatalogRead) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  const Headers nobody = w.caller(77, AccountRole::Viewer);
  const Headers viewer = w.caller(kViewer, AccountRole::Viewer);
  // Warm the access caches, so that only the view's own reads are counted.
  ASSERT_EQ(w.view(nobody).substr(0, 4), "200 ");
  const int before = w.world.counting->reads("u7/catalog.json");
  const core::json::Object answer = parsed(w.view(nobody));
  EXPECT_EQ(w.world.counting->reads("u7/catalog.json"), before) << "no report is listed, so no grants are read";
  EXPECT_EQ(core::json::to_compact(*answer.find("reports")), "[]");
  EXPECT_EQ(core::json::to_compact(*answer.find("folders")), "[]");
  EXPECT_EQ(core::json::to_compact(*answer.find("grants")), "[]");
  ASSERT_EQ(w.view(viewer).substr(0, 4), "200 ");
  EXPECT_EQ(w.world.counting->reads("u7/catalog.json"), before + 1) << "a listed report reads the stored grants once";
}

TEST(WorkspaceView, TheWorkspaceIsOwnerTheLinksTheEmbedsOrTheFirstOwnedOne) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  RouteWorld& world = w.world;
  const auto owner_and_reports = [](const std::string& answer) {
    if (answer.substr(0, 4) != "200 ") return answer;
    const core::json::Object view = parsed(answer);
    return core::json::to_compact(*view.find("ownerId")) + " " + modes(view, "reports");
  };
  const Headers owns_9_7_4 = world.person(
      21, {test::member_of(9, AccountRole::Admin), test::member_of(kWorkspace, AccountRole::Owner),
           test::member_of(4, AccountRole::Owner)});
  const Headers owns_4_7 =
      world.person(22, {test::member_of(4, AccountRole::Owner), test::member_of(kWorkspace, AccountRole::Owner)});
  const Headers owns_none = world.person(23, {test::member_of(kWorkspace, AccountRole::Editor)}, {kWorkspace});
  const Headers embed = {{"authorization", "Bearer " + world.mint_embed(kWorkspace, w.rd)}};
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  const struct {
    const char* what;
    std::string target;
    Headers headers;
    std::string answer;
  } cases[] = {
      {"owner", "/v1/workspace?owner=7", owns_4_7, "7 Ra=admin Rb=admin Rc=admin Rd=admin"},
      // The route's credential policy takes neither a link nor an embed.
      {"the link's workspace", "/v1/workspace", test::session_cookie(world.mint_link(kWorkspace, w.rc)),
       R"(403 {"error":"forbidden","message":"a public link can only view its report"})"},
      {"the embed's workspace", "/v1/workspace", embed,
       R"(403 {"error":"forbidden","message":"an embedded report can only read itself and its rows"})"},
      {"the first owned membership", "/v1/workspace", owns_9_7_4, "7 Ra=admin Rb=admin Rc=admin Rd=admin"},
      {"the first owned membership is another workspace", "/v1/workspace", owns_4_7, "4 "},
      {"none owned", "/v1/workspace", owns_none, not_member},
  };
  for (const auto& c : cases)
    EXPECT_EQ(owner_and_reports(shown(world.http("GET", c.target, c.headers))), c.answer) << c.what;
}

TEST(WorkspaceView, TheOwnersWholeAnswerIsTheGolden) {
  TreeWorld w;
  const std::string answer = w.view(RouteWorld::launch_key());
  ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
  const std::string body = answer.substr(4);
  const std::string path = std::string(TABRIX_TEST_DATA) + "/routes/workspace_view_owner.json";
  if (std::getenv("TABRIX_WRITE_GOLDENS") != nullptr) std::ofstream(path) << body << "\n";
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(body + "\n", golden.str());
}

}  // namespace
}  // namespace tabrix::api::workspace_view_test
