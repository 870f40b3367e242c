// POST /v1/datasets/{id}/copy over real HTTP: a copy's whole answer, its rows equal to the source's
// and the dataset list showing it at once although the list was cached before; the copy's
// refusals (a read-through source, a taken or empty name, row access on a connected dataset, a
// missing or deleted source, dataset 0) with nothing written; and a caller whom row access limits
// refused even with edit (the other gates and the extractors are the tables').
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"

namespace tabrix::api::dataset_copy_route_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

/// Workspace 7 with "Sales" (Region, Amount) of three rows, made by user 31, and "Regions"
/// (Region) of two, in folder "Finance".
struct CopyWorld {
  // Declared before the two ids because their initialisers seed through it. Members are
  // initialised in the order they are declared, so Sales gets id 1 and Regions id 2, and the first
  // copy made in a fresh world is dataset 3.
  RouteWorld world;
  std::uint64_t sales = Seed(world, 7, 31).dataset(
      "Sales", {"Region", "Amount:number"},
      {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})", R"({"Region":"East","Amount":4})"});
  // Seeded without naming user 31, so that user is the creator of Sales only. The last test relies
  // on this to get a different refusal for Regions.
  std::uint64_t regions = Seed(world).dataset("Regions", {"Region"}, {R"({"Region":"North"})", R"({"Region":"South"})"});

  [[nodiscard]] static std::string copy_of(std::uint64_t dataset, std::string_view query = "?owner=7") {
    return fmt::format("/v1/datasets/{}/copy{}", dataset, query);
  }
  // Sends the body as it stands, so a case can pass a blank name or one with outer spaces. Without
  // headers of its own the request carries the launch key.
  core::test::HttpAnswer copy(std::uint64_t dataset, std::string body, const Headers& who = RouteWorld::launch_key()) {
    return world.http("POST", copy_of(dataset), test::with_json(who), std::move(body));
  }
  // Edits the stored schema through the engine, not through a route. The edit it wraps cannot
  // fail, so an error comes from the update itself. It returns void because ASSERT_TRUE needs
  // that; a failure leaves only this helper, and the calling test runs on.
  void change_schema(std::uint64_t dataset, std::function<void(core::DatasetSchema&)> change) {
    auto changed = world.run(engine::update_dataset_schema(
        *world.state.engine, 7, dataset, [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          change(s);
          return {};
        }));
    ASSERT_TRUE(changed) << changed.error().to_string();
  }
};

TEST(DatasetCopyRoute, ACopyAnswersItsSchemaAndFiguresHoldsTheSourcesRowsAndIsListedAtOnce) {
  CopyWorld w;
  const Headers key = RouteWorld::launch_key();
  // This first listing warms the cache. Without it the later listing could be read fresh and would
  // prove nothing about a stale one.
  const std::string listed_before = w.world.http("GET", "/v1/datasets?owner=7", key).body;
  ASSERT_EQ(listed_before.find("Sales copy"), std::string::npos) << "the catalog is cached without the copy";

  // The name is sent with outer blanks and comes back trimmed. The extra member "from" leaves no
  // trace in the answer, whose binding has a null source.
  EXPECT_EQ(shown(w.copy(w.sales, R"({"name":" Sales copy ","from":[1]})")),
            R"(200 {"schema":{"datasetId":3,"name":"Sales copy","deleted":false,"fields":[{"fieldId":0,"name":"Region",)"
            R"("type":"text"},{"fieldId":1,"name":"Amount","type":"number"}],"nextFieldId":2,"filters":[],)"
            R"("nextFilterId":0,"binding":{"mode":"kept","home":"local","workspaceId":7,"datasetId":3,"source":null},)"
            R"("rows":{"dateTimeMode":"wallClock"},"display":{}},"generation":1,"manifestVersion":2,"recordCount":3})");
  const std::string listed = w.world.http("GET", "/v1/datasets?owner=7", key).body;
  // The list is a JSON array, so cutting at the old size less one drops its closing bracket: [a,b]
  // has 5 characters, and from offset 4 [a,b,c] reads ,c]. createdBy is 1 for the launch key's
  // request, not 31, who made Sales.
  EXPECT_EQ(listed.substr(listed_before.size() - 1),
            R"(,{"datasetId":3,"name":"Sales copy","folder":null,"input":false,"binding":{"mode":"kept"},)"
            R"("createdBy":1,"createdAt":"2030-03-17T17:46:40Z","updatedAt":"2030-03-17T17:46:40Z","recordCount":3,)"
            R"("storedBytes":153,"fieldCount":2,"usedBy":[],"mode":"admin","rowAccess":false,"rowAccessLinked":false,)"
            R"("rowAccessScope":"all","rows":{"dateTimeMode":"wallClock"},"display":{},"ask":null,)"
            R"("lastImportAt":"2030-03-17T17:46:40Z","keep":false,"keptBy":null,"keptAt":null,"lastOpenedAt":null}])")
      << "the copy is listed after the datasets that were, by the next request";
  // The part before the cut has to match byte for byte, so the copy changed nothing in the entries
  // of Sales and Regions. It also shows that the offset above was the right one.
  EXPECT_EQ(listed.substr(0, listed_before.size() - 1), listed_before.substr(0, listed_before.size() - 1));
  EXPECT_EQ(shown(w.world.http("GET", "/v1/datasets/3/records?owner=7", key)),
            shown(w.world.http("GET", fmt::format("/v1/datasets/{}/records?owner=7", w.sales), key)))
      << "the same rows under the same record ids";
}

