// The connection and summary calculation routes in the tables every route keeps, over real HTTP and
// read back from the stored catalog: the gate of each of the six routes for every kind of caller
// (membership to list, edit on every dataset read to change), with nothing written where it
// refuses; the extractors in their order and the ordinary body limit; the catalog's lost races of
// every route that writes it, 19 still succeeding and 20 answering 409 with nothing written; and
// the whole answers of a save and a listing of each against their golden texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "routes/golden_text.hpp"
#include "routes/reports/change_world.hpp"
#include "routes/route_world.hpp"
#include "routes/workspace/item_world.hpp"
#include "access/caches.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"

namespace tabrix::api::connection_calc_tables_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

using test::workspace_items::kWorkspace;

// One request as data, so that a table can hold it and a test can send the same one twice, or from
// two threads.
struct Call {
  std::string method;
  std::string path;  ///< under "/v1"
  std::string body;  ///< JSON; empty: none
};

// Report "Board" reads Sales and Stock, with edit for user 40 and view for user 41 on it; no report
// reads Prices.
struct TablesWorld : test::workspace_items::ItemWorld {
  // Access to a dataset comes through the reports that read it, so leaving Prices out of "Board"
  // is what leaves user 40 without edit on it.
  TablesWorld() { test::report_changes::grant(world, Seed(world).report("Board", {sales, stock})); }

  // Without headers the request goes out under the launch key, which may edit every dataset; tests
  // of permissions pass a caller of their own.
  core::test::HttpAnswer send(const Call& call, const Headers& who = RouteWorld::launch_key()) {
    return ItemWorld::send(call.method, call.path, call.body, who);
  }
  // Writes the entry directly instead of through the route, so the caller picks the id and the
  // save rules are not applied. The ends and the kind are fixed; the field is what tells two such
  // connections apart.
  void store_connection(std::uint64_t id, const std::string& field) {
    ItemWorld::store_connection(id, sales, stock, core::ConnectionKind::OneToMany, field);
  }
  std::uint64_t store_calc(const std::string& name) { return ItemWorld::store_calc(name, sales, {stock}); }
  // The one field name is used on both ends, "Region" to "Region" by default, so it has to exist
  // in Sales and in Stock. The doubled braces are the formatter's escape for single ones.
  std::string connection_body(const char* kind, const std::string& field = "Region") const {
    return test::workspace_items::connection_body(
        sales, stock, kind, fmt::format(R"([{{"fromField":"{0}","toField":"{0}"}}])", field));
  }
  std::string calc_body(const std::string& name) const {
    return test::workspace_items::calc_body(name, sales, fmt::format("[{}]", stock));
  }
};

