// Who may do what with a saved query, over real HTTP: the query's owner (an editor), a workspace
// admin, the workspace's owner, another editor and a viewer, each against one query in its
// owner's "mine" and one in "shared", reading it, saving over it in its folder, saving it into the
// other folder and deleting it; every cell is the whole answer and the stored document after it,
// and each starts from the two queries as seeded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "routes/query/saved_query_seed.hpp"
#include "routes/route_world.hpp"

namespace tabrix::api::saved_query_rights_test {
namespace {

using core::AccountRole;
using core::SavedQueryFolder;
using test::RouteWorld;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kQueryOwner = 10;

// Query 1 is in its owner's "mine", query 2 in "shared".
core::SavedQueryDoc seeded(std::uint64_t id) {
  core::SavedQueryDoc doc;
  doc.saved_query_id = id;
  doc.name = id == 1 ? "Mine" : "Ours";
  doc.folder = id == 1 ? SavedQueryFolder::Mine : SavedQueryFolder::Shared;
  doc.owner_user_id = kQueryOwner;
  doc.text = "FROM Sales";
  doc.version = 3;
  doc.created_at = *core::UtcDateTime::from_unix_millis((test::kTokenTime - 86'400) * 1000);
  doc.updated_at = doc.created_at;
  doc.updated_by = kQueryOwner;
  return doc;
}

void seed(RouteWorld& world) {
  for (const std::uint64_t id : {1, 2}) test::seed_saved_query(world, kWorkspace, seeded(id));
}

TEST(SavedQueryRights, EachCallerReadsSavesMovesAndDeletesAsTheRulesSay) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  seed(world);
  const std::string stored[] = {"", world.file("u7/saved-queries/1.json").value_or("?"),
                                world.file("u7/saved-queries/2.json").value_or("?")};
  const auto read = [&](std::uint64_t id) { return "200 " + stored[id]; };
  // The save-over as written: version 3 + 1, owner and creation kept, the caller as last saver.
  const auto saved = [](std::uint64_t id, const char* folder, std::uint64_t by) {
    return R"(200 {"savedQueryId":)" + std::to_string(id) + R"(,"name":"Renamed","folder":")" + folder +
           R"(","ownerUserId":10,"text":"FROM Sales SELECT Region","version":4,)"
           R"("createdAt":"2030-03-16T17:46:40Z","updatedAt":"2030-03-17T17:46:40Z","updatedBy":)" +
           std::to_string(by) + "}";
  };
  const auto missing = [](std::uint64_t id) {
    return R"(404 {"error":"notFound","message":"saved query )" + std::to_string(id) + "\"}";
  };
  const auto forbidden = [](const char* sentence) {
    return R"(403 {"error":"forbidden","message":")" + std::string(sentence) + "\"}";
  };
  const std::string viewers_to_mine = forbidden("viewers save queries to My queries only");
  const std::string only_owner_moves = forbidden("only the owner can move a saved query");
  const std::string use_save_as =
      forbidden("only the owner (and workspace admins, for a shared query) can save over it; use Save as");
  const std::string not_deleted = forbidden("only the owner (and workspace admins, for a shared query) can delete it");
  const std::string deleted = "204 ";

  // Saving keeps the query's folder; moving saves it into the other one.
  struct Cell {
    const char* who;
    std::uint64_t user;
    AccountRole role;
    std::uint64_t query;
    std::string read;
    std::string save;
    std::string move;
    std::string remove;
  };
  const Cell cells[] = {
      {"its owner", kQueryOwner, AccountRole::Editor, 1, read(1), saved(1, "mine", 10), saved(1, "shared", 10), deleted},
      {"its owner", kQueryOwner, AccountRole::Editor, 2, read(2), saved(2, "shared", 10), saved(2, "mine", 10), deleted},
      {"an admin", 11, AccountRole::Admin, 1, missing(1), missing(1), missing(1), missing(1)},
      {"an admin", 11, AccountRole::Admin, 2, read(2), saved(2, "shared", 11), only_owner_moves, deleted},
      {"the workspace's owner", 12, AccountRole::Owner, 1, missing(1), missing(1), missing(1), missing(1)},
      {"the workspace's owner", 12, AccountRole::Owner, 2, read(2), saved(2, "shared", 12), only_owner_moves, deleted},
      {"an editor", 13, AccountRole::Editor, 1, missing(1), missing(1), missing(1), missing(1)},
      {"an editor", 13, AccountRole::Editor, 2, read(2), use_save_as, use_save_as, not_deleted},
      {"a viewer", 14, AccountRole::Viewer, 1, missing(1), missing(1), viewers_to_mine, missing(1)},
      {"a viewer", 14, AccountRole::Viewer, 2, read(2), viewers_to_mine, use_save_as, not_deleted},
  };
  for (const Cell& c : cells) {
    const test::Headers caller = world.person(c.user, {test::member_of(kWorkspace, c.role)});
    test::Headers json_caller = caller;
    json_caller.emplace_back("content-type", "application/json");
    const std::string path = "/v1/saved-queries/" + std::to_string(c.query) + "?owner=7";
    const std::string file = "u7/saved-queries/" + std::to_string(c.query) + ".json";
    const std::string at = std::string(c.who) + " on query " + std::to_string(c.query);
    const bool shared = c.query == 2;
    const auto body = [](bool to_shared) {
      return std::string(R"({"name":" Renamed ","text":"FROM Sales SELECT Region","folder":")") +
             (to_shared ? "shared" : "mine") + R"(","editedFromVersion":3})";
    };

    seed(world);
    EXPECT_EQ(shown(world.http("GET", path, caller)), c.read) << at << ": read";
    for (const bool move : {false, true}) {
      seed(world);
      const std::string& expected = move ? c.move : c.save;
      const core::test::HttpAnswer answer = world.http("PUT", path, json_caller, body(shared != move));
      EXPECT_EQ(shown(answer), expected) << at << (move ? ": move" : ": save");
      EXPECT_EQ(world.file(file), answer.status == 200 ? answer.body : stored[c.query])
          << at << (move ? ": move" : ": save") << " stores what it answers, or nothing";
    }
    seed(world);
    EXPECT_EQ(shown(world.http("DELETE", path, caller)), c.remove) << at << ": delete";
    EXPECT_EQ(world.file(file).has_value(), c.remove != deleted) << at << ": delete";
  }
}

}  // namespace
}  // namespace tabrix::api::saved_query_rights_test
