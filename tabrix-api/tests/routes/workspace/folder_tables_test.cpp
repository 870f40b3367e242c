// The folder routes in the tables every route keeps, over real HTTP and read back from the stored
// catalog: the edit gate on each of the seven routes for every kind of caller (and the top level
// for the owner or an admin only), with nothing written where it refuses; the catalog's lost races
// of every route that writes it, 19 still succeeding and 20 answering 409 with nothing written;
// and the whole answers of a save, a removal and a grant list against their golden texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/golden_text.hpp"
#include "routes/reports/change_world.hpp"
#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::folder_tables_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kGatedEditor = 40;  // edit on "Sales", as the gate's callers take it
constexpr std::uint64_t kGatedViewer = 41;  // view on "Sales"

struct FolderCall {
  std::string method;
  std::string path;  ///< under "/v1"
  std::string body;  ///< JSON; empty: none
};

// Folder "Sales" of workspace 7 with edit for user 40 and view for user 41, and group "Team".
struct FolderTablesWorld {
  FolderTablesWorld() {
    Seed seed(world);
    sales = seed.folder("Sales");
    team = seed.group("Team", {});
    seed.grant_folder(sales, kGatedEditor, AccessLevel::Edit);
    seed.grant_folder(sales, kGatedViewer, AccessLevel::View);
    world.engine_clock->advance(1500ms);
  }

  core::test::HttpAnswer send(const FolderCall& call, const Headers& who = RouteWorld::launch_key()) {
    const Headers headers = call.body.empty() ? who : test::with_json(who);
    return world.http(call.method, "/v1" + call.path + "?owner=7", headers, call.body);
  }
  /// The stored catalog as the engine reads it, in its written form (the racing writer's blanks
  /// left out).
  std::string catalog_text() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? core::write_catalog(*read) : std::string();
  }
  /// Fills the access caches, so that the catalog reads a race counts are the change's own.
  void warm() { ASSERT_TRUE(world.run(world.state.access->cached_catalog(kWorkspace))); }

  std::string in_sales(std::string_view rest) const { return fmt::format("/folders/{}{}", sales, rest); }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::uint64_t team = 0;
};

TEST(FolderTables, EveryFolderRouteAdmitsEditOnTheFolderAndRefusesOthersWithNothingWritten) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  FolderTablesWorld w;
  const std::string team = std::to_string(w.team);
  const std::string top_level =
      R"(403 {"error":"forbidden","message":"only the owner or an admin can use the top level"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  const std::vector<test::report_changes::GateCase> cases = test::report_changes::edit_gate_cases(w.world);
  // A folder of its own below "Sales" for each caller to delete, inheriting its grants; all made
  // before the first request, so that the catalog the access caches hold has them.
  std::vector<std::uint64_t> below;
  for (std::size_t i = 0; i < cases.size(); ++i) below.push_back(Seed(w.world).folder("Doomed", w.sales));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const test::report_changes::GateCase& c = cases[i];
    const std::uint64_t doomed = below[i];
    const FolderCall gated[] = {
        {"PUT", w.in_sales(""), R"({"name":"Sales"})"},
        {"PUT", "/folders/0", fmt::format(R"({{"name":"Below","parentId":{}}})", w.sales)},
        {"DELETE", fmt::format("/folders/{}", doomed), ""},
        {"GET", w.in_sales("/permissions"), ""},
        {"PUT", w.in_sales("/permissions/9"), R"({"mode":"view"})"},
        {"DELETE", w.in_sales("/permissions/9"), ""},
        {"PUT", w.in_sales("/group-permissions/" + team), R"({"mode":"view"})"},
        {"DELETE", w.in_sales("/group-permissions/" + team), ""},
    };
    for (const FolderCall& call : gated) {
      const std::string before = w.catalog_text();
      const core::test::HttpAnswer r = w.send(call, c.headers);
      if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 200) << c.who << " on " << call.method << " " << call.path << ": " << r.body;
        continue;
      }
      EXPECT_EQ(shown(r), c.refusal) << c.who << " on " << call.method << " " << call.path;
      EXPECT_EQ(w.catalog_text(), before) << c.who << " on " << call.method << " " << call.path;
    }

    // The top level takes a member's role, not a grant.
    const std::string before = w.catalog_text();
    const core::test::HttpAnswer top = w.send({"PUT", "/folders/0", R"({"name":"Top"})"}, c.headers);
    const std::string who = c.who;
    const bool admitted = who == "an admin" || who == "an owner" || who == "the launch key";
    if (admitted) {
      EXPECT_EQ(top.status, 200) << who << ": " << top.body;
    } else {
      EXPECT_EQ(shown(top), who == "a member of another workspace" ? not_member : top_level) << who;
      EXPECT_EQ(w.catalog_text(), before) << who;
    }
  }
  EXPECT_EQ(shown(w.send({"PUT", w.in_sales(""), R"({"name":"Sales"})"},
                         test::session_cookie(w.world.mint_link(kWorkspace, 1)))),
            R"(403 {"error":"forbidden","message":"a public link can only view its report"})");
}

