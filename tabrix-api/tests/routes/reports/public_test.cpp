// PUT "/v1/reports/{id}/public" over HTTP, read back from the stored catalog: an end date at the
// engine's now refused with nothing stored; switching a link on over a dataset that forbids public
// reports 409 with its ids, switching it off answered with them as blockers (the route's golden);
// an earlier token with its creator, times and recipients carried over while the settings change;
// group 0 as none and an unknown group 404 even when switching off; the manage gate across
// callers; and the catalog's lost races.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "routes/route_world.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/reports/public_links.hpp"

namespace tabrix::api::report_public_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::with_json;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;

// Gives times as text, so that failures are readable and a stored instant can be compared with the
// form a client would see.
std::string rfc(const core::UtcDateTime& at) {
  std::string out;
  core::write_rfc3339(out, at);
  return out;
}

// Datasets get their ids in the order they are seeded, which makes "Blocked" number 4, the id the
// refusals below spell out. The clock is moved last, so everything seeded is older than the
// requests.
struct PublicWorld {
  PublicWorld() {
    Seed seed(world);
    open = seed.dataset("Open", {"Region"});
    seed.dataset("Other", {"Region"});
    gone = seed.dataset("Gone", {"Region"});
    blocked = seed.dataset("Blocked", {"Region"});
    seed.delete_dataset(gone);
    // Both datasets forbid public reports, but "Gone" is also deleted. A report reading it can
    // therefore tell a deleted dataset that is skipped from one that blocks.
    seed.catalog([&](core::Catalog& c) {
      c.datasets.at(blocked).binding.allow_public_reports = false;
      c.datasets.at(gone).binding.allow_public_reports = false;
    });
    board = seed.report("Board", {open});
    reads_blocked = seed.report("Blocked board", {open, blocked});
    // A deleted dataset and an id the catalog lacks do not block.
    seed.catalog([&](core::Catalog& c) { c.reports.at(board).dataset_ids = {open, gone, 40}; });
    team = seed.group("Team", {30});
    // Puts now at 17:46:41.500Z, a time with a fraction. The end dates written out in the tests
    // rely on this value, so changing the step here breaks them.
    world.engine_clock->advance(1500ms);
  }
  // The owner in the query is workspace 7 written out, so it has to change together with the
  // constant. Without explicit headers the request comes from the launch key, which the tests see
  // recorded as setter 1.
  core::test::HttpAnswer put(std::uint64_t report, std::string body, const Headers& headers = RouteWorld::launch_key()) {
    return world.http("PUT", "/v1/reports/" + std::to_string(report) + "/public?owner=7", with_json(headers),
                      std::move(body));
  }
  // An empty result means either that the report has no link or that the catalog failed to load;
  // the second also records a test failure. A report id the catalog lacks makes the lookup throw.
  std::optional<core::PublicLink> stored_link(std::uint64_t report) {
    auto catalog = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    return catalog ? catalog->reports.at(report).public_link : std::nullopt;
  }
  std::string now() { return rfc(engine::utc_now(*world.state.engine)); }

  RouteWorld world;
  std::uint64_t open = 0, gone = 0, blocked = 0, board = 0, reads_blocked = 0, team = 0;
};

// The end date must be strictly later than now. The clock stands still during the test, so
// equality can be hit exactly and one nanosecond decides between 400 and 200.
TEST(ReportPublic, AnEndDateNotLaterThanNowIsRefusedAndNothingIsStored) {
  PublicWorld w;
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  const std::string refused = R"(400 {"error":"invalid","message":"the end date has already passed"})";
  EXPECT_EQ(shown(w.put(w.board, R"({"enabled":true,"expiresAt":")" + w.now() + "\"}")), refused) << "equal to now";
  // 18:46:41.500 at +01:00 is 17:46:41.500Z, exactly now, so instants are compared and not their
  // text. The date is refused even though this request switches the link off.
  EXPECT_EQ(shown(w.put(w.board, R"({"enabled":false,"expiresAt":"2030-03-17T18:46:41.500+01:00"})")), refused)
      << "now, in another offset";
  EXPECT_EQ(shown(w.put(w.board, R"({"enabled":true,"expiresAt":"2001-01-01T00:00:00Z"})")), refused);
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);
  // The same report is accepted without an end date, which shows that the refusals above were
  // caused by the date alone.
  EXPECT_EQ(shown(w.put(w.board, R"({"enabled":true})")).substr(0, 4), "200 ");

  // One nanosecond later is in the future.
  EXPECT_EQ(w.put(w.board, R"({"enabled":true,"expiresAt":"2030-03-17T17:46:41.500000001Z"})").status, 200);
  // The last nanosecond must survive being written to the catalog and read back; storing coarser
  // times would turn this end date into now.
  const auto link = w.stored_link(w.board);
  ASSERT_TRUE(link && link->expires_at);
  EXPECT_EQ(rfc(*link->expires_at), "2030-03-17T17:46:41.500000001Z");
  EXPECT_NE(shown(w.put(w.board, R"({"enabled":true,"expiresAt":null})")).find(R"("expiresAt":null)"), std::string::npos)
      << "null removes the end date";
  EXPECT_FALSE(w.stored_link(w.board)->expires_at);
}

