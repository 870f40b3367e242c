// The import command's refresh-state update in process, reading a table of the TLS PostgreSQL,
// with a store in front of the library's that sees every save of "refresh.json" carrying the
// read's start and can play another writer changing the document first: a state that the import
// itself already moved to the read's start is not written again, and one changed before every
// save ends the update after eight attempts while the rows stay and the run is recorded. Another
// store makes the dataset a query dataset as its binding is stored, so that the jobs document shows
// whether the moved start brought the jobs in step: once it is written, and not when it is not.
// A recording proxy between the command and the local API shows the order of its requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/shell_world.hpp"
#include "sales_source.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/recording_proxy.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell::import_run_state_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace store = tabrix::store;
using tabrix::core::test::HttpClient;
using tabrix::core::test::HttpRequest;
using tabrix::core::test::PostgreSqlServer;
using test::ShellWorld;

/// The zone of the import's read: its start is written with this offset, which the engine's own
/// writes of the state (in the binding's zone, UTC) never carry.
constexpr std::string_view kReadZone = "Asia/Kolkata";
constexpr std::string_view kReadOffset = "+05:30";

/// Another writer that makes the dataset a query dataset while the import stores its binding: at
/// the first read of the refresh state after the save of a schema carrying "importedAt", the schema
/// gains a query definition, in the store and in the engine's cache. It notes in order that
/// moment ("planted"), each save of the refresh state carrying `marker` ("refresh") and each use of
/// the jobs document ("jobs"), which only a jobs sync reads or writes.
class QueryDefinitionPlanter final : public store::ForwardingStore {
 public:
  QueryDefinitionPlanter(std::shared_ptr<store::ObjectStore> inner, tabrix::engine::Engine& engine,
                         std::uint64_t tenant, std::uint64_t dataset, std::string_view marker)
      : ForwardingStore("QueryDefinitionPlanter", std::move(inner)),
        engine_(engine),
        tenant_(tenant),
        dataset_(dataset),
        schema_(tabrix::engine::dataset_schema_path(tenant, dataset)),
        refresh_(tabrix::engine::dataset_refresh_path(tenant, dataset)),
        jobs_(tabrix::engine::tenant_jobs_path(tenant)),
        marker_(marker) {}

  std::expected<store::PutResult, store::ObjectStoreError> put(const store::ObjectPath& path, std::string_view bytes,
                                                               const store::PutMode& mode) override {
    const std::string_view at = path.as_str();
    if (at == jobs_) note("jobs");
    if (at == refresh_ && bytes.find(marker_) != std::string_view::npos) note("refresh");
    auto put = ForwardingStore::put(path, bytes, mode);
    if (at == schema_ && bytes.find("\"importedAt\"") != std::string_view::npos) armed_ = true;
    return put;
  }

  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    const std::string_view at = path.as_str();
    if (at == jobs_) note("jobs");
    if (at == refresh_ && armed_.exchange(false)) plant();
    return ForwardingStore::get(path, options);
  }

  /// What happened after the query definition was planted, in order; "(not planted)" before.
  [[nodiscard]] std::vector<std::string> after_planting() const {
    std::lock_guard lock(mutex_);
    const auto planted = std::find(notes_.begin(), notes_.end(), "planted");
    if (planted == notes_.end()) return {"(not planted)"};
    return {planted + 1, notes_.end()};
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(what));
  }

  void plant() {
    const auto path = store::ObjectPath::from_text(schema_);
    auto stored = inner().get(path, store::GetOptions{});
    if (!stored) {
      ADD_FAILURE() << "the schema could not be read";
      return;
    }
    auto schema = store::decode_json<core::DatasetSchema>(schema_, stored->bytes);
    if (!schema) {
      ADD_FAILURE() << "the schema could not be decoded";
      return;
    }
    core::QueryDefinition definition;
    definition.text = "SELECT 1";
    definition.owner_user_id = 42;
    schema->query_definition = std::move(definition);
    if (!inner().put(path, store::encode_json(*schema), store::PutMode::overwrite())) {
      ADD_FAILURE() << "the schema could not be written";
      return;
    }
    tabrix::engine::ttl_cache_put(engine_, tenant_, dataset_, std::make_shared<const core::DatasetSchema>(*schema));
    note("planted");
  }

  tabrix::engine::Engine& engine_;
  std::uint64_t tenant_;
  std::uint64_t dataset_;
  std::string schema_;
  std::string refresh_;
  std::string jobs_;
  std::string_view marker_;
  std::atomic<bool> armed_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
};

