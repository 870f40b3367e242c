// GET "/v1/replay-queries", GET and DELETE "/v1/replay-queries/{id}" over real HTTP on a file store,
// the replay queries seeded as the Workbench leaves them (document and catalog entry): each caller's
// flags (an owner at editor, a manager who owns another, an admin, a viewer owner, a person who
// reaches the workspace only through `tenants`), the list's whole answer with `folder` null and
// times with "Z" (a whole second without fraction, a quarter later ".250"), one document answered
// as stored (no `folder` member), a listed entry whose document is gone left out, the deletion's
// refusals in their order, its empty 204 and the list without it, and an unknown id.
#include "routes/query/replay_queries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/query/replay_worlds.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api::replay_queries_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

using namespace test::replay_worlds;

TEST(ReplayQueries, EachCallerSeesWhatTheyMayChangeAndTheListLeavesOutAGoneDocument) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayListWorld w;
  EXPECT_EQ(w.flags(w.as(kEditor, AccountRole::Editor)),
            (std::vector<std::string>{"1:yes/yes", "2:no/no", "3:no/no", "4:no/no"}));
  EXPECT_EQ(w.flags(w.as(kManager, AccountRole::Manager)),
            (std::vector<std::string>{"1:no/no", "2:yes/yes", "3:no/no", "4:no/no"}));
  EXPECT_EQ(w.flags(w.as(kListAdmin, AccountRole::Admin)),
            (std::vector<std::string>{"1:yes/yes", "2:yes/yes", "3:yes/yes", "4:yes/yes"}));
  EXPECT_EQ(w.flags(w.as(kViewer, AccountRole::Viewer)),
            (std::vector<std::string>{"1:no/no", "2:no/no", "3:no/no", "4:no/no"}))
      << "a viewer changes nothing, not even their own";
  EXPECT_EQ(w.flags(w.grouped()), (std::vector<std::string>{"1:no/no", "2:no/no", "3:no/no", "4:yes/yes"}));
  EXPECT_EQ(w.flags(RouteWorld::launch_key()),
            (std::vector<std::string>{"1:yes/yes", "2:yes/yes", "3:yes/yes", "4:yes/yes"}))
      << "the launch key is the desktop's owner";
}

TEST(ReplayQueries, TheListIsAnsweredWholeWithTimesInZuluAndNoFolderAsNull) {
  ReplayListWorld w;
  const core::test::HttpAnswer listed = w.list(RouteWorld::launch_key());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.field("content-type"), "application/json");
  const std::string params = R"("params":[{"name":"@from","type":"DATE","default":"startOfMonth"}])";
  const std::string flags = R"("canAlter":true,"canDelete":true,"readOnly":false})";
  EXPECT_EQ(listed.body,
            R"({"replayQueries":[)"
            R"({"replayQueryId":1,"name":"Monthly","folder":"Sales","ownerUserId":32,)" + params +
                R"(,"version":2,"updatedAt":"2030-03-17T17:46:40Z",)" + flags + "," +
                R"({"replayQueryId":2,"name":"Totals","folder":null,"ownerUserId":34,)" + params +
                R"(,"version":2,"updatedAt":"2030-03-17T17:46:40.250Z",)" + flags + "," +
                R"({"replayQueryId":3,"name":"Mine","folder":null,"ownerUserId":30,)" + params +
                R"(,"version":2,"updatedAt":"2030-03-17T17:46:41Z",)" + flags + "," +
                R"({"replayQueryId":4,"name":"Grouped","folder":null,"ownerUserId":35,)" + params +
                R"(,"version":2,"updatedAt":"2030-03-17T17:46:41Z",)" + flags + "]}");

  // One document as stored: no "folder" member without a folder, the script text included.
  const std::string stored = w.world.file("u7/replays/2.json").value_or("?");
  EXPECT_EQ(stored.find("\"folder\""), std::string::npos);
  const core::test::HttpAnswer one = w.one("GET", 2, RouteWorld::launch_key());
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, stored);
  EXPECT_EQ(shown(w.one("GET", 9, RouteWorld::launch_key())),
            R"(404 {"error":"notFound","message":"replay query 9"})");
  EXPECT_EQ(shown(w.one("GET", 6, RouteWorld::launch_key())),
            R"(404 {"error":"notFound","message":"replay query 6"})")
      << "listed, but its document is gone";
}

TEST(ReplayQueries, AWorkspaceWithoutACatalogListsNone) {
  RouteWorld world;
  ASSERT_FALSE(world.file("u7/catalog.json"));
  EXPECT_EQ(shown(world.http("GET", "/v1/replay-queries?owner=7", RouteWorld::launch_key())),
            R"(200 {"replayQueries":[]})");
}

TEST(ReplayQueries, DeletionRefusesViewersAndOthersOwnersAndRemovesForOwnersAndAdmins) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayListWorld w;
  const std::string catalog_before = w.world.file("u7/catalog.json").value_or("?");
  EXPECT_EQ(shown(w.one("DELETE", 3, w.as(kViewer, AccountRole::Viewer))),
            R"(403 {"error":"forbidden","message":"viewers use the Query Workbench read-only; changing data, )"
            R"(replay queries and shared queries is for editors and above"})")
      << "the viewer owns it";
  EXPECT_EQ(shown(w.one("DELETE", 1, w.as(kManager, AccountRole::Manager))),
            R"(403 {"error":"forbidden","message":"only the replay query's owner and workspace admins can delete it"})");
  EXPECT_EQ(shown(w.one("DELETE", 9, w.as(kListAdmin, AccountRole::Admin))),
            R"(404 {"error":"notFound","message":"replay query 9"})");
  EXPECT_EQ(shown(w.one("DELETE", 4, w.as(kEditor, AccountRole::Editor))),
            R"(403 {"error":"forbidden","message":"only the replay query's owner and workspace admins can delete it"})");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or("?"), catalog_before) << "no refusal writes";
  EXPECT_TRUE(w.world.file("u7/replays/1.json"));

  const core::test::HttpAnswer deleted = w.one("DELETE", 1, w.as(kEditor, AccountRole::Editor));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(w.world.file("u7/replays/1.json"));
  EXPECT_EQ(w.flags(w.as(kListAdmin, AccountRole::Admin)), (std::vector<std::string>{"2:yes/yes", "3:yes/yes", "4:yes/yes"}));
  EXPECT_EQ(shown(w.one("DELETE", 1, w.as(kEditor, AccountRole::Editor))),
            R"(404 {"error":"notFound","message":"replay query 1"})");

  // An admin deletes another's; the grouped owner deletes their own.
  EXPECT_EQ(w.one("DELETE", 2, w.as(kListAdmin, AccountRole::Admin)).status, 204);
  EXPECT_EQ(w.one("DELETE", 4, w.grouped()).status, 204);
  auto catalog = w.world.run(engine::load_catalog(*w.world.state.engine, kWorkspace));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->replay_queries.size(), 2u) << "3 and the gone 6 are left";
}

}  // namespace
}  // namespace tabrix::api::replay_queries_test
