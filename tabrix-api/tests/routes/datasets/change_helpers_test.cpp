// The dataset change helpers over the application on a file store: who may change a dataset as a
// whole (an admin of the dataset whom row access restricts is refused, a viewer needs edit), the
// binding route refusing through the same decision, and the schema answer after a change dropping
// the workspace's catalog entry, so that the list read straight after shows the change.
#include "routes/datasets/change_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "routes/datasets/state_services.hpp"
#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::dataset_change_helpers_test {
namespace {

using test::RouteWorld;
using test::Seed;

constexpr std::uint64_t kWorkspace = 7;

core::Principal member(std::uint64_t user, core::AccountRole role) {
  core::Principal p;
  p.user_id = user;
  p.name = "user " + std::to_string(user);
  p.memberships.push_back(test::member_of(kWorkspace, role));
  return p;
}

std::string shown(const std::expected<void, ApiError>& done) {
  if (done) return "allowed";
  return std::to_string(done.error().status) + " " + done.error().message;
}

/// Dataset "Sales" read by one report, on which user 30 (an editor) holds admin and user 31 (a
/// viewer) view; row access shows user 30 only the North rows.
struct ChangeWorld {
  ChangeWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region:text", "Amount:number"},
                         {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})"});
    const std::uint64_t report = seed.report("Board", {sales});
    seed.grant_report(report, 30, core::AccessLevel::Admin);
    seed.grant_report(report, 31, core::AccessLevel::View);
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    rules.users[30] = {{"Region", {"North"}}};
    rules.starting_access["Region"] = core::StartingAccess::AllValues;
    EXPECT_TRUE(world.run(engine::test::store_row_access(*world.state.engine, kWorkspace, sales, rules)));
  }
  RouteWorld world;
  std::uint64_t sales = 0;
};

TEST(DatasetChangeHelpers, AWholeDatasetEditNeedsEditAndEveryRow) {
  ChangeWorld w;
  struct Case {
    const char* who;
    core::Principal person;
    std::string answer;
  } cases[] = {
      {"an admin of the dataset limited by row access", member(30, core::AccountRole::Editor),
       "403 row access filtering limits you to some of this dataset's rows, so you cannot replace or delete it"},
      {"a viewer", member(31, core::AccountRole::Viewer), "403 needs edit permission"},
      {"a workspace admin", member(33, core::AccountRole::Admin), "allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(w.world.run(require_full_dataset_edit(w.world.state, c.person, kWorkspace, w.sales))), c.answer)
        << c.who;
  }
  core::Principal elsewhere = member(33, core::AccountRole::Admin);
  elsewhere.memberships[0].tenant_id = 8;
  EXPECT_EQ(shown(w.world.run(require_full_dataset_edit(w.world.state, elsewhere, kWorkspace, w.sales))),
            "403 not a member of this tenant");
}

TEST(DatasetChangeHelpers, TheBindingRouteRefusesTheRestrictedAdminWithTheRowAccessText) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  auto schema = w.world.run(engine::load_dataset_schema(*w.world.state.engine, kWorkspace, w.sales));
  ASSERT_TRUE(schema);
  test::Headers headers = w.world.person(30, {test::member_of(kWorkspace, core::AccountRole::Editor)});
  headers.emplace_back("content-type", "application/json");
  const http::Response refused = w.world.serve("PUT", "/v1/datasets/" + std::to_string(w.sales) + "/binding?owner=7",
                                               headers, core::json::write_json_text(schema->binding));
  EXPECT_EQ(std::to_string(refused.status) + " " + refused.body,
            R"(403 {"error":"forbidden","message":"row access filtering limits you to some of this dataset's rows, so you cannot replace or delete it"})");
}

TEST(DatasetChangeHelpers, TheSchemaAnswerDropsTheCatalogEntrySoTheListShowsTheChange) {
  ChangeWorld w;
  RouteWorld& world = w.world;
  const std::string list = "/v1/datasets?owner=7";
  const auto names = [&] {
    const http::Response listed = world.serve("GET", list, RouteWorld::launch_key());
    EXPECT_EQ(listed.status, 200) << listed.body;
    return listed.body.find(R"("name":"Renamed")") != std::string::npos ? "Renamed" : "Sales";
  };
  EXPECT_STREQ(names(), "Sales");
  // Renamed by another process sharing the store: this one's engine counts no write of it.
  const auto other = engine::new_engine(world.documents, engine::EngineSettings(), world.engine_clock);
  ASSERT_TRUE(world.run(engine::update_catalog(*other, kWorkspace, [&](core::Catalog& c) -> std::expected<void, engine::EngineError> {
    c.datasets.at(w.sales).name = "Renamed";
    return {};
  })));
  EXPECT_STREQ(names(), "Sales") << "the list reads the catalog through the access caches";

  auto schema = world.run(engine::load_dataset_schema(*world.state.engine, kWorkspace, w.sales));
  ASSERT_TRUE(schema);
  auto answer = world.run(schema_reply_json(world.state, member(1, core::AccountRole::Owner), *schema, kWorkspace, w.sales));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, held_back_schema_json(*schema));
  EXPECT_STREQ(names(), "Renamed");
}

}  // namespace
}  // namespace tabrix::api::dataset_change_helpers_test
