// The link, recipient and grant routes in the tables every route keeps, over real HTTP and read
// back from the stored catalog: the gates of a report's link (view but no guest, manage for its
// end date and its reset, edit for its recipients) for every kind of caller, with nothing written
// where they refuse; the recipients' lost catalog races, 19 still succeeding and 20 answering 409
// with nothing written; and one whole answer per route family against its golden text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/golden_text.hpp"
#include "routes/sharing/link_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::sharing_tables_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::report_links::kWorkspace;
using test::report_links::LinkWorld;
using test::route_answers::shown;

// These ids fix the level of the grant, not the role. The table below gives one id several roles
// in turn to set role against grant.
constexpr std::uint64_t kGrantedEdit = 40;
constexpr std::uint64_t kGrantedView = 41;
constexpr std::uint64_t kGrantedManage = 42;
const std::string kTag(12, 'T');  // a recipient of the seeded link

// The world of the link routes with a link on "Board" that holds recipient `kTag`, and grants of
// edit, view and manage on it to users 40, 41 and 42.
struct SharingWorld : LinkWorld {
  // The base has already made the world and the board when this runs. All seeding is done here,
  // ahead of the first request, because requests fill the access caches.
  SharingWorld() {
    Seed seed(world);
    seed.grant_report(board, kGrantedEdit, AccessLevel::Edit);
    seed.grant_report(board, kGrantedView, AccessLevel::View);
    seed.grant_report(board, kGrantedManage, AccessLevel::Manage);
    seed.catalog([&](core::Catalog& c) {
      core::PublicLink link;
      link.token = std::string(43, 'L');
      link.created_by = 5;
      link.created_at = now();
      link.set_by = 5;
      link.set_at = now();
      // The fields go in by position: label, maker, time of making, two times left unset, and the
      // open count.
      link.recipients.emplace(kTag, core::LinkRecipient{"Ann", 5, now(), std::nullopt, std::nullopt, 0});
      c.reports.at(board).public_link = link;
    });
  }
  // Reads the stored catalog through the engine and writes it out as text, so that two states can
  // be compared whole. A failed read fails the test and returns an empty text; the error is asked
  // for its message in that case alone.
  std::string catalog_text() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? core::write_catalog(*read) : std::string();
  }
  // Loads the catalog into the access cache, so that a request's permission check need not read
  // the file. The race test relies on this, because such a read would use up one of its armed
  // races.
  void warm() { ASSERT_TRUE(world.run(world.state.access->cached_catalog(kWorkspace))); }
};

