// DELETE "/v1/datasets/{id}" over real HTTP on a file store: who may delete, by role and by being
// the dataset's creator; an admin naming an id the workspace lacks meets the engine's refusal and a
// lesser caller the route's 403; after a deletion the dataset list (read through the warmed catalog
// cache) leaves it out at once and the catalog holds none of its connections or summary
// calculations, the others kept; and the lost races of the schema and of the catalog.
#include "routes/datasets/delete.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api::dataset_delete_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The request queries (owner=7) and the literal paths under u7/ repeat this number, so changing it
// means changing them too.
constexpr std::uint64_t kWorkspace = 7;
// Compared with what shown() gives, which is the status, a space and the body; the expected text
// therefore starts with the status code.
constexpr std::string_view kDeleted = R"(200 {"message":"Dataset successfully deleted!"})";
constexpr std::string_view kDeletersOnly =
    R"(403 {"error":"forbidden","message":"only the owner, an admin or the dataset's creator can delete it"})";

// Looks at a deletion from three sides: the catalog as the engine loads it, the schema document as
// it lies in the store, and the list as the route answers it. The tests compare them because a
// deletion that stops halfway leaves them disagreeing.
struct DeleteWorld {
  core::test::HttpAnswer remove(std::uint64_t dataset, const Headers& headers = RouteWorld::launch_key()) {
    return world.http("DELETE", fmt::format("/v1/datasets/{}?owner=7", dataset), headers);
  }
  // On a failed read the test is marked failed and an empty catalog comes back, so a following
  // datasets.at() throws instead of reading something stale. The streamed error() is evaluated
  // only when the expectation fails, which matters because a successful result has no error to
  // read.
  core::Catalog catalog() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? std::move(*read) : core::Catalog{};
  }
  /// Whether the stored schema says deleted.
  bool schema_deleted(std::uint64_t dataset) {
    // The check is a text search, and an absent document would look like "not deleted". The
    // expectation on empty text makes that case fail instead of passing for a refusal.
    const std::string stored = world.file(engine::dataset_schema_path(kWorkspace, dataset)).value_or("");
    EXPECT_FALSE(stored.empty()) << "dataset " << dataset;
    return stored.find(R"("deleted":true)") != std::string::npos;
  }
  /// The ids GET "/v1/datasets" lists, in its order.
  std::vector<std::uint64_t> listed() {
    // ASSERT macros need a void function, so this one uses EXPECT and returns early by hand. A
    // body that is not an array gives an empty list, with the failure already recorded.
    const auto answer = world.http("GET", "/v1/datasets?owner=7", RouteWorld::launch_key());
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::uint64_t> ids;
    const auto parsed = core::json::parse_value(answer.body);
    const core::json::Array* entries = parsed ? parsed->if_array() : nullptr;
    EXPECT_NE(entries, nullptr) << answer.body;
    if (entries == nullptr) return ids;
    for (const core::json::Value& entry : *entries) {
      // Each step may give null: an entry that is no object, one without datasetId, or an id that
      // is not an unsigned number. Such an entry fails the test and is left out of the result.
      const core::json::Value* id = entry.if_object() ? entry.if_object()->find("datasetId") : nullptr;
      const std::uint64_t* number = id ? id->if_unsigned() : nullptr;
      EXPECT_NE(number, nullptr) << answer.body;
      if (number) ids.push_back(*number);
    }
    return ids;
  }

  RouteWorld world;
};

