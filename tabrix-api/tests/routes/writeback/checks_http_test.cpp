// The checks of saved write actions as GET /v1/datasets/{id} answers them over real HTTP: one
// dataset holding an action for each way an action stops being runnable (its replay query
// deleted, listed without a document or damaged; two statements; a temp table only; a dataset
// gone; a dataset fed by a query) beside runnable ones (a QVQL update, a replay chain whose fifth
// link is bad, a table action of someone who left), read by its author as editor and as viewer, by
// another editor and by an admin. Each answer is compared whole with the stored schema marked as
// the caller should see it; nothing is stored, and a dataset made again makes its action runnable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "writeback/replay_seed.hpp"

namespace tabrix::api::writeback_checks_http_test {

using core::AccountRole;
using test::RouteWorld;
using test::Seed;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kAuthor = 1;
constexpr std::uint64_t kOtherEditor = 2;
constexpr std::uint64_t kAdmin = 4;

std::string action_id(int n) { return fmt::format("{:032x}", n); }

/// "Sales" with every kind of action, "Fed" fed by a gateway query; report "Board" reads Sales,
/// the author may view it, the other editor edit it.
struct ChecksWorld {
  ChecksWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"id:number", "qty:number"});
    const std::uint64_t fed = seed.dataset("Fed", {"id:number"});
    edit(fed, [](core::DatasetSchema& s) {
      s.binding.source = core::QuerySource{core::GatewayConnection{3, false}, {}, std::nullopt};
    });
    const std::uint64_t report = seed.report("Board", {sales});
    seed.grant_report(report, kAuthor, core::AccessLevel::View);
    seed.grant_report(report, kOtherEditor, core::AccessLevel::Edit);

    replay(41, "Unstored", "CREATE REPLAY Unstored AS UPDATE Sales SET qty = 1", false);
    replay(42, "Broken", "SELECT 1");
    // A → B → C → D → E: E is five levels down and never looked at.
    replay(50, "A", "CREATE REPLAY A AS BEGIN UPDATE Sales SET qty = 1; EXEC B END");
    replay(51, "B", "CREATE REPLAY B AS BEGIN EXEC C END");
    replay(52, "C", "CREATE REPLAY C AS BEGIN INSERT INTO Sales (id) EXEC D END");
    replay(53, "D", "CREATE REPLAY D AS BEGIN UPDATE Sales SET qty = 4; EXEC E END");
    replay(54, "E", "CREATE REPLAY E AS UPDATE Nope SET qty = 1");
    // P → Q → R → S: S is four levels down, and bad.
    replay(60, "P", "CREATE REPLAY P AS EXEC Q");
    replay(61, "Q", "CREATE REPLAY Q AS EXEC R");
    replay(62, "R", "CREATE REPLAY R AS EXEC S");
    replay(63, "S", "CREATE REPLAY S AS UPDATE Nope SET qty = 1");

    add(1, "Deleted replay", core::ReplayTarget{99, std::nullopt, "Old"});
    add(2, "Listed replay", core::ReplayTarget{41, std::nullopt, "Unstored"});
    add(3, "Damaged", core::ReplayTarget{42, std::nullopt, "Broken"});
    add(4, "Two", core::QvqlTarget{"UPDATE Sales SET qty = 1; UPDATE Sales SET qty = 2"});
    add(5, "Temp", core::QvqlTarget{"INSERT INTO #t (id) VALUES (1)"});
    add(6, "Gone", core::QvqlTarget{"UPDATE Gone SET id = 1"});
    add(7, "Fed", core::QvqlTarget{"UPDATE Fed SET id = 1"});
    add(8, "Fix", core::QvqlTarget{"UPDATE Sales SET qty = 0 WHERE id = 1"});
    add(9, "Chain", core::ReplayTarget{50, std::nullopt, "A"});
    add(10, "Deep", core::ReplayTarget{60, std::nullopt, "P"});
    add(11, "Push", core::TableTarget{5, std::nullopt, core::TargetObject{"orders", "table"}}, 9);
    std::vector<core::WriteAction> all = actions;
    edit(sales, [all](core::DatasetSchema& s) {
      s.writeback.emplace();
      s.writeback->key_fields = {"id"};
      s.writeback->actions = all;
    });
    world.state.access->forget_workspace_caches(kWorkspace);
  }

  void edit(std::uint64_t dataset, std::function<void(core::DatasetSchema&)> change) {
    auto done = world.run(engine::update_dataset_schema(
        *world.state.engine, kWorkspace, dataset,
        [change](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          change(s);
          return {};
        }));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  void replay(std::uint64_t id, std::string name, std::string text, bool stored = true) {
    test::seed_replay_query(world, kWorkspace, id, std::move(name), std::move(text), stored);
  }

  void add(int n, std::string name, core::WriteTarget target, std::uint64_t author = kAuthor) {
    core::WriteAction action;
    action.action_id = action_id(n);
    action.name = std::move(name);
    action.order = static_cast<std::uint32_t>(n);
    action.target = std::move(target);
    action.keys = {"id"};
    action.author_user_id = author;
    actions.push_back(std::move(action));
  }

  core::test::HttpAnswer get(std::uint64_t user, AccountRole role) {
    return world.http("GET", fmt::format("/v1/datasets/{}?owner=7", sales),
                      world.person(user, {test::member_of(kWorkspace, role)}));
  }

  /// The stored schema with each action marked: `reasons` by action name ("" runnable), `qvql`
  /// texts kept or emptied.
  std::string expected(const std::map<std::string, std::string>& reasons, bool texts) {
    auto schema = world.run(engine::load_dataset_schema(*world.state.engine, kWorkspace, sales));
    EXPECT_TRUE(schema);
    if (!schema) return {};
    for (core::WriteAction& action : schema->writeback->actions) {
      EXPECT_FALSE(action.author_ok.has_value()) << "the marks are never stored";
      const auto reason = reasons.find(action.name);
      EXPECT_NE(reason, reasons.end()) << action.name;
      action.author_ok = reason->second.empty();
      action.disabled_reason = reason->second;
      if (auto* qvql = std::get_if<core::QvqlTarget>(&action.target); qvql != nullptr && !texts) qvql->text.clear();
    }
    return core::json::to_compact(core::json::write_json_value(*schema));
  }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::vector<core::WriteAction> actions;
};

