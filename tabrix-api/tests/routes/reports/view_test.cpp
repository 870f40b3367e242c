// The reader's view of a report over a real API state on a file store: the whole answer of an
// owner and of a viewer against their goldens byte for byte (a deleted dataset in second place, a
// live dataset's stored result, row access, references, summary calculations, the public link and
// the embedding); a view below manage differing from one with manage in the public link alone; a
// report the catalog does not list; the opening noted with the datasets found only; entries
// finishing in reverse order kept in the report's; and the first failing entry in that order as
// the answer.
#include "access/caches.hpp"
#include "routes/reports/view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/steered_store.hpp"
#include "routes/stored_live_result.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/activity_throttle.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/live_test_support.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::report_view_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using core::json::Object;
using core::json::Value;
using test::Headers;
using test::RouteWorld;
using test::Seed;

constexpr std::uint64_t kWorkspace = 7;
/// A viewer of the workspace holding view on the board; row access shows it the North rows.
constexpr std::uint64_t kViewer = 4;
/// Two managers of the workspace who edit the other report: one views the board, one manages it.
constexpr std::uint64_t kBoardReader = 5, kBoardManager = 6;

std::string golden_path(const std::string& name) {
  return std::string(TABRIX_TEST_DATA) + "/routes/report_view_" + name + ".json";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

core::Principal owner_principal() {
  core::Principal p;
  p.user_id = 1;
  p.name = "You";
  p.memberships.push_back(test::member_of(kWorkspace, AccountRole::Owner));
  return p;
}

core::UtcDateTime at(const RouteWorld& world, std::chrono::milliseconds past = 0ms) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(world.engine_clock->wall_now()) + past);
}

/// Spends the opening note of `report` for the next hour of the engine's clock in `state`, so that
/// one view's note in the background cannot change the next view's "lastOpenedAt".
void spend_report_note(const ApiState& state, std::uint64_t report) {
  EXPECT_TRUE(state.activity->activity_due(kWorkspace, ActivityItem::Report, report, state.engine->clock().now()));
}

