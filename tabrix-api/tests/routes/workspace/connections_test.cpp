// The connection routes over real HTTP, read back from the stored catalog: every refusal of a save
// in its order with nothing written, the pairs stored as the engine tidies and completes them, a
// replacement keeping its creation, the listing's invalid marks and what it leaves out, the
// deletion's 404s, and the `rowAccessChanged` notices a following socket hears of a deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "routes/workspace/item_world.hpp"
#include "routes/world_background.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/stored_datasets.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::api::connections_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

using test::workspace_items::connection_body;
using test::workspace_items::kWorkspace;

using ConnectionWorld = test::workspace_items::ItemWorld;

// The pair most tests start from: Region exists in each of the three datasets with the same type,
// so it passes the field rules whichever two are joined.
std::string region_pair() { return R"([{"fromField":"Region","toField":"Region"}])"; }

// The cases are arranged so that a body breaking two rules shows which one is checked first, and
// that order is part of what the routes promise.
TEST(ConnectionRoutes, ASaveIsRefusedByTheFirstRuleItBreaksWithNothingWritten) {
  ConnectionWorld w;
  const std::uint64_t sales = w.sales;
  const std::uint64_t stock = w.stock;
  // Becomes connection 1, which the case of the repeated connection needs to collide with.
  ASSERT_EQ(w.put("/connections", 0, connection_body(sales, stock, "oneToMany", region_pair())).status, 200);
  // Both datasets 0 also breaks the rule of two different datasets, yet gets the 404, so the ids
  // are checked first. Id 9 comes with the pairs of connection 1 and gets its own 404, so the
  // entry is looked up before the search for duplicates. Field names are case-sensitive, and pairs
  // are trimmed before they are compared: " Amount" with "Count " repeats Amount with Count.
  struct Case {
    const char* what;
    std::uint64_t id;
    std::string body;
    std::string answer;
  } cases[] = {
      {"both datasets 0", 0, connection_body(0, 0, "oneToOne", region_pair()),
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"the to dataset 0", 0, connection_body(sales, 0, "oneToOne", region_pair()),
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"one dataset twice", 0, connection_body(sales, sales, "oneToOne", region_pair()),
       R"(400 {"error":"invalid","message":"invalid: a connection needs two different datasets"})"},
      {"only blank pairs", 0, connection_body(sales, stock, "oneToOne", R"([{"fromField":" ","toField":""}])"),
       R"(400 {"error":"invalid","message":"invalid: a connection needs at least one pair of matched fields"})"},
      {"no pairs", 0, connection_body(sales, stock, "oneToOne", "[]"),
       R"(400 {"error":"invalid","message":"invalid: a connection needs at least one pair of matched fields"})"},
      {"an unknown from field", 0, connection_body(sales, stock, "oneToOne", R"([{"fromField":"x","toField":"Region"}])"),
       R"(400 {"error":"invalid","message":"invalid: 'x' is not a field of Sales"})"},
      {"an unknown to field", 0, connection_body(sales, stock, "oneToOne", R"([{"fromField":"Region","toField":"region"}])"),
       R"(400 {"error":"invalid","message":"invalid: 'region' is not a field of Stock"})"},
      {"types that differ", 0, connection_body(sales, stock, "oneToOne", R"([{"fromField":"Region","toField":"Count"}])"),
       R"(400 {"error":"invalid","message":"invalid: 'Region' is Text and 'Count' is Number; matched fields need the same type"})"},
      {"a pair twice", 0,
       connection_body(sales, stock, "oneToOne",
               R"([{"fromField":"Amount","toField":"Count"},{"fromField":" Amount","toField":"Count "}])"),
       R"(400 {"error":"invalid","message":"invalid: the same pair of fields is matched twice"})"},
      {"the first connection again, as the other kind", 0, connection_body(sales, stock, "oneToOne", region_pair()),
       R"(400 {"error":"invalid","message":"invalid: connection 1 already matches these datasets on these fields"})"},
      {"an id the catalog does not hold", 9, connection_body(sales, stock, "oneToOne", region_pair()),
       R"(404 {"error":"notFound","message":"connection 9"})"},
      {"a dataset that is not there", 0, connection_body(sales, 99, "oneToOne", region_pair()),
       R"(404 {"error":"notFound","message":"not found: dataset 99"})"},
  };
  // One snapshot of the stored connections serves all the refusals, here and further down, because
  // the first save that may write is the last one of this test.
  const std::string before = w.stored_connections();
  for (const Case& c : cases) EXPECT_EQ(shown(w.put("/connections", c.id, c.body)), c.answer) << c.what;
  EXPECT_EQ(w.stored_connections(), before);

  // Snapshot columns on one side only, against the kind.
  w.snapshot_by_day(w.prices);
  // A dataset with a snapshot column repeats its rows for each date, so a one-to-one with a side
  // that has no dates cannot hold.
  EXPECT_EQ(shown(w.put("/connections", 0, connection_body(sales, w.prices, "oneToOne", region_pair()))),
            R"(400 {"error":"snapshotJoin","message":"snapshotJoin: Prices has a snapshot column and Sales does not, )"
            R"(so a one-to-one would match each row of Sales once per snapshot date. Connect them one-to-many with )"
            R"(Prices as the many side."})");
  // In a one-to-many the from dataset is the one side. The same two datasets are refused with
  // Prices there and accepted below with Prices as the to dataset, so the direction decides and
  // not the pair of datasets.
  EXPECT_EQ(shown(w.put("/connections", 0, connection_body(w.prices, sales, "oneToMany", region_pair()))),
            R"(400 {"error":"snapshotJoin","message":"snapshotJoin: Prices has a snapshot column, so as the one side )"
            R"(of a one-to-many every row of Sales would match once per snapshot date. Make Prices the many side, or )"
            R"(give Sales a snapshot column too."})");
  EXPECT_EQ(w.stored_connections(), before);
  // The many side may repeat its rows per date.
  EXPECT_EQ(w.put("/connections", 0, connection_body(sales, w.prices, "oneToMany", region_pair())).status, 200);
}

