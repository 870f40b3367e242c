// GET "/v1/saved-queries", GET and DELETE "/v1/saved-queries/{id}" over real HTTP on a file store,
// the saved queries seeded as documents and catalog entries through the engine: the list's shared
// and own entries in id order with each caller's flags and times (a golden answer), an empty list
// without a catalog, another person's "mine" query answered as missing to everybody else, a
// deletion's empty 204 and the list without it, and a document whose deletion failed after its
// summary left: readable by id, gone from the list, and a second deletion 404; a deletion that the
// document allows but the catalog's lagging summary does not is refused in the route's words.
#include "routes/query/saved_queries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "routes/query/saved_query_seed.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api::saved_queries_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using core::SavedQueryFolder;
using test::Headers;
using test::RouteWorld;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
// Callers, each a member of the workspace.
constexpr std::uint64_t kViewer = 30;
constexpr std::uint64_t kAdmin = 31;
constexpr std::uint64_t kEditor = 32;
constexpr std::uint64_t kOwner = 33;

core::UtcDateTime at_millis(std::int64_t after_start) {
  return *core::UtcDateTime::from_unix_millis(test::kTokenTime * 1000 + after_start);
}

core::SavedQueryDoc saved(std::uint64_t id, std::string name, SavedQueryFolder folder, std::uint64_t owner,
                          std::int64_t updated_millis) {
  return {id, std::move(name), folder, owner, "FROM Sales SELECT Region", 3, at_millis(-86'400'000),
          at_millis(updated_millis), owner};
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The workspace's four saved queries: a viewer's shared one updated on a whole second, the
/// editor's own one and the viewer's own one half a second later, the editor's shared one.
struct SavedWorld {
  SavedWorld() {
    test::seed_saved_query(world, kWorkspace, saved(1, "Open orders", SavedQueryFolder::Shared, kViewer, 0));
    test::seed_saved_query(world, kWorkspace, saved(2, "Drafts", SavedQueryFolder::Mine, kEditor, 500));
    test::seed_saved_query(world, kWorkspace, saved(3, "Private", SavedQueryFolder::Mine, kViewer, 500));
    test::seed_saved_query(world, kWorkspace, saved(4, "Team totals", SavedQueryFolder::Shared, kEditor, 1250));
  }
  Headers as(std::uint64_t user, AccountRole role) { return world.person(user, {test::member_of(kWorkspace, role)}); }
  core::test::HttpAnswer list(const Headers& caller) { return world.http("GET", "/v1/saved-queries?owner=7", caller); }
  core::test::HttpAnswer one(std::string method, std::uint64_t id, const Headers& caller) {
    return world.http(std::move(method), "/v1/saved-queries/" + std::to_string(id) + "?owner=7", caller);
  }
  /// Each listed entry as "{id}:{canSave}/{canDelete}", in the list's order.
  std::vector<std::string> flags(const Headers& caller) {
    const core::test::HttpAnswer answer = list(caller);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    const auto parsed = core::json::parse_value(answer.body);
    const core::json::Array* entries = parsed && parsed->if_object() && parsed->if_object()->find("savedQueries")
                                           ? parsed->if_object()->find("savedQueries")->if_array()
                                           : nullptr;
    if (entries == nullptr) return {answer.body};
    for (const core::json::Value& entry : *entries) {
      const core::json::Object& e = *entry.if_object();
      const auto word = [&](const char* key) { return *e.find(key)->if_bool() ? std::string("yes") : std::string("no"); };
      out.push_back(std::to_string(*e.find("savedQueryId")->if_unsigned()) + ":" + word("canSave") + "/" +
                    word("canDelete"));
    }
    return out;
  }
  RouteWorld world;
};

TEST(SavedQueries, TheListHoldsSharedAndOwnQueriesInIdOrderWithEachCallersFlags) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedWorld w;
  const core::test::HttpAnswer viewer = w.list(w.as(kViewer, AccountRole::Viewer));
  ASSERT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_EQ(viewer.field("content-type"), "application/json");
  const std::string golden = std::string(TABRIX_TEST_DATA) + "/routes/saved_query_list.json";
  if (std::getenv("TABRIX_WRITE_GOLDENS") != nullptr) std::ofstream(golden, std::ios::binary) << viewer.body << "\n";
  EXPECT_EQ(viewer.body + "\n", read_text(golden));
  EXPECT_NE(viewer.body.find(R"("updatedAt":"2030-03-17T17:46:40Z")"), std::string::npos)
      << "a whole second has no fraction";
  EXPECT_NE(viewer.body.find(R"("updatedAt":"2030-03-17T17:46:40.500Z")"), std::string::npos)
      << "half a second later has three digits";

  // The viewer's shared query 1: its owner, a viewer, may delete it but not save over it.
  EXPECT_EQ(w.flags(w.as(kViewer, AccountRole::Viewer)),
            (std::vector<std::string>{"1:no/yes", "3:yes/yes", "4:no/no"}));
  EXPECT_EQ(w.flags(w.as(kAdmin, AccountRole::Admin)), (std::vector<std::string>{"1:yes/yes", "4:yes/yes"}));
  EXPECT_EQ(w.flags(w.as(kOwner, AccountRole::Owner)), (std::vector<std::string>{"1:yes/yes", "4:yes/yes"}));
  EXPECT_EQ(w.flags(w.as(kEditor, AccountRole::Editor)),
            (std::vector<std::string>{"1:no/no", "2:yes/yes", "4:yes/yes"}));
}

