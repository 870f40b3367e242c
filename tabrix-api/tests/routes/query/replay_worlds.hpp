#pragma once
// The worlds of the replay tests, over real HTTP on a file store: `ReplayListWorld` holds replay
// query documents and catalog entries as the Workbench leaves them, with several owners and update
// times; `ReplayRouteWorld` holds a dataset, four replay queries made by the Workbench's own
// CREATE REPLAY, a replay dataset made by POST "/v1/query-datasets" and a plain query dataset.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api::test::replay_worlds {

using namespace std::chrono_literals;
using core::AccountRole;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kViewer = 30;
constexpr std::uint64_t kListAdmin = 31;
constexpr std::uint64_t kEditor = 32;
constexpr std::uint64_t kManager = 34;
constexpr std::uint64_t kGrouped = 35;  // reaches the workspace through `tenants` only

inline core::UtcDateTime replay_time(std::int64_t after_start_millis) {
  return *core::UtcDateTime::from_unix_millis(kTokenTime * 1000 + after_start_millis);
}

inline core::ReplayQueryDoc replay_doc(std::uint64_t id, std::string name, std::optional<std::string> folder,
                                std::uint64_t owner, std::int64_t updated_millis) {
  core::ReplayQueryDoc doc;
  doc.replay_query_id = id;
  doc.name = std::move(name);
  doc.folder = std::move(folder);
  doc.owner_user_id = owner;
  doc.params = {{"@from", "DATE", "startOfMonth"}};
  doc.text = "FROM Sales SELECT Region";
  doc.version = 2;
  doc.created_at = replay_time(-86'400'000);
  doc.updated_at = replay_time(updated_millis);
  doc.updated_by = owner;
  return doc;
}

/// Stores `doc` (unless `stored` is false, as a deletion caught half-way leaves it) and lists it.
inline void seed_replay(RouteWorld& world, const core::ReplayQueryDoc& doc, bool stored = true) {
  if (stored) {
    auto written = world.run(engine::write_replay_query(world.state.engine->store(), kWorkspace, doc));
    ASSERT_TRUE(written) << written.error().to_string();
  }
  Seed(world, kWorkspace).catalog([&](core::Catalog& c) {
    c.replay_queries.insert_or_assign(doc.replay_query_id,
                                      core::ReplayQuerySummary{doc.replay_query_id, doc.name, doc.folder,
                                                               doc.owner_user_id, doc.updated_at, doc.read_only});
    c.next_replay_query_id = std::max(c.next_replay_query_id, doc.replay_query_id + 1);
  });
}

/// Five listed replay queries: the editor's in folder Sales on a whole second, the manager's a
/// quarter second later without a folder, the viewer's, the grouped person's, and one whose
/// document is gone.
struct ReplayListWorld {
  ReplayListWorld() {
    seed_replay(world, replay_doc(1, "Monthly", "Sales", kEditor, 0));
    seed_replay(world, replay_doc(2, "Totals", std::nullopt, kManager, 250));
    seed_replay(world, replay_doc(3, "Mine", std::nullopt, kViewer, 1000));
    seed_replay(world, replay_doc(4, "Grouped", std::nullopt, kGrouped, 1000));
    seed_replay(world, replay_doc(6, "Gone", std::nullopt, kEditor, 1000), false);
  }
  Headers as(std::uint64_t user, AccountRole role) { return world.person(user, {member_of(kWorkspace, role)}); }
  Headers grouped() { return world.person(kGrouped, {}, {kWorkspace}); }
  core::test::HttpAnswer list(const Headers& caller) { return world.http("GET", "/v1/replay-queries?owner=7", caller); }
  core::test::HttpAnswer one(std::string method, std::uint64_t id, const Headers& caller) {
    return world.http(std::move(method), "/v1/replay-queries/" + std::to_string(id) + "?owner=7", caller);
  }
  /// Each listed entry as "{id}:{canAlter}/{canDelete}", in the list's order.
  std::vector<std::string> flags(const Headers& caller) {
    const core::test::HttpAnswer answer = list(caller);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto parsed = core::json::parse_value(answer.body);
    const core::json::Value* listed =
        parsed && parsed->if_object() ? parsed->if_object()->find("replayQueries") : nullptr;
    if (listed == nullptr || !listed->if_array()) return {answer.body};
    std::vector<std::string> out;
    for (const core::json::Value& entry : *listed->if_array()) {
      const core::json::Object& e = *entry.if_object();
      const auto word = [&](const char* key) { return *e.find(key)->if_bool() ? std::string("yes") : std::string("no"); };
      out.push_back(std::to_string(*e.find("replayQueryId")->if_unsigned()) + ":" + word("canAlter") + "/" +
                    word("canDelete"));
    }
    return out;
  }
  RouteWorld world;
};

constexpr std::uint64_t kCreator = 21;
constexpr std::uint64_t kAdmin = 30;
constexpr std::uint64_t kReplayDataset = 2;
constexpr std::uint64_t kPlainDataset = 5;