const std::map<std::string, std::string> kDatasetReasons = {
    {"Deleted replay", "the replay query it runs no longer exists"},
    {"Listed replay", "the replay query it runs no longer exists"},
    {"Damaged", "replay query [Broken] is damaged"},
    {"Two", "an qvql target is exactly one INSERT, UPDATE or DELETE statement"},
    {"Temp", "an qvql target writes exactly one dataset"},
    {"Gone", "it writes Gone, which no longer exists"},
    {"Fed", "it writes Fed, whose rows come from a query or a data source"},
    {"Fix", ""},
    {"Chain", ""},
    {"Deep", "it writes Nope, which no longer exists"},
    {"Push", ""},
};

TEST(WriteActionChecksHttp, EachCallerSeesEachActionJudgedAndQvqlTextsOnlyWhereAllowed) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChecksWorld w;
  const std::string store_before = w.world.file(engine::dataset_schema_path(kWorkspace, w.sales)).value_or("");

  const auto author = w.get(kAuthor, AccountRole::Editor);
  EXPECT_EQ(author.status, 200) << author.body;
  EXPECT_EQ(author.body, w.expected(kDatasetReasons, true)) << "the author's own texts";

  const auto other = w.get(kOtherEditor, AccountRole::Editor);
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.body, w.expected(kDatasetReasons, false)) << "judged by targets and datasets; texts withheld";

  const auto admin = w.get(kAdmin, AccountRole::Admin);
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.body, w.expected(kDatasetReasons, true)) << "an admin gets every text";

  std::map<std::string, std::string> as_viewer = kDatasetReasons;
  as_viewer["Fix"] = "its author is no longer an editor in this workspace";
  as_viewer["Chain"] = "its author is no longer an editor in this workspace";
  const auto viewer = w.get(kAuthor, AccountRole::Viewer);
  EXPECT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_EQ(viewer.body, w.expected(as_viewer, true)) << "the author made viewer";

  EXPECT_EQ(w.world.file(engine::dataset_schema_path(kWorkspace, w.sales)).value_or(""), store_before)
      << "a check writes nothing";

  Seed seed(w.world);
  seed.dataset("Gone", {"id:number"});
  w.world.state.access->forget_workspace_caches(kWorkspace);
  std::map<std::string, std::string> made_again = kDatasetReasons;
  made_again["Gone"] = "";
  const auto again = w.get(kAuthor, AccountRole::Editor);
  EXPECT_EQ(again.body, w.expected(made_again, true)) << "a dataset made again lets its action run";
}

}  // namespace tabrix::api::writeback_checks_http_test
