// Who may do what with a saved query, over real HTTP: the query's owner (an editor), a workspace
// admin, the workspace's owner, another editor and a viewer, each against one query in its
// owner's "mine" and one in "shared", reading and deleting it; every cell is the whole answer,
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

TEST(SavedQueryRights, EachCallerReadsAndDeletesAsTheRulesSay) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  seed(world);
  const std::string stored[] = {"", world.file("u7/saved-queries/1.json").value_or("?"),
                                world.file("u7/saved-queries/2.json").value_or("?")};
  const std::string deleted = "204 ";
  const auto missing = [](std::uint64_t id) {
    return R"(404 {"error":"notFound","message":"saved query )" + std::to_string(id) + "\"}";
  };
  const std::string not_deleted =
      R"(403 {"error":"forbidden","message":"only the owner (and workspace admins, for a shared query) can delete it"})";
  const auto read = [&](std::uint64_t id) { return "200 " + stored[id]; };

  struct Cell {
    const char* who;
    std::uint64_t user;
    AccountRole role;
    std::uint64_t query;
    std::string read;
    std::string remove;
  };
  const Cell cells[] = {
      {"its owner", kQueryOwner, AccountRole::Editor, 1, read(1), deleted},
      {"its owner", kQueryOwner, AccountRole::Editor, 2, read(2), deleted},
      {"an admin", 11, AccountRole::Admin, 1, missing(1), missing(1)},
      {"an admin", 11, AccountRole::Admin, 2, read(2), deleted},
      {"the workspace's owner", 12, AccountRole::Owner, 1, missing(1), missing(1)},
      {"the workspace's owner", 12, AccountRole::Owner, 2, read(2), deleted},
      {"an editor", 13, AccountRole::Editor, 1, missing(1), missing(1)},
      {"an editor", 13, AccountRole::Editor, 2, read(2), not_deleted},
      {"a viewer", 14, AccountRole::Viewer, 1, missing(1), missing(1)},
      {"a viewer", 14, AccountRole::Viewer, 2, read(2), not_deleted},
  };
  for (const Cell& c : cells) {
    const test::Headers caller = world.person(c.user, {test::member_of(kWorkspace, c.role)});
    const std::string path = "/v1/saved-queries/" + std::to_string(c.query) + "?owner=7";
    const std::string at = std::string(c.who) + " on query " + std::to_string(c.query);
    seed(world);
    EXPECT_EQ(shown(world.http("GET", path, caller)), c.read) << at << ": read";
    EXPECT_EQ(shown(world.http("DELETE", path, caller)), c.remove) << at << ": delete";
    const bool gone = c.remove == deleted;
    EXPECT_EQ(world.file("u7/saved-queries/" + std::to_string(c.query) + ".json").has_value(), !gone) << at;
  }
}

}  // namespace
}  // namespace tabrix::api::saved_query_rights_test
