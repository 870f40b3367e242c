// GET "/v1/permissions", GET "/v1/reports/{id}/permissions" and DELETE "/v1/permissions/{grantee}"
// over real HTTP on a file store: the people-manager gate, the listing's numeric order and its
// one-person filter, a report's grants for those who may edit it, and a person's removal with its
// five counts, the owner refused with nothing changed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "routes/route_world.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::people_routes_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Requests name this workspace as owner=7 in the query, while the user who owns it is kOwner
// below. The two ids are easily confused.
constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kOwner = 1;

// Reports 9 and 10 of workspace 7 (owner 1): person 0 and 5 on report 9, 12 and 3 on report 10,
// group "Sales" with members 12 and 14, folder "Plans" with a grant to 12.
class PeopleRoutes : public ::testing::Test {
 protected:
  // Reports come before the grants that name them, and everything is stored before a test sends
  // its first request. When node is missing the skip leaves the world unseeded, and the test body
  // does not run.
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    const std::uint64_t first = Seed(world).report("Board");
    Seed(world).catalog([&](core::Catalog& c) {
      const core::ReportSummary board = c.reports.at(first);
      // Ids 9 and 10 are where number and text order part: as text, "10" sorts before "9". Each
      // copy gets its own report_id so that it agrees with its key in the map.
      for (const std::uint64_t id : {9u, 10u}) {
        core::ReportSummary copy = board;
        copy.report_id = id;
        c.reports.insert_or_assign(id, copy);
      }
      // Moved past the ids inserted by hand, so that the next report made does not take 9 or 10.
      c.next_report_id = 11;
    });
    // Grants are seeded out of order, report 10 before 9 and grantee 12 before 3, so the listing's
    // order cannot simply be that of their making.
    Seed(world).grant_report(10, 12, AccessLevel::Edit);
    Seed(world).grant_report(10, 3, AccessLevel::Manage);
    Seed(world).grant_report(9, 5, AccessLevel::Edit);
    // Grantee 0 is a real person here. It catches a filter that takes zero to mean no filter.
    Seed(world).grant_report(9, 0, AccessLevel::View);
    Seed(world).grant_report(9, 77, AccessLevel::View, true);  // a group's: never listed
    // An end date in 2020 lets the listing show that a grant is still reported, with its date,
    // after it has run out.
    const core::UtcDateTime ends =
        core::UtcDateTime::from_sys_time(std::chrono::sys_days(std::chrono::year(2020) / 1 / 2));
    Seed(world).catalog([&](core::Catalog& c) { c.reports.at(9).grants.at(5).expires_at = ends; });
    folder = Seed(world).folder("Plans");
    Seed(world).grant_folder(folder, 12, AccessLevel::View);
    Seed(world).group("Sales", {12, 14});
  }

  // The membership names user 1 as the workspace's owner whatever the caller's role, so a caller
  // with another id is judged by the role alone.
  Headers caller(std::uint64_t user, AccountRole role) {
    core::Membership membership = test::member_of(kWorkspace, role, false);
    membership.owner_id = kOwner;
    return world.person(user, {membership});
  }

  std::string get(const Headers& who, std::string target) { return shown(world.http("GET", target, who)); }

  RouteWorld world;
  std::uint64_t folder = 0;
};