TEST(SavedQueries, AWorkspaceWithoutACatalogListsNone) {
  RouteWorld world;
  ASSERT_FALSE(world.file("u7/catalog.json"));
  EXPECT_EQ(shown(world.http("GET", "/v1/saved-queries?owner=7", RouteWorld::launch_key())),
            R"(200 {"savedQueries":[]})");
}

TEST(SavedQueries, AnotherPersonsOwnQueryIsMissingToEverybodyElseAdminsIncluded) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedWorld w;
  const std::string stored = w.world.file("u7/saved-queries/2.json").value_or("?");
  const core::test::HttpAnswer own = w.one("GET", 2, w.as(kEditor, AccountRole::Editor));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, stored) << "the document as it is stored";

  const struct {
    const char* who;
    Headers caller;
  } others[] = {
      {"a viewer", w.as(kViewer, AccountRole::Viewer)},
      {"an admin", w.as(kAdmin, AccountRole::Admin)},
      {"the workspace's owner", w.as(kOwner, AccountRole::Owner)},
      {"the launch key", RouteWorld::launch_key()},
  };
  for (const auto& other : others) {
    for (const char* method : {"GET", "DELETE"}) {
      EXPECT_EQ(shown(w.one(method, 2, other.caller)), R"(404 {"error":"notFound","message":"saved query 2"})")
          << other.who << " " << method;
      EXPECT_EQ(shown(w.one(method, 99, other.caller)), R"(404 {"error":"notFound","message":"saved query 99"})")
          << other.who << " " << method << ": the same as one that does not exist";
    }
  }
  EXPECT_EQ(w.world.file("u7/saved-queries/2.json"), stored);
}

TEST(SavedQueries, ADeletionAnswersAnEmpty204AndTheListLosesTheQuery) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedWorld w;
  const Headers admin = w.as(kAdmin, AccountRole::Admin);
  EXPECT_EQ(w.flags(admin), (std::vector<std::string>{"1:yes/yes", "4:yes/yes"})) << "the list is cached now";
  const core::test::HttpAnswer deleted = w.one("DELETE", 1, admin);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.field("content-length").has_value() && deleted.field("content-length") != "0");
  EXPECT_EQ(w.flags(admin), (std::vector<std::string>{"4:yes/yes"}));
  EXPECT_FALSE(w.world.file("u7/saved-queries/1.json")) << "the document is gone";
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or("").find("Open orders"), std::string::npos);
  EXPECT_EQ(shown(w.one("GET", 1, admin)), R"(404 {"error":"notFound","message":"saved query 1"})");
}

TEST(SavedQueries, ADocumentWhoseDeletionFailedStaysReadableByIdAndASecondDeletionIsNotFound) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedWorld w;
  const Headers viewer = w.as(kViewer, AccountRole::Viewer);
  const std::string stored = w.world.file("u7/saved-queries/1.json").value_or("?");
  EXPECT_EQ(w.flags(viewer), (std::vector<std::string>{"1:no/yes", "3:yes/yes", "4:no/no"}));
  w.world.faults->add_hook(
      {"document", "*saved-queries/1.json", store::HookPoint::When::Before, store::HookPoint::Action::Fail});

  EXPECT_EQ(shown(w.one("DELETE", 1, viewer)),
            R"(500 {"error":"internal","message":"store: injected fault on write to u7/saved-queries/1.json"})");
  const core::test::HttpAnswer read = w.one("GET", 1, viewer);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, stored);
  EXPECT_EQ(w.flags(viewer), (std::vector<std::string>{"3:yes/yes", "4:no/no"})) << "the summary left first";
  EXPECT_EQ(shown(w.one("DELETE", 1, viewer)),
            R"(404 {"error":"notFound","message":"not found: saved query 1"})");
  EXPECT_EQ(w.world.file("u7/saved-queries/1.json"), stored);
}

TEST(SavedQueries, WhenTheCatalogStillShowsAnOwnQueryMovedToSharedTheEnginesRefusalIsTheRoutesSentence) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedWorld w;
  // A save moving query 3 to "shared" has written its document but not yet its summary.
  core::SavedQueryDoc moved = saved(3, "Private", SavedQueryFolder::Shared, kViewer, 2000);
  auto written = w.world.run(engine::write_saved_query(w.world.state.engine->store(), kWorkspace, moved));
  ASSERT_TRUE(written) << written.error().to_string();
  const Headers admin = w.as(kAdmin, AccountRole::Admin);
  EXPECT_EQ(w.one("GET", 3, admin).status, 200) << "the document is shared";
  EXPECT_EQ(shown(w.one("DELETE", 3, admin)),
            R"(403 {"error":"forbidden","message":"only the owner (and workspace admins, for a shared query) can delete it"})");
  EXPECT_TRUE(w.world.file("u7/saved-queries/3.json"));
  EXPECT_NE(w.world.file("u7/catalog.json").value_or("").find("Private"), std::string::npos);
}

}  // namespace
}  // namespace tabrix::api::saved_queries_test
