// The dataset list and one dataset's description over a real API state on a file store: the list
// of a workspace of twelve datasets (the permissions dataset, a deleted one, a live one, one under
// row access, one no report uses) as five callers see it, each against its golden answer byte for
// byte; the order kept when the entries finish in reverse; the first failing entry in candidate
// order; a dataset gone after the catalog was read; reports whose definition is gone or unreadable;
// the workspace a request acts in; and GET "/v1/datasets/{id}" answering the stored schema with its
// write actions checked (their replay query, none, is gone).
#include "routes/datasets/list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "http/app_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/route_world.hpp"
#include "routes/steered_store.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/stored_datasets.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api::dataset_list_test {
namespace {

namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;
using namespace std::chrono_literals;

// Lists and describes datasets for chosen callers and compares the exact answer text. ListWorld
// builds an API state over a file store in a temporary folder, creates its data through the
// engine, and then edits the catalog for conditions that normal calls would not leave. Most cases
// call the list operation directly with a Principal, and the HTTP cases go through the
// application. A store wrapper can order the finish of reads or refuse them; a test drops the
// caches before steering it, since a cached answer would never reach the store.
constexpr std::uint64_t kWorkspace = 7;  // the test desktop person owns it
// Stored data refers to these ids: the editor created Sales, the viewer has a row-access rule, and
// viewer and guest hold report grants. Changing one changes the golden lists.
constexpr std::uint64_t kOwner = 1, kAdmin = 2, kEditor = 3, kViewer = 4, kGuest = 5;

// Gives the person exactly one membership, which the workspace test below takes apart to build a
// person with several.
core::Principal member(std::uint64_t user, core::AccountRole role, std::uint64_t workspace = kWorkspace) {
  core::Principal p;
  p.user_id = user;
  p.name = "user " + std::to_string(user);
  core::Membership m;
  m.tenant_id = workspace;
  m.role = role;
  p.memberships.push_back(m);
  return p;
}

using test::SteeredStore;

/// A real API state and application over a file store, seeded with the workspace every test
/// lists: datasets 1–11 and the permissions dataset 0.
///
///   1 Sales    created by the editor, rows, opened; reports 1 and 2
///   2 Costs    rows, in folder "Finance", a keep mark; report 1
///   3 Stock    two write actions; report 2
///   4 Regions  row access on (the viewer sees "North", nobody else is named); report 1
///   5 Live     a live dataset over Costs, with stored rows from before; report 2
///   6 Unused   no report uses it
///   7 Gone     deleted
///   8–9        report 2
///  10 NoUpdate its summary has no updatedAt
///  11 NoTimes  its summary has neither createdAt nor updatedAt
/// Reports: 1 (datasets 1, 2, 4; the viewer holds view on it), 2 (1, 3, 5, 8, 9, 10, 11; the
/// guest holds view), 3 deleted (uses 6), 40 listed in the catalog without any stored version.
class ListWorld {
 public:
  // The initializer of state uses steered, pool, io and clock, so these members must stay declared
  // before it; C++ initializes members in declaration order, whatever the order written here.
  ListWorld()
      : state(build_api_state(ApiStateInputs{.settings = default_server_settings(),
                                             .engine_store = store::DocumentStore::routed(
                                                 std::make_shared<store::TenantRouter>(steered), pool),
                                             .trust_store = store::DocumentStore::memory(pool),
                                             .bus = bus::new_local_bus(),
                                             .executor = io.get_executor(),
                                             .engine_clock = clock,
                                             .hub = nullptr,
                                             .stop = {},
                                             .clock = clock})) {
    // Set before the application is built, which gets the same desktop state that the handlers
    // find in state.
    state.desktop = desktop;
    auto built = build_app({state.settings, desktop, api_route_handlers(state), state.trust, clock, nullptr, state.bus});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    // A failed build leaves app null after the failure is recorded, so a test that goes through
    // the application should not be read past that first failure.
    app = built ? *built : nullptr;
    seed();
  }
  // Runs before the members are destroyed, while state and the services it uses are still whole.
  ~ListWorld() { clear_live_runner(state); }
  ListWorld(const ListWorld&) = delete;
  ListWorld& operator=(const ListWorld&) = delete;

  template <class T>
  T run(asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }

