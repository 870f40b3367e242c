/*
 * Saves and deletes dataset connections through a test engine, then checks the returned record,
 * the stored catalog, the filters in the Orders schema and the notices sent out. SetUp stores
 * schemas and a catalog that the tests share as a starting point. The save helper is for calls
 * that must succeed, while refusals call the engine function directly to read the error. Reading
 * notices uses them up, so each check covers what was sent since the previous one, and the order
 * of saves and checks matters. Some tests also count writes, cap a race or change the catalog
 * between the engine's read and its write.
 */
#include "tabrix-engine/access/connection_saves.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/dataset/row_access.hpp"

#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "catalog_fixture.hpp"
#include "access/connection_fixture.hpp"

namespace tabrix::engine::connection_saves_test {
namespace {

using test::schema_of;

using core::ConnectionField;
using core::ConnectionKind;
using core::FieldType;
constexpr auto kOne = ConnectionKind::OneToOne;
constexpr auto kMany = ConnectionKind::OneToMany;

core::ConnectionInput input(std::uint64_t from, std::uint64_t to, ConnectionKind kind,
                            std::vector<ConnectionField> fields) {
  return core::ConnectionInput{from, to, kind, std::move(fields)};
}

// Tenant 3: Orders (1), Customers (2), Stock (3, snapshot column "Taken"), Prices (5, snapshot
// column "At") and Dropped (6, deleted in the catalog) are listed; 8 has a schema but no entry.
struct ConnectionSavesTest : ::testing::Test, test::CatalogFixture {
  void SetUp() override {
    put_schema(3, schema_of(1, "Orders", {{1, "Id", FieldType::Number}, {2, "Region", FieldType::Text}}));
    put_schema(3, schema_of(2, "Customers", {{1, "Id", FieldType::Number}, {2, "Name", FieldType::Text}}));
    put_schema(3, schema_of(3, "Stock", {{1, "Id", FieldType::Number}, {2, "Taken", FieldType::Date}}, "Taken"));
    put_schema(3, schema_of(5, "Prices", {{1, "Id", FieldType::Number}, {2, "At", FieldType::Date}}, "At"));
    // Datasets 6 and 8 have good schemas, so rules that look only at schemas let them through.
    // What refuses them is the catalog: 6 is marked deleted there and 8 has no entry. Dataset 7,
    // which the refusals also use, has neither schema nor entry.
    put_schema(3, schema_of(6, "Dropped", {{1, "Id", FieldType::Number}}));
    put_schema(3, schema_of(8, "Unlisted", {{1, "Id", FieldType::Number}}));
    core::Catalog c;
    for (std::uint64_t id : {1, 2, 3, 5, 6}) {
      core::DatasetSummary entry;
      entry.dataset_id = id;
      entry.deleted = id == 6;
      c.datasets.emplace(id, entry);
    }
    put_catalog(c);
  }
  // The document goes straight into the store, past the engine, so no filter is synced and no
  // notice is sent until a later save or removal runs its follow-ups. ASSERT_TRUE leaves only this
  // helper when the write fails, not the test that called it.
  void enable_row_access(std::uint64_t dataset, std::string field) {
    core::RowAccessDoc doc;
    doc.enabled = true;
    doc.field_names = {std::move(field)};
    ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(3, dataset), doc)));
  }
  // A failed save is recorded as a test failure, and an empty record is returned so that the
  // caller's remaining checks still run. Id 0 adds a connection; another id replaces the
  // connection stored under it.
  core::DatasetConnectionSummary save(std::uint64_t id, std::uint64_t actor, core::ConnectionInput in) {
    auto saved = run(save_dataset_connection(*engine, 3, id, actor, std::move(in)));
    EXPECT_TRUE(saved) << saved.error().to_string();
    return saved.value_or(core::DatasetConnectionSummary{});
  }
  /// The datasets told `rowAccessChanged` since the last call, in order, and how many catalog
  /// changes went out.
  std::pair<std::vector<std::uint64_t>, int> notices() {
    std::vector<std::uint64_t> told;
    int catalog_changes = 0;
    // Receiving takes a notice off the listener, so one pass has to collect both kinds. A second
    // loop for the other kind would find nothing left.
    while (auto got = listener.try_recv()) {
      if (const auto* notice = std::get_if<core::events::RowAccessChanged>(&got->value())) told.push_back(notice->dataset_id);
      if (std::holds_alternative<core::events::CatalogChanged>(got->value())) ++catalog_changes;
    }
    return {told, catalog_changes};
  }
  // Writes the Orders filters as field ids, joined by "+" within a filter and with ";" after each
  // one. Filters over {1} and over {2, 1} give "1;2+1;", and a schema without filters gives an
  // empty string.
  std::string orders_filters() {
    // The first value() unwraps the store's result and the second the document, which may be
    // absent. Either one throws when there is nothing to unwrap, which fails the test.
    const auto s = run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(3, 1))).value().value().document;
    std::string text;
    for (const core::FilterDef& f : s.filters)
      for (std::uint32_t id : core::filter_key(f)) text += std::to_string(id) + (id == core::filter_key(f).back() ? ";" : "+");
    return text;
  }
};