// Follows connection 1 through a create and a replacement, and connection 2 through a create and a
// save of what it already holds, with the clock moved by hand so that each time in the answers can
// be worked out.
TEST(ConnectionRoutes, PairsAreStoredTrimmedWithTheSnapshotPairAddedAndAReplacementKeepsItsCreation) {
  ConnectionWorld w;
  // The body holds a pair with stray white space and a wholly blank one. The first is stored
  // trimmed and the second is dropped; a blank pair is an error only when no other pair is left.
  const std::string created =
      shown(w.put("/connections", 0, connection_body(w.sales, w.stock, "oneToMany",
                             R"([{"fromField":" Region\t","toField":"Region"},{"fromField":" ","toField":""}])")));
  EXPECT_EQ(created,
            R"(200 {"invalid":false,"invalidReason":null,"connectionId":1,"fromDatasetId":1,"toDatasetId":2,)"
            R"("kind":"oneToMany","fields":[{"fromField":"Region","toField":"Region"}],"createdBy":1,)"
            R"("createdAt":"2030-03-17T17:46:41.500Z","updatedAt":"2030-03-17T17:46:41.500Z"})");
  // The catalog holds the stored form: the answer's members after its two marks.
  EXPECT_EQ(w.stored_connections(), "[{" + created.substr(created.find("\"connectionId\"")) + "]");

  // Both ends with a snapshot column: their pair ends the fields, unless the body holds it.
  w.snapshot_by_day(w.sales);
  w.snapshot_by_day(w.stock);
  // The clock starts at 17:46:41.500, so the replacement is stamped 43.500 while createdAt stays
  // at 41.500.
  w.world.engine_clock->advance(2s);
  // The body sends only the Region pair; the Day pair is added after it because both datasets now
  // have a snapshot column. The kind changes too, and the connection still keeps its id and
  // creator.
  EXPECT_EQ(shown(w.put("/connections", 1, connection_body(w.sales, w.stock, "oneToOne", region_pair()), w.world.launch_key())),
            R"(200 {"invalid":false,"invalidReason":null,"connectionId":1,"fromDatasetId":1,"toDatasetId":2,)"
            R"("kind":"oneToOne","fields":[{"fromField":"Region","toField":"Region"},{"fromField":"Day","toField":"Day"}],)"
            R"("createdBy":1,"createdAt":"2030-03-17T17:46:41.500Z","updatedAt":"2030-03-17T17:46:43.500Z"})");
  // Holds the snapshot pair already, and in front. It must come back in this order and with no
  // second Day pair at the end.
  const std::string with_day = R"([{"fromField":"Day","toField":"Day"},{"fromField":"Region","toField":"Region"}])";
  // These are the pairs of connection 1 in the other order, and the save is still accepted as a
  // new connection with id 2.
  const core::test::HttpAnswer second = w.put("/connections", 0, connection_body(w.sales, w.stock, "oneToMany", with_day));
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find(R"("connectionId":2,)"), std::string::npos) << second.body;
  EXPECT_NE(second.body.find(R"("fields":)" + with_day + ","), std::string::npos) << second.body;
  // Its own stored pairs again: only updatedAt moves.
  w.world.engine_clock->advance(1s);
  // A connection saved over itself must not count as its own duplicate, or no unchanged connection
  // could be saved again. The clock now stands at 43.500 plus one second, which gives the 44.500
  // below.
  const core::test::HttpAnswer again = w.put("/connections", 2, connection_body(w.sales, w.stock, "oneToMany", with_day));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find(R"("updatedAt":"2030-03-17T17:46:44.500Z")"), std::string::npos) << again.body;
}