  /// The list as `caller` gets it: the JSON text, or the status and body of the refusal.
  std::string list(const core::Principal& caller, std::optional<std::uint64_t> owner = kWorkspace) {
    return shown(run(list_datasets(state, caller, owner)));
  }
  // A 200 answer is shown as its bare body, so it can be compared with a golden file; any other
  // gets its status in front, as in 403 {"error":...}.
  static std::string shown(const OperationAnswer& answer) {
    const http::Response r = operation_response(answer);
    return r.status == 200 ? r.body : std::to_string(r.status) + " " + r.body;
  }
  /// Every cache dropped, so that the next list reads the store again.
  void forget_caches() { state.access->forget_workspace_caches(kWorkspace); }

  std::string schema_path(std::uint64_t dataset) const { return engine::dataset_schema_path(kWorkspace, dataset); }
  // Reads the file directly and so bypasses both the caches and the steered store. A missing file
  // gives nullopt, not an empty text.
  std::optional<std::string> stored(const std::string& path) {
    const auto object = folder.path() / path;
    std::ifstream in(object);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declared first and so destroyed last, after the store that has its files open in this folder.
  core::test::TempFolder folder;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(16);
  // The state's engine store routes to this same object, so what a test sets on it takes effect on
  // the next read.
  std::shared_ptr<SteeredStore> steered =
      std::make_shared<SteeredStore>(store::SharedFileStore::open(folder.path()).value());
  // One clock serves as both the engine's and the API's, and it moves when the seeding advances
  // it. The golden lists depend on that for their times.
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(test::kTokenTime)));
  std::shared_ptr<DesktopState> desktop = test::keyed_desktop();
  ApiState state;
  std::shared_ptr<const App> app;