// Runs seven requests for each caller. The expected refusal is worked out per route from three
// facts about the caller: whether they are a stranger to the workspace, may edit Sales and Stock,
// or may edit Prices too.
TEST(ConnectionCalcTables, ListingTakesMembershipAndChangesTakeEditOnEveryDatasetWithNothingWrittenOtherwise) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TablesWorld w;
  const std::vector<test::report_changes::GateCase> cases = test::report_changes::edit_gate_cases(w.world);
  // Connection 1 for every caller to replace, and one connection and one calculation of its own
  // for each caller to delete, all stored before the first request fills the access caches.
  w.store_connection(1, "Region");
  // Deleting uses an item up, so each caller needs one that is still there. Caller i gets
  // connection i + 2, because 1 is the shared one: the first caller deletes 2, the second 3.
  std::vector<std::uint64_t> doomed_connections;
  std::vector<std::uint64_t> doomed_calcs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    doomed_connections.push_back(i + 2);
    // Matched on "Name" and not "Region", so that replacing connection 1 on "Region" does not
    // collide with one of these; a save is refused when another connection already matches the
    // same datasets on the same fields.
    w.store_connection(i + 2, "Name");
    doomed_calcs.push_back(w.store_calc(fmt::format("Doomed {}", i)));
  }
  const std::uint64_t replaced_calc = w.store_calc("Replaced");
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  const std::string connecting =
      R"(403 {"error":"forbidden","message":"connecting datasets needs edit permission on both of them"})";
  const std::string calculating =
      R"(403 {"error":"forbidden","message":"a Summary Calculation needs edit permission on every dataset it reads"})";
  // Edit on Sales is not enough to connect it to Prices, which no report reads; who may edit both
  // meets the engine's first rule.
  const std::string no_pairs =
      R"(400 {"error":"invalid","message":"invalid: a connection needs at least one pair of matched fields"})";
  // Makes each caller's replacement differ from the one before: round 1 sends oneToMany and the
  // name "Round 1", round 2 sends oneToOne and "Round 2".
  int round = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const test::report_changes::GateCase& c = cases[i];
    const std::string who = c.who;
    // The stranger is told about membership on the listings and the saves, but on the deletions
    // gets the same edit refusal as a member who lacks the permission.
    const bool stranger = who == "a member of another workspace";
    const bool admitted = c.refusal.empty();
    // User 40 is admitted to the routes on Sales and Stock yet is not among these three, so the
    // save that names Prices is where the two groups part.
    const bool edits_everything = who == "an admin" || who == "an owner" || who == "the launch key";
    ++round;
    // The save to connection 0 sends an empty field list on purpose. A caller without edit on
    // Prices gets the 403, and one with it gets the 400 about pairs, which shows that permission
    // is judged before the pairs and that nobody creates a connection here.
    struct Gated {
      Call call;
      std::string refusal;  ///< empty: admitted
    } gated[] = {
        {{"GET", "/connections", ""}, stranger ? not_member : ""},
        {{"PUT", "/connections/1", w.connection_body(round % 2 == 0 ? "oneToOne" : "oneToMany")},
         admitted ? "" : (stranger ? not_member : connecting)},
        {{"PUT", "/connections/0", fmt::format(R"({{"kind":"oneToOne","fromDatasetId":{},"toDatasetId":{},"fields":[]}})",
                                                w.sales, w.prices)},
         stranger ? not_member : (edits_everything ? no_pairs : connecting)},
        {{"DELETE", fmt::format("/connections/{}", doomed_connections[i]), ""}, admitted ? "" : connecting},
        {{"GET", "/summary-calculations", ""}, stranger ? not_member : ""},
        {{"PUT", fmt::format("/summary-calculations/{}", replaced_calc), w.calc_body(fmt::format("Round {}", round))},
         admitted ? "" : (stranger ? not_member : calculating)},
        {{"DELETE", fmt::format("/summary-calculations/{}", doomed_calcs[i]), ""}, admitted ? "" : calculating},
    };
    for (const Gated& g : gated) {
      const std::string label = who + " on " + g.call.method + " " + g.call.path;
      // Taken again before each request, since the admitted ones change the catalog and a refusal
      // has to be compared with the state just before it.
      const std::string before = w.catalog_text();
      const core::test::HttpAnswer r = w.send(g.call, c.headers);
      // For an admitted caller only the status is checked; the whole answers are compared with
      // golden texts in the last test.
      if (g.refusal.empty()) {
        EXPECT_EQ(r.status, 200) << label << ": " << r.body;
        continue;
      }
      EXPECT_EQ(shown(r), g.refusal) << label;
      EXPECT_EQ(w.catalog_text(), before) << label;
    }
  }
}

// Permission is checked against two sets of datasets: those the stored item reads and those the
// body names. If only the body counted, an editor could take over an item built on a dataset they
// have no edit on, simply by sending a body that leaves that dataset out.
TEST(ConnectionCalcTables, AChangeNeedsEditOnWhatTheItemReadsNowAsWellAsOnWhatItIsToRead) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TablesWorld w;
  // Both read Prices, on which user 40 holds nothing; the bodies name only datasets 40 may edit.
  w.ItemWorld::store_connection(1, w.sales, w.prices, core::ConnectionKind::OneToMany);
  const std::uint64_t calc = w.ItemWorld::store_calc("Margin", w.sales, {w.prices});
  const Headers editor = w.world.person(40, {test::member_of(kWorkspace, AccountRole::Editor)});
  const std::string before = w.catalog_text();
  // A calculation also has a document of its own outside the catalog, so an unchanged catalog text
  // alone would not show that nothing was written.
  const std::optional<std::string> document = w.calc_document(calc);
  // Connection 1 joins Sales to Prices while the body names Sales and Stock. User 40 may edit both
  // of those, so the refusal can come only from the stored end.
  EXPECT_EQ(shown(w.send({"PUT", "/connections/1", w.connection_body("oneToMany")}, editor)),
            R"(403 {"error":"forbidden","message":"connecting datasets needs edit permission on both of them"})");
  EXPECT_EQ(shown(w.send({"PUT", fmt::format("/summary-calculations/{}", calc), w.calc_body("Margin")}, editor)),
            R"(403 {"error":"forbidden","message":"a Summary Calculation needs edit permission on every dataset it reads"})");
  EXPECT_EQ(w.catalog_text(), before);
  EXPECT_EQ(w.calc_document(calc), document);
  // The same bodies create new items.
  EXPECT_EQ(w.send({"PUT", "/connections/0", w.connection_body("oneToMany")}, editor).status, 200);
  // Id 0 means a new item, for which there are no stored datasets to check; that is why a body
  // refused above is accepted here.
  EXPECT_EQ(w.send({"PUT", "/summary-calculations/0", w.calc_body("Margin")}, editor).status, 200);
}

