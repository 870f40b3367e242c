#pragma once
// The shell as its background runner and "Refresh now" see it: the local API and the desktop state
// in this process on one manual clock, `App` over them with the fake window system (its tray
// built) and the runtime on a thread of its own, and the connection "pg" to the process's
// PostgreSQL, its password kept for the profile (an owner of library 7), in the computer tenant
// and in library 7.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontend_assets.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/state/signin_slot.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "shell/tray/tray.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/datasets/dataset_binding.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::test {

/// The library the world opens beside the computer tenant.
inline constexpr std::uint64_t kLibrary = 7;

class BackgroundWorld {
 public:
  BackgroundWorld() {
    namespace core = tabrix::core;
    clock_->set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'772'618'400));  // 2026-03-04T10:00Z
    runner_ = std::thread([this] { io_.run(); });
    qvr::local_api::LocalApiConfig config;
    config.server.data_folder = data_;
    // No library syncs and no maintenance: the runner's wait is then the only one on the clock.
    config.start_sync = [](qvr::local_api::LocalApi&, std::uint64_t, std::filesystem::path)
        -> std::expected<platform::WatchSender<bool>, std::string> { return platform::WatchSender<bool>(false); };
    config.run_maintenance = [](std::chrono::nanoseconds, platform::WatchReceiver<bool>,
                                std::weak_ptr<qvr::local_api::LocalApi>) -> boost::asio::awaitable<void> { co_return; };
    auto started = run(qvr::local_api::start_local_api(std::move(config),
                                                       tabrix::api::ServerRuntime{io_.get_executor(), pool_, clock_, clock_}));
    if (!started) throw std::runtime_error(started.error().to_string());
    api_ = std::move(*started);
    desktop_ = desktop::DesktopState::open(desktop::DesktopStateOptions{data_, "", api_, clock_});
    handle_ = std::make_shared<testing::FakeAppHandle>(build_shell_context(frontend_assets()).config.windows);
    auto app = std::make_shared<App>();
    app->desktop = desktop_;
    app->local_api = api_;
    app->credentials = credentials_;
    app->signin_slot = std::make_shared<SigninSlot>();
    app->handle = handle_;
    app->runtime = program_runtime(io_.get_executor(), pool_);
    app_ = std::move(app);
    registry_.register_app(app_);
    if (!build_tray(registry_, *handle_, build_shell_context(frontend_assets())))
      throw std::runtime_error("the fake's tray was not built");
    // A profile with a membership of the library, whose reads run under its account.
    core::Identity profile;
    profile.user_id = 42;
    profile.name = "Ann";
    core::WorkspaceAccess sales;
    sales.workspace_id = kLibrary;
    sales.name = "Sales";
    sales.role = core::AccountRole::Owner;
    profile.workspaces = {sales};
    (void)desktop_->identity_set(profile);
    auto opened = run(api_->open_library("Sales", folder_.path() / "library", kLibrary));
    if (!opened) throw std::runtime_error("library 7 did not open: " + opened.error().message);
    for (const std::uint64_t tenant : {core::kComputerTenant, kLibrary}) put_connection(tenant);
    handle_->clear_log();
  }
  ~BackgroundWorld() {
    stop_.request_stop();
    (void)run(qvr::local_api::shutdown_local_api(api_));
    app_.reset();
    work_.reset();
    runner_.join();
  }
  BackgroundWorld(const BackgroundWorld&) = delete;
  BackgroundWorld& operator=(const BackgroundWorld&) = delete;

  /// Runs `work` on the runtime and waits for its end.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }
  /// Waits until the runtime has run what was queued on it before.
  void settle() { boost::asio::post(io_, boost::asio::use_future).get(); }