TEST_F(ConnectionSavesTest, NewConnectionsTakeTheCounterAndReplacingKeepsTheirOrigin) {
  // Read before the save and compared with its stamps afterwards, which works only because the
  // fixture's clock stands still until it is advanced.
  const core::UtcDateTime first_at = utc_now(*engine);
  // Names are trimmed, so " Id\t" and "Id " become Id and Id. The second pair is blank on both
  // sides and is dropped, which leaves one stored pair.
  const auto made = save(0, 7, input(1, 2, kMany, {{" Id\t", "Id "}, {"  ", ""}}));
  EXPECT_EQ(made.connection_id, 1u);
  EXPECT_EQ(made.fields, (std::vector<ConnectionField>{{"Id", "Id"}}));
  EXPECT_EQ(made.created_by, 7u);
  EXPECT_EQ(made.created_at, first_at);
  EXPECT_EQ(made.updated_at, first_at);
  EXPECT_EQ(catalog().connections.at(1), made);
  EXPECT_EQ(catalog().next_connection_id, 2u);

  // Without this step the new updated_at would equal the old one, and a save that forgot to set it
  // would go unnoticed.
  clock->advance(std::chrono::minutes(5));
  // User 9 replaces what user 7 made, with the sides swapped and another kind. The author and the
  // creation time must survive, and the counter stays at 2 because no new id is taken.
  const auto replaced = save(1, 9, input(2, 1, kOne, {{"Id", "Id"}}));
  EXPECT_EQ(replaced.connection_id, 1u);
  EXPECT_EQ(replaced.from_dataset_id, 2u);
  EXPECT_EQ(replaced.kind, kOne);
  EXPECT_EQ(replaced.created_by, 7u);
  EXPECT_EQ(replaced.created_at, first_at);
  EXPECT_EQ(replaced.updated_at, utc_now(*engine));
  EXPECT_NE(replaced.updated_at, first_at);
  EXPECT_EQ(catalog().connections.at(1), replaced);
  EXPECT_EQ(catalog().next_connection_id, 2u);

  // Both sides have a snapshot column: their pair is added once, and saving the stored pairs again
  // adds no second one.
  const auto dated = save(0, 7, input(3, 5, kMany, {{"Id", "Id"}}));
  EXPECT_EQ(dated.connection_id, 2u);
  EXPECT_EQ(dated.fields, (std::vector<ConnectionField>{{"Id", "Id"}, {"Taken", "At"}}));
  // The pairs are the ones stored under 2, but a connection is not a duplicate of itself, so
  // saving it under its own id is accepted.
  EXPECT_EQ(save(2, 7, input(3, 5, kMany, dated.fields)).fields, dated.fields);
  EXPECT_EQ(catalog().connections.size(), 2u);
}