TEST(ReportPublic, SwitchingOnOverABlockedDatasetIsRefusedAndSwitchingOffListsItsBlockers) {
  PublicWorld w;
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  // The report reads datasets 1 and 4, and only the one that forbids public reports is listed,
  // both in the message and in "datasets".
  EXPECT_EQ(shown(w.put(w.reads_blocked, R"({"enabled":true})")),
            R"(409 {"error":"publicNotAllowed","message":"this report reads datasets [4] from a data source that does )"
            R"(not allow public reports","datasets":[4]})");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before) << "nothing stored";

  // Switching off is allowed despite the blocked dataset. The body also shows that group 0 is
  // accepted without a lookup failing and that an unknown member is ignored.
  const core::test::HttpAnswer off = w.put(w.reads_blocked, R"({"enabled":false,"groupId":0,"unknown":[1]})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.field("content-type"), "application/json");
  // The answer is compared byte for byte, so member order and spacing count. Only newlines at the
  // end of the golden are dropped.
  std::ifstream golden(std::string(TABRIX_TEST_DATA) + "/routes/report_public_blocked.json", std::ios::binary);
  ASSERT_TRUE(golden) << "the golden";
  std::string expected(std::istreambuf_iterator<char>(golden), {});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(off.body, expected);

  const auto link = w.stored_link(w.reads_blocked);
  ASSERT_TRUE(link);
  // Starts from a default link and sets just the two fields a change fills in. Comparing whole
  // records means that any other field the route touched would fail here. The clock has not moved
  // since the request, so now is the stored time.
  core::PublicLink wanted;
  wanted.set_by = 1;
  wanted.set_at = engine::utc_now(*w.world.state.engine);
  EXPECT_EQ(*link, wanted) << "a report that never had a link: no token, creator 0, no times, no recipients";
}

// A PUT replaces the settings (switch, group, end date) and who set them and when, but must keep
// what belongs to the link itself, or links already handed out would stop matching.
TEST(ReportPublic, AnEarlierTokenItsCreatorTimesAndRecipientsAreCarriedOver) {
  PublicWorld w;
  engine::Engine& engine = *w.world.state.engine;
  const core::UtcDateTime minted_at = engine::utc_now(engine);
  // The token is minted by person 5 while the PUT comes from person 1, so a route that overwrote
  // the creator with the caller would be caught.
  auto minted = w.world.run(engine::ensure_link_token(engine, kWorkspace, w.board, 5, minted_at));
  ASSERT_TRUE(minted) << minted.error().to_string();
  auto recipient = w.world.run(engine::save_link_recipient(engine, kWorkspace, w.board, 5, minted_at, "Ann", {}));
  ASSERT_TRUE(recipient) << recipient.error().to_string();
  // Reaches into the link that the minting above has just created, so it has to come after it. The
  // opening time is set straight in the catalog instead of by opening the link.
  Seed(w.world).catalog([&](core::Catalog& c) { c.reports.at(w.board).public_link->opened_at = minted_at; });
  const core::PublicLink earlier = *w.stored_link(w.board);
  ASSERT_TRUE(earlier.token);
  ASSERT_EQ(earlier.recipients.size(), 1u);

  // Separates the times: the creation and opening times must stay at the minting, and the setting
  // time must move to 10 s later.
  w.world.engine_clock->advance(10s);
  const core::test::HttpAnswer on = w.put(
      w.board, R"({"enabled":true,"groupId":)" + std::to_string(w.team) + R"(,"expiresAt":"2031-01-01T01:00:00+01:00"})");
  ASSERT_EQ(on.status, 200) << on.body;
  const core::PublicLink after = *w.stored_link(w.board);
  EXPECT_EQ(after.token, earlier.token);
  EXPECT_EQ(after.created_by, 5u);
  EXPECT_EQ(after.created_at, earlier.created_at);
  EXPECT_EQ(after.opened_at, minted_at);
  EXPECT_EQ(after.recipients, earlier.recipients);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.group_id, w.team);
  ASSERT_TRUE(after.expires_at);
  EXPECT_EQ(rfc(*after.expires_at), "2031-01-01T00:00:00Z");
  EXPECT_EQ(after.set_by, 1u);
  EXPECT_EQ(after.set_at, engine::utc_now(engine));
  // The expected link is written from the stored record by the shared JSON writer, so this checks
  // that the answer carries that record in full, not how the writer formats it.
  EXPECT_EQ(on.body, R"({"ownerId":7,"reportId":)" + std::to_string(w.board) + R"(,"publicLink":)" +
                         core::json::to_compact(core::json::write_json_value(after)) + R"(,"publicBlockedBy":[]})")
      << "the stored record, token and recipients included, for its manager";

  // Switched off, the same token stays; a body without a group or end date clears both.
  ASSERT_EQ(w.put(w.board, R"({"enabled":false})").status, 200);
  // Settings left out of the body are cleared, not kept, so a client has to send the group and end
  // date again with each change.
  const core::PublicLink off = *w.stored_link(w.board);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.token, earlier.token);
  EXPECT_FALSE(off.group_id);
  EXPECT_FALSE(off.expires_at);
  EXPECT_EQ(off.recipients, earlier.recipients);
}