// Whether a connection is valid is judged when it is listed, from the datasets as they are then;
// the stored entry carries no mark. Who sees it is a separate matter that depends on view
// permission for both ends.
TEST(ConnectionRoutes, TheListingMarksInvalidConnectionsAndLeavesOutThoseTheCallerCannotViewBothEndsOf) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ConnectionWorld w;
  Seed seed(w.world);
  // The viewer reads Sales and Stock through a report, Prices through none.
  const std::uint64_t board = seed.report("Board", {w.sales, w.stock});
  seed.grant_report(board, 41, AccessLevel::View);
  // Stored directly, since what matters is how connections look once their datasets have changed.
  // Id 4 is left out, so the ids in the listing are seen to come from the entries and not from
  // their positions.
  w.store_connection(1, w.sales, w.stock, core::ConnectionKind::OneToOne);
  w.store_connection(2, w.stock, w.sales, core::ConnectionKind::OneToMany);
  w.store_connection(3, w.sales, w.prices, core::ConnectionKind::OneToMany);
  w.store_connection(5, w.prices, w.stock, core::ConnectionKind::OneToMany);
  // Sales gains a snapshot column after the connections were stored.
  w.snapshot_by_day(w.sales);
  // The reason is worded like the refusal of a save, but names the datasets as they stand here:
  // Sales is now the one with the dates.
  const std::string one_to_one =
      "Sales has a snapshot column and Stock does not, so a one-to-one would match each row of Stock once per "
      "snapshot date. Connect them one-to-many with Sales as the many side.";
  // Only 1 and 2 join datasets that the viewer can see; 3 and 5 have Prices at one end. Connection
  // 2 stays valid after the change because Sales is its many side, where rows may repeat per date.
  // The doubled braces are the formatter's escape.
  const std::string viewer_sees = fmt::format(
      R"(200 [{{"invalid":true,"invalidReason":"{}","connectionId":1,"fromDatasetId":1,"toDatasetId":2,)"
      R"("kind":"oneToOne","fields":[{{"fromField":"Region","toField":"Region"}}],"createdBy":3,)"
      R"("createdAt":"2030-03-17T17:46:41.500Z","updatedAt":"2030-03-17T17:46:41.500Z"}},)"
      R"({{"invalid":false,"invalidReason":null,"connectionId":2,"fromDatasetId":2,"toDatasetId":1,)"
      R"("kind":"oneToMany","fields":[{{"fromField":"Region","toField":"Region"}}],"createdBy":3,)"
      R"("createdAt":"2030-03-17T17:46:41.500Z","updatedAt":"2030-03-17T17:46:41.500Z"}}])",
      one_to_one);
  const Headers viewer = w.world.person(41, {test::member_of(kWorkspace, AccountRole::Viewer)});
  EXPECT_EQ(shown(w.send("GET", "/connections", "", viewer)), viewer_sees);

  // Both ends with snapshot columns and the stored pairs without theirs.
  w.snapshot_by_day(w.stock);
  // With dates on both sides the one-to-one is allowed again, so the reason for connection 1
  // changes: its stored pairs lack the one that matches the snapshot dates. A listing reports that
  // pair as missing, where a save would add it.
  const core::test::HttpAnswer all = w.send("GET", "/connections");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find(R"({"invalid":true,"invalidReason":"snapshot dates are no longer matched: the pair of )"
                          R"(Sales and Stock is missing","connectionId":1,)"),
            std::string::npos)
      << all.body;
  // The launch key may view every dataset, so the connections that end in Prices are listed for it
  // too.
  for (const char* id : {R"("connectionId":2,)", R"("connectionId":3,)", R"("connectionId":5,)"})
    EXPECT_NE(all.body.find(id), std::string::npos) << id << " in " << all.body;

  // A member who may view no dataset sees none; a stranger is refused, connections or not.
  EXPECT_EQ(shown(w.send("GET", "/connections", "", w.world.person(42, {test::member_of(kWorkspace, AccountRole::Viewer)}))),
            "200 []");
  // Being an owner elsewhere counts for nothing here: user 43 belongs to workspace 8 and gets a
  // 403, while a member without any grant gets an empty list.
  EXPECT_EQ(shown(w.send("GET", "/connections", "", w.world.person(43, {test::member_of(8, AccountRole::Owner)}))),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
}