/// Datasets 1 "Sales" (three rows; row access: the viewer sees North; its source forbids public
/// reports), 2 "Costs" (deleted after the reports were saved), 3 "Live" (read-through without a
/// query definition; its latest version the stored live result of run 42) and 4 "Hidden" (no
/// report reads it). Report 1 "Board" reads 1, 2 and 3, names two datasets of another workspace
/// and six summary calculations, has a public link and an embedding and was opened before;
/// report 2 "Other" reads 1 and 3; report 3 "Three" reads 1, 3 and 4. Summary calculations: 7
/// reads Sales, 8 Hidden, 9 nothing; 10 is listed without a document.
struct ViewWorld {
  // A view's background task (a guest's opening counted) may still wait on a blocking pool when a
  // test ends: it finishes here, before the world's io_context it completes on goes.
  ~ViewWorld() {
    world.io.restart();
    world.io.run_for(std::chrono::seconds(10));
  }
  ViewWorld(const ViewWorld&) = delete;
  ViewWorld& operator=(const ViewWorld&) = delete;
  ViewWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region:text", "Amount:number"},
                         {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})",
                          R"({"Region":"North","Amount":3})"});
    costs = seed.dataset("Costs", {"Region:text"}, {R"({"Region":"East"})"});
    live = seed.dataset("Live", {"Region:text"}, {R"({"Region":"North"})", R"({"Region":"West"})"});
    hidden = seed.dataset("Hidden", {"Region:text"});
    EXPECT_EQ((std::vector<std::uint64_t>{sales, costs, live, hidden}), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    test::store_live_result(world, kWorkspace, live, 42);
    board = save_report(Value(Object{
        {"reportName", "Board"},
        {"datasets", core::json::Array{Object{{"datasetId", sales}, {"datasetName", "Sales"}}, Object{{"datasetId", costs}},
                                       Object{{"datasetId", live}},
                                       Object{{"dataset", Object{{"home", "web"}, {"workspaceId", 9}, {"datasetId", 5}}},
                                              {"datasetName", "Remote"}},
                                       Object{{"dataset", Object{{"home", "web"}, {"workspaceId", 9}, {"datasetId", 6}}}},
                                       "not an entry"}},
        {"summaryCalculations",
         core::json::Array{Object{{"summaryCalcId", 7}}, Object{{"summaryCalcId", "7"}}, Object{{"summaryCalcId", -1}},
                           Object{{"summaryCalcId", 8}}, Object{{"summaryCalcId", 9}}, Object{{"summaryCalcId", 10}},
                           Object{{"summaryCalcId", 11}}}}}));
    other = seed.report("Other", {sales, live});
    three = seed.report("Three", {sales, live, hidden});
    seed.delete_dataset(costs);
    seed.grant_report(board, kViewer, AccessLevel::View);
    seed.grant_report(board, kBoardReader, AccessLevel::View);
    seed.grant_report(board, kBoardManager, AccessLevel::Manage);
    seed.grant_report(other, kBoardReader, AccessLevel::Edit);
    seed.grant_report(other, kBoardManager, AccessLevel::Edit);
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    rules.users[kViewer] = {{"Region", {"North"}}};
    engine::Engine& engine = *world.state.engine;
    EXPECT_TRUE(world.run(engine::test::store_row_access(engine, kWorkspace, sales, rules)));

    calc(7, {sales});
    calc(8, {hidden});
    calc(9, {});
    const core::UtcDateTime set_at = at(world, 250ms);
    seed.catalog([&](core::Catalog& c) {
      core::PublicLink link;
      link.enabled = true;
      link.set_by = 1;
      link.set_at = set_at;
      link.token = "k3CvQq1Yb2";
      link.created_by = 1;
      link.created_at = set_at;
      link.opened_at = set_at;
      link.recipients["t1"] = core::LinkRecipient{"Ann", 1, set_at, std::nullopt, std::nullopt, 2};
      c.reports.at(board).public_link = link;
      c.reports.at(board).embed = core::EmbedSetting{true, {"https://reports.example"}, 1, set_at};
      c.datasets.at(sales).binding.allow_public_reports = false;
      c.summary_calcs[10] = core::SummaryCalcRef{10, "Gone", sales, {sales}, 1, set_at};
    });
    world.engine_clock->advance(90s);
    EXPECT_TRUE(world.run(engine::record_opens(engine, kWorkspace, {{board, at(world)}}, {})));
    world.engine_clock->advance(30s);
    world.state.access->forget_workspace_caches(kWorkspace);
    for (const std::uint64_t report : {board, other, three}) spend_report_note(world.state, report);
  }

  std::uint64_t save_report(Value definition) {
    auto saved = world.run(engine::save_report(*world.state.engine, kWorkspace, 0, 0, 1, std::nullopt, std::move(definition)));
    EXPECT_TRUE(saved) << saved.error().to_string();
    return saved ? saved->manifest.report_id : 0;
  }

  /// Summary calculation `id` reading `datasets`, stored and listed.
  void calc(std::uint64_t id, std::vector<std::uint64_t> datasets) {
    core::SummaryCalcSummary summary;
    summary.summary_calc_id = id;
    summary.name = "Calc " + std::to_string(id);
    summary.formula = "SUM([Amount])";
    summary.primary_dataset_id = datasets.empty() ? 0 : datasets.front();
    summary.dataset_ids = datasets;
    summary.created_by = 1;
    summary.created_at = at(world);
    summary.updated_at = at(world);
    ASSERT_TRUE(world.run(store::put_json(world.documents, engine::summary_calc_path(kWorkspace, id), summary)));
    Seed(world).catalog([&](core::Catalog& c) {
      c.summary_calcs[id] = core::SummaryCalcRef{id, summary.name, summary.primary_dataset_id, datasets, 1, at(world)};
    });
  }

  /// GET "/v1/reports/{report}?owner=7" over HTTP: the status and the body.
  std::string view(std::uint64_t report, const Headers& headers) {
    return test::route_answers::shown(
        world.http("GET", "/v1/reports/" + std::to_string(report) + "?owner=7", headers));
  }

  RouteWorld world;
  std::uint64_t sales = 0, costs = 0, live = 0, hidden = 0;
  std::uint64_t board = 0, other = 0, three = 0;
};

Object parsed_object(const std::string& body) {
  auto value = core::json::parse_value(body);
  EXPECT_TRUE(value && value->if_object()) << body;
  return value && value->if_object() ? *value->if_object() : Object{};
}