// A counter behind the listed connections (a restored or hand-edited catalog) must not hand out a
// listed id: the new connection would silently replace that one.
TEST_F(ConnectionSavesTest, ALaggingCounterNeverHandsOutAListedConnectionsId) {
  const auto listed = save(0, 7, input(1, 2, kMany, {{"Id", "Id"}}));
  core::Catalog lagging = catalog();
  lagging.next_connection_id = 1;
  put_catalog(lagging);
  // The sides are swapped because the same datasets with the same pairs would be refused as a
  // duplicate. The counter stands at 1, which is listed, so the save has to take 2 and leave the
  // counter at 3.
  const auto added = save(0, 7, input(2, 1, kMany, {{"Id", "Id"}}));
  EXPECT_EQ(added.connection_id, 2u);
  EXPECT_EQ(catalog().connections.at(listed.connection_id), listed);
  EXPECT_EQ(catalog().next_connection_id, 3u);
}

// One connection is stored first so that the duplicate case has something to collide with. Its
// notices are then read away, or the first refusal would seem to have sent them.
TEST_F(ConnectionSavesTest, RefusalsEndTheSaveWithNothingWrittenOrSent) {
  save(0, 7, input(1, 2, kMany, {{"Id", "Id"}}));
  (void)notices();
  struct Case {
    std::uint64_t id;
    core::ConnectionInput in;
    std::string error;
  };
  // Each input is refused for one reason that its error text names. " Id" is trimmed before the
  // duplicate check, so it collides with connection 1. The input for connection 99 uses Region and
  // Name because Id with Id would be reported as a duplicate instead.
  const Case cases[] = {
      {0, input(0, 0, kMany, {}), "invalid: a connection needs two different datasets"},
      {0, input(0, 2, kMany, {{"Id", "Id"}}), "not found: dataset 0"},
      {0, input(1, 2, kMany, {{" ", "\u3000"}}), "invalid: a connection needs at least one pair of matched fields"},
      {0, input(1, 7, kMany, {{"Id", "Id"}}), "not found: dataset 7"},
      {0, input(1, 3, kOne, {{"Id", "Id"}}),
       "snapshotJoin: Stock has a snapshot column and Orders does not, so a one-to-one would match each row of "
       "Orders once per snapshot date. Connect them one-to-many with Stock as the many side."},
      {0, input(1, 2, kMany, {{"id", "Id"}}), "invalid: 'id' is not a field of Orders"},
      {0, input(1, 2, kMany, {{"Region", "Id"}}),
       "invalid: 'Region' is Text and 'Id' is Number; matched fields need the same type"},
      {0, input(1, 2, kMany, {{"Id", "Id"}, {"Region", "Name"}, {"Id", "Id"}}),
       "invalid: the same pair of fields is matched twice"},
      {0, input(1, 6, kMany, {{"Id", "Id"}}), "not found: dataset 6"},
      {0, input(8, 1, kMany, {{"Id", "Id"}}), "not found: dataset 8"},
      {0, input(1, 2, kMany, {{" Id", "Id"}}), "invalid: connection 1 already matches these datasets on these fields"},
      {99, input(1, 2, kOne, {{"Region", "Name"}}), "not found: connection 99"},
  };
  // Comparing the bytes shows that the content is unchanged, but a rewrite of the same content
  // would pass. The write count taken in each round of the loop catches that.
  const auto before = bytes(catalog_path(3));
  for (const Case& c : cases) {
    const std::uint64_t writes = faults->writes_seen();
    const auto refused = run(save_dataset_connection(*engine, 3, c.id, 7, c.in));
    // The test must stop here when a save unexpectedly succeeds, since there would be no error to
    // read on the next line.
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().to_string(), c.error);
    EXPECT_EQ(faults->writes_seen(), writes) << c.error;
    EXPECT_EQ(notices(), (std::pair<std::vector<std::uint64_t>, int>{{}, 0})) << c.error;
  }
  EXPECT_EQ(bytes(catalog_path(3)), before);
}