TEST(DatasetCopyRoute, TheCopysRefusalsWriteNothing) {
  CopyWorld w;
  const std::uint64_t live = Seed(w.world).dataset("Live", {"Region"});
  w.change_schema(live, [](core::DatasetSchema& s) { s.binding.mode = core::BindingMode::ReadThrough; });
  const std::uint64_t gone = Seed(w.world).dataset("Gone", {"Region"});
  Seed(w.world).delete_dataset(gone);
  // Row access on Regions limits the Sales rows of everyone it names through the connection.
  Seed(w.world).catalog([&](core::Catalog& c) {
    // The connection is there from the first case on, but Regions has no rules until the last one,
    // so the name cases for Sales meet the name's refusal.
    core::DatasetConnectionSummary connection;
    connection.connection_id = 1;
    connection.from_dataset_id = w.regions;
    connection.to_dataset_id = w.sales;
    connection.kind = core::ConnectionKind::OneToMany;
    connection.fields = {{"Region", "Region"}};
    c.connections.insert_or_assign(1, connection);
  });
  struct Case {
    std::string what;
    std::uint64_t source;
    std::string body;
    std::string answer;
    // Puts row access on Regions just before the request. The rules stay in the world afterwards,
    // so a case that sets this belongs at the end of the table.
    bool connected = false;
  };
  // Names are trimmed, then compared without regard to case: " regions " becomes regions, which
  // clashes with Regions, and the message quotes the trimmed spelling. A space and a tab trim to
  // nothing. Dataset 0 is answered without the "not found: " prefix that 99 and the deleted id
  // get.
  const std::vector<Case> cases = {
      {"a read-through source", live, R"({"name":"Copy"})",
       R"(400 {"error":"invalid","message":"invalid: a read-through dataset keeps no rows here to copy"})"},
      {"a name taken, in another case", w.sales, R"({"name":" regions "})",
       R"(400 {"error":"invalid","message":"invalid: there is already a dataset named 'regions'"})"},
      {"a blank name", w.sales, R"({"name":" \t"})", R"(400 {"error":"invalid","message":"invalid: a dataset needs a name"})"},
      {"a missing source", 99, R"({"name":"Copy"})", R"(404 {"error":"notFound","message":"not found: dataset 99"})"},
      {"a deleted source", gone, R"({"name":"Copy"})",
       fmt::format(R"(404 {{"error":"notFound","message":"not found: dataset {}"}})", gone)},
      {"dataset 0, the permissions dataset", 0, R"({"name":"Copy"})", R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"row access on a connected dataset", w.sales, R"({"name":"Copy"})",
       R"(400 {"error":"invalid","message":"invalid: row access on a connected dataset limits this dataset's rows; a )"
       R"(copy has no connections, so it would not be limited"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.connected) {
      engine::RowAccessInput rules;
      rules.enabled = true;
      rules.field_names = {"Region"};
      // Names user 5, not the caller: the launch key's request is refused because such rules
      // exist, not because the caller's own rows are limited.
      rules.users[5] = {{"Region", {"North"}}};
      Seed(w.world).row_access(w.regions, rules);
    }
    // Read after the seeding above, so that a difference can only come from the request.
    const std::string catalog = w.world.file("u7/catalog.json").value_or("");
    EXPECT_EQ(shown(w.copy(c.source, c.body)), c.answer);
    EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), catalog);
  }
  EXPECT_FALSE(w.world.file("u7/datasets/6/schema.json")) << "no dataset was made";
}

TEST(DatasetCopyRoute, ACallerWhomRowAccessLimitsMayNotCopyEvenWithEdit) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  CopyWorld w;
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  // User 31 made Sales and is an editor, but may see only the North row, one of three.
  rules.users[31] = {{"Region", {"North"}}};
  Seed(w.world).row_access(w.sales, rules);
  const Headers creator = w.world.person(31, {test::member_of(7, AccountRole::Editor)});
  EXPECT_EQ(shown(w.copy(w.sales, R"({"name":"Mine"})", creator)),
            R"(403 {"error":"forbidden","message":"row access filtering limits you to some of this dataset's rows, so )"
            R"(you cannot replace or delete it"})");
  EXPECT_EQ(shown(w.copy(w.regions, R"({"name":"Mine"})", creator)),
            R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})")
      << "the editor made Sales only";
  // User 34 is not named in the rules and still gets the copy through the admin role. The name
  // Mine is free because the two refusals before made nothing.
  EXPECT_EQ(w.copy(w.sales, R"({"name":"Mine"})", w.world.person(34, {test::member_of(7, AccountRole::Admin)})).status,
            200)
      << "an admin sees every row";
}

}  // namespace
}  // namespace tabrix::api::dataset_copy_route_test
