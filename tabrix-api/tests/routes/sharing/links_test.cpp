// GET "/v1/reports/{id}/link" and PUT "/v1/reports/{id}/link/expiry" over HTTP, read back from the
// data folder: the first GET mints a token and its index, a second writes nothing; the guest and
// manage gates; an expired link renewed with the old index gone; the end date's bounds and zone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "routes/sharing/link_world.hpp"

namespace tabrix::api::report_links_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::Seed;
using test::member_of;
using test::report_links::LinkWorld;
using test::report_links::rfc;
using test::report_links::text_member;
using test::report_links::url_safe;
using test::route_answers::shown;

// The answer is compared whole, with the token taken out of that same answer, so the token's form
// needs the separate url_safe check. The second half repeats the GET and looks for a write in
// three ways: the store's write count, the catalog's text and its version.
TEST(ReportLink, TheFirstGetMintsATokenAndItsIndexAndASecondWritesNothing) {
  LinkWorld w;
  const core::test::HttpAnswer first = w.send("GET", w.board);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = text_member(first.body, "token");
  EXPECT_TRUE(url_safe(token, 43)) << token;
  EXPECT_EQ(first.body, R"({"tenantId":7,"reportId":)" + std::to_string(w.board) + R"(,"token":")" + token +
                            R"(","enabled":false,"groupId":null,"expiresAt":null,"expired":false,"createdBy":1,)"
                            R"("createdAt":")" + rfc(w.now()) + R"(","openedAt":null})");
  // The index found under the answered token has to equal the one expected for this board, which
  // ties the token the caller received to the report it opens.
  EXPECT_EQ(w.index(token), w.index_of_board());
  const auto link = w.stored_link(w.board);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->token, token);
  EXPECT_FALSE(link->enabled);

  const std::string catalog = w.world.file("u7/catalog.json").value_or("");
  const store::ObjectVersion version = w.catalog_version();
  // The count is what would reveal a save of identical bytes; neither the catalog's text nor a
  // version derived from its content would change then.
  const std::uint64_t writes = w.world.faults->writes_seen();
  // With the clock 5 s on, a second GET that made the link afresh would answer a later createdAt,
  // and the bodies would differ. With the clock standing still, that field could not tell.
  w.world.engine_clock->advance(5s);
  const core::test::HttpAnswer second = w.send("GET", w.board);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(w.world.faults->writes_seen(), writes);
  EXPECT_EQ(w.world.file("u7/catalog.json"), catalog);
  EXPECT_EQ(w.catalog_version(), version);
}

// The link is put straight into the catalog with values a renewal must replace: switched on, made
// by user 5, with an end date. After renewal the answer shows it switched off, made by user 1 and
// without an end date, so a field carried over from the old link would show.
TEST(ReportLink, AnExpiredLinkComesBackRenewedAndSwitchedOffWithItsOldIndexGone) {
  LinkWorld w;
  Seed(w.world).catalog([&](core::Catalog& c) {
    core::PublicLink link;
    link.enabled = true;
    link.token = std::string(43, 'A');
    link.created_by = 5;
    link.created_at = w.now();
    link.expires_at = w.now_plus(10s);
    c.reports.at(w.board).public_link = link;
  });
  const std::string old_token(43, 'A');
  // The clock still stands 10 s before the end date, so this GET must answer the seeded token. It
  // is an assertion because the renewal below proves nothing if the link had been replaced
  // already.
  ASSERT_EQ(w.send("GET", w.board).body.find(old_token) != std::string::npos, true) << "valid until its end date";

  // The clock lands exactly on expires_at: seeded as now + 10 s, then moved by 10 s. The end
  // instant itself therefore already counts as expired.
  w.world.engine_clock->advance(10s);
  const core::test::HttpAnswer renewed = w.send("GET", w.board);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string token = text_member(renewed.body, "token");
  EXPECT_TRUE(url_safe(token, 43));
  EXPECT_NE(token, old_token);
  EXPECT_NE(renewed.body.find(R"("enabled":false,"groupId":null,"expiresAt":null,"expired":false,"createdBy":1,)"),
            std::string::npos)
      << renewed.body;
  EXPECT_EQ(w.index(token), w.index_of_board());
  EXPECT_FALSE(w.index(old_token)) << "the old token opens nothing";
}