inline ServerSettings one_permit_settings() {
  ServerSettings settings = web_home_settings();
  settings.tenant_request_permits = 1;
  settings.tenant_permit_wait = std::chrono::seconds(0);
  return settings;
}

/// Sales (dataset 1), four replay queries named Monthly in the folders Sales, "Q1 sales", 2024 and
/// none (ids 1 to 4; the last answers other columns), the replay dataset 2 reading replay 1, and
/// the plain query dataset 5.
struct ReplayRouteWorld {
  explicit ReplayRouteWorld(ServerSettings settings = web_home_settings()) : world(std::move(settings)) {
    Seed(world, kWorkspace, kCreator)
        .dataset("Sales", {"Region:text", "Amount:number"},
                 {R"({"Region":"North","Amount":5})", R"({"Region":"East","Amount":2})"});
    const std::string body = "AS BEGIN SELECT [Region], [Amount] FROM [Sales] WHERE [Region] = @region END";
    script("CREATE REPLAY Sales.[Monthly] (@region TEXT = 'North') " + body);
    script("CREATE REPLAY [Q1 sales].[Monthly] (@region TEXT = 'North') " + body);
    script("CREATE REPLAY [2024].[Monthly] (@region TEXT = 'North') " + body);
    script("CREATE REPLAY [Monthly] AS BEGIN SELECT [Amount], [Region] AS [Area] FROM [Sales] END");
    const core::test::HttpAnswer made =
        create(R"({"name":"Monthly","replay":{"replayQueryId":1,"args":[{"name":"@region","kind":"fixed",)"
               R"("value":"East"}]}})");
    EXPECT_EQ(made.status, 200) << made.body;
    Seed(world, kWorkspace).catalog([](core::Catalog& c) { c.next_dataset_id = kPlainDataset; });
    const core::test::HttpAnswer plain = create(R"({"name":"Plain","text":"SELECT [Region] FROM [Sales]"})");
    EXPECT_EQ(plain.status, 200) << plain.body;
    world.engine_clock->advance(1500ms);
  }

  void script(std::string text) {
    core::Principal creator;
    creator.user_id = kCreator;
    creator.memberships = {member_of(kWorkspace, AccountRole::Editor, true)};
    auto ran = world.run(run_query_text(QueryTextRun{.time_limit = 60s,
                                                     .state = world.state,
                                                     .person = creator,
                                                     .text = std::move(text),
                                                     .workspace_id = kWorkspace,
                                                     .time_zone = std::nullopt,
                                                     .result_set = 1,
                                                     .monotonic = world.platform_clock,
                                                     .scope = std::nullopt}));
    ASSERT_FALSE(ran) << "a CREATE REPLAY has no result set";
    ASSERT_EQ(ran.error().message, "the query has no result set 1");
  }

  Headers creator() { return world.person(kCreator, {member_of(kWorkspace, AccountRole::Editor, true)}); }
  Headers admin() { return world.person(kAdmin, {member_of(kWorkspace, AccountRole::Admin)}); }

  core::test::HttpAnswer create(std::string body) {
    return world.http("POST", "/v1/query-datasets?owner=7", with_json(creator()), std::move(body));
  }
  core::test::HttpAnswer put(std::string body, std::uint64_t dataset = kReplayDataset, bool preview = false,
                             Headers headers = {}) {
    if (headers.empty()) headers = admin();
    return world.http("PUT",
                      "/v1/datasets/" + std::to_string(dataset) + "/replay?owner=7" + (preview ? "&preview=true" : ""),
                      with_json(std::move(headers)), std::move(body));
  }

  std::string schema_path() const { return engine::dataset_schema_path(kWorkspace, kReplayDataset); }
  std::string schema_text() const { return world.file(schema_path()).value_or("?"); }
  /// A member of the stored schema, compact; "absent" when missing.
  std::string schema_member(std::string_view key) const {
    const auto parsed = core::json::parse_value(schema_text());
    const core::json::Value* found = parsed && parsed->if_object() ? parsed->if_object()->find(key) : nullptr;
    return found == nullptr ? "absent" : core::json::to_compact(*found);
  }
  /// The messages of the replay source edits in the run log, in the order written.
  std::vector<std::string> replay_edits() {
    std::vector<core::RunLog> logs;
    const auto listed = world.run(world.state.engine->store().list_objects(std::string("u7/runs"))).value();
    for (const auto& entry : listed) {
      const auto read = world.run(store::get_json<core::RunLog>(world.state.engine->store(), entry.path));
      if (read && *read && (*read)->document.source == "replay") logs.push_back((*read)->document);
    }
    std::ranges::sort(logs, {}, &core::RunLog::started_at);
    std::vector<std::string> out;
    for (const core::RunLog& log : logs)
      out.push_back(log.message + " by " + std::to_string(log.user_id) + " " +
                    (log.kind == core::RunKind::Edit ? "edit" : "?"));
    return out;
  }

  RouteWorld world;
};


}  // namespace tabrix::api::test::replay_worlds