// The entry has to be found before permission can be judged, because the datasets to check are
// read from it. That is why a stranger gets a 404 for an id that is not there and a 403 for one
// that is.
TEST(ConnectionRoutes, ADeletionRemovesTheEntryOnceAndAStrangerMeetsTheCatalogFirst) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ConnectionWorld w;
  ASSERT_EQ(w.put("/connections", 0, connection_body(w.sales, w.stock, "oneToMany", region_pair())).status, 200);
  // Owner of another workspace, so the role is as high as it can be and only the missing
  // membership speaks against it.
  const Headers stranger = w.world.person(43, {test::member_of(8, AccountRole::Owner)});
  EXPECT_EQ(shown(w.send("DELETE", "/connections/4", "", stranger)),
            R"(404 {"error":"notFound","message":"connection 4"})");
  EXPECT_EQ(shown(w.send("DELETE", "/connections/1", "", stranger)),
            R"(403 {"error":"forbidden","message":"connecting datasets needs edit permission on both of them"})");
  // The launch key succeeds on the entry that the stranger was refused, which also shows that the
  // refused request left it in place.
  EXPECT_EQ(shown(w.send("DELETE", "/connections/1")),
            R"(200 {"message":"Connection successfully deleted!"})");
  EXPECT_EQ(w.stored_connections(), "[]");
  EXPECT_EQ(shown(w.send("DELETE", "/connections/1")), R"(404 {"error":"notFound","message":"connection 1"})");
  // Ids are never given out again.
  const core::test::HttpAnswer next = w.put("/connections", 0, connection_body(w.sales, w.stock, "oneToMany", region_pair()));
  // The catalog is empty at this point, yet the new connection gets 2 and not 1, so the next id is
  // kept on its own and not worked out from the entries that remain.
  EXPECT_NE(next.body.find(R"("connectionId":2,)"), std::string::npos) << next.body;
}

// The absence of a notice is tested through order: both deletions are listened to on one socket,
// so a notice too many from the first would turn up where one from the second is expected.
TEST(ConnectionRoutes, DeletingAOneToManyTellsItsToSideOnlyAndAOneToOneBothSides) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ConnectionWorld w;
  // A reader whose rows row access may limit hears the notices; an owner's socket is exempt.
  Seed seed(w.world);
  seed.grant_report(seed.report("Board", {w.sales, w.stock, w.prices}), 41, AccessLevel::View);
  // This becomes connection 1, Sales to Stock one-to-many; the next becomes connection 2, Sales to
  // Prices one-to-one. Sales is the from side of both, so its silence after the first deletion is
  // down to the kind.
  ASSERT_EQ(w.put("/connections", 0, connection_body(w.sales, w.stock, "oneToMany", region_pair())).status, 200);
  ASSERT_EQ(w.put("/connections", 0, connection_body(w.sales, w.prices, "oneToOne", region_pair())).status, 200);
  // Builds the expected notice from the dataset's current manifest, so the test does not have to
  // know generations or versions beforehand. The check inside does not stop the lambda, hence the
  // fallback to 0 when there is no manifest to read.
  const auto announced = [&](std::uint64_t dataset) {
    auto manifest = w.world.run(engine::current_manifest(*w.world.state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(manifest) << manifest.error().to_string();
    return fmt::format(R"({{"rowAccessChanged":{{"ownerId":7,"datasetId":{},"generation":{},"manifestVersion":{}}}}})",
                       dataset, manifest ? manifest->generation : 0, manifest ? manifest->version : 0);
  };
  // Skips frames of other kinds, which may come in between. A timeout or a closed socket ends the
  // loop as well, and its text then fails the comparison instead of leaving the test waiting.
  const auto next_row_access = [](core::test::SocketClient& client) {
    for (;;) {
      const core::test::Frame frame = client.next();
      if (frame.timed_out || frame.closed || frame.is("rowAccessChanged")) return frame.shown();
    }
  };

  test::WorldBackground background(w.world);
  core::test::SocketClient socket;
  ASSERT_TRUE(socket.open(w.world.port(), "/v1/ws",
                          w.world.person(41, {test::member_of(kWorkspace, AccountRole::Viewer)})));
  ASSERT_TRUE(socket.next().is("authenticated"));
  // All three datasets are subscribed, Sales included; without that, hearing nothing about Sales
  // would prove nothing.
  for (const std::uint64_t dataset : {w.sales, w.stock, w.prices})
    socket.send_text(fmt::format(R"({{"subscribeDataset":{{"datasetId":{},"ownerId":7}}}})", dataset));
  socket.expect_open();

  ASSERT_EQ(w.send("DELETE", "/connections/1").status, 200);
  // Stock is the to side, the many one, and the only dataset announced for this deletion.
  EXPECT_EQ(next_row_access(socket), announced(w.stock));
  // Had the first deletion told Sales, its notice would come before these.
  ASSERT_EQ(w.send("DELETE", "/connections/2").status, 200);
  // A one-to-one reaches both ends, and the notices are expected in a fixed order: the from
  // dataset first, then the to dataset.
  EXPECT_EQ(next_row_access(socket), announced(w.sales));
  EXPECT_EQ(next_row_access(socket), announced(w.prices));
}

}  // namespace
}  // namespace tabrix::api::connections_test