TEST(FolderTables, NineteenLostCatalogRacesStillSucceedAndTwentyAre409WithNothingWritten) {
  FolderTablesWorld w;
  // Folder "Old" under "Sales" holds a report granted to person 30: its removal's first write is
  // that grant's.
  Seed seed(w.world);
  const std::uint64_t old = seed.folder("Old", w.sales);
  const std::uint64_t report = seed.report("Kept", {}, old);
  seed.grant_report(report, 30, AccessLevel::View);
  const std::string team = std::to_string(w.team);
  struct Case {
    FolderCall call;
    int reads_before;  ///< reads of the catalog before the first attempt's, past the access caches
  } cases[] = {
      {{"PUT", "/folders/0", fmt::format(R"({{"name":"New","parentId":{}}})", w.sales)}, 0},
      {{"PUT", w.in_sales(""), R"({"name":"Renamed"})"}, 0},
      {{"PUT", w.in_sales("/permissions/9"), R"({"mode":"edit"})"}, 0},
      {{"DELETE", w.in_sales("/permissions/9"), ""}, 0},
      {{"PUT", w.in_sales("/group-permissions/" + team), R"({"mode":"edit"})"}, 0},
      {{"DELETE", w.in_sales("/group-permissions/" + team), ""}, 0},
      // The removal reads the subtree, then looks for the reports' grants before it takes them.
      {{"DELETE", fmt::format("/folders/{}", old), ""}, 2},
  };
  const std::string concurrent = R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})";
  for (const Case& c : cases) {
    const std::string label = c.call.method + " " + c.call.path;
    const std::string before = w.catalog_text();
    w.warm();
    w.world.lose_races("u7/catalog.json", c.reads_before + 20);
    EXPECT_EQ(shown(w.send(c.call)), concurrent) << label;
    EXPECT_EQ(w.world.racing->races, 0) << label;
    EXPECT_EQ(w.catalog_text(), before) << label;

    w.world.engine_clock->advance(1s);
    w.warm();
    w.world.lose_races("u7/catalog.json", c.reads_before + 19);
    EXPECT_EQ(w.send(c.call).status, 200) << label;
    EXPECT_EQ(w.world.racing->races, 0) << label;
    EXPECT_NE(w.catalog_text(), before) << label;
  }
  auto stored = w.world.run(engine::load_catalog(*w.world.state.engine, kWorkspace));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->folders.at(w.sales).name, "Renamed");
  EXPECT_FALSE(stored->folders.contains(old));
  EXPECT_TRUE(stored->reports.at(report).deleted);
  EXPECT_TRUE(stored->reports.at(report).grants.empty());
}

TEST(FolderTables, TheWholeAnswersOfASaveARemovalAndAGrantListAreTheirGoldens) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  FolderTablesWorld w;
  // Everything stored before the first request, which fills the access caches. Sales (1) holds
  // South (2) and, once saved, North (4); South holds Deep (3). Reports in Sales, South and Deep,
  // and one in South deleted before.
  Seed seed(w.world);
  seed.grant_folder(w.sales, 12, AccessLevel::Manage);
  seed.grant_folder(w.sales, 3, AccessLevel::View);
  seed.grant_folder(w.sales, w.team, AccessLevel::Edit, true);
  const std::uint64_t south = seed.folder("South", w.sales);
  const std::uint64_t deep = seed.folder("Deep", south);
  seed.report("In deep", {}, deep);
  seed.report("In sales", {}, w.sales);
  const std::uint64_t gone = seed.report("Gone", {}, south);
  seed.report("In south", {}, south);
  seed.catalog([&](core::Catalog& c) { c.reports.at(gone).deleted = true; });
  ASSERT_EQ(deep, 3u);
  w.world.engine_clock->advance(2s);

  const Headers editor = w.world.person(kGatedEditor, {test::member_of(kWorkspace, AccountRole::Editor)});
  test::expect_golden_answer("folder_saved.json",
                             w.send({"PUT", "/folders/0", fmt::format(R"({{"name":"North","parentId":{}}})", w.sales)},
                                    editor));
  test::expect_golden_answer("folder_grants.json", w.send({"GET", w.in_sales("/permissions"), ""}, editor));
  test::expect_golden_answer("folder_removed.json", w.send({"DELETE", w.in_sales(""), ""}));
}

}  // namespace
}  // namespace tabrix::api::folder_tables_test
