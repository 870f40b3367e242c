// PUT "/v1/workspace/grant-rule" over real HTTP: "highest" is stored and "nearest" leaves the member
// out of "u7/catalog.json"; the first PUT creates a missing catalog; only an admin or the owner
// changes it; the same value twice writes (and announces) twice and drops the cached catalog; the
// catalog's lost races: 19 still succeed, 20 answer 409 with nothing written.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <variant>

#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api::workspace_grant_rule_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::route_answers::shown;

// Changes the grant rule of workspace 7 and checks the answer, the stored file, the announced
// events and the cached catalog. The rule is pasted into the JSON unescaped, so it must be a plain
// word, and the status and body come back as one text to compare. The launch key is the default
// caller, so only the test of roles has to mint tokens. Each test starts in a fresh world, and the
// calls within one build on each other's stored state.
std::string put_rule(RouteWorld& world, std::string_view rule, const Headers& headers = RouteWorld::launch_key()) {
  return shown(world.http("PUT", "/v1/workspace/grant-rule?owner=7", test::with_json(headers),
                          std::string(R"({"grantRule":")") + std::string(rule) + "\"}"));
}

TEST(WorkspaceGrantRule, HighestIsStoredAndNearestLeavesTheMemberOut) {
  RouteWorld world;
  ASSERT_FALSE(world.file("u7/catalog.json")) << "no catalog yet";
  EXPECT_EQ(put_rule(world, "highest"), R"(200 {"grantRule":"highest"})");
  const std::string highest = world.file("u7/catalog.json").value_or("");
  EXPECT_NE(highest.find(R"("grantRule":"highest")"), std::string::npos) << highest;
  // Sent after "highest" so that there is a stored member to take out; on a fresh catalog its
  // absence would prove nothing.
  EXPECT_EQ(put_rule(world, "nearest"), R"(200 {"grantRule":"nearest"})");
  const std::string nearest = world.file("u7/catalog.json").value_or("");
  // An empty or missing file would also pass the search below, so the text has to be there first.
  EXPECT_FALSE(nearest.empty());
  EXPECT_EQ(nearest.find("grantRule"), std::string::npos) << nearest;
  // Reading it back shows that a catalog without the member means `Nearest`.
  auto catalog = world.run(engine::load_catalog(*world.state.engine, 7));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->grant_rule, core::GrantRule::Nearest);
}

TEST(WorkspaceGrantRule, OnlyAnAdminOrTheOwnerChangesIt) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  const std::string refused =
      R"(403 {"error":"forbidden","message":"only the owner or an admin changes how access adds up"})";
  const struct {
    AccountRole role;
    bool allowed;
  } cases[] = {{AccountRole::Guest, false},  {AccountRole::Viewer, false}, {AccountRole::Editor, false},
               {AccountRole::Manager, false}, {AccountRole::Admin, true},   {AccountRole::Owner, true}};
  // The refused roles come before the allowed ones, so they run while no PUT has yet succeeded. A
  // missing file reads as empty text, so a refused call that created the catalog would show up as
  // a difference.
  for (const auto& c : cases) {
    const std::string before = world.file("u7/catalog.json").value_or("");
    const std::string answer = put_rule(world, "highest", world.person(20, {test::member_of(7, c.role)}));
    EXPECT_EQ(answer, c.allowed ? R"(200 {"grantRule":"highest"})" : refused) << static_cast<int>(c.role);
    if (!c.allowed) {
      EXPECT_EQ(world.file("u7/catalog.json").value_or(""), before) << "nothing written";
    }
  }
  EXPECT_EQ(put_rule(world, "highest", world.person(20, {test::member_of(8, AccountRole::Owner)})),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  // The value is matched by case. The launch key may change the rule, so the refusal is for the
  // value and not the caller; only the status is compared.
  EXPECT_EQ(shown(world.http("PUT", "/v1/workspace/grant-rule?owner=7", test::with_json(RouteWorld::launch_key()),
                             R"({"grantRule":"Highest"})"))
                .substr(0, 4),
            "422 ");
}

TEST(WorkspaceGrantRule, TheSameValueTwiceWritesTwiceAndDropsTheCachedCatalog) {
  RouteWorld world;
  boost::asio::io_context io;
  // Subscribed before the first PUT, so its event is counted.
  engine::EngineEventReceiver events = engine::subscribe_engine_events(*world.state.engine, io.get_executor());
  // Empties the receiver on each call, so the count covers only the changes since the last one: 1
  // after each PUT, not 1 and then 2.
  const auto changes = [&events] {
    int n = 0;
    while (auto got = events.try_recv())
      if (*got && std::holds_alternative<core::events::CatalogChanged>(**got)) ++n;
    return n;
  };
  EXPECT_EQ(put_rule(world, "highest"), R"(200 {"grantRule":"highest"})");
  EXPECT_EQ(changes(), 1);
  // Fills the cache between the two PUTs, so the second has something to drop. Both catalogs hold
  // the same rule, so only the address can tell them apart, and keeping `cached` alive stops the
  // new object from reusing the old address.
  const auto cached = world.run(world.state.access->cached_catalog(7));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->grant_rule, core::GrantRule::Highest);
  EXPECT_EQ(put_rule(world, "highest"), R"(200 {"grantRule":"highest"})");
  EXPECT_EQ(changes(), 1) << "the same rule is written and announced again";
  const auto again = world.run(world.state.access->cached_catalog(7));
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), cached->get()) << "the cached catalog was dropped";
}

TEST(WorkspaceGrantRule, NineteenLostRacesStillSucceedAndTwentyAreConcurrent) {
  RouteWorld world;
  EXPECT_EQ(put_rule(world, "nearest"), R"(200 {"grantRule":"nearest"})");
  // Nineteen lost races leave the twentieth attempt to succeed; with twenty lost below, no attempt
  // is left and the answer is 409.
  world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(put_rule(world, "highest"), R"(200 {"grantRule":"highest"})");
  world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(put_rule(world, "nearest"),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  // The refused call asked for "nearest", so finding "highest" shows it changed nothing. The text
  // is searched and not compared whole, because the racing writer writes this file too.
  const std::string after = world.file("u7/catalog.json").value_or("");
  EXPECT_NE(after.find(R"("grantRule":"highest")"), std::string::npos) << "the rule is not changed: " << after;
}

}  // namespace
}  // namespace tabrix::api::workspace_grant_rule_test