TEST(ReportView, TheOwnerAndAViewerGetTheirGoldenViews) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ViewWorld w;
  const struct {
    const char* golden;
    Headers headers;
  } cases[] = {
      {"owner", RouteWorld::launch_key()},
      {"viewer", w.world.person(kViewer, {test::member_of(kWorkspace, AccountRole::Viewer)})},
  };
  for (const auto& c : cases) {
    const std::string answer = w.view(w.board, c.headers);
    ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
    const std::string body = answer.substr(4);
    if (std::getenv("TABRIX_WRITE_GOLDENS") != nullptr) std::ofstream(golden_path(c.golden)) << body << "\n";
    EXPECT_EQ(body + "\n", read_text(golden_path(c.golden))) << c.golden;
  }
}

TEST(ReportView, BelowManageOnlyThePublicLinkDiffers) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ViewWorld w;
  const std::string read = w.view(w.board, w.world.person(kBoardReader, {test::member_of(kWorkspace, AccountRole::Manager)}));
  const std::string managed =
      w.view(w.board, w.world.person(kBoardManager, {test::member_of(kWorkspace, AccountRole::Manager)}));
  ASSERT_EQ(read.substr(0, 4), "200 ") << read;
  ASSERT_EQ(managed.substr(0, 4), "200 ") << managed;
  Object below = parsed_object(read.substr(4));
  Object manage = parsed_object(managed.substr(4));
  EXPECT_EQ(core::json::to_compact(*below.find("publicLink")),
            R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":1,"setAt":"2030-03-17T17:46:40.250Z","createdBy":null})");
  EXPECT_EQ(core::json::to_compact(*manage.find("publicLink")),
            R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":1,"setAt":"2030-03-17T17:46:40.250Z",)"
            R"("token":"k3CvQq1Yb2","createdBy":1,"createdAt":"2030-03-17T17:46:40.250Z",)"
            R"("openedAt":"2030-03-17T17:46:40.250Z","recipients":{"t1":{"label":"Ann","createdBy":1,)"
            R"("createdAt":"2030-03-17T17:46:40.250Z","openCount":2}}})");
  below.erase("publicLink");
  manage.erase("publicLink");
  EXPECT_EQ(core::json::to_compact(Value(below)), core::json::to_compact(Value(manage)));
}

TEST(ReportView, AReportTheCatalogDoesNotListHasNoSharingAndBlocksNothing) {
  ViewWorld w;
  Seed(w.world).catalog([&](core::Catalog& c) { c.reports.erase(w.board); });
  w.world.state.access->forget_workspace_caches(kWorkspace);
  auto version = w.world.run(engine::load_current_report(w.world.documents, kWorkspace, w.board));
  ASSERT_TRUE(version);
  const OperationAnswer view = w.world.run(build_report_view(*version, w.world.state, owner_principal(), kWorkspace));
  ASSERT_TRUE(view) << view.error().message;
  const Object& members = *view->if_object();
  EXPECT_TRUE(members.find("publicLink")->is_null());
  EXPECT_TRUE(members.find("embed")->is_null());
  EXPECT_EQ(core::json::to_compact(*members.find("publicBlockedBy")), "[]");
  EXPECT_EQ(core::json::to_compact(*members.find("datasets")).substr(0, 11), R"([{"schema":)");
}

TEST(ReportView, TheOpeningIsNotedWithTheDatasetsFoundOnly) {
  ViewWorld w;
  w.world.engine_clock->advance(2h);
  http::Request request{"GET", "/v1/reports/1?owner=7", 11, {}};
  for (const auto& [name, value] : RouteWorld::launch_key()) request.fields.add(name, value);
  http::MemoryBody body{std::string()};
  const http::Response answer = w.world.run(w.world.app->serve(request, body));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The note is written in the background, on the runtime the request ran on.
  w.world.io.restart();
  w.world.io.run();
  auto activity = w.world.run(engine::load_activity(*w.world.state.engine, kWorkspace));
  ASSERT_TRUE(activity);
  const core::UtcDateTime now = at(w.world);
  EXPECT_EQ(activity->reports, (core::LatestTimes{{w.board, now}}));
  EXPECT_EQ(activity->datasets, (core::LatestTimes{{w.sales, now}, {w.live, now}}));
}