/// Another writer of one document: it counts the saves of `path` that carry `marker` and, before
/// each conditional one while it has changes left, writes some other state under the saver.
class RefreshWriter final : public store::ForwardingStore {
 public:
  RefreshWriter(std::shared_ptr<store::ObjectStore> inner, std::string path, std::string_view marker, int changes)
      : ForwardingStore("RefreshWriter", std::move(inner)), path_(std::move(path)), marker_(marker), left_(changes) {}

  std::expected<store::PutResult, store::ObjectStoreError> put(const store::ObjectPath& path, std::string_view bytes,
                                                               const store::PutMode& mode) override {
    if (path.as_str() == path_ && bytes.find(marker_) != std::string_view::npos) {
      ++saves_;
      if (!std::holds_alternative<store::PutMode::Overwrite>(mode.how) && left_.fetch_sub(1) > 0) {
        const std::string other = R"({"lastMessage":"changed by another writer )" + std::to_string(saves_) + R"("})";
        (void)inner().put(path, other, store::PutMode::overwrite());
      }
    }
    return ForwardingStore::put(path, bytes, mode);
  }

  /// Saves carrying the marker, changed under or not.
  [[nodiscard]] int saves() const { return saves_.load(); }

 private:
  std::string path_;
  std::string_view marker_;
  std::atomic<int> saves_{0};
  std::atomic<int> left_;
};

struct StateReply {
  int status = 0;
  std::string body;
};

/// The request `method` of "/v1/{path}" in workspace `owner` to the world's local API.
StateReply state_api(ShellWorld& world, std::string method, const std::string& path, std::uint64_t owner,
                     std::string body = {}) {
  HttpClient client(world.api().port());
  auto answer = client.exchange(HttpRequest{std::move(method),
                                            "/v1/" + path + (path.find('?') == std::string::npos ? "?" : "&") +
                                                "owner=" + std::to_string(owner),
                                            {{"authorization", "Bearer " + world.api().launch_key()},
                                             {"origin", std::string(ShellWorld::kDesktopOrigin)},
                                             {"x-requested-with", "qzd"},
                                             {"content-type", "application/json"}},
                                            std::move(body)});
  if (!answer) return {0, "(no answer)"};
  return {answer->status, answer->body};
}

core::Query state_query(const std::string& table) {
  core::Query query;
  query.object = core::ObjectRef{"public." + table, core::ObjectKind::Table};
  query.columns = {"id", "region", "amount"};
  return query;
}

/// A kept binding of `table` (no zone of its own) on dataset `dataset` of `owner`, incremental
/// unless `replace`.
core::DatasetBinding state_binding(const std::string& table, std::uint64_t owner, std::uint64_t dataset,
                                   bool replace = false) {
  core::DatasetBinding binding;
  binding.workspace_id = owner;
  binding.dataset_id = dataset;
  core::QuerySource source;
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query = state_query(table);
  binding.source = std::move(source);
  if (!replace) binding.reload = core::IncrementalRule{std::nullopt, core::ReloadKeys{{"id"}}, std::nullopt};
  return binding;
}

/// A new dataset `name` of `owner` bound to `table`, by the replace rule when `replace`; its id, or 0.
std::uint64_t state_dataset(ShellWorld& world, std::uint64_t owner, const std::string& table, bool replace,
                            const std::string& name = "Incremental") {
  const StateReply made = state_api(
      world, "PUT", "datasets/0", owner,
      R"({"name":")" + name + R"(","fields":[{"name":"id","type":"number"},{"name":"region","type":"text"},{"name":"amount","type":"number"}]})");
  std::smatch id;
  if (made.status != 200 || !std::regex_search(made.body, id, std::regex(R"("datasetId":(\d+))"))) {
    ADD_FAILURE() << made.body;
    return 0;
  }
  const std::uint64_t dataset = std::stoull(id[1]);
  const StateReply bound = state_api(world, "PUT", "datasets/" + id[1].str() + "/binding", owner,
                                     store::encode_json(state_binding(table, owner, dataset, replace)));
  EXPECT_EQ(bound.status, 200) << bound.body;
  return dataset;
}