 private:
  // Returns 0 when the creation fails, which seed then catches by comparing the ids. The clock
  // moves one second per dataset, so each gets its own creation time.
  std::uint64_t create(std::string name, std::uint64_t by, std::optional<core::QueryDefinition> definition = {}) {
    core::DatasetInput input;
    input.name = std::move(name);
    input.fields = {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}};
    input.query_definition = std::move(definition);
    auto made = run(engine::create_dataset(*state.engine, kWorkspace, 0, by, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    clock->advance(1s);
    return made ? made->dataset_id : 0;
  }

  // Takes the three steps of an import in order: begin, write one object per row, publish. Nothing
  // may use pending after the publish, as it is moved away there.
  void import(std::uint64_t dataset, const std::vector<std::pair<const char*, double>>& rows) {
    auto begun = run(engine::import_into_dataset(*state.engine, kWorkspace, dataset,
                                                 "rows-" + std::to_string(dataset), kOwner));
    ASSERT_TRUE(begun) << begun.error().to_string();
    // std::get throws if the import did not begin as a pending one, so rows are never written for
    // another outcome.
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    for (const auto& [region, amount] : rows) {
      auto added = run(engine::write_import_chunks(
          *state.engine, pending, Object{{"Region", Value(region)}, {"Amount", Value(amount)}}, std::nullopt));
      // Leaves import and not the test: an ASSERT returns from the function it stands in, and the
      // caller goes on.
      ASSERT_TRUE(added) << added.error().to_string();
    }
    auto published = run(engine::publish_import(*state.engine, std::move(pending)));
    ASSERT_TRUE(published) << published.error().to_string();
    clock->advance(1s);
  }

  // Wraps a plain change in the callback the engine expects and always reports success, so a
  // change made this way cannot refuse the write.
  void update_schema(std::uint64_t dataset, std::function<void(core::DatasetSchema&)> change) {
    auto stored = run(engine::update_dataset_schema(*state.engine, kWorkspace, dataset,
                                                    [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
                                                      change(s);
                                                      return {};
                                                    }));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  // The definition names just the datasets, which is what links a report to them for the access
  // checks. Ids are given in saving order, so the first three calls make reports 1, 2 and 3.
  std::uint64_t report(const std::vector<std::uint64_t>& datasets) {
    core::json::Array listed;
    for (const std::uint64_t id : datasets) listed.push_back(Value(Object{{"datasetId", Value(id)}}));
    auto saved = run(engine::save_report(*state.engine, kWorkspace, 0, 0, kOwner, std::nullopt,
                                         Value(Object{{"reportName", Value("R")}, {"datasets", Value(listed)}})));
    EXPECT_TRUE(saved) << saved.error().to_string();
    clock->advance(1s);
    return saved ? saved->manifest.report_id : 0;
  }

  // Kept out of the constructor because ASSERT macros need a function that returns void. The order
  // of the creations fixes the ids that tests, paths and golden files use as literals, so a new
  // dataset belongs at the end.
  void seed() {
    const std::uint64_t sales = create("Sales", kEditor);
    const std::uint64_t costs = create("Costs", kOwner);
    const std::uint64_t stock = create("Stock", kOwner);
    const std::uint64_t regions = create("Regions", kOwner);
    core::QueryDefinition live;
    live.text = "SELECT Region, Amount FROM Costs";
    live.owner_user_id = kOwner;
    // The live dataset reads from Costs, which must exist by now because its id is needed here.
    live.sources = {costs};
    const std::uint64_t live_id = create("Live", kOwner, live);
    const std::uint64_t unused = create("Unused", kOwner);
    const std::uint64_t gone = create("Gone", kOwner);
    for (const char* name : {"Eight", "Nine", "NoUpdate", "NoTimes"}) create(name, kOwner);
    // Checks the first seven ids; the four names created in the loop follow as 8 to 11 and are
    // used below by number.
    ASSERT_EQ((std::vector<std::uint64_t>{sales, costs, stock, regions, live_id, unused, gone}),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    import(sales, {{"North", 3}, {"South", 5}, {"East", 8}});
    import(costs, {{"North", 10}, {"South", 20}});
    import(regions, {{"North", 1}, {"South", 2}, {"North", 4}});
    // Stored rows from before it became live: its files count for nothing now.
    import(live_id, {{"West", 7}});
    // Makes the schema live after the import above. The catalog entry has a binding of its own,
    // which the catalog update below sets to match.
    update_schema(live_id, [](core::DatasetSchema& s) {
      s.binding.mode = core::BindingMode::ReadThrough;
      s.binding.source = core::BindingSource(core::QvqlSource{false});
    });
    // Neither action is given a replay query, which is why the description later reports both as
    // disabled.
    update_schema(stock, [](core::DatasetSchema& s) {
      core::WritebackSettings writeback;
      writeback.key_fields = {"Region"};
      for (const char* name : {"Approve", "Reject"}) {
        core::WriteAction action;
        action.name = name;
        action.keys = {"Region"};
        action.author_user_id = kOwner;
        writeback.actions.push_back(action);
      }
      s.writeback = writeback;
    });
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    // The viewer may see the rows of North. No other user has an entry, so the golden lists also
    // show what a person without a rule gets.
    rules.users[kViewer] = {{"Region", {"North"}}};
    ASSERT_TRUE(run(engine::test::store_row_access(*state.engine, kWorkspace, regions, rules)));

    const std::uint64_t first = report({sales, costs, regions});
    const std::uint64_t second = report({sales, stock, live_id, 8, 9, 10, 11});
    const std::uint64_t third = report({unused});
    // Deleted at once, so Unused has been in a report but has no live one.
    ASSERT_TRUE(run(engine::delete_report(*state.engine, kWorkspace, third, kOwner)));
    // One update makes the remaining changes directly in the catalog, so the list meets entries
    // that the schemas and report files do not back up.
    auto changed = run(engine::update_catalog(*state.engine, kWorkspace, [&](core::Catalog& c) {
      c.reports.at(first).grants[kViewer] = core::Grant{core::AccessLevel::View, kOwner, std::nullopt, std::nullopt};
      c.reports.at(second).grants[kGuest] = core::Grant{core::AccessLevel::View, kOwner, std::nullopt, std::nullopt};
      // Copied from report 1 to be a complete entry, then given the id 40 and no grants. Nothing
      // is saved under that id, so the catalog names a report whose definition cannot be found.
      core::ReportSummary missing = c.reports.at(first);
      missing.report_id = 40;
      missing.grants = {};
      c.reports[40] = missing;
      // Exists in the catalog alone, without a schema, so a list that tried to read dataset 0 like
      // the others would not find one.
      core::DatasetSummary permissions;
      permissions.dataset_id = 0;
      permissions.name = "Permissions";
      c.datasets[0] = permissions;
      // Just the mark is set and the schema file stays, so the list must leave dataset 7 out
      // because of the mark.
      c.datasets.at(gone).deleted = true;
      c.datasets.at(live_id).binding.mode = core::BindingMode::ReadThrough;
      c.datasets.at(live_id).binding.source = core::BindingSourceKind::Qvql;
      c.datasets.at(costs).folder = "Finance";
      c.datasets.at(costs).keep = true;
      c.datasets.at(costs).kept_by = kOwner;
      // The 250 ms show that the list writes keptAt with its fraction of a second.
      c.datasets.at(costs).kept_at = core::UtcDateTime::from_sys_time(
          std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(test::kTokenTime) + 250ms));
      // Dataset 10 loses one time and 11 both, so the golden lists fix the output and the place in
      // the order for each kind of gap.
      c.datasets.at(10).updated_at.reset();
      c.datasets.at(11).updated_at.reset();
      c.datasets.at(11).created_at.reset();
      return std::expected<void, engine::EngineError>{};
    }));
    ASSERT_TRUE(changed) << changed.error().to_string();
    // Only Sales gets an opening time, at the clock's time after the seeding; the other entries
    // show a dataset that was never opened.
    const core::LatestTimes opened{{sales, core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()))}};
    ASSERT_TRUE(run(engine::record_opens(*state.engine, kWorkspace, {}, opened)));
  }
};

