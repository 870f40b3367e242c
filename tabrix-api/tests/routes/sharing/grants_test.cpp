// PUT and DELETE "/v1/reports/{id}/permissions/{grantee}" and ".../group-permissions/{group}" over
// real HTTP on a file store: the person and group rule tables with their exact answers and what
// each stored, a removed person grant told on the bus as `grantsRevoked` and a removal of nothing
// writing nothing, and the catalog's lost races.
#include "routes/sharing/grants.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::report_grants_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The value is also written out as a literal in the ?owner=7 query, the u7/catalog.json paths and
// the 409 text, so changing it here alone breaks those.
constexpr std::uint64_t kWorkspace = 7;
// Appears only as the grantee of refused grants and as owner_id in the callers' memberships; no
// test sends a request as this user.
constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kViewer = 4;
constexpr std::uint64_t kEditor = 5;      // edit on the report
constexpr std::uint64_t kManaging = 6;    // a manager holding manage on the report (an editor's level stops at edit)
constexpr std::uint64_t kManager = 8;     // the workspace's manager, manage on the report
constexpr std::uint64_t kAdmin = 9;       // the workspace's admin, no grant
// Holds no grant on the report until a test stores one. One expected answer spells the id as a
// literal 20.
constexpr std::uint64_t kGrantee = 20;

// Doubled braces come out as single ones. The message goes in unescaped, so it must hold no quote
// or backslash.
std::string invalid(std::string_view message) { return fmt::format(R"(400 {{"error":"invalid","message":"{}"}})", message); }

// Report "Board" of workspace 7 (owner 1) with the grants above and group "Sales"; every message
// the bus carries is heard by `bus`.
class ReportGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from here, so nothing is seeded and the test body does not run.
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    report = Seed(world).report("Board");
    group = Seed(world).group("Sales", {});
    // The admin gets no grant, so whatever it may do comes from its role alone.
    Seed(world).grant_report(report, kViewer, AccessLevel::View);
    Seed(world).grant_report(report, kEditor, AccessLevel::Edit);
    Seed(world).grant_report(report, kManaging, AccessLevel::Manage);
    Seed(world).grant_report(report, kManager, AccessLevel::Manage);
    // Moved before any test calls later(), which works out its end dates from this same clock.
    world.engine_clock->advance(std::chrono::milliseconds(1500));
  }

  // Gives only the role; the level a caller holds on the report comes from the grants seeded in
  // SetUp. An id not listed here becomes an editor, kEditor included.
  Headers caller(std::uint64_t user) {
    AccountRole role = AccountRole::Editor;
    if (user == kViewer) role = AccountRole::Viewer;
    if (user == kManager || user == kManaging) role = AccountRole::Manager;
    if (user == kAdmin) role = AccountRole::Admin;
    core::Membership membership = test::member_of(kWorkspace, role, false);
    membership.owner_id = kOwner;
    return world.person(user, {membership});
  }

  // `path` starts at the report id and must carry no query of its own, since ?owner=7 is appended.
  // An empty body also means no JSON header. The headers are chosen before `body` is moved away.
  core::test::HttpAnswer send(std::string method, std::uint64_t user, std::string path, std::string body = "") {
    const std::string target = "/v1/reports/" + path + "?owner=7";
    const Headers headers = body.empty() ? caller(user) : test::with_json(caller(user));
    return world.http(std::move(method), target, headers, std::move(body));
  }
  // A default argument cannot name a non-static member, so 0 stands for the fixture's report;
  // another id, such as 999, addresses that one instead.
  std::string person_path(std::uint64_t grantee, std::uint64_t on = 0) const {
    return fmt::format("{}/permissions/{}", on == 0 ? report : on, grantee);
  }
  std::string group_path(std::uint64_t to, std::uint64_t on = 0) const {
    return fmt::format("{}/group-permissions/{}", on == 0 ? report : on, to);
  }

  // Loads through the engine on each call, not through access->cached_catalog, so a test sees what
  // a request stored. A failed load marks the test failed and yields an empty catalog, in which
  // looking up the report then fails too.
  core::Catalog catalog() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? std::move(*read) : core::Catalog{};
  }

  // With zero seconds this is the engine's present instant, the boundary that the end date rule is
  // tested on.
  std::string later(std::chrono::seconds ahead) const {
    std::string at;
    core::write_rfc3339(at, core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                world.engine_clock->wall_now()) + ahead));
    return at;
  }

  // Drains the receiver: a second call returns only what arrived since the first. Messages of
  // other kinds are taken off and dropped.
  std::vector<core::bus::GrantsRevoked> revoked() {
    std::vector<core::bus::GrantsRevoked> out;
    while (auto got = bus.try_recv()) {
      // An item may be an error instead of a message; that fails the test, and the check below
      // keeps it from being dereferenced.
      EXPECT_TRUE(*got);
      const auto* m = *got ? std::get_if<core::bus::GrantsRevoked>(&**got) : nullptr;
      if (m != nullptr) out.push_back(*m);
    }
    return out;
  }

  // Must stay declared before `bus`, which is initialised from its state and io context and has to
  // be destroyed first.
  RouteWorld world;
  // Subscribes while the fixture is being constructed, ahead of SetUp, so messages sent during
  // seeding can be waiting here too.
  qvr::platform::BroadcastReceiver<core::BusMsg> bus = world.state.bus.subscribe(world.io.get_executor());
  std::uint64_t report = 0;
  std::uint64_t group = 0;
};

