#pragma once
// The local API and the desktop state in this process on one manual clock, with a connection to the
// process's PostgreSQL and kept copies of its tables refreshed every minute: for the refresh loop's
// tests and its benchmark.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <regex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "platform/host_resolver.hpp"
#include "platform/random.hpp"
#include "qvr-desktop-core/background/refresh_loop.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "tabrix-core/json/value.hpp"
#include "qvr-local-api/local_api.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/datasets/dataset_binding.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace tabrix::server {
namespace scheduled_refresh_testing {

namespace desktop = qvr::desktop;
namespace platform = qvr::platform;
using core::test::PostgreSqlServer;
using core::test::TestCertificates;
using store::test::run_on;

/// The local API and the desktop state in this process on one manual clock, the refresh loop
/// spawned on its runtime, and a connection "pg" to the process's PostgreSQL whose password the
/// memory credential store keeps for `account`.
struct ScheduledRefreshWorld {
  /// `pool_threads`: the blocking pool's threads (the program's count for a measure of its speed).
  explicit ScheduledRefreshWorld(std::size_t pool_threads = 2)
      : pool(std::make_shared<platform::BlockingPool>(pool_threads)) {
    clock->set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'772'618'400));  // 2026-03-04T10:00Z
    qvr::local_api::LocalApiConfig config;
    config.server.data_folder = folder.path() / "data";
    config.start_sync = [](qvr::local_api::LocalApi&, std::uint64_t, std::filesystem::path)
        -> std::expected<platform::WatchSender<bool>, std::string> { return platform::WatchSender<bool>(false); };
    config.run_maintenance = [](std::chrono::nanoseconds, platform::WatchReceiver<bool>,
                                std::weak_ptr<qvr::local_api::LocalApi>) -> boost::asio::awaitable<void> { co_return; };
    auto started = run_on(io, qvr::local_api::start_local_api(std::move(config),
                                                              api::ServerRuntime{io.get_executor(), pool, clock, clock}));
    if (!started) throw std::runtime_error(started.error().to_string());
    local = std::move(*started);
    state = desktop::DesktopState::open({folder.path() / "data", "", local, clock});
    resolver->set("localhost", {boost::asio::ip::make_address("127.0.0.1")});
    auto made = std::make_shared<desktop::RefreshServices>();
    made->credentials = credentials;
    made->import = qvr::connect::ImportRunServices{clock, platform::secure_token_source(),
                                                   qvr::connect::ConnectOptions{resolver, {}}};
    services = made;
  }
  ~ScheduledRefreshWorld() {
    (void)run_on(io, qvr::local_api::shutdown_local_api(local));
    io.restart();
    io.run();
  }

  engine::Engine& engine() const { return *local->engine(); }

