// GET and PUT "/v1/reports/{id}/meta" over real HTTP on a file store: the whole meta of a person and
// the reduced one of a public link and of an embed; the public link whole only from manage up; a
// deleted report; a rename written as a new version and on the catalog, refused under another
// person's edit lock and taken under the caller's own; a blank name; the moves' table (a folder,
// the top level, a folder that does not exist, each by the owner and by an editor); a body with
// nothing to change; and a deleted report's changes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "routes/reports/change_world.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api::report_meta_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::report_changes::ChangeWorld;
using test::report_changes::kWorkspace;
using test::route_answers::shown;

// The access test gives this one id either the Editor or the Admin role, while its grant on the
// report stays Edit, so whatever differs between the two answers comes from the role alone.
constexpr std::uint64_t kEditor = 40;
constexpr std::uint64_t kEmbedder = 42;

// "Board" as the catalog first holds it, before its "publicLink".
constexpr std::string_view kBoardHead =
    R"("report":{"reportId":1,"name":"Board","version":1,"datasetCount":1,"createdAt":"2030-03-17T17:46:40Z",)"
    R"("updatedAt":"2030-03-17T17:46:40Z","deleted":false,"folderId":null,"datasetIds":[1],)";

// One report is read by three callers. The person's answer and the reduced one are compared as
// whole strings, so a member added to the reduced form, such as grants or the public link, fails
// the test.
TEST(ReportMeta, APersonGetsTheWholeMetaAndALinkOrAnEmbedOnlyTheReportsNameKindAndEmbedding) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  // The link keeps its default setter and time, which is why the whole answer shows "setBy":0 and
  // 1970, while the embed is given setter 1 and the report's creation time. This writes to the
  // catalog directly, so the report stays at version 1.
  Seed(w.world).catalog([&](core::Catalog& c) {
    core::ReportSummary& board = c.reports.at(w.board);
    board.public_link = core::PublicLink{};
    board.public_link->enabled = true;
    board.embed = core::EmbedSetting{true, {}, 1, board.created_at};
  });
  // The grant shows up as "grants":{"42":...} in the person's answer and must be absent from the
  // reduced one, even though the embed token is minted for this same id.
  Seed(w.world).grant_report(w.board, kEmbedder, AccessLevel::View);
  EXPECT_EQ(shown(w.send("GET", w.board, "/meta")),
            std::string(R"(200 {"ownerId":7,)") + std::string(kBoardHead) +
                R"("publicLink":{"enabled":true,"groupId":null,"expiresAt":null,"setBy":0,)"
                R"("setAt":"1970-01-01T00:00:00Z","createdBy":0},)"
                R"("embed":{"signedIn":true,"origins":[],"setBy":1,"setAt":"2030-03-17T17:46:40Z"},)"
                R"("kind":"dashboard","grants":{"42":{"mode":"view","grantedBy":1}}},"mode":"admin","publicBlockedBy":[]})");
  // Both reduced callers get "mode":"view" and neither sees version, dates, folder or dataset ids.
  // The embed setting is the one configuration member they keep.
  const std::string reduced = R"(200 {"ownerId":7,"report":{"reportId":1,"name":"Board","kind":"dashboard",)"
                              R"("embed":{"signedIn":true,"origins":[],"setBy":1,"setAt":"2030-03-17T17:46:40Z"}},)"
                              R"("mode":"view"})";
  // The link's session travels as a cookie and the embed's token as a bearer header, so the same
  // answer is reached through two ways of identifying the caller.
  const Headers link = test::session_cookie(w.world.mint_link(kWorkspace, w.board));
  EXPECT_EQ(shown(w.world.http("GET", "/v1/reports/1/meta", link)), reduced) << "a link";
  const Headers embed = {{"authorization", "Bearer " + w.world.mint_embed(kWorkspace, w.board, kEmbedder)}};
  EXPECT_EQ(shown(w.world.http("GET", "/v1/reports/1/meta", embed)), reduced) << "an embed";
}