TEST_F(ReportGrants, PersonRulesRefuseTheOwnerAtEveryLevelManageWithoutManageAndAdminFromANonAdmin) {
  const std::string owner_refused = invalid("the owner always has full access");
  const std::string manage_refused = invalid("granting manage needs manage on this item");
  const std::string admin_refused = invalid("grant view, edit or manage; admin is an account role");
  struct Case {
    std::uint64_t caller;
    std::uint64_t grantee;
    std::string mode;
    std::string answer;  // empty: stored and answered
  };
  // The rows share one world and run in order. The grantee goes from manage (stored by 6) to admin
  // (by 9) and then to edit (by 5), so an editor holding edit may replace a grant above its own
  // level.
  const Case cases[] = {
      {kAdmin, kOwner, "view", owner_refused},
      {kAdmin, kOwner, "edit", owner_refused},
      {kAdmin, kOwner, "manage", owner_refused},
      {kAdmin, kOwner, "admin", owner_refused},
      {kEditor, kOwner, "view", owner_refused},
      {kEditor, kGrantee, "manage", manage_refused},
      {kManaging, kGrantee, "manage", ""},
      {kManager, kGrantee, "admin", admin_refused},
      {kManaging, kGrantee, "admin", admin_refused},
      {kAdmin, kGrantee, "admin", ""},
      {kEditor, kGrantee, "edit", ""},
      {kViewer, kGrantee, "view", R"(403 {"error":"forbidden","message":"needs edit permission"})"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("caller {} grantee {} {}", c.caller, c.grantee, c.mode);
    const auto before = world.file("u7/catalog.json");
    // The raw strings close around the mode: for edit the body is {"mode":"edit"}.
    const auto answer = send("PUT", c.caller, person_path(c.grantee), R"({"mode":")" + c.mode + R"("})");
    if (!c.answer.empty()) {
      EXPECT_EQ(shown(answer), c.answer) << label;
      EXPECT_EQ(world.file("u7/catalog.json"), before) << label;
      continue;
    }
    EXPECT_EQ(shown(answer), fmt::format(R"(200 {{"reportId":{},"granteeId":{},"mode":"{}","expiresAt":null}})",
                                         report, c.grantee, c.mode))
        << label;
    // Copied, not bound by reference into the map, because the catalog it comes from is a
    // temporary.
    const core::Grant stored = catalog().reports.at(report).grants.at(c.grantee);
    EXPECT_EQ(core::access_level_text(stored.mode), c.mode) << label;
    EXPECT_EQ(stored.granted_by, c.caller) << label;
  }
  // Lowering the grantee from admin to edit is a replacement and announces no revocation.
  EXPECT_TRUE(revoked().empty());
}

TEST_F(ReportGrants, PersonGrantEndsAfterNowInUtcAndNeedsAStoredReport) {
  const std::string now = later(std::chrono::seconds(0));
  // An end equal to the present counts as passed; the end has to lie after it.
  EXPECT_EQ(shown(send("PUT", kEditor, person_path(kGrantee), R"({"mode":"view","expiresAt":")" + now + R"("})")),
            invalid("the end date has already passed"));
  const std::string soon = later(std::chrono::seconds(3600));
  // The answer repeats the end in the same text that later() wrote, fraction included if there is
  // one.
  EXPECT_EQ(shown(send("PUT", kEditor, person_path(kGrantee), R"({"mode":"view","expiresAt":")" + soon + R"("})")),
            fmt::format(R"(200 {{"reportId":{},"granteeId":20,"mode":"view","expiresAt":"{}"}})", report, soon));
  EXPECT_EQ(shown(send("PUT", kAdmin, person_path(kGrantee, 999), R"({"mode":"view"})")),
            R"(404 {"error":"notFound","message":"not found: report 999"})");
}

TEST_F(ReportGrants, GroupRulesAndTheirExactAnswers) {
  struct Case {
    std::uint64_t caller;
    std::string path;
    std::string body;
    std::string answer;
  };
  // Order matters: the editor's view is stored first, then the admin's manage replaces it, with
  // 12:00+02:00 answered as 10:00Z. The five rows after that are all refused. Where both report
  // 999 and group 99 are absent, the report is the one named.
  const Case cases[] = {
      {kEditor, group_path(group), R"({"mode":"view"})",
       fmt::format(R"(200 {{"reportId":{},"groupId":{},"mode":"view","expiresAt":null,"grantedBy":5}})", report, group)},
      {kEditor, group_path(group), R"({"mode":"manage"})", invalid("granting manage needs manage on this item")},
      {kAdmin, group_path(group), R"({"mode":"manage","expiresAt":"2099-01-01T12:00:00+02:00"})",
       fmt::format(R"(200 {{"reportId":{},"groupId":{},"mode":"manage","expiresAt":"2099-01-01T10:00:00Z","grantedBy":9}})",
                   report, group)},
      {kAdmin, group_path(group), R"({"mode":"admin"})",
       invalid("grant a group view, edit or manage; admin is an account role")},
      {kAdmin, group_path(group), R"({"mode":"view","expiresAt":")" + later(std::chrono::seconds(0)) + R"("})",
       invalid("the end date has already passed")},
      {kAdmin, group_path(99), R"({"mode":"view"})", R"(404 {"error":"notFound","message":"not found: group 99"})"},
      {kAdmin, group_path(99, 999), R"({"mode":"view"})",
       R"(404 {"error":"notFound","message":"not found: report 999"})"},
      {kViewer, group_path(group), R"({"mode":"view"})", R"(403 {"error":"forbidden","message":"needs edit permission"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(send("PUT", c.caller, c.path, c.body)), c.answer) << c.path << c.body;
  // Still the admin's manage grant, which shows that none of the later refusals replaced it.
  const core::Grant stored = catalog().reports.at(report).group_grants.at(group);
  EXPECT_EQ(stored.mode, AccessLevel::Manage);
  EXPECT_EQ(stored.granted_by, kAdmin);
}

TEST_F(ReportGrants, DeletingAPersonGrantTellsTheBusOncePairAndNothingWhenThereIsNothing) {
  // Set to manage, above the editor's own edit, so that the removal below would fail if a level
  // rule applied to it.
  Seed(world).grant_report(report, kGrantee, AccessLevel::Manage);
  (void)revoked();
  // An editor removes a manage grant: no level rule applies to a removal.
  EXPECT_EQ(shown(send("DELETE", kEditor, person_path(kGrantee))), R"(200 {"removed":true})");
  // One message holding one pair; comparing whole vectors also catches a repeated message or an
  // extra pair.
  const std::vector<core::bus::GrantsRevoked> told{{kWorkspace, {{report, kGrantee}}}};
  EXPECT_EQ(revoked(), told);
  EXPECT_FALSE(catalog().reports.at(report).grants.contains(kGrantee));

  const auto before = world.file("u7/catalog.json");
  EXPECT_EQ(shown(send("DELETE", kEditor, person_path(kGrantee))), R"(200 {"removed":false})");
  // Unlike a PUT, which answers 404 for report 999, a removal there simply reports that nothing
  // was removed.
  EXPECT_EQ(shown(send("DELETE", kAdmin, person_path(kGrantee, 999))), R"(200 {"removed":false})");
  EXPECT_EQ(world.file("u7/catalog.json"), before);
  EXPECT_TRUE(revoked().empty());
}

TEST_F(ReportGrants, DeletingAGroupGrantOfAGoneGroupRemovesItAndOfNoneWritesNothing) {
  // The last argument puts the grant among the report's group grants. A PUT for an absent group is
  // a 404, but its leftover grant must stay removable.
  Seed(world).grant_report(report, 42, AccessLevel::Manage, true);  // group 42 is not in the catalog
  EXPECT_EQ(shown(send("DELETE", kEditor, group_path(42))), R"(200 {"removed":true})");
  EXPECT_FALSE(catalog().reports.at(report).group_grants.contains(42));
  const auto before = world.file("u7/catalog.json");
  // "Sales" exists but was never granted anything on this report.
  EXPECT_EQ(shown(send("DELETE", kEditor, group_path(group))), R"(200 {"removed":false})");
  EXPECT_EQ(world.file("u7/catalog.json"), before);
  // Edit permission is checked even though there is no grant to remove.
  EXPECT_EQ(shown(send("DELETE", kViewer, group_path(group))),
            R"(403 {"error":"forbidden","message":"needs edit permission"})");
  // Removing the grant of group 42 succeeded, yet group removals send no GrantsRevoked.
  EXPECT_TRUE(revoked().empty());
}

TEST_F(ReportGrants, NineteenLostCatalogRacesStillSucceedAndTwentyAre409WithNothingWritten) {
  // The access step reads the catalog through the caches: warm them, so that every race is the update's.
  const auto warm = [&] { ASSERT_TRUE(world.run(world.state.access->cached_catalog(kWorkspace))); };
  warm();
  // Nineteen losses leave the twentieth attempt to store the grant.
  world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(send("PUT", kEditor, person_path(kGrantee), R"({"mode":"edit"})").status, 200);
  EXPECT_EQ(catalog().reports.at(report).grants.at(kGrantee).mode, AccessLevel::Edit);
  // The PUT above changed the stored catalog, so the caches are filled again before the next count
  // of races starts.
  warm();
  world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(send("PUT", kEditor, person_path(kGrantee), R"({"mode":"view"})")),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  // The refused request asked for view, so finding edit here proves that the earlier grant
  // survived.
  EXPECT_EQ(catalog().reports.at(report).grants.at(kGrantee).mode, AccessLevel::Edit);
}

}  // namespace
}  // namespace tabrix::api::report_grants_test
