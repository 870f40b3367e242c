// The list elements that answers build from stored summaries, each as a table: groups with their
// member counts, a replay preview's column kinds, a desktop connection's listed tag (the store's
// e-tag when it has one, even an empty one, else its version, else ""), which saved queries a
// caller sees (GET /v1/saved-queries: the shared ones and the caller's own; the query catalog: none
// for an Ask), and a connection from a dataset to itself listed once among its catalog connections.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/saved_query_summary.hpp"
#include "routes/datasets/replay.hpp"
#include "routes/desktop/connections.hpp"
#include "routes/route_world.hpp"
#include "routes/workspace/answers.hpp"

namespace tabrix::api::listing_elements_table_test {
namespace {

using core::AccountRole;
using test::route_answers::shown;
using test::member_of;
using test::RouteWorld;
using test::Seed;

// Members are a set, so the count an answer shows is of distinct users.
core::GroupSummary listing_group(std::uint64_t id, std::string name, std::set<std::uint64_t> members) {
  core::GroupSummary group;
  group.group_id = id;
  group.name = std::move(name);
  group.members = std::move(members);
  return group;
}

// The update time keeps its default, since the tests using this look only at ids, folders and
// owners.
core::SavedQuerySummary listing_saved_query(std::uint64_t id, core::SavedQueryFolder folder, std::uint64_t owner) {
  core::SavedQuerySummary query;
  query.saved_query_id = id;
  query.name = fmt::format("Query {}", id);
  query.folder = folder;
  query.owner_user_id = owner;
  return query;
}

// The "savedQueryId"s of a listing, in order, joined by ",".
std::string listed_saved_query_ids(const core::json::Value& listing) {
  std::string out;
  const core::json::Array* entries = listing.if_array();
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the early return below guards the loop.
  EXPECT_NE(entries, nullptr);
  if (entries == nullptr) return out;
  for (const core::json::Value& entry : *entries) {
    if (!out.empty()) out += ",";
    out += core::json::to_compact(*entry.if_object()->find("savedQueryId"));
  }
  return out;
}

TEST(ListingElementsTable, GroupsWithTheirMemberCounts) {
  // Group 9 goes in before group 2 but is listed after it: the listing follows the map's id order,
  // not the order of insertion. A group without members is still listed, with a count of 0, and an
  // empty map gives an empty array rather than null.
  core::FlatMap<std::uint64_t, core::GroupSummary> groups;
  EXPECT_EQ(core::json::to_compact(core::json::Value(group_summaries_json(groups))), "[]");
  groups.insert_or_assign(9, listing_group(9, "Sales", {4, 8, 15}));
  groups.insert_or_assign(2, listing_group(2, "Nobody", {}));
  EXPECT_EQ(core::json::to_compact(core::json::Value(group_summaries_json(groups))),
            R"([{"groupId":2,"name":"Nobody","memberCount":0},{"groupId":9,"name":"Sales","memberCount":3}])");
}

TEST(ListingElementsTable, ResultColumnsAndTheirKinds) {
  // The columns keep the order they are given in, here neither alphabetical nor grouped by kind.
  const std::vector<core::ColumnSpec> columns = {
      {"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}, {"Day", core::FieldType::Date}};
  EXPECT_EQ(core::json::to_compact(result_columns_json(columns)),
            R"([{"name":"Region","type":"text"},{"name":"Amount","type":"number"},{"name":"Day","type":"date"}])");
  EXPECT_EQ(core::json::to_compact(result_columns_json({})), "[]");
}

TEST(ListingElementsTable, TheTagOfAListedDesktopConnection) {
  struct Case {
    const char* what;
    store::ObjectVersion version;
    const char* tag;
  };
  // The quotes of an e-tag are part of the tag and stay in it. The last two rows both give "" for
  // different reasons: one has nothing to offer, the other has an e-tag that is present but empty
  // and so keeps v7 from being used.
  const Case cases[] = {
      {"an e-tag and a version", {"\"e1\"", "v7"}, "\"e1\""},
      {"a version only", {std::nullopt, "v7"}, "v7"},
      {"neither", {std::nullopt, std::nullopt}, ""},
      {"an empty e-tag beside a version", {"", "v7"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(document_tag(c.version), c.tag) << c.what;
}

TEST(ListingElementsTable, WhichSavedQueriesACallerSees) {
  // This test makes callers with `person`, and the guard skips it where that cannot work. The
  // connection test below uses only the launch key and has no such guard.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is not installed";
  RouteWorld world;
  Seed seed(world);
  // Two authors, 11 and 42, each have one shared query and one in `Mine`. Query 2 is the private
  // one of an author who never calls, so it must not turn up in any row.
  seed.catalog([](core::Catalog& c) {
    c.saved_queries.insert_or_assign(1, listing_saved_query(1, core::SavedQueryFolder::Shared, 11));
    c.saved_queries.insert_or_assign(2, listing_saved_query(2, core::SavedQueryFolder::Mine, 11));
    c.saved_queries.insert_or_assign(3, listing_saved_query(3, core::SavedQueryFolder::Mine, 42));
    c.saved_queries.insert_or_assign(4, listing_saved_query(4, core::SavedQueryFolder::Shared, 42));
  });
  struct Case {
    const char* what;
    test::Headers caller;
    std::string route;
    std::string ids;
  };
  // Only user 42 gets query 3, on both routes. The launch key acts as the workspace's owner and
  // still sees just the shared 1 and 4, so rank does not open another's `Mine`. The Ask row
  // expects an empty list, not a refusal: its status must be 200 as well.
  const std::vector<Case> cases = {
      {"the owner of an own query", world.person(42, {member_of(7, AccountRole::Editor)}), "/v1/saved-queries?owner=7",
       "1,3,4"},
      {"another member", world.person(43, {member_of(7, AccountRole::Viewer)}), "/v1/saved-queries?owner=7", "1,4"},
      {"the workspace's owner, not the author", RouteWorld::launch_key(), "/v1/saved-queries?owner=7", "1,4"},
      {"the catalog, for the author", world.person(42, {member_of(7, AccountRole::Editor)}), "/v1/query/catalog?owner=7",
       "1,3,4"},
      {"the catalog, for an Ask", RouteWorld::local_ask(7), "/v1/query/catalog?owner=7", ""},
  };
  for (const Case& c : cases) {
    const auto answer = world.http("GET", c.route, c.caller);
    ASSERT_EQ(answer.status, 200) << c.what << ": " << shown(answer);
    auto parsed = core::json::parse_value(answer.body);
    ASSERT_TRUE(parsed) << answer.body;
    // The two routes shape their answers differently: the catalog is an object with a
    // "savedQueries" member, while the listing route answers with the bare array. The pointer
    // refers into `parsed`, so it is good only within this pass of the loop.
    const core::json::Value* listing = parsed->if_object() ? parsed->if_object()->find("savedQueries") : &*parsed;
    ASSERT_NE(listing, nullptr) << answer.body;
    EXPECT_EQ(listed_saved_query_ids(*listing), c.ids) << c.what;
  }
  // A principal with no user, role or workspace set still sees the shared query, so this function
  // looks at the folder and the author alone and does not ask for membership.
  const core::Principal stranger{};
  EXPECT_TRUE(saved_query_visible(core::SavedQueryFolder::Shared, 11, stranger));
  EXPECT_FALSE(saved_query_visible(core::SavedQueryFolder::Mine, 11, stranger));
}

TEST(ListingElementsTable, AConnectionOfADatasetToItselfIsListedOnce) {
  RouteWorld world;
  Seed seed(world);
  // The dataset ids are handed out by the seed, so they are kept for the connections and for the
  // expected texts instead of being written as numbers.
  const std::uint64_t sales = seed.dataset("Sales", {"Region", "Manager"});
  const std::uint64_t other = seed.dataset("Other", {"Region"});
  seed.catalog([&](core::Catalog& c) {
    // Both ends of each connection are the same dataset, so a listing that gathers connections by
    // their from end and again by their to end would show it twice. Sales joins two different
    // fields, Manager to Region, and Other joins Region to itself, which covers both kinds of
    // field pair.
    for (const auto& [id, dataset, from] : {std::tuple{1u, sales, "Manager"}, std::tuple{2u, other, "Region"}}) {
      core::DatasetConnectionSummary self;
      self.connection_id = id;
      self.from_dataset_id = dataset;
      self.to_dataset_id = dataset;
      self.fields = {{from, "Region"}};
      c.connections.insert_or_assign(id, self);
    }
  });
  const auto answer = world.http("GET", "/v1/query/catalog?owner=7", RouteWorld::launch_key());
  ASSERT_EQ(answer.status, 200) << shown(answer);
  auto parsed = core::json::parse_value(answer.body);
  ASSERT_TRUE(parsed && parsed->if_object()) << answer.body;
  // Keying by dataset name makes the comparison independent of the order in which the catalog
  // lists the datasets.
  std::map<std::string, std::string> connections;
  for (const core::json::Value& entry : *parsed->if_object()->find("datasets")->if_array())
    connections[std::string(*entry.if_object()->find("name")->if_text())] =
        core::json::to_compact(*entry.if_object()->find("connections"));
  // Doubled braces are how fmt writes a literal brace; the single pair takes the dataset's id.
  // Each array holds one entry that names the dataset itself as the other end, with the fields in
  // from, to order.
  EXPECT_EQ(connections, (std::map<std::string, std::string>{
                             {"Other", fmt::format(R"([{{"datasetId":{},"name":"Other","folder":null,"fields":[["Region","Region"]]}}])", other)},
                             {"Sales", fmt::format(R"([{{"datasetId":{},"name":"Sales","folder":null,"fields":[["Manager","Region"]]}}])", sales)},
                         }));
}

}  // namespace
}  // namespace tabrix::api::listing_elements_table_test