TEST(ReportPublic, GroupZeroIsNoGroupAndAnUnknownGroupIsNotFoundEvenWhenSwitchingOff) {
  PublicWorld w;
  // Gives the report a real group first, so that sending 0 later has something to clear.
  ASSERT_EQ(w.put(w.board, R"({"enabled":true,"groupId":)" + std::to_string(w.team) + "}").status, 200);
  EXPECT_EQ(w.stored_link(w.board)->group_id, w.team);
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  for (const char* enabled : {"true", "false"})
    EXPECT_EQ(shown(w.put(w.board, std::string(R"({"enabled":)") + enabled + R"(,"groupId":99})")),
              R"(404 {"error":"notFound","message":"not found: group 99"})")
        << enabled;
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);

  // Zero is stored as no group and answered as null, so it never reaches the lookup that turns 99
  // into a 404.
  const core::test::HttpAnswer zero = w.put(w.board, R"({"enabled":true,"groupId":0})");
  ASSERT_EQ(zero.status, 200) << zero.body;
  EXPECT_NE(zero.body.find(R"("publicLink":{"enabled":true,"groupId":null,)"), std::string::npos) << zero.body;
  EXPECT_FALSE(w.stored_link(w.board)->group_id);

  // The switch is the one member that is required. Column 13 is the closing brace of the
  // 13-character body, where the parser finds it missing; this answer is plain text, not the usual
  // error object.
  EXPECT_EQ(shown(w.put(w.board, R"({"groupId":0})")),
            "422 Failed to deserialize the JSON body into the target type: missing field `enabled` at line 1 column 13");
}