// The link under test is switched off, yet its token is still shown to an admin and withheld from
// an editor: what is shown depends on the caller's access, not on whether the link is on.
TEST(ReportMeta, ThePublicLinkIsWholeOnlyFromManageUp) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  Seed(w.world).catalog([&](core::Catalog& c) {
    core::PublicLink link;
    link.set_by = 1;
    link.set_at = c.reports.at(w.board).created_at;
    link.token = std::string(43, 'L');
    link.created_by = 1;
    c.reports.at(w.board).public_link = link;
  });
  Seed(w.world).grant_report(w.board, kEditor, AccessLevel::Edit);
  // The token would stand between "setAt" and "createdBy", so finding this unbroken text also
  // proves that no token was sent. The creator is present but null, though 1 is stored.
  const std::string reduced = R"("publicLink":{"enabled":false,"groupId":null,"expiresAt":null,"setBy":1,)"
                              R"("setAt":"2030-03-17T17:46:40Z","createdBy":null})";
  const std::string whole = R"("publicLink":{"enabled":false,"groupId":null,"expiresAt":null,"setBy":1,)"
                            R"("setAt":"2030-03-17T17:46:40Z","token":")" +
                            std::string(43, 'L') + R"(","createdBy":1})";
  const Headers editor = w.world.person(kEditor, {member_of(kWorkspace, AccountRole::Editor)});
  const Headers manager = w.world.person(kEditor, {member_of(kWorkspace, AccountRole::Admin)});
  const struct {
    const char* what;
    std::string method;
    Headers headers;
    std::string link;
  } cases[] = {
      {"GET by an editor", "GET", editor, reduced},
      {"PUT by an editor", "PUT", editor, reduced},
      {"GET by an admin", "GET", manager, whole},
      {"PUT by an admin", "PUT", manager, whole},
  };
  // An empty object changes nothing, so the PUT rows look only at how the answer is reduced for
  // its caller, and the rows can share one world without affecting each other.
  for (const auto& c : cases) {
    const auto answer = w.send(c.method, w.board, "/meta", c.method == "PUT" ? "{}" : "", c.headers);
    EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.link), std::string::npos) << c.what << ": " << answer.body;
  }
}

TEST(ReportMeta, ADeletedOrMissingReportIsNotFound) {
  ChangeWorld w;
  ASSERT_TRUE(w.world.run(engine::delete_report(*w.world.state.engine, kWorkspace, w.board, 1)));
  // Taken after the deletion, so the comparison at the end covers just the requests below and not
  // the deletion's own write.
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  EXPECT_EQ(shown(w.send("GET", w.board, "/meta")), R"(404 {"error":"notFound","message":"report 1"})");
  EXPECT_EQ(shown(w.send("GET", 99, "/meta")), R"(404 {"error":"notFound","message":"report 99"})");
  // An empty body is answered with the same text as the GET. The two bodies that carry a change
  // are refused with "not found: " in front, so clients matching on the message see two forms.
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", "{}")), R"(404 {"error":"notFound","message":"report 1"})");
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", R"({"name":"Back"})")),
            R"(404 {"error":"notFound","message":"not found: report 1"})");
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", R"({"folderId":null})")),
            R"(404 {"error":"notFound","message":"not found: report 1"})");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);
}

// The same rename is sent twice, first under person 9's lock and then under the caller's own. The
// surrounding spaces in " Plans " must be gone from the answer, the manifest, the definition and
// the catalog.
TEST(ReportMeta, ARenameIsANewVersionAndTheCatalogsNameUnlessAnotherPersonHoldsTheLock) {
  ChangeWorld w;
  w.lock(w.board, 9, "Bea");
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", R"({"name":" Plans "})")),
            R"(409 {"error":"lock","message":"lock: Bea is editing this report"})");
  EXPECT_EQ(w.current_version(w.board), 1u);
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);

  // Person 9's lock has to go before the caller takes one, because the second attempt must run
  // with the caller as the holder.
  ASSERT_TRUE(w.world.run(engine::release_report_lock(*w.world.state.engine, kWorkspace, w.board, 9, std::nullopt)));
  w.lock(w.board);
  // The new version's time is 3.5 s after the report's creation at 17:46:40, and 2 s of that come
  // from here. "createdAt" must not move with it.
  w.world.engine_clock->advance(2s);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", R"({"name":" Plans "})")),
            R"(200 {"ownerId":7,"report":{"reportId":1,"name":"Plans","version":2,"datasetCount":1,)"
            R"("createdAt":"2030-03-17T17:46:40Z","updatedAt":"2030-03-17T17:46:43.500Z","deleted":false,)"
            R"("folderId":null,"datasetIds":[1],"publicLink":null,"embed":null,"kind":"dashboard"},"mode":"admin"})");
  // The name is stored in several places that must agree: the version's manifest, "reportName"
  // inside the definition, and the catalog's summary. Each is read back from storage instead of
  // being taken from the answer.
  auto current = w.world.run(engine::load_current_report(w.world.state.engine->store(), kWorkspace, w.board));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->manifest.version, 2u);
  EXPECT_EQ(current->manifest.name, "Plans");
  EXPECT_EQ(current->manifest.saved_by, 1u);
  EXPECT_EQ(core::json::to_compact(*current->definition.if_object()->find("reportName")), R"("Plans")");
  EXPECT_EQ(w.catalog().reports.at(w.board).name, "Plans");

  w.world.engine_clock->advance(1s);
  // The body holds a space and the JSON escape for a tab, which is valid JSON, so the refusal
  // concerns the name being blank after trimming and not the parsing.
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", "{\"name\":\" \\t\"}")),
            R"(400 {"error":"invalid","message":"invalid: a report needs a name"})");
  EXPECT_EQ(w.current_version(w.board), 2u) << "nothing saved";
}