// The steps build on one another. The refused date comes while the report has no link, the
// accepted one makes the link, and the later bodies run against the end date left by the step
// before them.
TEST(ReportLink, TheEndDateMustBeLaterThanNowAndIsAnsweredInUtc) {
  LinkWorld w;
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  // The date sent is now itself, so the refusal shows the bound to be strict. One second later,
  // below, is accepted.
  EXPECT_EQ(shown(w.send("PUT", w.board, "/expiry", R"({"expiresAt":")" + rfc(w.now()) + "\"}")),
            R"(400 {"error":"invalid","message":"invalid: the end date has already passed"})");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before) << "refused before the link is made";

  const std::string later = rfc(w.now_plus(1s));
  const core::test::HttpAnswer accepted = w.send("PUT", w.board, "/expiry", R"({"expiresAt":")" + later + "\"}");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_NE(accepted.body.find(R"("expiresAt":")" + later + R"(","expired":false)"), std::string::npos) << accepted.body;
  EXPECT_TRUE(url_safe(text_member(accepted.body, "token"), 43)) << "a report without a link gets one first";

  // The world's now is 2030-03-17T17:46:41.5Z.
  const core::test::HttpAnswer offset =
      w.send("PUT", w.board, "/expiry", R"({"expiresAt":"2030-03-17T20:00:00.25+02:00"})");
  // 20:00:00.25 at +02:00 is 18:00:00.250 in UTC, some 13 minutes after the world's now. Read
  // without its offset it would still lie in the future and be accepted, so the status is not
  // enough and the next check looks for the converted text.
  ASSERT_EQ(offset.status, 200) << offset.body;
  EXPECT_NE(offset.body.find(R"("expiresAt":"2030-03-17T18:00:00.250Z")"), std::string::npos) << offset.body;
  const auto stored = w.stored_link(w.board);
  // Both are asserted before the next line dereferences the end date.
  ASSERT_TRUE(stored && stored->expires_at);
  // The stored instant is checked as well as the answer, so a conversion done just for the reply
  // would not pass.
  EXPECT_EQ(rfc(*stored->expires_at), "2030-03-17T18:00:00.250Z");
  EXPECT_EQ(stored->set_by, 1u);

  // A body under another key is refused, not read as clearing the end date.
  const std::string catalog = w.world.file("u7/catalog.json").value_or("");
  // The column in each message is that of the body's closing character: 2 for {}, 15 for
  // {"expiry":null} and 2 for []. A changed body needs its column changed too.
  struct Case {
    const char* body;
    std::string answer;
  } refused[] = {
      {"{}", "422 Failed to deserialize the JSON body into the target type: missing field `expiresAt` at line 1 "
             "column 2"},
      {R"({"expiry":null})", "422 Failed to deserialize the JSON body into the target type: missing field "
                             "`expiresAt` at line 1 column 15"},
      {"[]", "422 Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
             "ExpiryBody with 1 element at line 1 column 2"},
  };
  // The catalog holds the end date set above, so a body wrongly read as null would clear it and
  // change the text.
  for (const Case& c : refused) {
    EXPECT_EQ(shown(w.send("PUT", w.board, "/expiry", c.body)), c.answer);
    EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), catalog) << c.body;
  }
  // Clearing takes an explicit null. The one-element array is the same body written by position,
  // which is why the empty array above is refused for its length and not for a missing field.
  for (const char* body : {R"({"expiresAt":null})", "[null]"}) {
    const core::test::HttpAnswer cleared = w.send("PUT", w.board, "/expiry", body);
    EXPECT_NE(cleared.body.find(R"("expiresAt":null)"), std::string::npos) << body << ": " << cleared.body;
    EXPECT_FALSE(w.stored_link(w.board)->expires_at) << body;
  }
}