// Grant and role work together: manage on the report counts for a Manager but not for an Editor or
// Viewer, and a Manager without a grant has no access. Admins and Owners pass without one.
TEST(ReportPublic, TheRoleGateAdmitsManagersOfTheReportOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  PublicWorld w;
  RouteWorld& world = w.world;
  Seed(world).grant_report(w.board, 40, core::AccessLevel::Manage);
  Seed(world).grant_report(w.board, 41, core::AccessLevel::Edit);
  // The refusals differ by what the caller has: some access to the report but too little gives the
  // first, none gives the second, and belonging to another workspace gives the third.
  const std::string needs_manage = R"(403 {"error":"forbidden","message":"needs manage permission"})";
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // Person 40 appears three times with the same manage grant and a different role, so those rows
  // isolate the role's effect.
  struct Case {
    const char* who;
    Headers headers;
    std::string answer;  // empty: allowed
  } cases[] = {
      {"a guest", world.person(20, {test::member_of(kWorkspace, AccountRole::Guest)}), no_permission},
      {"a viewer", world.person(21, {test::member_of(kWorkspace, AccountRole::Viewer)}), no_permission},
      {"an editor granted edit", world.person(41, {test::member_of(kWorkspace, AccountRole::Editor)}), needs_manage},
      {"a viewer granted manage", world.person(40, {test::member_of(kWorkspace, AccountRole::Viewer)}), needs_manage},
      {"an editor granted manage", world.person(40, {test::member_of(kWorkspace, AccountRole::Editor)}), needs_manage},
      {"a manager granted manage", world.person(40, {test::member_of(kWorkspace, AccountRole::Manager)}), ""},
      {"an editor", world.person(22, {test::member_of(kWorkspace, AccountRole::Editor)}), no_permission},
      {"a manager", world.person(23, {test::member_of(kWorkspace, AccountRole::Manager)}), no_permission},
      {"an admin", world.person(24, {test::member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"an owner", world.person(25, {test::member_of(kWorkspace, AccountRole::Owner)}), ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_permission},
      {"a member of another workspace", world.person(27, {test::member_of(8, AccountRole::Owner)}), not_member},
      {"the launch key", RouteWorld::launch_key(), ""},
  };
  for (const Case& c : cases) {
    const core::test::HttpAnswer r = w.put(w.board, R"({"enabled":true})", c.headers);
    if (c.answer.empty())
      EXPECT_EQ(r.status, 200) << c.who << ": " << r.body;
    else
      EXPECT_EQ(shown(r), c.answer) << c.who;
  }
  // A link's session is refused for the very report it opens, with a message of its own instead of
  // the permission ones.
  EXPECT_EQ(shown(w.put(w.board, R"({"enabled":true})", test::session_cookie(world.mint_link(kWorkspace, w.board)))),
            R"(403 {"error":"forbidden","message":"a public link can only view its report"})");
}

TEST(ReportPublic, TheChecksRunAgainOnTheCatalogARivalWroteMeanwhile) {
  PublicWorld w;
  // Leaves the access caches holding the catalog, so that the next read of the stored one is the
  // update's own.
  ASSERT_EQ(w.put(w.board, R"({"enabled":false})").status, 200);
  // Copied into locals because the hook captures them by value and needs just these two ids from
  // the world.
  const std::uint64_t board = w.board, blocked = w.blocked;
  w.world.racing->watched = "u7/catalog.json";
  // Plays a rival that writes between the update's read and its write. It works on the inner store
  // and overwrites unconditionally, so its own write goes through and the update's write then
  // loses.
  w.world.racing->after_read = [board, blocked](store::ObjectStore& inner) {
    const auto at = store::ObjectPath::parse("u7/catalog.json").value();
    auto got = inner.get(at, {});
    ASSERT_TRUE(got);
    auto catalog = core::json::read_json_text<core::Catalog>(got->bytes);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    catalog->reports.at(board).dataset_ids.push_back(blocked);
    ASSERT_TRUE(inner.put(at, core::write_catalog(*catalog), store::PutMode::overwrite()));
  };
  // Armed after the hook is in place and for one race only, so the second read is undisturbed and
  // sees the rival's dataset list.
  w.world.racing->races = 1;
  const std::uint64_t writes = w.world.faults->writes_seen();
  EXPECT_EQ(shown(w.put(w.board, R"({"enabled":true})")),
            R"(409 {"error":"publicNotAllowed","message":"this report reads datasets [4] from a data source that does )"
            R"(not allow public reports","datasets":[4]})")
      << "the rival's catalog, read again after the lost write, reads a blocked dataset";
  // A third write would mean the retry saved without repeating the dataset check. The count starts
  // after the first PUT, so that one is not included.
  EXPECT_EQ(w.world.faults->writes_seen(), writes + 2) << "the rival's write and the update's lost one";
  // The link is still the switched-off one from the first PUT, since the refused update left it
  // alone.
  EXPECT_FALSE(w.stored_link(w.board)->enabled);
}

// Pins the limit at 20 attempts: after 19 lost races the twentieth write succeeds, while 20 lost
// races use them all up and end in a 409.
TEST(ReportPublic, NineteenLostCatalogRacesStillSucceedAndTwentyAre409WithNothingWritten) {
  PublicWorld w;
  w.world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(w.put(w.board, R"({"enabled":true})").status, 200);
  EXPECT_TRUE(w.stored_link(w.board)->enabled);

  w.world.lose_races("u7/catalog.json", 20);
  // Asks for the opposite of the stored state, so a write that slipped through would show as a
  // switched-off link in the check below.
  EXPECT_EQ(shown(w.put(w.board, R"({"enabled":false})")),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  EXPECT_TRUE(w.stored_link(w.board)->enabled);
}

}  // namespace
}  // namespace tabrix::api::report_public_test
