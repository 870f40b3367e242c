// The workspace download's rows of the tables across routes: its role gate over the kinds of
// person (only the owner and an admin are served), and its query extractor (a repeated or
// unreadable `owner` is refused before access is asked). The harness's launch key carries no
// expiry, unlike the program's desktop person, so its download would end at the first session
// check; the program's own launch key is served (the benchmark downloads with it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/route_world.hpp"

namespace tabrix::api::export_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::member_of;
using test::route_answers::shown;

TEST(ExportTables, OnlyTheOwnerOrAnAdminDownloadsTheWorkspace) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  test::Seed(world).dataset("Sales", {"Region"}, {R"({"Region":"R1"})"});
  const std::string refused =
      R"(403 {"error":"forbidden","message":"only the owner or an admin can download the whole workspace"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  struct Case {
    const char* who;
    Headers headers;
    std::string refusal;  ///< empty: served
  } cases[] = {
      {"a guest", world.person(20, {member_of(7, AccountRole::Guest)}), refused},
      {"a viewer", world.person(21, {member_of(7, AccountRole::Viewer)}), refused},
      {"an editor", world.person(22, {member_of(7, AccountRole::Editor)}), refused},
      {"a manager", world.person(23, {member_of(7, AccountRole::Manager)}), refused},
      {"an admin", world.person(24, {member_of(7, AccountRole::Admin)}), ""},
      {"an owner", world.person(25, {member_of(7, AccountRole::Owner)}), ""},
      {"a member through tenants only", world.person(26, {}, {7}), refused},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member},
  };
  for (const Case& c : cases) {
    const core::test::HttpAnswer answer = world.http("GET", "/v1/workspace/export?owner=7", c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status, 200) << c.who << ": " << answer.body;
      EXPECT_EQ(answer.body.substr(0, 4), "PK\x03\x04") << c.who;
    } else {
      EXPECT_EQ(shown(answer), c.refusal) << c.who;
    }
  }
}

TEST(ExportTables, AnOwnerGivenTwiceOrNotANumberIsRefusedBeforeAccess) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  const Headers stranger = world.person(30, {});
  const int before = world.reads();
  EXPECT_EQ(shown(world.http("GET", "/v1/workspace/export?owner=7&owner=7", stranger)),
            "400 Failed to deserialize query string: duplicate field `owner`");
  EXPECT_EQ(shown(world.http("GET", "/v1/workspace/export?owner=seven", stranger)),
            "400 Failed to deserialize query string: owner: invalid digit found in string");
  EXPECT_EQ(world.reads(), before);
}

}  // namespace
}  // namespace tabrix::api::export_tables_test
