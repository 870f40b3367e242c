// The report list and meta routes in the tables every route keeps, over real HTTP and read back
// from the stored catalog: the meta routes' gates (view to read, edit to change) for every kind of
// caller, with nothing written where they refuse; the extractors' refusals in their order with the
// 2 MiB body limit at its edge; a move's and a rename's lost catalog races, 19 still succeeding
// and 20 answering 409; and the whole answers of the list and of the meta against their goldens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/golden_text.hpp"
#include "routes/reports/change_world.hpp"
#include "routes/reports/list_world.hpp"
#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"

namespace tabrix::api::reports_meta_tables_test {
namespace {

using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::report_changes::ChangeWorld;
using test::route_answers::shown;

TEST(ReportsMetaTables, TheMetaGatesAreViewToReadAndEditToChangeAndRefusalsWriteNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  // The grants must be in place before the loop, whose cases sign in callers that rely on them.
  test::report_changes::grant(w.world, w.board);
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  for (const auto& c : test::report_changes::edit_gate_cases(w.world)) {
    // Whoever falls short of edit only holds view at least.
    const std::string read_refusal = c.refusal == needs_edit ? "" : c.refusal;
    // The read goes first, so it sees the report before this caller has tried to change it.
    const auto read = w.send("GET", w.board, "/meta", "", c.headers);
    if (read_refusal.empty())
      EXPECT_EQ(read.status, 200) << c.who << ": " << read.body;
    else
      EXPECT_EQ(shown(read), read_refusal) << c.who;

    // Taken anew for each caller, because an admitted caller earlier in the loop may have
    // rewritten the catalog.
    const std::string before = w.world.file("u7/catalog.json").value_or("");
    // "Board" is the name the report already has, so an admitted change leaves the name as it was
    // for the callers after it.
    const auto change = w.send("PUT", w.board, "/meta", R"({"name":"Board"})", c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(change.status, 200) << c.who << ": " << change.body;
      // An admitted change may write the catalog, so the comparison of its bytes is only for
      // refused callers.
      continue;
    }
    EXPECT_EQ(shown(change), c.refusal) << c.who;
    // The whole file is compared as text, so even a rewrite that changed no field the test knows
    // of would show.
    EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before) << c.who;
  }
  const Headers link = test::session_cookie(w.world.mint_link(7, w.board));
  const std::string only_view = R"(403 {"error":"forbidden","message":"a public link can only view its report"})";
  // The empty object asks for no change at all and is still refused, so the refusal depends on the
  // kind of session and not on what the body holds.
  EXPECT_EQ(shown(w.world.http("PUT", "/v1/reports/1/meta", test::with_json(link), "{}")), only_view);
  // The list is no view of the link's own report either, so it gets the same refusal as a change.
  EXPECT_EQ(shown(w.world.http("GET", "/v1/reports", link)), only_view);
}

TEST(ReportsMetaTables, TheExtractorsRefuseInTheirOrderAndTheBodyLimitIsTwoMebibytes) {
  ChangeWorld w;
  const Headers json = test::with_json(RouteWorld::launch_key());
  Headers plain = RouteWorld::launch_key();
  plain.emplace_back("content-type", "text/plain");
  // The first two rows give the order by stacking faults. A bad id with a repeated owner and a
  // broken body is answered for the id, and without the bad id the same request is answered for
  // the owner, so the body comes last. The columns say where reading stopped: 14 is the end of -1,
  // and 18 is the end of the second "name" key, so a repeated field is refused before its value is
  // read.
  const struct {
    const char* what;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  } cases[] = {
      {"a bad id, before the query", "PUT", "/v1/reports/abc/meta?owner=7&owner=7", json, "{",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"owner twice, before the body", "PUT", "/v1/reports/1/meta?owner=7&owner=7", json, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"owner twice on a read", "GET", "/v1/reports/1/meta?owner=7&owner=8", RouteWorld::launch_key(), "",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"text/plain", "PUT", "/v1/reports/1/meta?owner=7", plain, "{}",
       "415 Expected request with `Content-Type: application/json`"},
      {"a body that is not JSON", "PUT", "/v1/reports/1/meta?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a name that is no text", "PUT", "/v1/reports/1/meta?owner=7", json, R"({"name":5})",
       "422 Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a "
       "string at line 1 column 9"},
      {"a folder that is no id", "PUT", "/v1/reports/1/meta?owner=7", json, R"({"folderId":-1})",
       "422 Failed to deserialize the JSON body into the target type: folderId: invalid value: integer `-1`, "
       "expected u64 at line 1 column 14"},
      {"a name given twice", "PUT", "/v1/reports/1/meta?owner=7", json, R"({"name":"A","name":"B"})",
       "422 Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 18"},
      {"shared twice", "GET", "/v1/reports?shared=true&shared=false", RouteWorld::launch_key(), "",
       "400 Failed to deserialize query string: duplicate field `shared`"},
      {"shared no flag", "GET", "/v1/reports?shared=yes", RouteWorld::launch_key(), "",
       "400 Failed to deserialize query string: shared: provided string was not `true` or `false`"},
  };
  // One snapshot serves the whole table, since none of these requests may write.
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  for (const auto& c : cases) EXPECT_EQ(shown(w.world.http(c.method, c.target, c.headers, c.body)), c.answer) << c.what;
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);