// The name is also the ending of the golden file, and the first entry must stay the owner, because
// the tests below take kCallers[0] as the caller who sees the full list.
const std::pair<const char*, core::Principal> kCallers[] = {
    {"owner", member(kOwner, core::AccountRole::Owner)},   {"admin", member(kAdmin, core::AccountRole::Admin)},
    {"editor", member(kEditor, core::AccountRole::Editor)}, {"viewer", member(kViewer, core::AccountRole::Viewer)},
    {"guest", member(kGuest, core::AccountRole::Guest)},
};

std::string golden_path(const char* caller) {
  return std::string(TABRIX_TEST_DATA) + "/routes/dataset_list_" + caller + ".json";
}

// A missing file reads as an empty text, which cannot equal an answer with its newline, so the
// comparison fails and prints the answer.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DatasetList, EachCallerGetsItsGoldenList) {
  ListWorld world;
  for (const auto& [name, caller] : kCallers) {
    const std::string answer = world.list(caller);
    // With the variable set, the file is written before it is read, so such a run records the
    // golden lists and does not check them.
    if (std::getenv("TABRIX_WRITE_GOLDENS") != nullptr) std::ofstream(golden_path(name)) << answer << "\n";
    EXPECT_EQ(answer + "\n", read_text(golden_path(name))) << name;
  }
}

TEST(DatasetList, EntriesFinishingInReverseKeepTheirOrderAndEightRunAtOnce) {
  ListWorld world;
  // Taken before any steering, as the order that the reversed run must reproduce.
  const std::string before = world.list(kCallers[0].second);
  world.forget_caches();
  world.steered->reset();
  // The first eight candidates are datasets 1–6, 8 and 9; their schema reads finish last first.
  const std::vector<std::uint64_t> window = {9, 8, 6, 5, 4, 3, 2, 1};
  // Each path is queued in reverse candidate order, so the read of dataset 1 may finish only after
  // the seven others. This needs eight reads waiting together: with fewer running at once, the one
  // that must finish first would not have started.
  for (const std::uint64_t id : window) world.steered->finish_order.push_back(world.schema_path(id));
  EXPECT_EQ(world.list(kCallers[0].second), before);
  EXPECT_FALSE(world.steered->held_too_long) << "fewer than eight entries ran at once";
  // Other files are read in the same run, so the finished reads are reduced to the eight schemas
  // before their order is compared. Without this check the equal list above could come from a run
  // in which nothing was reversed.
  std::vector<std::string> schemas;
  for (const std::string& path : world.steered->finished)
    if (std::ranges::find(world.steered->finish_order, path) != world.steered->finish_order.end()) schemas.push_back(path);
  EXPECT_EQ(schemas, world.steered->finish_order);
}