// Every caller makes every call against one shared world, so admitted calls change what later ones
// meet. The calls are chosen to be repeatable: clearing an end date, resetting, adding another Bob
// and relabelling Ann as Ann.
TEST(SharingTables, TheLinkRoutesAdmitTheirLevelsAndRefuseOthersWithNothingWritten) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SharingWorld w;
  RouteWorld& world = w.world;
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string needs_manage = R"(403 {"error":"forbidden","message":"needs manage permission"})";
  const std::string a_guest = R"(403 {"error":"forbidden","message":"a guest cannot hand out a report's link"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // A short name to keep the table narrow: a caller with neither a grant nor a sufficient role
  // gets this answer on all seven routes.
  const std::string none = no_permission;
  // A grant does not lift a caller above the role. A guest or viewer granted manage is still
  // refused the recipients, and an editor granted manage is still refused the end date. A grant of
  // view likewise holds a manager down to view.
  struct Case {
    const char* who;
    Headers headers;
    std::string link;    ///< GET ".../link"; empty: admitted
    std::string manage;  ///< PUT ".../link/expiry", POST ".../link/reset"
    std::string edit;    ///< the four recipient routes
  } cases[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), none, none, none},
      {"a guest granted view", world.person(kGrantedView, {member_of(kWorkspace, AccountRole::Guest)}), a_guest,
       needs_manage, needs_edit},
      {"a guest granted manage", world.person(kGrantedManage, {member_of(kWorkspace, AccountRole::Guest)}), a_guest,
       needs_manage, needs_edit},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), none, none, none},
      {"a viewer granted view", world.person(kGrantedView, {member_of(kWorkspace, AccountRole::Viewer)}), "",
       needs_manage, needs_edit},
      {"a viewer granted manage", world.person(kGrantedManage, {member_of(kWorkspace, AccountRole::Viewer)}), "",
       needs_manage, needs_edit},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), none, none, none},
      {"an editor granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Editor)}), "",
       needs_manage, ""},
      {"an editor granted manage", world.person(kGrantedManage, {member_of(kWorkspace, AccountRole::Editor)}), "",
       needs_manage, ""},
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), none, none, none},
      {"a manager granted view", world.person(kGrantedView, {member_of(kWorkspace, AccountRole::Manager)}), "",
       needs_manage, needs_edit},
      {"a manager granted manage", world.person(kGrantedManage, {member_of(kWorkspace, AccountRole::Manager)}), "",
       "", ""},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), "", "", ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), "", "", ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), none, none, none},
      {"a member through tenants only granted edit", world.person(kGrantedEdit, {}, {kWorkspace}), "", needs_manage,
       ""},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member, not_member,
       not_member},
      {"the launch key", RouteWorld::launch_key(), "", "", ""},
  };
  struct Call {
    std::string method;
    std::string rest;
    std::string body;
    // Points to the column of Case that holds this call's expected refusal, so routes behind the
    // same gate share one column.
    std::string Case::*answer;
  };
  // DELETE aims at a tag nobody has. Removing kTag would make the PUT of the next admitted caller
  // answer 404. Since that PUT also follows resets, the test relies on a reset keeping the
  // recipients.
  const std::string unknown_tag(12, 'Z');
  const Call calls[] = {
      {"GET", "", "", &Case::link},
      {"PUT", "/expiry", R"({"expiresAt":null})", &Case::manage},
      {"POST", "/reset", "", &Case::manage},
      {"GET", "/recipients", "", &Case::edit},
      {"POST", "/recipients", R"({"label":"Bob"})", &Case::edit},
      {"PUT", "/recipients/" + kTag, R"({"label":"Ann"})", &Case::edit},
      {"DELETE", "/recipients/" + unknown_tag, "", &Case::edit},
  };
  for (const Case& c : cases) {
    for (const Call& call : calls) {
      const std::string label = std::string(c.who) + " on " + call.method + " link" + call.rest;
      const std::string& refusal = c.*call.answer;
      // Taken again before each call, because admitted callers have changed the catalog in the
      // meantime.
      const std::string before = w.catalog_text();
      const core::test::HttpAnswer r = w.send(call.method, w.board, call.rest, call.body, c.headers);
      // An admitted call is checked for its status alone; the comparison of the catalog below is
      // for refusals, since most admitted calls are meant to write.
      if (refusal.empty()) {
        EXPECT_EQ(r.status, 200) << label << ": " << r.body;
        continue;
      }
      EXPECT_EQ(shown(r), refusal) << label;
      EXPECT_EQ(w.catalog_text(), before) << label;
    }
  }
  // A session minted from a public link is no member at all. It is stopped with one message on
  // each route, the one that reads the link included.
  const Headers link = test::session_cookie(world.mint_link(kWorkspace, w.board));
  for (const Call& call : calls)
    EXPECT_EQ(shown(w.send(call.method, w.board, call.rest, call.body, link)),
              R"(403 {"error":"forbidden","message":"a public link can only view its report"})")
        << call.method << " link" << call.rest;
}

// Each route is run twice, first with one race more than it can survive and then with the most it
// can. Exactly 20 attempts are thereby pinned down, neither fewer nor more.
TEST(SharingTables, NineteenLostRacesOfARecipientsCatalogStillSucceedAndTwentyAre409WithNothingWritten) {
  SharingWorld w;
  struct Case {
    std::string method;
    std::string rest;
    std::string body;
    // For POST, 1 + 20 = 21 races are armed: the first goes to the read of the token and the other
    // 20 to the attempts, so all of them lose. With 1 + 19 = 20 the last attempt wins. DELETE has
    // no earlier read and takes 20 and 19.
    int reads_before;  ///< reads of the catalog before the first attempt's, past the access caches
  } cases[] = {
      // A save reads the link's token before it changes the catalog.
      {"POST", "/recipients", R"({"label":"Bob"})", 1},
      {"PUT", "/recipients/" + kTag, R"({"label":"Anna"})", 1},
      {"DELETE", "/recipients/" + kTag, "", 0},
  };
  const std::string concurrent = R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})";
  for (const Case& c : cases) {
    const std::string label = c.method + " link" + c.rest;
    const std::string before = w.catalog_text();
    // The permission check then reads from the cache, and the armed races are left for the route's
    // own reads. It is done again before the second run, after the clock has moved.
    w.warm();
    w.world.lose_races("u7/catalog.json", c.reads_before + 20);
    EXPECT_EQ(shown(w.send(c.method, w.board, c.rest, c.body)), concurrent) << label;
    // None left over means the route really made every read that was counted on; an early 409
    // would leave some armed.
    EXPECT_EQ(w.world.racing->races, 0) << label;
    EXPECT_EQ(w.catalog_text(), before) << label;

    w.world.engine_clock->advance(1s);
    w.warm();
    w.world.lose_races("u7/catalog.json", c.reads_before + 19);
    EXPECT_EQ(w.send(c.method, w.board, c.rest, c.body).status, 200) << label;
    EXPECT_EQ(w.world.racing->races, 0) << label;
    // The catalog must differ this time, which shows that the winning attempt was saved.
    EXPECT_NE(w.catalog_text(), before) << label;
  }
  const auto link = w.stored_link(w.board);
  ASSERT_TRUE(link);
  // Bob was added once despite 19 lost attempts and one failed request. Ann was renamed Anna by
  // the PUT and then removed by the DELETE, the last case in the table.
  ASSERT_EQ(link->recipients.size(), 1u) << "Bob's, Ann's taken away";
  EXPECT_EQ(link->recipients.begin()->second.label, "Bob");
}