// Each case deletes a dataset of its own that user 30 created, seeded after the case before it:
// a creator's check that read a catalog cached before the last deletion would not find it.
TEST(DatasetDelete, WhoMayDeleteByRoleAndByBeingTheCreator) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  DeleteWorld w;
  RouteWorld& world = w.world;
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // Being the creator counts from editor upwards and for a member known through tenants only,
  // while a creator who is viewer or guest is refused. Owner, admin and the launch key need not be
  // the creator. A role in workspace 8 gives nothing in 7, hence the different message.
  struct Case {
    const char* who;
    Headers headers;
    std::string answer;
  } cases[] = {
      {"the owner, not its creator", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), std::string(kDeleted)},
      {"an admin, not its creator", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), std::string(kDeleted)},
      {"the creator as admin", world.person(30, {member_of(kWorkspace, AccountRole::Admin)}), std::string(kDeleted)},
      {"the creator as manager", world.person(30, {member_of(kWorkspace, AccountRole::Manager)}), std::string(kDeleted)},
      {"the creator as editor", world.person(30, {member_of(kWorkspace, AccountRole::Editor)}), std::string(kDeleted)},
      {"the creator, a member through tenants only", world.person(30, {}, {kWorkspace}), std::string(kDeleted)},
      {"a manager, not its creator", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}),
       std::string(kDeletersOnly)},
      {"an editor, not its creator", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}),
       std::string(kDeletersOnly)},
      {"the creator as viewer", world.person(30, {member_of(kWorkspace, AccountRole::Viewer)}),
       std::string(kDeletersOnly)},
      {"the creator as guest", world.person(30, {member_of(kWorkspace, AccountRole::Guest)}),
       std::string(kDeletersOnly)},
      {"the creator, a member of another workspace only", world.person(30, {member_of(8, AccountRole::Owner)}),
       not_member},
      {"the launch key", RouteWorld::launch_key(), std::string(kDeleted)},
  };
  for (const Case& c : cases) {
    // Refused cases leave their dataset behind, so the case's own text goes into the name to keep
    // the names apart.
    const std::uint64_t dataset = Seed(world, kWorkspace, 30).dataset(std::string("Sales ") + c.who, {"Region:text"});
    const std::string catalog_before = world.file("u7/catalog.json").value_or("");
    EXPECT_EQ(shown(w.remove(dataset, c.headers)), c.answer) << c.who;
    // Derived from the expected answer, so a new case needs no second flag: whatever is not the
    // success text must leave both the schema and the catalog entry unmarked.
    const bool allowed = c.answer == kDeleted;
    EXPECT_EQ(w.schema_deleted(dataset), allowed) << c.who;
    // A deleted dataset keeps its catalog entry with a mark, so at() has to find it in both
    // outcomes and would throw if the entry were removed.
    EXPECT_EQ(w.catalog().datasets.at(dataset).deleted, allowed) << c.who;
    if (!allowed) {
      EXPECT_EQ(world.file("u7/catalog.json").value_or(""), catalog_before) << c.who;
    }
  }
}

TEST(DatasetDelete, ACreatorWhoseRowsAreRestrictedIsRefused) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  DeleteWorld w;
  const std::uint64_t sales = Seed(w.world, kWorkspace, 30).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
  engine::RowAccessInput input;
  input.enabled = true;
  input.field_names = {"Region"};
  // The one stored row is North, the very value user 30 may see. The deletion is refused all the
  // same: having a rule on oneself is enough, even when it hides no row at present.
  input.users[30] = {{"Region", {"North"}}};
  Seed(w.world).row_access(sales, std::move(input));
  EXPECT_EQ(shown(w.remove(sales, w.world.person(30, {member_of(kWorkspace, AccountRole::Editor)}))),
            R"(403 {"error":"forbidden","message":"row access filtering limits you to some of this dataset's rows, )"
            R"(so you cannot replace or delete it"})");
  EXPECT_FALSE(w.schema_deleted(sales));
}

// The launch key passes the role check and so reaches the engine, which gives the same 404 for an
// id that was not there and for one already deleted. An editor has to be the creator, and for id
// 99 that check finds none, so the answer is the 403 before the engine is asked to delete.
TEST(DatasetDelete, AnUnknownIdIsTheEnginesNotFoundForAnAdminAndThe403ForACreatorRole) {
  DeleteWorld w;
  const std::uint64_t sales = Seed(w.world).dataset("Sales", {"Region:text"});
  EXPECT_EQ(shown(w.remove(99)), R"(404 {"error":"notFound","message":"not found: dataset 99"})");
  ASSERT_EQ(shown(w.remove(sales)), kDeleted);
  EXPECT_EQ(shown(w.remove(sales)),
            fmt::format(R"(404 {{"error":"notFound","message":"not found: dataset {}"}})", sales))
      << "a dataset deleted to the end";
  // Placed in the middle so that the launch key's part still runs where tokens cannot be minted.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  EXPECT_EQ(shown(w.remove(99, w.world.person(1, {member_of(kWorkspace, AccountRole::Editor)}))), kDeletersOnly);
}