TEST(DatasetList, TheFirstFailingEntryInCandidateOrderIsTheAnswer) {
  ListWorld world;
  // Dataset 2's pins cannot be read; dataset 5's schema is damaged, and its read finishes before
  // dataset 2's.
  {
    // Cutting the schema down to one brace leaves a file that can be read but not parsed, unlike
    // the refused read set for dataset 2.
    std::ofstream damaged(world.folder.path() / world.schema_path(5), std::ios::trunc);
    damaged << "{";
  }
  world.forget_caches();
  world.steered->reset();
  // Lets dataset 5 fail first in time. The expected answer is still the refusal for dataset 2,
  // since candidate order decides and not which entry finishes first.
  world.steered->finish_order = {world.schema_path(5), world.schema_path(2)};
  world.steered->failing = {engine::dataset_pins_path(kWorkspace, 2)};
  EXPECT_EQ(world.list(kCallers[0].second), R"(500 {"error":"internal","message":"store: read refused"})");
  world.forget_caches();
  // Clears the refusal, so dataset 2 succeeds and the damage still in dataset 5 becomes the
  // answer. This shows that its failure was there all along and was merely outranked.
  world.steered->reset();
  EXPECT_EQ(world.list(kCallers[0].second),
            R"(500 {"error":"internal","message":"store: corrupt json at u7/datasets/5/schema.json: EOF while )"
            R"(parsing an object at line 1 column 1"})")
      << "dataset 5 alone";
}

TEST(DatasetList, ADatasetGoneAfterTheCatalogWasReadIsLeftOut) {
  ListWorld world;
  // A refusal starts with its status and does not parse as an array, so it gives an empty list of
  // ids and the comparison fails.
  const auto ids = [&](const std::string& text) {
    std::vector<std::uint64_t> out;
    auto parsed = core::json::parse_value(text);
    if (!parsed || !parsed->if_array()) return out;
    for (const Value& entry : *parsed->if_array()) out.push_back(*entry.if_object()->find("datasetId")->if_unsigned());
    return out;
  };
  // Dataset 0 is the permissions dataset and 7 is deleted; both are in the catalog and neither is
  // listed.
  EXPECT_EQ(ids(world.list(kCallers[0].second)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11}));
  // The catalog still lists dataset 6 when its schema has gone from the store.
  std::filesystem::remove(world.folder.path() / world.schema_path(6));
  // Without this the list could be answered from what the first call cached and would still show
  // dataset 6.
  world.forget_caches();
  EXPECT_EQ(ids(world.list(kCallers[0].second)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 8, 9, 10, 11}));
}

TEST(DatasetList, AReportWithoutDefinitionIsSkippedAndAnUnreadableOneFailsTheList) {
  ListWorld world;
  // Report 40 has no stored version at all: the golden lists already hold without it.
  world.forget_caches();
  // Report 1 has a definition that cannot be read, while report 40 has none. The first fails the
  // whole list, because skipping it could silently hide the datasets it grants.
  world.steered->failing = {engine::report_current_path(kWorkspace, 1)};
  EXPECT_EQ(world.list(kCallers[0].second), R"(500 {"error":"internal","message":"store: read refused"})");
}