/// The incremental import of `table` into `dataset` of `owner` with the incremental binding, read in
/// `kReadZone`.
std::string state_import_args(const PostgreSqlServer& pg, std::uint64_t owner, const std::string& table,
                              std::uint64_t dataset) {
  core::Query query = state_query(table);
  query.time_zone = std::string(kReadZone);
  return R"({"job":{"connection":)" + test::sales_source_connection(pg) + R"(,"tenant":)" + std::to_string(owner) +
         R"(,"query":)" + store::encode_json(query) + R"(,"target":{"kind":"existing","datasetId":)" +
         std::to_string(dataset) + R"(,"reload":{"kind":"incremental","keys":{"fields":["id"]}}},"binding":)" +
         store::encode_json(state_binding(table, owner, dataset)) + R"(},"onProgress":"qvr-channel:1"})";
}

/// A writer of `path` in front of `owner`'s store.
std::shared_ptr<RefreshWriter> state_writer(ShellWorld& world, std::uint64_t owner, std::string path,
                                            std::string_view marker, int changes) {
  const auto& router = world.api().server().router();
  auto writer = std::make_shared<RefreshWriter>(
      router->route(store::ObjectPath::from_text("u" + std::to_string(owner) + "/x")), std::move(path), marker,
      changes);
  router->mount(owner, writer);
  return writer;
}

/// The planter of a query definition in front of `owner`'s store, watching for the read's start.
std::shared_ptr<QueryDefinitionPlanter> state_planter(ShellWorld& world, std::uint64_t owner, std::uint64_t dataset) {
  const auto& router = world.api().server().router();
  auto planter = std::make_shared<QueryDefinitionPlanter>(
      router->route(store::ObjectPath::from_text("u" + std::to_string(owner) + "/x")), *world.api().engine(), owner,
      dataset, kReadOffset);
  router->mount(owner, planter);
  return planter;
}

/// The writer of the dataset's refresh state, watching the saves that carry the read's start.
std::shared_ptr<RefreshWriter> state_refresh_writer(ShellWorld& world, std::uint64_t owner, std::uint64_t dataset,
                                                    int changes) {
  return state_writer(world, owner, tabrix::engine::dataset_refresh_path(owner, dataset), kReadOffset, changes);
}

void state_sign_in(ShellWorld& world, const PostgreSqlServer& pg) {
  EXPECT_EQ(world.call("identity_set",
                       R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                       R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false}]}})")
                .kind,
            IpcAnswerKind::Success);
  EXPECT_EQ(world.call("library_open", R"({"workspaceId":7})").kind, IpcAnswerKind::Success);
  EXPECT_EQ(world.call("secret_set", R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}"),
            test::success("null"));
}

TEST(ImportRunState, AReloadStartTheImportAlreadyMovedIsNotWrittenAgain) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_state_same", 5);
  ShellWorld world(true, std::nullopt, true);
  state_sign_in(world, pg);
  // A dataset that reloads incrementally already: the import itself moves its start.
  const std::uint64_t computer = core::kComputerTenant;
  const std::uint64_t dataset = state_dataset(world, computer, "import_run_state_same", false);
  const auto writer = state_refresh_writer(world, computer, dataset, 0);
  // Were it written, the state of a query dataset would bring the jobs in step.
  const auto planter = state_planter(world, computer, dataset);

  const IpcAnswer answer = world.call("import_run", state_import_args(pg, computer, "import_run_state_same", dataset));
  ASSERT_EQ(answer.kind, IpcAnswerKind::Success) << answer.body;
  EXPECT_EQ(writer->saves(), 0);
  EXPECT_EQ(planter->after_planting(), std::vector<std::string>{});
  const auto outcome = json::parse_value(answer.body);
  const auto started = core::parse_rfc3339_utc(outcome->if_object()->find_text("readStartedAt").value_or(""));
  const auto refresh = json::parse_value(
      state_api(world, "GET", "datasets/" + std::to_string(dataset) + "/refresh", computer).body);
  const auto since = core::parse_rfc3339_utc(refresh->if_object()->find_text("reloadSinceAt").value_or(""));
  ASSERT_TRUE(started && since);
  EXPECT_EQ(*since, *started);
}