// The same expected text serves the admin and the launch key, which sends no owner parameter. The
// group's grant to 77 is seeded too and must be absent from both.
TEST_F(PeopleRoutes, EveryPersonGrantListedByReportThenGranteeNumericallyAndOnePersonsOnly) {
  const Headers admin = caller(9, AccountRole::Admin);
  const std::string all =
      R"(200 [{"reportId":9,"granteeId":0,"mode":"view","grantedBy":1,"expiresAt":null},)"
      R"({"reportId":9,"granteeId":5,"mode":"edit","grantedBy":1,"expiresAt":"2020-01-02T00:00:00Z"},)"
      R"({"reportId":10,"granteeId":3,"mode":"manage","grantedBy":1,"expiresAt":null},)"
      R"({"reportId":10,"granteeId":12,"mode":"edit","grantedBy":1,"expiresAt":null}])";
  EXPECT_EQ(get(admin, "/v1/permissions?owner=7"), all);
  EXPECT_EQ(get(RouteWorld::launch_key(), "/v1/permissions"), all);
  EXPECT_EQ(get(admin, "/v1/permissions?owner=7&granteeUserId=0"),
            R"(200 [{"reportId":9,"granteeId":0,"mode":"view","grantedBy":1,"expiresAt":null}])");
  // A person without grants gives an empty list, not a 404.
  EXPECT_EQ(get(admin, "/v1/permissions?owner=7&granteeUserId=4"), "200 []");
  // The caller is an admin, but of workspace 7. Membership is settled before the role, hence a
  // message different from the one below.
  EXPECT_EQ(get(caller(9, AccountRole::Admin), "/v1/permissions?owner=8"),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  const std::string refused = R"(403 {"error":"forbidden","message":"only the owner or an admin manages the tenant's people"})";
  // Caller 3 holds a manage grant on report 10, yet even as a Manager is refused: this gate goes
  // by the role in the workspace and not by grants on reports.
  for (const AccountRole role : {AccountRole::Manager, AccountRole::Editor, AccountRole::Viewer, AccountRole::Guest})
    EXPECT_EQ(get(caller(3, role), "/v1/permissions?owner=7"), refused) << static_cast<int>(role);
  EXPECT_EQ(world.http("GET", "/v1/permissions?owner=7&granteeUserId=x", admin).status, 400);
}

// Person 12 gets in by an edit grant on report 10, and the admin without a grant. Person 5 also
// has an edit grant, but on report 9, so it must not count here.
TEST_F(PeopleRoutes, AReportsGrantsForThoseWhoMayEditIt) {
  const std::string ten = R"(200 [{"reportId":10,"granteeId":3,"mode":"manage","grantedBy":1,"expiresAt":null},)"
                          R"({"reportId":10,"granteeId":12,"mode":"edit","grantedBy":1,"expiresAt":null}])";
  EXPECT_EQ(get(caller(12, AccountRole::Editor), "/v1/reports/10/permissions?owner=7"), ten);
  EXPECT_EQ(get(caller(9, AccountRole::Admin), "/v1/reports/10/permissions?owner=7"), ten);
  EXPECT_EQ(get(caller(5, AccountRole::Editor), "/v1/reports/10/permissions?owner=7"),
            R"(403 {"error":"forbidden","message":"no permission on this item"})");
}

// The refusals run first and are compared with one snapshot of the catalog, since the accepted
// removal changes it.
TEST_F(PeopleRoutes, RemovingAPersonAnswersTheFiveCountsAndTheOwnerIsRefusedWithNothingChanged) {
  const Headers admin = caller(9, AccountRole::Admin);
  const auto before = world.file("u7/catalog.json");
  EXPECT_EQ(shown(world.http("DELETE", "/v1/permissions/1?owner=7", admin)),
            R"(400 {"error":"invalid","message":"the owner cannot be removed"})");
  EXPECT_EQ(shown(world.http("DELETE", "/v1/permissions/12?owner=7", caller(3, AccountRole::Manager))),
            R"(403 {"error":"forbidden","message":"only the owner or an admin manages the tenant's people"})");
  EXPECT_EQ(world.file("u7/catalog.json"), before);

  // Person 12 was seeded with one report grant, one folder grant and one group, hence the three
  // ones. No row access or query editor was seeded, hence the two zeros.
  EXPECT_EQ(shown(world.http("DELETE", "/v1/permissions/12?owner=7", admin)),
            R"(200 {"removed":1,"removedFolderGrants":1,"removedRowAccess":0,"removedGroups":1,"removedQueryEditors":0})");
  // The catalog is loaded again from the store, so the counts are checked against what was really
  // removed.
  auto catalog = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
  ASSERT_TRUE(catalog);
  EXPECT_FALSE(catalog->reports.at(10).grants.contains(12));
  // Person 3 has a grant on the same report. It must survive, which rules out clearing the
  // report's whole list.
  EXPECT_TRUE(catalog->reports.at(10).grants.contains(3));
  EXPECT_FALSE(catalog->folders.at(folder).grants.contains(12));
  // The group stays with its other member, 14; removing a person does not remove the group.
  EXPECT_EQ(catalog->groups.begin()->second.members, (std::set<std::uint64_t>{14}));
  // Removing the same person again is no error: it answers 200 with five zeros.
  EXPECT_EQ(shown(world.http("DELETE", "/v1/permissions/12?owner=7", admin)),
            R"(200 {"removed":0,"removedFolderGrants":0,"removedRowAccess":0,"removedGroups":0,"removedQueryEditors":0})");
}

}  // namespace
}  // namespace tabrix::api::people_routes_test