TEST(DatasetList, TheWorkspaceIsOwnerElseTheFirstOwnedMembership) {
  ListWorld world;
  const std::string owned = world.list(kCallers[0].second);
  core::Principal two = member(kOwner, core::AccountRole::Owner);
  // Puts a viewer's membership of workspace 3 in front, so taking simply the first membership
  // would choose 3 and not 7.
  two.memberships.insert(two.memberships.begin(), member(kOwner, core::AccountRole::Viewer, 3).memberships[0]);
  two.memberships.push_back(member(kOwner, core::AccountRole::Owner, 4).memberships[0]);
  EXPECT_EQ(world.list(two, std::nullopt), owned) << "owns 7 then 4: lists 7";
  // An explicit owner wins over the first owned membership. Workspace 4 holds nothing, hence the
  // empty list.
  EXPECT_EQ(world.list(two, 4), "[]");
  // Without an owner the caller must own a workspace; being a viewer of 7 does not make it the
  // default.
  EXPECT_EQ(world.list(member(kOwner, core::AccountRole::Viewer), std::nullopt),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  EXPECT_EQ(world.list(member(kOwner, core::AccountRole::Owner), 8),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
}

TEST(DatasetList, OverHttpAPersonListsAndALinkOrAnEmbedIsRefused) {
  if (!test::RouteWorld::can_mint()) GTEST_SKIP() << "node is needed to sign the tokens";
  // A separate world without datasets, so the permitted person gets an empty list and the test is
  // about admission alone.
  test::RouteWorld world;
  const auto answer = [&](const test::Headers& headers) {
    const core::test::HttpAnswer got = world.http("GET", "/v1/datasets?owner=7", headers);
    return std::to_string(got.status) + " " + got.body;
  };
  EXPECT_EQ(answer(world.person(42, {test::member_of(7, core::AccountRole::Editor)})), "200 []");
  // The route check words its refusal of a link or an embed by kind, not with the policy's own
  // sentence.
  EXPECT_EQ(answer(test::session_cookie(world.mint_link(7, 9))),
            R"(403 {"error":"forbidden","message":"a public link can only view its report"})");
  EXPECT_EQ(answer({{"authorization", "Bearer " + world.mint_embed(7, 9)}}),
            R"(403 {"error":"forbidden","message":"an embedded report can only read itself and its rows"})");
  EXPECT_EQ(answer(world.person(43, {test::member_of(4, core::AccountRole::Owner)})),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
}

TEST(DatasetDescription, AnswersTheStoredSchemaWithItsWriteActionsChecked) {
  // The launch key acts for the owner of workspace 7, so no grant limits what is described.
  ListWorld world;
  const http::Response got =
      test::serve(*world.app, test::make_request("GET", "/v1/datasets/3?owner=7", {test::kLaunchKeyHeader}), "");
  ASSERT_EQ(got.status, 200) << got.body;
  auto stored = core::json::parse_value(world.stored(world.schema_path(3)).value_or(""));
  ASSERT_TRUE(stored);
  Value* actions = stored->if_object()->find("writeback")->if_object()->find("actions");
  // Makes sure that the loop below changes two actions; with an empty list the comparison would
  // say nothing about the checks.
  ASSERT_EQ(actions->if_array()->size(), 2u);
  for (Value& action : *actions->if_array()) {
    // The two members are appended in this order because the comparison is on the text, where the
    // order of members counts. The rest of the schema must come back exactly as it is stored.
    action.if_object()->insert("authorOk", Value(false));
    action.if_object()->insert("disabledReason", Value("the replay query it runs no longer exists"));
  }
  EXPECT_EQ(got.body, core::json::to_compact(*stored));
}

TEST(DatasetDescription, RefusalsAnswerExactly) {
  ListWorld world;
  const auto describe = [&](const core::Principal& caller, std::uint64_t dataset) {
    return ListWorld::shown(world.run(describe_dataset(world.state, caller, kWorkspace, dataset)));
  };
  // The viewer's grant is on report 1, which uses datasets 1, 2 and 4, so dataset 3 is refused and
  // dataset 1 below is allowed.
  EXPECT_EQ(describe(member(kViewer, core::AccountRole::Viewer), 3),
            R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})");
  EXPECT_EQ(describe(member(kViewer, core::AccountRole::Viewer), 0), R"(404 {"error":"notFound","message":"dataset 0"})");
  // The first 16 characters end just after the comma and the next quote, so the id is exactly 1
  // and could not be 10 or 11.
  EXPECT_EQ(describe(member(kViewer, core::AccountRole::Viewer), 1).substr(0, 16), R"({"datasetId":1,")");
  const http::Response bad =
      test::serve(*world.app, test::make_request("GET", "/v1/datasets/abc", {test::kLaunchKeyHeader}), "");
  EXPECT_EQ(std::to_string(bad.status) + " " + bad.body,
            "400 Failed to deserialize the path: `id`: invalid digit found in string");
  // A repeated owner is refused while the query is read, rather than one of the two values being
  // chosen.
  const http::Response twice = test::serve(
      *world.app, test::make_request("GET", "/v1/datasets?owner=1&owner=2", {test::kLaunchKeyHeader}), "");
  EXPECT_EQ(std::to_string(twice.status) + " " + twice.body,
            "400 Failed to deserialize query string: duplicate field `owner`");
}

}  // namespace
}  // namespace tabrix::api::dataset_list_test
