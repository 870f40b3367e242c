// The replay routes in the tables every route keeps, over real HTTP: the gates of DELETE
// "/v1/replay-queries/{id}" and PUT "/v1/datasets/{id}/replay" for every kind of caller, with
// nothing written where they refuse; the deletion's lost catalog races, 19 still succeeding and 20
// answering 409 with nothing written; and the replay query list's whole answer as its golden.
#include <gtest/gtest.h>

#include <string>

#include "routes/golden_text.hpp"
#include "routes/query/replay_worlds.hpp"
#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"

namespace tabrix::api::replay_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::route_answers::shown;
using namespace test::replay_worlds;

// None of the people in the table has this id, so a deletion that succeeds is allowed by role and
// not by ownership.
constexpr std::uint64_t kOther = 50;  // owns the replay query the table deletes

// One caller and what both routes answer. An empty text means success, which the loop checks by
// status and by its effect on the store; any other text is the whole refusal.
struct GateCase {
  const char* who;
  Headers caller;
  std::string delete_answer;  ///< empty: 204
  std::string replay_answer;  ///< empty: 200
};

// The two routes are gated separately, so one caller can pass one and fail the other: an editor
// granted edit on the report may change the dataset's replay but still can't delete another
// person's replay query.
TEST(ReplayTables, TheDeletionAndTheReplayChangeAdmitTheirCallersAndRefuseOthersWithNothingWritten) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayRouteWorld w;
  RouteWorld& world = w.world;
  const std::string guests = R"(403 {"error":"forbidden","message":"the Query Workbench is for workspace members, not guests"})";
  const std::string viewers =
      R"(403 {"error":"forbidden","message":"viewers use the Query Workbench read-only; changing data, replay )"
      R"(queries and shared queries is for editors and above"})";
  const std::string not_owner =
      R"(403 {"error":"forbidden","message":"only the replay query's owner and workspace admins can delete it"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // Below admin a dataset is reached through the reports granted that use it; none is here.
  const std::string no_report = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  // The report reads the dataset, so a grant on it opens a way to that dataset. Users 68 and 69
  // differ only in the level granted, which separates "needs edit permission" from having no
  // report at all.
  const std::uint64_t board = test::Seed(world).report("Board", {kReplayDataset, 1});
  test::Seed(world).grant_report(board, 68, core::AccessLevel::Edit);
  test::Seed(world).grant_report(board, 69, core::AccessLevel::View);
  // A member through tenants only gets the editor's two refusals, not the guest's. An owner of
  // workspace 8 is refused as a non-member on both routes, since a role counts only in its own
  // workspace.
  const GateCase cases[] = {
      {"a guest", world.person(60, {member_of(kWorkspace, AccountRole::Guest)}), guests, no_report},
      {"a viewer", world.person(61, {member_of(kWorkspace, AccountRole::Viewer)}), viewers, no_report},
      {"an editor", world.person(62, {member_of(kWorkspace, AccountRole::Editor)}), not_owner, no_report},
      {"a manager", world.person(63, {member_of(kWorkspace, AccountRole::Manager)}), not_owner, no_report},
      {"an editor granted edit on a report reading it", world.person(68, {member_of(kWorkspace, AccountRole::Editor)}),
       not_owner, ""},
      {"an editor granted view on a report reading it", world.person(69, {member_of(kWorkspace, AccountRole::Editor)}),
       not_owner, needs_edit},
      {"an admin", world.person(64, {member_of(kWorkspace, AccountRole::Admin)}), "", ""},
      {"an owner", world.person(65, {member_of(kWorkspace, AccountRole::Owner)}), "", ""},
      {"a member through tenants only", world.person(66, {}, {kWorkspace}), not_owner, no_report},
      {"a member of another workspace", world.person(67, {member_of(8, AccountRole::Owner)}), not_member,
       not_member},
      {"the launch key", RouteWorld::launch_key(), "", ""},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.who);
    // Seeded again for each caller, because an admitted one deletes it. The catalog text is taken
    // afterwards, so it includes this entry.
    seed_replay(world, replay_doc(9, "Theirs", std::nullopt, kOther, 0));
    const std::string catalog = world.file("u7/catalog.json").value_or("?");
    const core::test::HttpAnswer deleted = world.http("DELETE", "/v1/replay-queries/9?owner=7", c.caller);
    if (c.delete_answer.empty()) {
      EXPECT_EQ(deleted.status, 204) << deleted.body;
      EXPECT_FALSE(world.file("u7/replays/9.json"));
    } else {
      // A refusal must leave both the catalog and the document; checking one alone would miss a
      // deletion that stopped halfway.
      EXPECT_EQ(shown(deleted), c.delete_answer);
      EXPECT_EQ(world.file("u7/catalog.json").value_or("?"), catalog);
      EXPECT_TRUE(world.file("u7/replays/9.json"));
    }

    const std::string schema = w.schema_text();
    const core::test::HttpAnswer changed = w.put(R"({"replayQueryId":3})", kReplayDataset, false, c.caller);
    if (c.replay_answer.empty()) {
      EXPECT_EQ(changed.status, 200) << changed.body;
      // Puts the first replay back so that the next caller's request for 3 is again a real change.
      // It is fatal because later rows would otherwise start from the wrong replay.
      ASSERT_EQ(w.put(R"({"replayQueryId":1})").status, 200) << "back to the first replay";
    } else {
      EXPECT_EQ(shown(changed), c.replay_answer);
      EXPECT_EQ(w.schema_text(), schema);
    }
  }
}

// Both halves delete the same replay query: the first must leave it in place, or the second would
// have nothing to delete. The launch key is used throughout, so no token has to be minted.
TEST(ReplayTables, NineteenLostCatalogRacesOfADeletionStillSucceedAndTwentyAre409WithNothingWritten) {
  ReplayListWorld w;
  RouteWorld& world = w.world;
  const std::string concurrent = R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})";
  // The access step reads the catalog through the access caches once; the deletion's attempts
  // read it fresh.
  ASSERT_TRUE(world.run(world.state.access->cached_catalog(kWorkspace)));
  // Taken before the races are armed, as the text that must survive them.
  const std::string before = world.file("u7/catalog.json").value_or("?");
  world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(world.http("DELETE", "/v1/replay-queries/2?owner=7", RouteWorld::launch_key())), concurrent);
  // The other writer adds to the end of the file with each race, so only the part as long as the
  // old text is compared.
  EXPECT_EQ(world.file("u7/catalog.json").value_or("?").substr(0, before.size()), before);
  EXPECT_TRUE(world.file("u7/replays/2.json"));

  // The lost races changed the catalog file, so the cache is filled again; otherwise the access
  // step could use up one of the nineteen races and leave the deletion only eighteen.
  ASSERT_TRUE(world.run(world.state.access->cached_catalog(kWorkspace)));
  // Nineteen attempts lose and the twentieth writes, one race short of the count that gave 409
  // above.
  world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(world.http("DELETE", "/v1/replay-queries/2?owner=7", RouteWorld::launch_key()).status, 204);
  EXPECT_FALSE(world.file("u7/replays/2.json"));
}

// The golden holds the answer for the launch key, which may alter and delete each listed query; a
// change to the seeded list has to be carried into that file.
TEST(ReplayTables, TheReplayQueryListIsItsGolden) {
  ReplayListWorld w;
  test::expect_golden_answer("replay_query_list.json",
                             w.world.http("GET", "/v1/replay-queries?owner=7", RouteWorld::launch_key()));
}

}  // namespace
}  // namespace tabrix::api::replay_tables_test