/// A second API state over the same files, read through a steered store and with caches of its
/// own, so that every schema is read from the store again.
struct SteeredState {
  explicit SteeredState(RouteWorld& world)
      : steered(std::make_shared<test::SteeredStore>(world.counting)),
        state(build_api_state(ApiStateInputs{
            .settings = test::route_world_settings(),
            .engine_store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(steered), pool),
            .trust_store = store::DocumentStore::memory(pool),
            .bus = bus::new_local_bus(),
            .executor = world.io.get_executor(),
            .engine_clock = world.engine_clock,
            .hub = nullptr,
            .stop = {},
            .clock = world.platform_clock})),
        world_(world) {
    spend_report_note(state, 3);
  }
  ~SteeredState() { clear_live_runner(state); }
  SteeredState(const SteeredState&) = delete;
  SteeredState& operator=(const SteeredState&) = delete;

  /// The owner's view of `report` as its answer's status and body.
  std::string view(std::uint64_t report) {
    auto version = world_.run(engine::load_current_report(state.engine->store(), kWorkspace, report));
    EXPECT_TRUE(version);
    if (!version) return "";
    const http::Response r =
        operation_response(world_.run(build_report_view(*version, state, owner_principal(), kWorkspace)));
    return std::to_string(r.status) + " " + r.body;
  }

  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(8);
  std::shared_ptr<test::SteeredStore> steered;
  ApiState state;

 private:
  RouteWorld& world_;
};

TEST(ReportView, EntriesFinishingInReverseComeInTheReportsOrder) {
  ViewWorld w;
  const std::string before = SteeredState(w.world).view(w.three);
  ASSERT_EQ(before.substr(0, 4), "200 ") << before;
  SteeredState steered(w.world);
  const std::vector<std::string> reverse = {engine::dataset_schema_path(kWorkspace, w.hidden),
                                            engine::dataset_schema_path(kWorkspace, w.live),
                                            engine::dataset_schema_path(kWorkspace, w.sales)};
  steered.steered->finish_order = reverse;
  EXPECT_EQ(steered.view(w.three), before);
  EXPECT_FALSE(steered.steered->held_too_long) << "the entries did not run at once";
  std::vector<std::string> schemas;
  for (const std::string& path : steered.steered->finished)
    if (std::ranges::find(reverse, path) != reverse.end()) schemas.push_back(path);
  EXPECT_EQ(schemas, reverse);
}

TEST(ReportView, TheFirstFailingEntryInTheReportsOrderIsTheAnswer) {
  ViewWorld w;
  // Report "Three" reads Sales, Live and Hidden: Live's schema cannot be read, and Hidden's is
  // damaged and read first.
  {
    std::ofstream damaged(w.world.folder.path() / engine::dataset_schema_path(kWorkspace, w.hidden), std::ios::trunc);
    damaged << "{";
  }
  SteeredState steered(w.world);
  steered.steered->finish_order = {engine::dataset_schema_path(kWorkspace, w.hidden),
                                   engine::dataset_schema_path(kWorkspace, w.live)};
  steered.steered->failing = {engine::dataset_schema_path(kWorkspace, w.live)};
  EXPECT_EQ(steered.view(w.three), R"(500 {"error":"internal","message":"store: read refused"})");
  SteeredState alone(w.world);
  EXPECT_EQ(alone.view(w.three),
            R"(500 {"error":"internal","message":"store: corrupt json at u7/datasets/4/schema.json: EOF while )"
            R"(parsing an object at line 1 column 1"})")
      << "Hidden alone";
}

TEST(ReportReference, OnlyAListedReferenceGivesAnEntry) {
  const std::vector<core::DatasetRef> listed = {{core::BindingHome::Web, 9, 5}};
  const auto entry = [&](std::string_view element) {
    auto value = core::json::parse_value(element);
    EXPECT_TRUE(value) << element;
    auto out = report_reference_entry(*value, listed);
    return out ? core::json::to_compact(*out) : std::string("none");
  };
  EXPECT_EQ(entry(R"({"dataset":{"home":"web","workspaceId":9,"datasetId":5},"datasetName":{"a":1}})"),
            R"({"datasetName":{"a":1},"home":"web","workspaceId":9,"datasetId":5})");
  EXPECT_EQ(entry(R"({"dataset":["web",9,5]})"), R"({"datasetName":null,"home":"web","workspaceId":9,"datasetId":5})");
  EXPECT_EQ(entry(R"({"dataset":{"home":"web","workspaceId":9,"datasetId":6}})"), "none");
  EXPECT_EQ(entry(R"({"dataset":{"home":"local","workspaceId":9,"datasetId":5}})"), "none");
  EXPECT_EQ(entry(R"({"dataset":"web"})"), "none");
  EXPECT_EQ(entry(R"({"datasetId":5})"), "none");
  EXPECT_EQ(entry(R"([{"dataset":["web",9,5]}])"), "none");
}

}  // namespace
}  // namespace tabrix::api::report_view_test