  constexpr std::size_t kLimit = 2'097'152;
  std::string body = R"({"name":"Plans"})";
  // Blanks before the closing brace keep the JSON valid, so size alone decides. The text has 16
  // bytes and gets 2,097,136 blanks.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  const auto at_limit = w.send("PUT", w.board, "/meta", body);
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  // The status alone would not show that the padded body was understood. The new name in the
  // stored catalog does.
  EXPECT_EQ(w.catalog().reports.at(w.board).name, "Plans");
  // One byte over: the server answers before it has read the body and closes, so in process.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(w.world.serve("PUT", "/v1/reports/1/meta?owner=7", json, body)),
            "413 Failed to buffer the request body: length limit exceeded");
}

TEST(ReportsMetaTables, NineteenLostCatalogRacesOfAMoveOrARenameStillSucceedAndTwentyAre409) {
  ChangeWorld w;
  const std::uint64_t team = Seed(w.world).folder("Team");
  const std::string concurrent = R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})";
  // A write to the catalog makes the next access check read it again. Warming the cache before
  // each race keeps that read out of the way, so the races fall on the change itself.
  const auto warm = [&w] { ASSERT_TRUE(w.world.run(w.world.state.access->cached_catalog(7))); };

  warm();
  // The losing run comes first, while the report is still in no folder. The check for an empty
  // folder_id below would prove nothing after a move that went through.
  w.world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", fmt::format(R"({{"folderId":{}}})", team))), concurrent);
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.catalog().reports.at(w.board).folder_id, std::nullopt);
  warm();
  // The same move again with one race fewer: 19 tries are lost and the twentieth is written.
  w.world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(w.send("PUT", w.board, "/meta", fmt::format(R"({{"folderId":{}}})", team)).status, 200);
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.catalog().reports.at(w.board).folder_id, team);

  // The rename's version is stored before the catalog is tried; the catalog then names the older
  // version until a later change, as a lost rename leaves it.
  warm();
  // A rename writes two documents, the report and the catalog, and only the catalog is raced here.
  // So the 409 does not mean that nothing was stored.
  w.world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/meta", R"({"name":"Plans"})")), concurrent);
  EXPECT_EQ(w.catalog().reports.at(w.board).name, "Board");
  // The report is at version 2 although the caller was told 409 and the catalog still says
  // "Board".
  EXPECT_EQ(w.current_version(w.board), 2u);
  warm();
  w.world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(w.send("PUT", w.board, "/meta", R"({"name":"Plans"})").status, 200);
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.catalog().reports.at(w.board).name, "Plans");
  // The lost rename had already used version 2, so this one is stored as version 3. The catalog
  // goes straight to 3 and is in step with the report again.
  EXPECT_EQ(w.catalog().reports.at(w.board).version, 3u);
}

TEST(ReportsMetaTables, TheWholeAnswersOfTheListAndTheMetaAreTheirGoldens) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  test::report_list::ListWorld w;
  // Both lists are asked for by the same caller, so the two goldens differ only through the shared
  // flag.
  test::expect_golden_answer("report_list_owned.json", w.list(w.ann()));
  test::expect_golden_answer("report_list_shared.json", w.list(w.ann(), "?shared=true"));
  // The membership is in workspace 8, which has to match the owner=8 in the request below.
  const Headers manager =
      w.world.person(test::report_list::kPlanManager, {test::member_of(8, core::AccountRole::Manager)});
  test::expect_golden_answer("report_meta.json",
                             w.world.http("GET", fmt::format("/v1/reports/{}/meta?owner=8", w.plan), manager));
}

}  // namespace
}  // namespace tabrix::api::reports_meta_tables_test