// The launch key is enough for every request here, so this test mints no tokens and has no skip.
TEST(ConnectionCalcTables, ExtractorsRefuseInTheirOrderAndTheBodyLimitHolds) {
  TablesWorld w;
  const Headers json = test::with_json(RouteWorld::launch_key());
  // Copied from the bare launch key headers and not from the JSON ones, so that text/plain is the
  // only content type added here.
  Headers plain = RouteWorld::launch_key();
  plain.emplace_back("content-type", "text/plain");
  const std::string connection = w.connection_body("oneToMany");
  const std::string calc = w.calc_body("Margin");
  // The duplicate owner sent along with the body "{" gets the query's answer, so the query is read
  // before the body. A column counts characters up to where reading stopped: 20 is the closing
  // quote of "manyToMany", 36 the closing brace of the body without a name, and 85 the closing
  // brace of the pair without its toField.
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  } cases[] = {
      {"a bad path id", "PUT", "/v1/connections/x?owner=7", json, connection,
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"a bad path id", "DELETE", "/v1/summary-calculations/-1?owner=7", RouteWorld::launch_key(), "",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"owner twice", "GET", "/v1/connections?owner=7&owner=8", RouteWorld::launch_key(), "",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"owner twice, before the body", "PUT", "/v1/summary-calculations/0?owner=7&owner=7", json, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"text/plain", "PUT", "/v1/connections/0?owner=7", plain, connection,
       "415 Expected request with `Content-Type: application/json`"},
      {"text/plain", "PUT", "/v1/summary-calculations/0?owner=7", plain, calc,
       "415 Expected request with `Content-Type: application/json`"},
      {"not JSON", "PUT", "/v1/connections/0?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"not JSON", "PUT", "/v1/summary-calculations/0?owner=7", json, R"({"name":)",
       "400 Failed to parse the request body as JSON: name: EOF while parsing a value at line 1 column 8"},
      {"another kind", "PUT", "/v1/connections/0?owner=7", json,
       R"({"kind":"manyToMany","fromDatasetId":1,"toDatasetId":2,"fields":[]})",
       "422 Failed to deserialize the JSON body into the target type: kind: unknown variant `manyToMany`, expected "
       "`oneToOne` or `oneToMany` at line 1 column 20"},
      {"a pair without its to field", "PUT", "/v1/connections/0?owner=7", json,
       R"({"kind":"oneToOne","fromDatasetId":1,"toDatasetId":2,"fields":[{"fromField":"Region"}]})",
       "422 Failed to deserialize the JSON body into the target type: fields[0]: missing field `toField` at line 1 "
       "column 85"},
      {"no name", "PUT", "/v1/summary-calculations/0?owner=7", json, R"({"formula":"1","primaryDatasetId":1})",
       "422 Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 36"},
      {"a name twice", "PUT", "/v1/summary-calculations/0?owner=7", json,
       R"({"name":"A","name":"B","formula":"1","primaryDatasetId":1})",
       "422 Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 18"},
  };
  // One comparison after the loop covers all the cases, because none of them may write.
  const std::string before = w.catalog_text();
  for (const Case& c : cases)
    EXPECT_EQ(shown(w.world.http(c.method, c.target, c.headers, c.body)), c.answer) << c.what << " " << c.target;
  EXPECT_EQ(w.catalog_text(), before);

  // Two mebibytes, 2 * 1024 * 1024. The limit is inclusive: a body of exactly this size is
  // accepted and one byte more is refused.
  constexpr std::size_t kLimit = 2'097'152;
  for (const char* route : {"/v1/connections/0?owner=7", "/v1/summary-calculations/0?owner=7"}) {
    std::string body = std::string(route).starts_with("/v1/connections") ? connection : calc;
    // The padding goes in front of the closing brace, where JSON ignores spaces, so the body keeps
    // its meaning and only its length changes.
    body.insert(body.size() - 1, kLimit - body.size(), ' ');
    ASSERT_EQ(body.size(), kLimit);
    EXPECT_EQ(w.world.http("PUT", route, json, body).status, 200) << route;
    // One more space makes 2'097'153 bytes. The catalog is read again afterwards because the save
    // at the limit has just changed it.
    body.insert(body.size() - 1, " ");
    const std::string saved = w.catalog_text();
    EXPECT_EQ(shown(w.world.http("PUT", route, json, body)),
              "413 Failed to buffer the request body: length limit exceeded")
        << route;
    EXPECT_EQ(w.catalog_text(), saved) << route;
  }
}

