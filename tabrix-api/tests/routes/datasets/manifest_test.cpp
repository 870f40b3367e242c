// GET "/v1/datasets/{id}/manifest" through the application on a file store, each answer against
// its golden byte for byte: a stored dataset as its owner reads it (`live` null, "all", the last
// open from the activity record), a read-through dataset whose latest live result is stored
// without expiry (`runId` a text, `expiresAt` null), a reader whom row access limits ("some", the
// count of the rows it sees) and one who sees no row ("none", 0); a `manifestVersion` key ignored;
// a run whose live result is gone 410; and the scope word for every restricted row form.
#include "routes/datasets/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "routes/route_world.hpp"
#include "routes/stored_live_result.hpp"
#include "access/caches.hpp"
#include "routes/datasets/list.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/live_test_support.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::dataset_manifest_test {
namespace {

using namespace std::chrono_literals;
using test::Headers;
using test::RouteWorld;
using test::Seed;

constexpr std::uint64_t kWorkspace = 7;

std::string golden_path(const std::string& name) {
  return std::string(TABRIX_TEST_DATA) + "/routes/dataset_manifest_" + name + ".json";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// "Sales" (three stored rows, row access on Region: user 30 sees North, user 31 nothing; opened
/// in the workspace) and "Live" (read-through; its version 1 stored rows, version 2 the stored
/// live result of run 42, the latest). Report 1 reads both; users 30 and 31 hold edit and view.
struct ManifestWorld {
  ManifestWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region:text", "Amount:number"},
                         {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})",
                          R"({"Region":"East","Amount":3})"});
    live = seed.dataset("Live", {"Region:text"}, {R"({"Region":"North"})", R"({"Region":"West"})"});
    const std::uint64_t report = seed.report("Board", {sales, live});
    seed.grant_report(report, 30, core::AccessLevel::Edit);
    seed.grant_report(report, 31, core::AccessLevel::View);
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    rules.users[30] = {{"Region", {"North"}}};
    engine::Engine& engine = *world.state.engine;
    EXPECT_TRUE(world.run(engine::test::store_row_access(engine, kWorkspace, sales, rules)));
    world.engine_clock->advance(90s);
    const core::UtcDateTime opened = engine::utc_now(engine);
    EXPECT_TRUE(world.run(engine::record_opens(engine, kWorkspace, {}, {{sales, opened}})));
    test::store_live_result(world, kWorkspace, live, 42);
    world.state.access->forget_workspace_caches(kWorkspace);
  }

  std::string manifest(std::uint64_t dataset, const Headers& headers, const std::string& query = "") {
    const http::Response r = world.serve(
        "GET", "/v1/datasets/" + std::to_string(dataset) + "/manifest?owner=7" + query, headers);
    return std::to_string(r.status) + " " + r.body;
  }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::uint64_t live = 0;
};

TEST(DatasetManifest, EachReaderGetsItsGoldenManifest) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ManifestWorld w;
  const Headers limited = w.world.person(30, {test::member_of(kWorkspace, core::AccountRole::Editor)});
  const Headers unseen = w.world.person(31, {test::member_of(kWorkspace, core::AccountRole::Viewer)});
  struct Case {
    const char* golden;
    std::uint64_t dataset;
    Headers headers;
  } cases[] = {
      {"stored", w.sales, RouteWorld::launch_key()},
      {"live", w.live, RouteWorld::launch_key()},
      {"some_rows", w.sales, limited},
      {"no_rows", w.sales, unseen},
  };
  for (const Case& c : cases) {
    const std::string answer = w.manifest(c.dataset, c.headers);
    ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
    const std::string body = answer.substr(4);
    if (std::getenv("TABRIX_WRITE_GOLDENS") != nullptr) std::ofstream(golden_path(c.golden)) << body << "\n";
    EXPECT_EQ(body + "\n", read_text(golden_path(c.golden))) << c.golden;
    EXPECT_EQ(w.manifest(c.dataset, c.headers, "&manifestVersion=5"), answer)
        << c.golden << ": the route has no manifestVersion";
  }
}

TEST(DatasetManifest, ARunWhoseLiveResultIsGoneIs410) {
  ManifestWorld w;
  EXPECT_EQ(w.manifest(w.live, RouteWorld::launch_key(), "&run=42").substr(0, 4), "200 ");
  EXPECT_EQ(w.manifest(w.live, RouteWorld::launch_key(), "&run=43"),
            R"(410 {"error":"liveResultExpired","message":"live result of run 43 has expired or does not exist"})");
}

TEST(DatasetManifest, EveryRestrictedRowFormIsSomeAndNoRowIsNone) {
  const core::RowFilter north{core::ValueRules{{{{"Region", {"North"}}}}}};
  struct Case {
    const char* form;
    ItemAccess rows;
    std::string_view word;
  } cases[] = {
      {"every row", ItemAccess{}, "all"},
      {"no row", ItemAccess{core::RowFilter{core::NoRows{}}}, "none"},
      {"any of a list of rules", ItemAccess{north}, "some"},
      {"one rule of key tuples", ItemAccess{core::RowFilter{core::KeySet{{"Region"}, {"North"}}}}, "some"},
      {"all of a list", ItemAccess{core::RowFilter{core::AllOf{{north, core::RowFilter{core::AllRows{}}}}}}, "some"},
      {"rules that let every row by", ItemAccess{core::RowFilter{core::ValueRules{{{}}}}}, "some"},
  };
  for (const Case& c : cases) EXPECT_EQ(row_scope_word(c.rows), c.word) << c.form;
}

}  // namespace
}  // namespace tabrix::api::dataset_manifest_test