  /// A dataset `name` of `tenant` kept from the table public.`table` through "pg", with no
  /// schedule, or refreshed every minute (shorter than a binding may be set to: the runner takes
  /// what is stored).
  std::uint64_t kept_dataset(std::uint64_t tenant, const std::string& table, bool scheduled) {
    namespace core = tabrix::core;
    core::DatasetInput input;
    input.name = table + " " + std::to_string(++made_);
    input.fields = {{"id", core::FieldType::Number}, {"region", core::FieldType::Text},
                    {"amount", core::FieldType::Number}};
    auto created = run(tabrix::engine::create_dataset(engine(), tenant, 0, 1, std::move(input)));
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
    if (scheduled) binding.refresh_schedule = core::refresh::Interval{15};
    auto bound = run(tabrix::engine::set_dataset_binding(engine(), tenant, created->dataset_id, std::move(binding)));
    if (!bound) throw std::runtime_error(bound.error().to_string());
    if (scheduled) change_binding(tenant, created->dataset_id, [](core::DatasetBinding& b) {
      b.refresh_schedule = core::refresh::Interval{1};
    });
    return created->dataset_id;
  }
  /// Changes the stored binding of a dataset as `change` says, past the binding's own checks.
  template <class F>
  void change_binding(std::uint64_t tenant, std::uint64_t dataset, F change) {
    auto changed = run(tabrix::engine::update_dataset_schema(
        engine(), tenant, dataset,
        [&](tabrix::core::DatasetSchema& schema) -> std::expected<void, tabrix::engine::EngineError> {
          change(schema.binding);
          return {};
        }));
    if (!changed) throw std::runtime_error(changed.error().to_string());
  }
  /// The dataset's refresh runs, newest first.
  std::vector<tabrix::core::RunLog> runs_of(std::uint64_t tenant, std::uint64_t dataset) {
    auto listed = run(tabrix::engine::list_runs(engine(), tenant, tabrix::engine::RunFilter{dataset, std::nullopt, 50}));
    std::vector<tabrix::core::RunLog> runs;
    for (tabrix::core::RunLog& entry : listed.value())
      if (entry.kind == tabrix::core::RunKind::Refresh) runs.push_back(std::move(entry));
    return runs;
  }

  [[nodiscard]] tabrix::engine::Engine& engine() const { return *api_->engine(); }
  [[nodiscard]] desktop::DesktopState& desktop() { return *desktop_; }
  [[nodiscard]] testing::FakeAppHandle& handle() { return *handle_; }
  [[nodiscard]] const std::shared_ptr<const App>& app() const { return app_; }
  [[nodiscard]] platform::ManualClock& clock() { return *clock_; }
  [[nodiscard]] const std::shared_ptr<platform::ManualClock>& shared_clock() const { return clock_; }
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }
  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  [[nodiscard]] std::filesystem::path settings_file() const { return data_ / "settings.json"; }

 private:
  void put_connection(std::uint64_t tenant) {
    namespace core = tabrix::core;
    core::test::PostgreSqlServer& pg = core::test::PostgreSqlServer::tls();
    core::Connection c;
    c.connection_id = "pg";
    c.name = "Sales database";
    c.owner = core::LibraryOwner{tenant};
    c.settings.source_type = core::SourceType::PostgreSql;
    c.settings.host = "localhost";
    c.settings.port = pg.port();
    c.settings.database = pg.database();
    c.settings.tls.mode = "strict";
    c.settings.tls.ca_pem = core::test::TestCertificates::get().ca().cert_pem;
    c.credential = core::PasswordCredential{pg.superuser()};
    auto saved = run(tabrix::engine::save_desktop_connection(engine(), tenant, "pg", std::move(c), std::nullopt));
    if (!saved) throw std::runtime_error(saved.error().to_string());
    if (!credentials_->write(desktop::kCredentialService, desktop::connection_secret_entry("pg", desktop_->current_account_number()),
                             platform::SecretBytes(pg.password())))
      throw std::runtime_error("the password could not be kept");
  }

  tabrix::core::test::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<platform::BlockingPool> pool_ = std::make_shared<platform::BlockingPool>(2);
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::CredentialStore> credentials_ = platform::make_memory_credential_store();
  std::shared_ptr<qvr::local_api::LocalApi> api_;
  std::shared_ptr<desktop::DesktopState> desktop_;
  std::shared_ptr<testing::FakeAppHandle> handle_;
  std::shared_ptr<const App> app_;
  AppRegistry registry_;
  std::stop_source stop_;
  int made_ = 0;
};

}  // namespace qvr::shell::test