TEST(ReportMeta, MovesNeedEditOnTheTargetAndTheTopLevelIsTheOwnersAndAdmins) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  const std::uint64_t team = Seed(w.world).folder("Team");
  const std::uint64_t open = Seed(w.world).folder("Open");
  // The editor may edit the report itself in every row, so a refused move is decided by the
  // target: "Open" grants edit, "Team" does not, and the top level has a rule of its own.
  Seed(w.world).grant_report(w.board, kEditor, AccessLevel::Edit);
  Seed(w.world).grant_folder(open, kEditor, AccessLevel::Edit);
  const Headers editor = w.world.person(kEditor, {member_of(kWorkspace, AccountRole::Editor)});
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  // The rows share one report and run in order, so each starts where the last admitted move left
  // it. An editor gets the same 403 for folder 9, which does not exist, as for "Team", while the
  // owner gets a 404. The row naming it "Kept" pairs a valid rename with a missing folder and must
  // save neither half; otherwise the later rename would answer version 3 instead of 2.
  const struct {
    const char* what;
    Headers headers;
    std::string body;
    std::string answer;  ///< the whole refusal, or the "folderId" member of the answer's report
  } cases[] = {
      {"the owner into a folder", RouteWorld::launch_key(), fmt::format(R"({{"folderId":{}}})", team),
       fmt::format(R"("folderId":{})", team)},
      {"the owner to the top level", RouteWorld::launch_key(), R"({"folderId":null})", R"("folderId":null)"},
      {"the owner into no folder", RouteWorld::launch_key(), R"({"name":"Kept","folderId":9})",
       R"(404 {"error":"notFound","message":"not found: folder 9"})"},
      {"an editor into a folder without edit", editor, fmt::format(R"({{"folderId":{}}})", team), no_permission},
      {"an editor into no folder", editor, R"({"folderId":9})", no_permission},
      {"an editor into a folder granting edit", editor, fmt::format(R"({{"folderId":{}}})", open),
       fmt::format(R"("folderId":{})", open)},
      {"the owner renaming and moving at once", RouteWorld::launch_key(),
       fmt::format(R"({{"name":"Team board","folderId":{}}})", team),
       R"("name":"Team board","version":2,)"},
      {"an editor to the top level", editor, R"({"folderId":null})",
       R"(403 {"error":"forbidden","message":"only the owner or an admin can move reports to the top level"})"},
  };
  for (const auto& c : cases) {
    // Read anew for each row, since admitted moves change the catalog and a refusal must leave it
    // as the previous row did.
    const std::string before = w.world.file("u7/catalog.json").value_or("");
    const auto answer = w.send("PUT", w.board, "/meta", c.body, c.headers);
    // An expected text that opens with a quote is a fragment of a successful answer. Refusals
    // start with their status, such as "403 ", and are compared whole.
    if (c.answer.starts_with("\"")) {
      EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.body;
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << c.what << ": " << answer.body;
      continue;
    }
    EXPECT_EQ(shown(answer), c.answer) << c.what;
    EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before) << c.what << ": nothing written";
  }
  // The combined rename and move into "Team" was the last one admitted; the editor's attempt at
  // the top level after it must not have cleared the folder.
  const core::ReportSummary moved = w.catalog().reports.at(w.board);
  EXPECT_EQ(moved.folder_id, team) << "the last move admitted";
  EXPECT_EQ(moved.name, "Team board");
  EXPECT_EQ(w.current_version(w.board), 2u) << "moves write no version, and the refused rename none";
}

// An unknown member is ignored, not refused. Unlike the GET, the PUT's answer ends at "mode" and
// carries no "publicBlockedBy".
TEST(ReportMeta, ABodyWithNothingToChangeAnswersTheSummaryAndWritesNothing) {
  ChangeWorld w;
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", R"({"other":1})")),
            std::string(R"(200 {"ownerId":7,)") + std::string(kBoardHead) +
                R"("publicLink":null,"embed":null,"kind":"dashboard"},"mode":"admin"})");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);
  EXPECT_EQ(w.current_version(w.board), 1u);
}

}  // namespace
}  // namespace tabrix::api::report_meta_test