// Grants and roles are varied together: users 20 to 23 hold a grant on the board, while admin 24
// holds none. The guest's refusals come first, while the report still has no link.
TEST(ReportLink, AViewerGetsTheLinkAGuestIsRefusedAndTheEndDateNeedsManage) {
  if (!test::RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  LinkWorld w;
  Seed(w.world).grant_report(w.board, 20, core::AccessLevel::View);
  Seed(w.world).grant_report(w.board, 21, core::AccessLevel::View);
  Seed(w.world).grant_report(w.board, 22, core::AccessLevel::Edit);
  Seed(w.world).grant_report(w.board, 23, core::AccessLevel::Manage);
  const Headers guest = w.world.person(20, {member_of(7, AccountRole::Guest)});
  const Headers viewer = w.world.person(21, {member_of(7, AccountRole::Viewer)});
  const Headers editor = w.world.person(22, {member_of(7, AccountRole::Editor)});
  const Headers manager = w.world.person(23, {member_of(7, AccountRole::Manager)});
  const Headers admin = w.world.person(24, {member_of(7, AccountRole::Admin)});

  // The guest holds the same view grant as the viewer below, so it is the role that refuses here
  // and not a lacking permission.
  EXPECT_EQ(shown(w.send("GET", w.board, "", "", guest)),
            R"(403 {"error":"forbidden","message":"a guest cannot hand out a report's link"})");
  // This has to run before the viewer's GET, which mints a token. A route that minted first and
  // checked the role afterwards would leave the token key in the catalog.
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or("").find("\"token\""), std::string::npos) << "nothing minted";
  const core::test::HttpAnswer viewed = w.send("GET", w.board, "", "", viewer);
  ASSERT_EQ(viewed.status, 200) << viewed.body;
  // The link belongs to whoever's GET made it, here viewer 21, which also confirms that the
  // guest's request had not made one.
  EXPECT_NE(viewed.body.find(R"("createdBy":21)"), std::string::npos) << viewed.body;

  const std::string body = R"({"expiresAt":"2031-01-01T00:00:00Z"})";
  const std::string needs_manage = R"(403 {"error":"forbidden","message":"needs manage permission"})";
  // View and edit grants both fall short of manage, and both get the same message.
  EXPECT_EQ(shown(w.send("PUT", w.board, "/expiry", body, viewer)), needs_manage);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/expiry", body, editor)), needs_manage);
  EXPECT_EQ(w.send("PUT", w.board, "/expiry", body, manager).status, 200);
  EXPECT_EQ(w.send("PUT", w.board, "/expiry", body, admin).status, 200) << "an admin needs no grant";
}

// A reset replaces the token in three places that must agree: the index, the catalog and the
// answer of the next GET.
TEST(ReportLink, AResetFilesTheNewIndexRemovesTheOldAndNamesTheTokenOnTheCatalog) {
  LinkWorld w;
  const std::string old_token = text_member(w.send("GET", w.board).body, "token");
  // The old index is asserted to exist first, so that its absence after the reset means it was
  // removed.
  ASSERT_TRUE(w.index(old_token));
  // The 2 s separate the two links in time. The whole-answer check below expects createdAt to be
  // the moment of the reset, not that of the first GET.
  w.world.engine_clock->advance(2s);
  const core::test::HttpAnswer reset = w.send("POST", w.board, "/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  const std::string token = text_member(reset.body, "token");
  EXPECT_TRUE(url_safe(token, 43));
  EXPECT_NE(token, old_token);
  EXPECT_EQ(reset.body, R"({"tenantId":7,"reportId":)" + std::to_string(w.board) + R"(,"token":")" + token +
                            R"(","enabled":false,"groupId":null,"expiresAt":null,"expired":false,"createdBy":1,)"
                            R"("createdAt":")" + rfc(w.now()) + R"(","openedAt":null})");
  EXPECT_EQ(w.index(token), w.index_of_board());
  EXPECT_FALSE(w.index(old_token));
  EXPECT_EQ(w.stored_link(w.board)->token, token);
  EXPECT_EQ(w.send("GET", w.board).body, reset.body) << "the next GET answers the new token";
}

// The report is marked deleted after its link was made, so the reset starts with a valid old index
// in the store and has to leave just that one.
TEST(ReportLink, AResetOfADeletedReportIsNotFoundWithItsNewIndexRemoved) {
  LinkWorld w;
  const std::string old_token = text_member(w.send("GET", w.board).body, "token");
  Seed(w.world).catalog([&](core::Catalog& c) { c.reports.at(w.board).deleted = true; });
  EXPECT_EQ(shown(w.send("POST", w.board, "/reset")),
            R"(404 {"error":"notFound","message":"not found: report )" + std::to_string(w.board) + R"("})");
  // The folder is listed because a leftover index could not be looked up: its token is never
  // answered. Had the reset left one behind, there would be two entries here.
  auto listed = w.world.run(w.world.state.engine->store().list_objects("directory/links"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u) << "only the old token's index";
  EXPECT_EQ(listed->front().path, engine::link_index_path(old_token));
}

// The editor holds an edit grant, the level just below the one needed, and the catalog's text must
// not change.
TEST(ReportLink, AResetNeedsManage) {
  if (!test::RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  LinkWorld w;
  Seed(w.world).grant_report(w.board, 22, core::AccessLevel::Edit);
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  EXPECT_EQ(shown(w.send("POST", w.board, "/reset", "", w.world.person(22, {member_of(7, AccountRole::Editor)}))),
            R"(403 {"error":"forbidden","message":"needs manage permission"})");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);
}

TEST(ReportLink, ADeletedReportIsNotFound) {
  LinkWorld w;
  Seed(w.world).catalog([&](core::Catalog& c) { c.reports.at(w.board).deleted = true; });
  const std::string not_found =
      R"(404 {"error":"notFound","message":"not found: report )" + std::to_string(w.board) + R"("})";
  EXPECT_EQ(shown(w.send("GET", w.board)), not_found);
  // The body is a valid one, so the 404 comes from the deleted report and not from a refused body.
  EXPECT_EQ(shown(w.send("PUT", w.board, "/expiry", R"({"expiresAt":null})")), not_found);
}

}  // namespace
}  // namespace tabrix::api::report_links_test