TEST(ImportRunState, AMovedReloadStartOfAQueryDatasetBringsTheJobsInStep) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_state_jobs", 4);
  ShellWorld world(true, std::nullopt, true);
  state_sign_in(world, pg);
  // A dataset that gains the incremental rule with the import's binding, so this command moves
  // the start after the binding's own changes were done.
  const std::uint64_t computer = core::kComputerTenant;
  const std::uint64_t dataset = state_dataset(world, computer, "import_run_state_jobs", true);
  const auto planter = state_planter(world, computer, dataset);

  const IpcAnswer answer = world.call("import_run", state_import_args(pg, computer, "import_run_state_jobs", dataset));
  ASSERT_EQ(answer.kind, IpcAnswerKind::Success) << answer.body;
  const std::vector<std::string> after = planter->after_planting();
  const auto moved = std::find(after.begin(), after.end(), "refresh");
  ASSERT_NE(moved, after.end()) << ::testing::PrintToString(after);
  EXPECT_EQ(std::count(after.begin(), after.end(), "refresh"), 1) << ::testing::PrintToString(after);
  EXPECT_NE(std::find(moved, after.end(), "jobs"), after.end()) << ::testing::PrintToString(after);
}

TEST(ImportRunState, AStateChangedBeforeEverySaveAnswersVersionAndTheRunIsRecordedWithIt) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_state_busy", 6);
  ShellWorld world(true, std::nullopt, true);
  state_sign_in(world, pg);
  // A dataset that gains the incremental rule with the import's binding, so this command moves
  // the start.
  const std::uint64_t dataset = state_dataset(world, 7, "import_run_state_busy", true);
  const auto writer = state_refresh_writer(world, 7, dataset, 8);

  const std::string message = "the refresh state of dataset " + std::to_string(dataset) + " kept changing";
  EXPECT_EQ(world.call("import_run", state_import_args(pg, 7, "import_run_state_busy", dataset)),
            test::failure(R"({"code":"version","message":")" + message + R"("})"));
  EXPECT_EQ(writer->saves(), 8);
  const StateReply manifest = state_api(world, "GET", "datasets/" + std::to_string(dataset) + "/manifest", 7);
  EXPECT_NE(manifest.body.find(R"("recordCount":6)"), std::string::npos) << manifest.body;
  const StateReply runs = state_api(world, "GET", "runs?dataset=" + std::to_string(dataset), 7);
  EXPECT_NE(runs.body.find(R"("message":")" + message + R"(")"), std::string::npos) << runs.body;
  const StateReply refresh = state_api(world, "GET", "datasets/" + std::to_string(dataset) + "/refresh", 7);
  EXPECT_NE(refresh.body.find(R"("lastStatus":"failed","lastMessage":")" + message + R"(")"), std::string::npos)
      << refresh.body;
}

TEST(ImportRunState, AKeptDatasetWhoseReadFailsGetsNoBindingRequest) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_state_kept", 3);
  ShellWorld world(true, std::nullopt, true);
  state_sign_in(world, pg);
  const std::uint64_t dataset = state_dataset(world, 7, "import_run_state_kept", true);
  // Every binding request rewrites the schema; a failed read leaves nothing to store after it.
  const auto schema = state_writer(world, 7, tabrix::engine::dataset_schema_path(7, dataset), "", 0);
  pg.sql_or_throw("DROP TABLE public.import_run_state_kept;");
  const IpcAnswer answer = world.call("import_run", state_import_args(pg, 7, "import_run_state_kept", dataset));
  EXPECT_EQ(answer.kind, IpcAnswerKind::Failure);
  EXPECT_NE(answer.body.find("import_run_state_kept"), std::string::npos) << answer.body;
  EXPECT_EQ(schema->saves(), 0);
}

