// A catalog connection as one of its datasets shows it: oriented to that dataset, hidden when its
// other end is deleted or missing, and under an Ask scope hidden when either end or any matched
// field lies outside the scope (names compared in lower case).
#include "routes/connection_entries.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api::connection_entries_test {
namespace {

constexpr std::uint64_t kOrders = 1;
constexpr std::uint64_t kCustomers = 2;
// Stands in the catalog but marked deleted, unlike an id the catalog has never held.
constexpr std::uint64_t kGone = 3;

core::DatasetSummary summary(std::uint64_t id, std::string name, std::optional<std::string> folder, bool deleted) {
  core::DatasetSummary s;
  s.dataset_id = id;
  s.name = std::move(name);
  s.folder = std::move(folder);
  s.deleted = deleted;
  return s;
}

// Orders has no folder and Customers has one, so the two directions of a connection give visibly
// different entries: null on one side, "Sales" on the other.
core::Catalog catalog() {
  core::Catalog c;
  c.datasets.insert_or_assign(kOrders, summary(kOrders, "Orders", std::nullopt, false));
  c.datasets.insert_or_assign(kCustomers, summary(kCustomers, "Customers", "Sales", false));
  c.datasets.insert_or_assign(kGone, summary(kGone, "Gone", std::nullopt, true));
  return c;
}

// Each pair holds the field of the from side first and the field of the to side second. There are
// two pairs so that a swap has to reach every pair and not just the first.
core::DatasetConnectionSummary connection(std::uint64_t from, std::uint64_t to) {
  core::DatasetConnectionSummary c;
  c.connection_id = 40;
  c.from_dataset_id = from;
  c.to_dataset_id = to;
  c.fields = {{"CustomerId", "Id"}, {"Region", "Area"}};
  return c;
}

// An entry is written as a JSON object, so the word "hidden" cannot be mistaken for one. No ask
// scope (nullopt) means no restriction, which differs from a scope that holds no datasets.
std::string shown(std::uint64_t dataset, const std::optional<core::AskScope>& ask,
                  const core::DatasetConnectionSummary& c) {
  const auto entry = connection_catalog_entry(dataset, ask, catalog(), c);
  return entry ? core::json::to_compact(*entry) : "hidden";
}

core::AskScope ask_of(std::map<std::uint64_t, std::set<std::string>> datasets) {
  core::AskScope ask;
  ask.datasets = std::move(datasets);
  return ask;
}

// Seen from Orders, the from side, the pair stays ["CustomerId","Id"] and the entry names dataset
// 2. Seen from Customers it turns into ["Id","CustomerId"] and names dataset 1.
TEST(ConnectionEntries, EachSideSeesItsOwnFieldFirst) {
  const auto c = connection(kOrders, kCustomers);
  EXPECT_EQ(shown(kOrders, std::nullopt, c),
            R"({"datasetId":2,"name":"Customers","folder":"Sales","fields":[["CustomerId","Id"],["Region","Area"]]})");
  EXPECT_EQ(shown(kCustomers, std::nullopt, c),
            R"({"datasetId":1,"name":"Orders","folder":null,"fields":[["Id","CustomerId"],["Area","Region"]]})");
}

TEST(ConnectionEntries, ADeletedOrMissingOtherDatasetHidesTheConnection) {
  EXPECT_EQ(shown(kOrders, std::nullopt, connection(kOrders, kGone)), "hidden");
  // Dataset 99 is in no catalog entry, and it sits on the from side here, so the missing end is
  // tried in the opposite direction to the deleted one above.
  EXPECT_EQ(shown(kOrders, std::nullopt, connection(99, kOrders)), "hidden");
}

// An empty list of pairs is not a reason to hide: the entry stays, with an empty fields array.
TEST(ConnectionEntries, AConnectionWithoutPairsShowsNoFields) {
  auto c = connection(kOrders, kCustomers);
  c.fields.clear();
  EXPECT_EQ(shown(kOrders, std::nullopt, c), R"({"datasetId":2,"name":"Customers","folder":"Sales","fields":[]})");
}

// The field sets are in lower case while the connection stores "CustomerId" and "Area", so a match
// needs the stored name lowered first. The scope's own names are not lowered, which is why the
// last case, listing "CustomerId" as stored, is hidden.
TEST(ConnectionEntries, AnAskScopeShowsOnlyConnectionsWhollyInsideIt) {
  const std::set<std::string> order_fields{"customerid", "region"};
  const std::set<std::string> customer_fields{"id", "area"};
  struct Case {
    const char* what;
    core::AskScope ask;
    bool visible;
  };
  // Every hidden case departs from the first one in the scope alone; the connection itself stays
  // the same throughout.
  const Case cases[] = {
      {"both ends and every field, compared in lower case", ask_of({{kOrders, order_fields}, {kCustomers, customer_fields}}),
       true},
      {"the other dataset outside the scope", ask_of({{kOrders, order_fields}}), false},
      {"a scope of no datasets", ask_of({}), false},
      {"a field of this side hidden", ask_of({{kOrders, {"customerid"}}, {kCustomers, customer_fields}}), false},
      {"a field of the other side hidden", ask_of({{kOrders, order_fields}, {kCustomers, {"id"}}}), false},
      {"the other side listed with no fields", ask_of({{kOrders, order_fields}, {kCustomers, {}}}), false},
      {"names kept in their stored case do not match", ask_of({{kOrders, {"CustomerId", "Region"}}, {kCustomers, customer_fields}}),
       false},
  };
  for (const Case& c : cases) {
    // Seen from either side, the decision is the same.
    const auto link = connection(kOrders, kCustomers);
    // The same scope is asked from both ends, so "this side" in a case's name is the other side in
    // the second check.
    EXPECT_EQ(shown(kOrders, c.ask, link) != "hidden", c.visible) << c.what;
    EXPECT_EQ(shown(kCustomers, c.ask, link) != "hidden", c.visible) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::api::connection_entries_test