  /// Connection "pg" of `tenant`, its password kept for `account`.
  void put_connection(std::uint64_t tenant, std::uint64_t account) {
    PostgreSqlServer& pg = PostgreSqlServer::tls();
    core::Connection c;
    c.connection_id = "pg";
    c.name = "Sales database";
    c.owner = core::LibraryOwner{tenant};
    c.settings.source_type = core::SourceType::PostgreSql;
    c.settings.host = "localhost";
    c.settings.port = pg.port();
    c.settings.database = pg.database();
    c.settings.tls.mode = "strict";
    c.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
    c.credential = core::PasswordCredential{pg.superuser()};
    auto saved = run_on(io, engine::save_desktop_connection(engine(), tenant, "pg", std::move(c), std::nullopt));
    if (!saved) throw std::runtime_error(saved.error().to_string());
    if (!credentials->write(desktop::kCredentialService, desktop::connection_secret_entry("pg", account),
                            platform::SecretBytes(pg.password())))
      throw std::runtime_error("the password could not be kept");
  }
  /// An empty dataset of `tenant` bound as a kept copy of `table`, refreshed every minute.
  std::uint64_t scheduled_dataset(std::uint64_t tenant, const std::string& table) {
    core::DatasetInput input;
    input.name = table;
    input.fields = {{"id", core::FieldType::Number}, {"region", core::FieldType::Text},
                    {"amount", core::FieldType::Number}};
    auto created = run_on(io, engine::create_dataset(engine(), tenant, 0, 1, std::move(input)));
    if (!created) throw std::runtime_error(created.error().to_string());
    core::DatasetBinding binding;
    binding.mode = core::BindingMode::Kept;
    binding.workspace_id = tenant;
    binding.dataset_id = created->dataset_id;
    core::QuerySource source;
    source.connection = core::LocalConnection{"pg", std::nullopt};
    source.query.object = core::ObjectRef{"public." + table, core::ObjectKind::Table};
    source.query.columns = {"id", "region", "amount"};
    binding.source = std::move(source);
    binding.refresh_schedule = core::refresh::Interval{15};
    auto bound = run_on(io, engine::set_dataset_binding(engine(), tenant, created->dataset_id, std::move(binding)));
    if (!bound) throw std::runtime_error(bound.error().to_string());
    // Then every minute, shorter than a binding may be set to: the pass takes what is stored.
    auto every_minute = run_on(io, engine::update_dataset_schema(
                                       engine(), tenant, created->dataset_id,
                                       [](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
                                         schema.binding.refresh_schedule = core::refresh::Interval{1};
                                         return {};
                                       }));
    if (!every_minute) throw std::runtime_error(every_minute.error().to_string());
    return created->dataset_id;
  }
  /// Moves both clocks by `d` and runs one pass of the loop, as it runs them once its wait ends.
  std::vector<core::RunLog> pass_after(std::chrono::seconds d, std::uint64_t tenant, std::uint64_t dataset) {
    clock->advance(d);
    run_on(io, desktop::run_refresh_pass(*state, *services, tables));
    return runs_of(tenant, dataset);
  }
  /// The dataset's refresh runs, newest first.
  std::vector<core::RunLog> runs_of(std::uint64_t tenant, std::uint64_t dataset) {
    auto listed = run_on(io, engine::list_runs(engine(), tenant, engine::RunFilter{dataset, std::nullopt, 50}));
    std::vector<core::RunLog> runs;
    for (core::RunLog& run : listed.value())
      if (run.kind == core::RunKind::Refresh) runs.push_back(std::move(run));
    return runs;
  }
  /// As above with the runtime run by `threads` threads at once, as the program runs it, so that
  /// the read, the upload and the import's own work meet on threads as they do there.
  std::vector<core::RunLog> pass_after(std::chrono::seconds d, std::uint64_t tenant, std::uint64_t dataset,
                                       unsigned threads) {
    clock->advance(d);
    std::exception_ptr failure;
    boost::asio::co_spawn(io, desktop::run_refresh_pass(*state, *services, tables), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.restart();
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { io.run(); });
    io.run();
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
    return runs_of(tenant, dataset);
  }
  /// The body of the answer to `text` run in a new query session of `tenant`, sent to the local API
  /// over HTTP as the Workbench sends it.
  std::string qvql_answer(std::uint64_t tenant, const std::string& text) {
    const qvr::connect::ApiClient client = state->local_api_client();
    const std::string owner = "?owner=" + std::to_string(tenant);
    auto opened = run_on(io, qvr::connect::await_api_reply(
                                 client, qvr::connect::local_api_request(client, "POST", "query/sessions" + owner)));
    if (!opened) return "no session: " + opened.error().message;
    const core::json::Object* session = opened->if_object();
    const core::json::Value* id = session == nullptr ? nullptr : session->find("sessionId");
    const std::optional<std::string_view> id_text = id == nullptr ? std::nullopt : id->if_text();
    if (!id_text) return "no session id";
    platform::HttpRequest run = qvr::connect::local_api_request(client, "POST", "query" + owner);
    run.header("content-type", "application/json");
    run.text_body(R"({"sessionId":")" + std::string(*id_text) + R"(","text":")" + text + R"("})");
    auto answer = run_on(io, client.http->send(std::move(run), client.limits));
    if (!answer) return "no answer";
    // The time the script took is the only part of the answer that differs from run to run.
    return std::to_string(answer->status) + " " +
           std::regex_replace(answer->body, std::regex(R"("elapsedMs":\d+)"), R"("elapsedMs":_)");
  }
  core::RefreshState refresh_state(std::uint64_t tenant, std::uint64_t dataset) {
    return run_on(io, engine::read_refresh_doc(engine(), tenant, dataset)).value();
  }

  boost::asio::io_context io;
  std::shared_ptr<platform::BlockingPool> pool;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  core::test::TempFolder folder;
  std::shared_ptr<qvr::local_api::LocalApi> local;
  std::shared_ptr<desktop::DesktopState> state;
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_memory_credential_store();
  std::shared_ptr<platform::MapHostResolver> resolver = std::make_shared<platform::MapHostResolver>();
  std::shared_ptr<const desktop::RefreshServices> services;
  desktop::RefreshTables tables;
};

void scheduled_refresh_table(const std::string& name, int first, int last) {
  PostgreSqlServer::tls().sql_or_throw("CREATE TABLE IF NOT EXISTS public." + name +
                                       " (id integer PRIMARY KEY, region text NOT NULL, amount integer NOT NULL);\n"
                                       "INSERT INTO public." + name + " SELECT i, 'r' || (i % 3), i FROM generate_series(" +
                                       std::to_string(first) + ", " + std::to_string(last) + ") AS i;");
}


}  // namespace scheduled_refresh_testing
}  // namespace tabrix::server