TEST(ImportRunState, OnlyAReadThroughDatasetGetsTheBindingBeforeItsRows) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_state_order", 3);
  // The command's requests to the local API pass the proxy; the test's own go straight there.
  std::unique_ptr<tabrix::core::test::RecordingProxy> proxy;
  ShellWorld world(true, std::nullopt, true, [&proxy](std::uint16_t port) {
    proxy = std::make_unique<tabrix::core::test::RecordingProxy>(port);
    return proxy->port();
  });
  state_sign_in(world, pg);
  const std::uint64_t kept = state_dataset(world, 7, "import_run_state_order", true);
  const std::uint64_t through = state_dataset(world, 7, "import_run_state_order", true, "Read through");
  core::DatasetBinding read_through = state_binding("import_run_state_order", 7, through, true);
  read_through.mode = core::BindingMode::ReadThrough;
  ASSERT_EQ(state_api(world, "PUT", "datasets/" + std::to_string(through) + "/binding", 7,
                      store::encode_json(read_through))
                .status,
            200);

  struct Case {
    std::uint64_t dataset;
    std::vector<std::string> order;
  } cases[] = {
      {kept, {"import", "binding"}},
      {through, {"binding", "import", "binding"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = proxy->requests().size();
    const IpcAnswer answer = world.call("import_run", state_import_args(pg, 7, "import_run_state_order", c.dataset));
    ASSERT_EQ(answer.kind, IpcAnswerKind::Success) << c.dataset << ": " << answer.body;
    // The rows and binding requests on the dataset, in the order the local API got them.
    const std::string prefix = "/v1/datasets/" + std::to_string(c.dataset) + "/";
    std::vector<std::string> order;
    const std::vector<tabrix::core::test::RecordedRequest> requests = proxy->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const std::string& target = requests[i].target;
      if (!target.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(target).substr(prefix.size());
      if (rest.starts_with("import?") && requests[i].method == "POST") order.emplace_back("import");
      if (rest.starts_with("binding?") && requests[i].method == "PUT") order.emplace_back("binding");
    }
    EXPECT_EQ(order, c.order) << c.dataset;
  }
}

TEST(ImportRunState, ABindingThatCannotBePutBackIsAWarningAndTheReadsErrorStillTheAnswer) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_state_back", 3);
  ShellWorld world(true, std::nullopt, true);
  state_sign_in(world, pg);
  const std::uint64_t dataset = state_dataset(world, 7, "import_run_state_back", true);
  core::DatasetBinding through = state_binding("import_run_state_back", 7, dataset, true);
  through.mode = core::BindingMode::ReadThrough;
  ASSERT_EQ(state_api(world, "PUT", "datasets/" + std::to_string(dataset) + "/binding", 7, store::encode_json(through))
                .status,
            200);
  // The switch before the read writes the schema; the put-back after it is refused.
  const auto& router = world.api().server().router();
  auto faults = std::make_shared<store::FaultInjectingStore>(router->route(store::ObjectPath::from_text("u7/x")));
  const std::string schema_path = tabrix::engine::dataset_schema_path(7, dataset);
  faults->add_hook({"putBack", schema_path, store::HookPoint::When::Before, store::HookPoint::Action::Fail, 1});
  router->mount(7, faults);
  pg.sql_or_throw("DROP TABLE public.import_run_state_back;");

  tabrix::core::trace::test::CaptureEvents events;
  const std::string args = state_import_args(pg, 7, "import_run_state_back", dataset);
  const IpcAnswer answer = world.call("import_run", args);
  EXPECT_EQ(answer.kind, IpcAnswerKind::Failure);
  EXPECT_NE(answer.body.find("import_run_state_back"), std::string::npos) << answer.body;
  std::vector<tabrix::core::trace::test::CapturedEvent> warnings;
  for (const auto& e : events.events()) {
    if (e.target == "qvr_shell::import_run") warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tabrix::core::trace::Level::Warn);
  EXPECT_EQ(warnings[0].message, "the old binding could not be put back after a failed read");
  EXPECT_EQ(warnings[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  ASSERT_EQ(warnings[0].values.size(), 3u);
  EXPECT_EQ(warnings[0].values[0], (std::variant<std::uint64_t, std::string>(std::uint64_t{7})));
  EXPECT_EQ(warnings[0].values[1], (std::variant<std::uint64_t, std::string>(dataset)));
  const std::string error = std::get<std::string>(warnings[0].values[2]);
  EXPECT_NE(error.find("injected fault"), std::string::npos) << error;
  // The dataset keeps the job's binding.
  const StateReply described = state_api(world, "GET", "datasets/" + std::to_string(dataset), 7);
  EXPECT_NE(described.body.find(R"("binding":{"mode":"kept")"), std::string::npos) << described.body;
}

}  // namespace
}  // namespace qvr::shell::import_run_state_test