TEST_F(ConnectionSavesTest, TheCatalogUpdateGivesUpAfterTwentyLostRaces) {
  // Each time the engine reads the catalog, a rival change is stored before the engine can write,
  // so its write is based on an outdated copy. The rival touches only the report counter, which
  // leaves the requested connection valid and makes the lost race the sole reason to fail.
  racing->watched = "u3/catalog.json";
  racing->after_read = [](store::ObjectStore& inner) {
    rival_change(inner, [](core::Catalog& c) { ++c.next_report_id; });
  };
  racing->races = 20;
  const auto lost = run(save_dataset_connection(*engine, 3, 0, 7, input(1, 2, kMany, {{"Id", "Id"}})));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "concurrent update: catalog for tenant 3");
  EXPECT_TRUE(catalog().connections.empty());
  EXPECT_EQ(notices().second, 0);

  // One race fewer leaves the twentieth attempt to win.
  racing->races = 19;
  EXPECT_EQ(save(0, 7, input(1, 2, kMany, {{"Id", "Id"}})).connection_id, 1u);
  // The rival raised the counter 20 times in the failed save and 19 times in this one. That makes
  // 39 steps from 1, so 40 also shows that the winning write kept the rival's changes.
  EXPECT_EQ(catalog().next_report_id, 40u);
}

TEST_F(ConnectionSavesTest, ARefusalInsideTheCatalogUpdateEndsItAtOnce) {
  racing->watched = "u3/catalog.json";
  // Dataset 2 is still live in the first read, so the first attempt passes its checks and fails
  // only on the write. The retry has to check the fresh catalog again; reusing the first verdict
  // would store a connection to a deleted dataset.
  racing->after_read = [](store::ObjectStore& inner) {
    rival_change(inner, [](core::Catalog& c) { c.datasets.at(2).deleted = true; });
  };
  // More races than the save should use, so the number left over tells how many reads took place:
  // two reads leave 3 of 5.
  racing->races = 5;
  const auto refused = run(save_dataset_connection(*engine, 3, 0, 7, input(1, 2, kMany, {{"Id", "Id"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "not found: dataset 2");
  // The first attempt lost its race; the second read saw the deletion and no third read followed.
  EXPECT_EQ(racing->races, 3);
  EXPECT_TRUE(catalog().connections.empty());
}

TEST_F(ConnectionSavesTest, FollowUpsSyncLinkFiltersAndTellOldAndNewTargets) {
  enable_row_access(1, "Region");
  const auto made = save(0, 7, input(1, 2, kMany, {{"Id", "Id"}}));
  // Row access on Orders limits by Region, field 2, and the connection matches on Id, field 1. The
  // filter covers the row-access field first and the matched field after it, hence "2+1;".
  EXPECT_EQ(orders_filters(), "2+1;");
  EXPECT_EQ(notices(), (std::pair<std::vector<std::uint64_t>, int>{{2}, 1}));

  // Moved from Orders -> Customers onto Stock -> Prices: both targets are told, ascending.
  save(made.connection_id, 7, input(3, 5, kMany, {{"Id", "Id"}}));
  // Orders has no connection any more, so the filter that existed only for the link is removed
  // from its schema.
  EXPECT_EQ(orders_filters(), "");
  EXPECT_EQ(notices(), (std::pair<std::vector<std::uint64_t>, int>{{2, 5}, 1}));

  // A one-to-one is followed both ways; each side is told with what it reaches.
  const auto both = save(0, 7, input(2, 1, kOne, {{"Id", "Id"}}));
  // The sides are taken in ascending order: 1 with the 2 it reaches, then 2 with the 1 it reaches.
  // Repeats are not merged, which gives 1, 2, 2, 1.
  EXPECT_EQ(notices(), (std::pair<std::vector<std::uint64_t>, int>{{1, 2, 2, 1}, 1}));
  // Limits coming in from Customers need Id alone, field 1. Limits going out to Customers need
  // Region and Id, fields 2 and 1.
  EXPECT_EQ(orders_filters(), "1;2+1;");

  const auto removed = run(delete_dataset_connection(*engine, 3, both.connection_id));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, both);
  EXPECT_FALSE(catalog().connections.contains(both.connection_id));
  EXPECT_EQ(orders_filters(), "");
  // With the connection gone neither side reaches the other, so each is told once. The connection
  // from Stock to Prices is still stored but touches neither of them.
  EXPECT_EQ(notices(), (std::pair<std::vector<std::uint64_t>, int>{{1, 2}, 1}));

  const std::uint64_t writes = faults->writes_seen();
  const auto absent = run(delete_dataset_connection(*engine, 3, both.connection_id));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "not found: connection 2");
  EXPECT_EQ(faults->writes_seen(), writes);
}

TEST_F(ConnectionSavesTest, AFailedFollowUpIsReportedThoughTheConnectionIsStored) {
  // Customers gets a row-access document that cannot be parsed. The follow-ups read it only after
  // the catalog is written, so the save fails with the connection already stored and the catalog
  // change announced.
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(3, 2), "{")));
  const auto failed = run(save_dataset_connection(*engine, 3, 0, 7, input(1, 2, kMany, {{"Id", "Id"}})));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("store: corrupt json at u3/datasets/2/row-access.json"))
      << failed.error().to_string();
  ASSERT_TRUE(catalog().connections.contains(1));
  EXPECT_EQ(notices(), (std::pair<std::vector<std::uint64_t>, int>{{}, 1}));

  // Saving it again with id 0 is a duplicate; under its id it repeats the follow-ups.
  const auto again = run(save_dataset_connection(*engine, 3, 0, 7, input(1, 2, kMany, {{"Id", "Id"}})));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid: connection 1 already matches these datasets on these fields");
  // The follow-ups accept an absent document but not a broken one, so removing it is enough for
  // the next save to finish.
  ASSERT_TRUE(run(store.delete_object(dataset_row_access_path(3, 2))));
  save(1, 7, input(1, 2, kMany, {{"Id", "Id"}}));
  EXPECT_EQ(notices(), (std::pair<std::vector<std::uint64_t>, int>{{2}, 1}));
}