// Sales (1) is connected to Costs (2) and Costs to Stock (3); summary calculations run over
// [Sales], [Costs, Sales] and [Costs].
TEST(DatasetDelete, TheListLeavesItOutAtOnceAndItsConnectionsAndSummaryCalculationsLeaveTheCatalog) {
  DeleteWorld w;
  const std::uint64_t sales = Seed(w.world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
  const std::uint64_t costs = Seed(w.world).dataset("Costs", {"Region:text"}, {R"({"Region":"North"})"});
  const std::uint64_t stock = Seed(w.world).dataset("Stock", {"Region:text"}, {R"({"Region":"South"})"});
  // Builds both the seeded connections and the expected one further down, so the surviving
  // connection is compared whole and a field changed by the deletion would show.
  const auto connection = [](std::uint64_t id, std::uint64_t from, std::uint64_t to) {
    core::DatasetConnectionSummary c;
    c.connection_id = id;
    c.from_dataset_id = from;
    c.to_dataset_id = to;
    c.fields = {{"Region", "Region"}};
    return c;
  };
  const auto calc = [](std::uint64_t id, std::vector<std::uint64_t> datasets) {
    core::SummaryCalcRef r;
    r.summary_calc_id = id;
    r.name = "calc" + std::to_string(id);
    // Has to be read before the list is moved away on the next line. The list must not be empty,
    // as front() of an empty vector is undefined.
    r.primary_dataset_id = datasets.front();
    r.dataset_ids = std::move(datasets);
    return r;
  };
  Seed(w.world).catalog([&](core::Catalog& c) {
    c.connections.emplace(1, connection(1, sales, costs));
    c.connections.emplace(2, connection(2, costs, stock));
    c.next_connection_id = 3;
    c.summary_calcs.emplace(1, calc(1, {sales}));
    // Sales is only the second dataset here and Costs the primary one. The calculation must go all
    // the same, so removal has to look at the whole list and not just at the primary dataset.
    c.summary_calcs.emplace(2, calc(2, {costs, sales}));
    c.summary_calcs.emplace(3, calc(3, {costs}));
    c.next_summary_calc_id = 4;
  });
  // The catalog holds only references; each calculation also has a document of its own. These are
  // stored so that the checks at the end can tell a removed document from one that was not there
  // to begin with.
  for (const std::uint64_t id : {1, 2, 3}) {
    core::SummaryCalcSummary doc;
    doc.summary_calc_id = id;
    ASSERT_TRUE(w.world.run(store::put_json(w.world.state.engine->store(), engine::summary_calc_path(kWorkspace, id), doc)));
  }
  // Has to come before the deletion: it fills the cache that the next listing must not answer
  // from.
  EXPECT_EQ(w.listed(), (std::vector<std::uint64_t>{sales, costs, stock})) << "the catalog cache now holds it";

  EXPECT_EQ(shown(w.remove(sales)), kDeleted);
  EXPECT_EQ(w.listed(), (std::vector<std::uint64_t>{costs, stock}));
  const core::Catalog after = w.catalog();
  EXPECT_TRUE(after.datasets.at(sales).deleted);
  // The entry stays as a marked one, but it no longer counts towards storage.
  EXPECT_EQ(after.datasets.at(sales).stored_bytes, 0u);
  // Asserted before at(2), so a wrong number of survivors ends the test with a clear message.
  // Connection 1 touched Sales and is gone; connection 2 joins Costs and Stock and stays.
  ASSERT_EQ(after.connections.size(), 1u);
  EXPECT_EQ(after.connections.at(2), connection(2, costs, stock));
  ASSERT_EQ(after.summary_calcs.size(), 1u);
  EXPECT_EQ(after.summary_calcs.at(3), calc(3, {costs}));
  EXPECT_FALSE(w.world.file(engine::summary_calc_path(kWorkspace, 1)));
  EXPECT_FALSE(w.world.file(engine::summary_calc_path(kWorkspace, 2)));
  EXPECT_TRUE(w.world.file(engine::summary_calc_path(kWorkspace, 3)));
  EXPECT_TRUE(w.schema_deleted(sales));
  EXPECT_FALSE(w.schema_deleted(costs));
}

// A query dataset's refresh job goes with it: no job is left to run the query of a deleted dataset.
TEST(DatasetDelete, AQueryDatasetsRefreshJobLeavesTheJobsDocument) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world(test::web_home_settings());
  const std::uint64_t sales = Seed(world, kWorkspace, 21).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
  const Headers creator = world.person(21, {member_of(kWorkspace, AccountRole::Editor, true)});
  const auto made = world.http("POST", "/v1/query-datasets?owner=7", test::with_json(creator),
                               R"({"name":"Totals","text":"SELECT [Region] FROM [Sales]"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The query dataset gets the next id after the one seeded: Sales is 1, so Totals is 2.
  const std::uint64_t totals = sales + 1;
  // The closing quote is part of the searched text, so the job of dataset 2 is not mistaken for
  // that of dataset 20.
  const std::string job = fmt::format(R"("query-refresh:{}")", totals);
  // Without this the last check would also pass if no job had been made, since a jobs document
  // that is absent reads as empty text.
  ASSERT_NE(world.file("u7/jobs.json").value_or("").find(job), std::string::npos);

  EXPECT_EQ(shown(world.http("DELETE", fmt::format("/v1/datasets/{}?owner=7", totals), creator)), kDeleted);
  EXPECT_EQ(world.file("u7/jobs.json").value_or("").find(job), std::string::npos)
      << world.file("u7/jobs.json").value_or("");
}

TEST(DatasetDelete, TheSchemasLostRacesLeaveNothingWritten) {
  DeleteWorld w;
  const std::uint64_t sales = Seed(w.world).dataset("Sales", {"Region:text"});
  const std::uint64_t costs = Seed(w.world).dataset("Costs", {"Region:text"});
  const std::string catalog = w.world.file("u7/catalog.json").value_or("");
  // Together with the 19 below this pins the number of tries: 20 lost races use up every one and
  // give the 409, while after 19 the twentieth try succeeds.
  w.world.lose_races(engine::dataset_schema_path(kWorkspace, sales), 20);
  EXPECT_EQ(shown(w.remove(sales)),
            fmt::format(R"(409 {{"error":"concurrent","message":"concurrent update: schema of dataset {}"}})", sales));
  EXPECT_FALSE(w.schema_deleted(sales));
  // The schema is marked first, so a deletion that fails there must not have reached the catalog.
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), catalog);

  w.world.lose_races(engine::dataset_schema_path(kWorkspace, costs), 19);
  EXPECT_EQ(shown(w.remove(costs)), kDeleted);
  EXPECT_TRUE(w.schema_deleted(costs));
  EXPECT_TRUE(w.catalog().datasets.at(costs).deleted);
}

// The catalog step comes after the schema's: its 20 lost races leave the schema marked, and the
// same request again finishes the deletion.
TEST(DatasetDelete, TheCatalogsLostRacesAre409AndARepeatFinishesTheDeletion) {
  DeleteWorld w;
  const std::uint64_t sales = Seed(w.world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
  const std::uint64_t costs = Seed(w.world).dataset("Costs", {"Region:text"}, {R"({"Region":"North"})"});
  w.world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(shown(w.remove(costs)), kDeleted);
  EXPECT_TRUE(w.catalog().datasets.at(costs).deleted);

  w.world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(w.remove(sales)),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  // The half-done state: the schema says deleted while the catalog does not yet. The repeat below
  // is answered with 200 and not with the 404 of a finished deletion, so the engine must not
  // refuse on the schema's mark alone.
  EXPECT_FALSE(w.catalog().datasets.at(sales).deleted);
  EXPECT_TRUE(w.schema_deleted(sales));
  EXPECT_EQ(shown(w.remove(sales)), kDeleted);
  EXPECT_TRUE(w.catalog().datasets.at(sales).deleted);
  EXPECT_EQ(w.listed(), (std::vector<std::uint64_t>{}));
}

}  // namespace
}  // namespace tabrix::api::dataset_delete_test