// Each request is sent twice, first against 20 lost races and then against 19. Together they fix
// the number of attempts at exactly 20: a 21st would have turned the first answer into a 200, and
// with fewer the second could not succeed.
TEST(ConnectionCalcTables, NineteenLostCatalogRacesStillSucceedAndTwentyAre409WithNothingWritten) {
  TablesWorld w;
  // Stored first so that the replacements and deletions below have a target. The two calculations
  // take ids 1 and 2, which makes 3 the id the created one will get.
  w.store_connection(1, "Region");
  w.store_connection(2, "Name");
  const std::uint64_t calc = w.store_calc("Margin");
  const std::uint64_t doomed = w.store_calc("Doomed");
  const Call cases[] = {
      {"PUT", "/connections/0", w.connection_body("oneToOne", "Day")},
      {"PUT", "/connections/1", w.connection_body("oneToOne")},
      {"DELETE", "/connections/2", ""},
      {"PUT", "/summary-calculations/0", w.calc_body("New")},
      {"PUT", fmt::format("/summary-calculations/{}", calc), w.calc_body("Renamed")},
      {"DELETE", fmt::format("/summary-calculations/{}", doomed), ""},
  };
  const std::string concurrent = R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})";
  for (const Call& c : cases) {
    const std::string label = c.method + " " + c.path;
    const std::string before = w.catalog_text();
    // The document a new calculation would get. While the create keeps losing it must stay as it
    // was, so a lost create leaves no document behind; for the cases after it the file is already
    // there and must not change.
    const std::optional<std::string> new_calc = w.world.file("u7/summary-calcs/3.json");
    w.warm();
    w.world.lose_races("u7/catalog.json", 20);
    EXPECT_EQ(shown(w.send(c)), concurrent) << label;
    // Zero races left means that the request really ran into all 20, so the 409 was not given
    // early.
    EXPECT_EQ(w.world.racing->races, 0) << label;
    EXPECT_EQ(w.catalog_text(), before) << label;
    EXPECT_EQ(w.world.file("u7/summary-calcs/3.json"), new_calc) << label;

    w.world.engine_clock->advance(1s);
    w.warm();
    // With 19 races the last attempt goes through. It sends the same request that has just failed,
    // so a deletion also shows that its failed run left the item in place.
    w.world.lose_races("u7/catalog.json", 19);
    EXPECT_EQ(w.send(c).status, 200) << label;
    EXPECT_EQ(w.world.racing->races, 0) << label;
    EXPECT_NE(w.catalog_text(), before) << label;
  }
  // The end state adds up over the six cases: two connections stored, one created and one deleted
  // leave two, and connection 1 has gone from one-to-many to one-to-one.
  const core::Catalog stored = w.catalog();
  EXPECT_EQ(stored.connections.size(), 2u);
  EXPECT_EQ(stored.connections.at(1).kind, core::ConnectionKind::OneToOne);
  EXPECT_EQ(stored.summary_calcs.at(calc).name, "Renamed");
  EXPECT_FALSE(stored.summary_calcs.contains(doomed));
  // Deleting a calculation removes its document as well as its catalog entry.
  EXPECT_FALSE(w.world.file(fmt::format("u7/summary-calcs/{}.json", doomed)));
}