TEST_F(ConnectionSavesTest, ADeletedDatasetTellsTheOtherSideOfEachRemovedConnection) {
  core::Catalog c = catalog();
  // Connections 1, 2 and 4 touch dataset 1, on either side and in both kinds. Connection 3 does
  // not, and must stay.
  for (const auto& link : {test::connection(1, 1, 2, kMany), test::connection(2, 3, 1, kMany),
                           test::connection(3, 2, 5, kMany), test::connection(4, 5, 1, kOne)})
    c.connections.insert_or_assign(link.connection_id, link);

  // Changes only the local catalog and returns what it took out, in ascending id order. Nothing is
  // stored until put_catalog.
  const auto removed = take_dataset_connections(c, 1);
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0].connection_id, 1u);
  EXPECT_EQ(removed[1].connection_id, 2u);
  EXPECT_EQ(removed[2].connection_id, 4u);
  ASSERT_EQ(c.connections.size(), 1u);
  EXPECT_TRUE(c.connections.contains(3));
  // The follow-ups are given no catalog and work from the stored one, so the shortened catalog has
  // to be stored first. Otherwise dataset 1 would still count as reachable.
  put_catalog(c);

  enable_row_access(2, "Name");
  ASSERT_TRUE(run(after_dataset_connections_removed(*engine, 3, 1, removed)));
  // Other sides 2, 3 and 5, ascending, each with what it still reaches (2 reaches 5).
  EXPECT_EQ(notices().first, (std::vector<std::uint64_t>{2, 5, 3, 5}));
  const auto customers =
      run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(3, 2))).value().value().document;
  ASSERT_EQ(customers.filters.size(), 1u);  // Name then Id, for the edge to Prices

  const std::uint64_t writes = faults->writes_seen();
  // An empty list of removed connections means no follow-up at all: nothing is written and no
  // dataset is told.
  ASSERT_TRUE(run(after_dataset_connections_removed(*engine, 3, 1, {})));
  EXPECT_EQ(faults->writes_seen(), writes);
  EXPECT_TRUE(notices().first.empty());
}

}  // namespace
}  // namespace tabrix::engine::connection_saves_test
