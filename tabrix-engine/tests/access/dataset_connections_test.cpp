/*
 * Checks the rules a connection must meet, both when it is drafted and later, when the snapshot
 * columns of its datasets may have changed. The first test runs a table of drafts against schemas
 * in the store and a catalog held by the fixture, and compares each result as one line of text.
 * The second needs no engine, because the function it calls works on a connection and two schemas
 * alone. Both tables depend on the schemas defined at the top, whose field names and types are
 * picked to break particular rules.
 */
#include "tabrix-engine/access/dataset_connections.hpp"

#include <gtest/gtest.h>

#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "access/connection_fixture.hpp"

namespace tabrix::engine::dataset_connections_test {
namespace {

using test::schema_of;

using core::ConnectionField;
using core::ConnectionKind;
using core::FieldType;
using Pairs = std::vector<ConnectionField>;

const core::DatasetSchema kOrders =
    schema_of(1, "Orders", {{1, "Id", FieldType::Number}, {2, "Region", FieldType::Text}, {3, "Day", FieldType::Date}});
// The field "region" differs from "Region" in Orders only by case, which lets the cases show that
// names are compared exactly. Both are Text, so the two may still be matched with each other.
const core::DatasetSchema kCustomers =
    schema_of(2, "Customers", {{1, "Id", FieldType::Number}, {2, "region", FieldType::Text}, {3, "Name", FieldType::Text}});
// Stock and Prices name their snapshot columns differently, so the added pair Taken=At can come
// only from the snapshot settings and not from equal names.
const core::DatasetSchema kStock = schema_of(4, "Stock", {{1, "Id", FieldType::Number}, {2, "Taken", FieldType::Date}}, "Taken");
const core::DatasetSchema kPrices = schema_of(5, "Prices", {{1, "Id", FieldType::Number}, {2, "At", FieldType::Date}}, "At");

// Turns either result into one string, so that a table needs a single column for what it expects.
// Two accepted pairs read "ok: Id=Id Taken=At", in the order returned; a refusal reads as its
// error text.
std::string outcome(const std::expected<Pairs, EngineError>& result) {
  if (!result) return result.error().to_string();
  std::string text = "ok:";
  for (const ConnectionField& pair : *result) text += " " + pair.from_field + "=" + pair.to_field;
  return text;
}

struct ConnectionRulesTest : ::testing::Test, test::EngineFixture {
  void SetUp() override {
    for (const core::DatasetSchema* s : {&kOrders, &kCustomers, &kStock, &kPrices}) put_schema(3, *s);
    put_schema(3, schema_of(6, "Dropped", {{1, "Id", FieldType::Number}}));
    put_schema(3, schema_of(8, "Unlisted", {{1, "Id", FieldType::Number}}));
    // Dataset 6 is marked deleted and 8 is left out, although both have schemas. Drafts naming
    // them get past every rule that reads schemas and fail at the catalog rule. Datasets 7 and 9
    // have no schema, so they fail earlier.
    for (std::uint64_t id : {1, 2, 4, 5, 6}) {
      core::DatasetSummary entry;
      entry.dataset_id = id;
      // Differs from the name in the schema, so a message that says "Orders" and not "d1" shows
      // that its names come from the schemas.
      entry.name = "d" + std::to_string(id);
      entry.deleted = id == 6;
      catalog.datasets.emplace(id, entry);
    }
    // The connection that duplicates are measured against. The table has a one-to-many and a
    // one-to-one draft over the same pair, and both are refused because of it, so the kind plays
    // no part in the comparison.
    core::DatasetConnectionSummary existing;
    existing.connection_id = 10;
    existing.from_dataset_id = 1;
    existing.to_dataset_id = 2;
    existing.fields = {{"Id", "Id"}};
    catalog.connections.emplace(10, existing);
  }
  // Handed to the check directly and not stored, so the check sees exactly these entries.
  core::Catalog catalog;
};

// Some drafts break two rules at once, and the message tells which rule comes first. The draft
// from 1 to 9 without pairs is refused for its missing pairs, although dataset 9 does not exist
// either. Moving a rule in the checked code changes these answers.
TEST_F(ConnectionRulesTest, EachRuleRefusesWithItsMessageInOrder) {
  constexpr auto kOne = ConnectionKind::OneToOne;
  constexpr auto kMany = ConnectionKind::OneToMany;
  // Shared by two cases, since a one-to-one between these datasets must give the same text
  // whichever side Stock is on.
  const std::string m1_stock_orders =
      "snapshotJoin: Stock has a snapshot column and Orders does not, so a one-to-one would match each row of Orders "
      "once per snapshot date. Connect them one-to-many with Stock as the many side.";
  struct Case {
    ConnectionDraft draft;
    std::string expected;
  };
  // The last value of a draft is the id of the connection it replaces, or empty for a new one.
  // Trimming also removes no-break and ideographic spaces. A missing snapshot pair is added at the
  // end, while one that was given keeps its place: Taken=At before Id=Id stays in front.
  const Case cases[] = {
      // 1: two different datasets, before the zero check and before the pairs
      {{0, 0, kOne, {}, {}}, "invalid: a connection needs two different datasets"},
      {{1, 1, kOne, {{"Id", "Id"}}, {}}, "invalid: a connection needs two different datasets"},
      // 2
      {{0, 2, kOne, {{"Id", "Id"}}, {}}, "not found: dataset 0"},
      {{1, 0, kOne, {}, {}}, "not found: dataset 0"},
      // 3: blank pairs are dropped, before any schema is read
      {{1, 9, kOne, {}, {}}, "invalid: a connection needs at least one pair of matched fields"},
      {{1, 2, kOne, {{" ", "\t"}, {"", "\u3000"}}, {}}, "invalid: a connection needs at least one pair of matched fields"},
      {{1, 2, kOne, {{" ", ""}, {"\u00a0Region ", " region\n"}}, {}}, "ok: Region=region"},
      // 4: the from side is read first
      {{1, 9, kOne, {{"Id", "Id"}}, {}}, "not found: dataset 9"},
      {{9, 7, kOne, {{"Id", "Id"}}, {}}, "not found: dataset 9"},
      // 5: snapshot dates
      {{1, 4, kOne, {{"Id", "Id"}}, {}}, m1_stock_orders},
      {{4, 1, kOne, {{"Id", "Id"}}, {}}, m1_stock_orders},
      {{1, 4, kMany, {{"Id", "Id"}}, {}}, "ok: Id=Id"},
      {{4, 1, kMany, {{"Id", "Id"}}, {}},
       "snapshotJoin: Stock has a snapshot column, so as the one side of a one-to-many every row of Orders would "
       "match once per snapshot date. Make Stock the many side, or give Orders a snapshot column too."},
      {{4, 5, kOne, {{"Id", "Id"}}, {}}, "ok: Id=Id Taken=At"},
      {{4, 5, kMany, {{"Id", "Id"}, {"Taken", "At"}}, {}}, "ok: Id=Id Taken=At"},
      {{4, 5, kOne, {{"Taken", "At"}, {"Id", "Id"}}, {}}, "ok: Taken=At Id=Id"},
      // 6: names are exact, types must agree; a pair blank on one side fails here
      {{1, 2, kOne, {{"region", "region"}}, {}}, "invalid: 'region' is not a field of Orders"},
      {{1, 2, kOne, {{"Region", "Region"}}, {}}, "invalid: 'Region' is not a field of Customers"},
      {{1, 2, kOne, {{"Id", " "}}, {}}, "invalid: '' is not a field of Customers"},
      {{1, 2, kOne, {{"Id", "Name"}}, {}}, "invalid: 'Id' is Number and 'Name' is Text; matched fields need the same type"},
      {{1, 2, kOne, {{"Day", "Name"}}, {}}, "invalid: 'Day' is Date and 'Name' is Text; matched fields need the same type"},
      // 7: only a pair equal on both sides repeats
      {{1, 2, kOne, {{"Region", "region"}, {"Region", "Name"}}, {}}, "ok: Region=region Region=Name"},
      {{1, 2, kOne, {{"Id", "Id"}, {" Id", "Id "}}, {}}, "invalid: the same pair of fields is matched twice"},
      {{4, 5, kOne, {{"Id", "Id"}, {"Id", "Id"}, {"Taken", "At"}}, {}},
       "invalid: the same pair of fields is matched twice"},
      // 8: listed and live in the catalog, from side first
      {{1, 6, kOne, {{"Id", "Id"}}, {}}, "not found: dataset 6"},
      {{8, 6, kOne, {{"Id", "Id"}}, {}}, "not found: dataset 8"},
      // 9: same datasets, same pairs in the same order
      {{1, 2, kMany, {{"Id", "Id"}}, {}}, "invalid: connection 10 already matches these datasets on these fields"},
      {{1, 2, kOne, {{"Id", "Id"}}, 10}, "ok: Id=Id"},
      {{2, 1, kOne, {{"Id", "Id"}}, {}}, "ok: Id=Id"},
      {{1, 2, kOne, {{"Id", "Id"}, {"Region", "region"}}, {}}, "ok: Id=Id Region=region"},
      // 10: the connection replaced must exist; a duplicate is reported first
      {{1, 2, kOne, {{"Region", "region"}}, 11}, "not found: connection 11"},
      {{1, 2, kOne, {{"Id", "Id"}}, 11}, "invalid: connection 10 already matches these datasets on these fields"},
  };
  for (const Case& c : cases) {
    const ConnectionDraft& draft = c.draft;
    // The cases carry no names, so the two datasets and the number of pairs are printed to find
    // the one that failed.
    EXPECT_EQ(outcome(run(check_dataset_connection(*engine, 3, draft, catalog))), c.expected)
        << draft.from_dataset_id << "->" << draft.to_dataset_id << " " << draft.fields.size() << " pairs";
  }
}

TEST(ConnectionSnapshotProblem, ListsConnectionsWhoseSnapshotDatesNoLongerMatch) {
  struct Case {
    const core::DatasetSchema& from;
    const core::DatasetSchema& to;
    ConnectionKind kind;
    Pairs stored;
    std::optional<std::string> expected;
  };
  // An empty expectation means there is no problem. The snapshot pair may stand anywhere in the
  // list but has to run from the from side to the to side, so At with Taken does not count for
  // Stock to Prices. The messages are those of a refused draft without the "snapshotJoin: " in
  // front.
  const Case cases[] = {
      {kOrders, kCustomers, ConnectionKind::OneToOne, {{"Id", "Id"}}, std::nullopt},
      {kStock, kPrices, ConnectionKind::OneToOne, {{"Id", "Id"}, {"Taken", "At"}}, std::nullopt},
      {kStock, kPrices, ConnectionKind::OneToMany, {{"Taken", "At"}, {"Id", "Id"}}, std::nullopt},
      {kStock, kPrices, ConnectionKind::OneToOne, {{"Id", "Id"}},
       "snapshot dates are no longer matched: the pair of Stock and Prices is missing"},
      {kStock, kPrices, ConnectionKind::OneToOne, {{"Id", "Id"}, {"At", "Taken"}},
       "snapshot dates are no longer matched: the pair of Stock and Prices is missing"},
      {kOrders, kStock, ConnectionKind::OneToMany, {{"Id", "Id"}}, std::nullopt},
      {kOrders, kStock, ConnectionKind::OneToOne, {{"Id", "Id"}},
       "Stock has a snapshot column and Orders does not, so a one-to-one would match each row of Orders once per "
       "snapshot date. Connect them one-to-many with Stock as the many side."},
      {kStock, kOrders, ConnectionKind::OneToMany, {{"Id", "Id"}},
       "Stock has a snapshot column, so as the one side of a one-to-many every row of Orders would match once per "
       "snapshot date. Make Stock the many side, or give Orders a snapshot column too."},
  };
  for (const Case& c : cases) {
    core::DatasetConnectionSummary connection;
    connection.connection_id = 1;
    // The ids come from the same schemas that are passed in, so the connection and the two
    // arguments agree on which side is which.
    connection.from_dataset_id = c.from.dataset_id;
    connection.to_dataset_id = c.to.dataset_id;
    connection.kind = c.kind;
    connection.fields = c.stored;
    EXPECT_EQ(connection_snapshot_problem(connection, c.from, c.to), c.expected)
        << c.from.name << "->" << c.to.name << " " << c.stored.size();
  }
}

}  // namespace
}  // namespace tabrix::engine::dataset_connections_test