TEST(ConnectionCalcTables, TwoCreatesAtOnceBothSurviveUnderIdsOfTheirOwn) {
  TablesWorld w;
  ASSERT_EQ(w.send({"GET", "/connections", ""}).status, 200);  // the server starts before the writers
  // The bodies of a pair have to differ: two connections on the same fields would be refused as a
  // duplicate, and the checks below need to tell which request was stored.
  const Call pairs[][2] = {
      {{"PUT", "/connections/0", w.connection_body("oneToMany")},
       {"PUT", "/connections/0", w.connection_body("oneToMany", "Name")}},
      {{"PUT", "/summary-calculations/0", w.calc_body("First")},
       {"PUT", "/summary-calculations/0", w.calc_body("Second")}},
  };
  for (const auto& pair : pairs) {
    std::string answers[2];
    {
      // The thread writes answers[0] while this one writes answers[1], and its destructor joins at
      // the closing brace, so both strings are complete before they are read.
      std::jthread first([&] { answers[0] = shown(w.send(pair[0])); });
      answers[1] = shown(w.send(pair[1]));
    }
    EXPECT_TRUE(answers[0].starts_with("200 ")) << answers[0];
    EXPECT_TRUE(answers[1].starts_with("200 ")) << answers[1];
  }
  const core::Catalog stored = w.catalog();
  ASSERT_EQ(stored.connections.size(), 2u) << w.stored_connections();
  // Two creates from an empty catalog take ids 1 and 2 and leave 3 as the next, so the create that
  // lost the race took a fresh id and did not overwrite the winner.
  EXPECT_EQ(stored.next_connection_id, 3u);
  // Different fields show that both requests were stored, and not one of them twice.
  EXPECT_NE(stored.connections.at(1).fields, stored.connections.at(2).fields);
  ASSERT_EQ(stored.summary_calcs.size(), 2u) << w.stored_calcs();
  EXPECT_EQ(stored.next_summary_calc_id, 3u);
  EXPECT_NE(stored.summary_calcs.at(1).name, stored.summary_calcs.at(2).name);
  EXPECT_TRUE(w.calc_document(1));
  EXPECT_TRUE(w.calc_document(2));
}

// The order matters to the golden texts: ids are given out in turn and the times come from the
// test's clock, so a step added or moved here changes the expected answers.
TEST(ConnectionCalcTables, TheWholeAnswersOfSavesAndListingsAreTheirGoldens) {
  TablesWorld w;
  w.store_calc("Margin");
  test::expect_golden_answer("connection_saved.json", w.send({"PUT", "/connections/0", w.connection_body("oneToMany")}));
  // Stock gains a snapshot column: the one-to-one below is listed as invalid.
  w.ItemWorld::store_connection(2, w.sales, w.stock, core::ConnectionKind::OneToOne, "Name");
  w.snapshot_by_day(w.stock);
  // The second connection and the snapshot column were stored without going through a route, after
  // the first request had already run. The catalog kept for access checks has to be dropped, or
  // the listing could be answered from the older one.
  w.world.state.access->forget_catalog(kWorkspace);
  test::expect_golden_answer("connections_listed.json", w.send({"GET", "/connections", ""}));
  // Gives the saved calculation a later time than the connection saved above.
  w.world.engine_clock->advance(250ms);
  // The first piece of the body needs the longer raw string delimiter because its formula ends in
  // a parenthesis followed by a quote, which would close a plain raw string early.
  test::expect_golden_answer(
      "summary_calc_saved.json",
      w.send({"PUT", "/summary-calculations/0",
              R"~({"name":"Units","formula":"COUNT([Name])","primaryDatasetId":2,"format":"#,##0",)~"
              R"("higherIsBetter":false,"description":"Units on hand"})"}));
  test::expect_golden_answer("summary_calcs_listed.json", w.send({"GET", "/summary-calculations", ""}));
}

}  // namespace
}  // namespace tabrix::api::connection_calc_tables_test
