// The row-access routes' rows of the tables across routes, over real HTTP: the role gate of all
// three for every kind of member (only admins and the owner pass; nothing is written where they
// are refused; dataset 0 is refused before the role counts); the document's lost races, 19 still
// saving and 20 answering 409 with the document as it was; and the whole document as GET answers
// it against its golden text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/datasets/row_access_world.hpp"

namespace tabrix::api::row_access_tables_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::RowAccessWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;

/// A save of South for user 42 from the stored version.
std::string south_from_stored(RowAccessWorld& w) {
  return RowAccessWorld::rules_for(42, R"("South")", w.document().version);
}

TEST(RowAccessTables, OnlyAdminsAndTheOwnerPassTheGateOfEachRouteAndRefusalsWriteNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowAccessWorld w;
  RouteWorld& world = w.world;
  const std::string admins_only =
      R"(403 {"error":"forbidden","message":"only the owner or an admin manages row access"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  struct Case {
    const char* who;
    Headers headers;
    std::string refusal;  ///< empty: admitted
  } cases[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), admins_only},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), admins_only},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), admins_only},
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), admins_only},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), admins_only},
      {"an owner of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member},
      {"the launch key", RouteWorld::launch_key(), ""},
  };
  const std::string count = R"({"fieldNames":["Region"],"rule":{"Region":["South"]}})";
  for (const Case& c : cases) {
    const core::RowAccessDoc before = w.document();
    const core::test::HttpAnswer got = w.send("GET", "", "", c.headers);
    const core::test::HttpAnswer counted = w.send("POST", "/count", count, c.headers);
    const core::test::HttpAnswer saved = w.send("PUT", "", south_from_stored(w), c.headers);
    // Dataset 0 is refused before the role is looked at, whoever asks.
    EXPECT_EQ(shown(w.send("PUT", "", south_from_stored(w), c.headers, 0)),
              R"(404 {"error":"notFound","message":"dataset 0"})")
        << c.who;
    if (c.refusal.empty()) {
      EXPECT_EQ(got.status, 200) << c.who << " GET: " << got.body;
      EXPECT_EQ(shown(counted), R"(200 {"count":2,"total":4})") << c.who;
      EXPECT_EQ(saved.status, 200) << c.who << " PUT: " << saved.body;
      EXPECT_EQ(w.document().version, before.version + 1) << c.who;
      continue;
    }
    EXPECT_EQ(shown(got), c.refusal) << c.who << " GET";
    EXPECT_EQ(shown(counted), c.refusal) << c.who << " count";
    EXPECT_EQ(shown(saved), c.refusal) << c.who << " PUT";
    EXPECT_EQ(w.document(), before) << c.who;
  }
}

TEST(RowAccessTables, NineteenLostRacesOfTheDocumentStillSaveAndTwentyAre409WithTheDocumentAsItWas) {
  RowAccessWorld w;
  ASSERT_EQ(w.send("PUT", "", south_from_stored(w)).status, 200) << "a race needs the document stored";
  const core::RowAccessDoc before = w.document();
  // The body is read off the document before the races start: its read would lose one.
  const std::string save = south_from_stored(w);
  w.world.lose_races("u7/datasets/5/row-access.json", 20);
  EXPECT_EQ(shown(w.send("PUT", "", save)),
            R"(409 {"error":"concurrent","message":"concurrent update: row access of dataset 5"})");
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.document(), before);

  w.world.lose_races("u7/datasets/5/row-access.json", 19);
  const core::test::HttpAnswer saved = w.send("PUT", "", save);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.document().version, before.version + 1);
}

TEST(RowAccessTables, TheWholeDocumentIsItsGolden) {
  RowAccessWorld w;
  w.world.engine_clock->advance(1250ms);
  const std::uint64_t team = Seed(w.world).group("Team", {42});
  const std::string body = fmt::format(
      R"({{"enabled":true,"fieldNames":["Region","Amount"],"startingAccess":{{"Amount":"allValues"}},)"
      R"("users":{{"42":{{"Region":[" South","North"]}},"43":{{"Region":["*"]}}}},)"
      R"("groups":{{"{}":{{"Region":["East"]}}}},)"
      R"("addedValues":[{{"fieldName":"Region","value":"East"}},{{"fieldName":"Region","value":"West "}}],)"
      R"("editedFromVersion":0}})",
      team);
  ASSERT_EQ(w.send("PUT", "", body).status, 200);
  test::expect_golden_answer("row_access.json", w.send("GET", "", ""));
}

}  // namespace
}  // namespace tabrix::api::row_access_tables_test