// The golden texts depend on fixed ids, times and tags, so the seeding order matters as much as
// the values. The requests that only read come first and the two PUTs last.
TEST(SharingTables, TheWholeAnswersOfTheLinkRecipientAndGrantRoutesAreTheirGoldens) {
  SharingWorld w;
  // Everything stored before the first request, which fills the access caches: the link switched
  // on for group "Team" until a month on, opened; Ann's recipient renamed and opened three times,
  // Bob's newer; a person grant that ends; report "Plans" granted to person 3.
  w.world.engine_clock->advance(5s);
  const std::uint64_t team = Seed(w.world).group("Team", {});
  const std::uint64_t plans = Seed(w.world).report("Plans");
  Seed(w.world).grant_report(plans, 3, AccessLevel::View);
  Seed(w.world).catalog([&](core::Catalog& c) {
    // One person grant with an end date, so that the list of permissions shows both a dated and an
    // open-ended grant.
    c.reports.at(w.board).grants.at(kGrantedView).expires_at = w.now_plus(std::chrono::hours(1));
    // A reference into the catalog being edited, so the assignments below change the stored link.
    // It relies on the link that the world's constructor put there.
    core::PublicLink& link = *c.reports.at(w.board).public_link;
    link.enabled = true;
    link.group_id = team;
    link.expires_at = w.now_plus(std::chrono::hours(24 * 30));
    // The link was made 5 s before now, so the times are in a plausible sequence: made at 0 s,
    // opened at 2.5 s, Ann renamed at 4 s and her link opened at 4.5 s.
    link.opened_at = w.now_plus(-2500ms);
    core::LinkRecipient& ann = link.recipients.at(kTag);
    ann.updated_at = w.now_plus(-1s);
    ann.opened_at = w.now_plus(-500ms);
    ann.open_count = 3;
    // Made at 4 s against Ann's 0 s, Bob comes first in a list with the newest on top. By tag
    // alone he would come second, since an upper-case T sorts before a lower-case b.
    link.recipients.emplace(std::string(12, 'b'), core::LinkRecipient{"Bob at Sales", 9, w.now_plus(-1s), std::nullopt,
                                                                        std::nullopt, 0});
  });
  test::expect_golden_answer("report_link.json", w.send("GET", w.board));
  test::expect_golden_answer("link_recipients.json", w.send("GET", w.board, "/recipients"));

  // Calls routes outside the link's own path with the launch key. The JSON header is added just
  // when there is a body, and the workspace is named in the query.
  const auto send = [&](std::string method, std::string target, std::string body = {}) {
    const Headers headers = body.empty() ? RouteWorld::launch_key() : test::with_json(RouteWorld::launch_key());
    return w.world.http(std::move(method), target + "?owner=7", headers, std::move(body));
  };
  // Listed before the two grants below are made, which would otherwise add person 12 to the list.
  test::expect_golden_answer("permissions_list.json", send("GET", "/v1/permissions"));
  // The end date carries an offset and half a second: 12:00:00.5 at +02:00 is the instant
  // 10:00:00.5 in UTC.
  test::expect_golden_answer("report_person_grant.json",
                             send("PUT", fmt::format("/v1/reports/{}/permissions/12", plans),
                                  R"({"mode":"edit","expiresAt":"2031-06-01T12:00:00.5+02:00"})"));
  test::expect_golden_answer("report_group_grant.json",
                             send("PUT", fmt::format("/v1/reports/{}/group-permissions/{}", plans, team),
                                  R"({"mode":"manage"})"));
}

}  // namespace
}  // namespace tabrix::api::sharing_tables_test
