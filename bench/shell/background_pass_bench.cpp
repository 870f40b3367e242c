// One pass of the shell's background runner over 200 open libraries of 5 datasets each, every one
// a kept copy of a database read on an hourly schedule and none of them due (each ran a minute
// ago), on the shared file store in a temporary folder: the desktop core's pass with the shell's
// hook after it (a fresh background status and the tray tooltip, on a fake window system with its
// tray built). Measured in the same run against `run_due_refreshes` alone over the same tenants in
// the same order. Five rounds each, taking turns; prints each round, the medians, the ratio pass /
// reference against its goal (at most 1.05) and the pass's median against its own (under 1 s).

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "hourly_datasets.hpp"
#include "run_awaitable.hpp"
#include "shell/background/background_refresh.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/state/signin_slot.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "shell/tray/tray.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace engine = tabrix::engine;
namespace desktop = qvr::desktop;
using tabrix::bench::middle_value;
using tabrix::bench::run_until_answered;
using tabrix::bench::seconds_since;

constexpr std::uint64_t kLibraries = 200;
constexpr std::uint64_t kDatasetsEach = 5;
constexpr int kRounds = 5;
constexpr double kGoalSeconds = 1.0;
constexpr double kGoalRatio = 1.05;

/// The shell's pass, hook included.
asio::awaitable<bool> shell_pass(std::shared_ptr<const qvr::shell::App> app, const desktop::RefreshServices& services,
                                 desktop::RefreshTables& tables) {
  auto pass = qvr::shell::background_refresh_pass(std::move(app), services, tables);
  co_await std::move(pass);
  co_return true;
}

/// What the pass cannot do without: each tenant's scheduled pass, one after the other, in the
/// pass's order; how many tenants have a scheduled dataset.
asio::awaitable<std::uint64_t> due_refreshes_alone(desktop::DesktopState& state, const desktop::RefreshServices& services,
                                                   desktop::RefreshTables& tables, core::UtcDateTime now) {
  std::vector<std::uint64_t> tenants{core::kComputerTenant};
  const std::vector<std::uint64_t> open = state.host().list_open_libraries();
  tenants.insert(tenants.end(), open.begin(), open.end());
  std::uint64_t scheduled = 0;
  for (const std::uint64_t tenant : tenants) {
    const desktop::RefreshPassContext context{state, services, tables};
    // Named first: g++ 12 destroys a temporary handed to a coroutine's parameter twice.
    std::string computer("HOME/aaaaaaaaaaaa");
    std::string zone("UTC");
    auto pass = desktop::run_due_refreshes(context, tenant, std::move(computer), std::move(zone), now);
    scheduled += co_await std::move(pass) ? 1 : 0;
  }
  co_return scheduled;
}

}  // namespace

int main() {
  tabrix::core::test::TempFolder folder;
  asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(4);
  auto clock = std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{} +
                                                            std::chrono::seconds(1'772'618'400));
  auto files = tabrix::store::SharedFileStore::open(folder.path() / "libraries").value();
  tabrix::store::DocumentStore store =
      tabrix::store::DocumentStore::routed(std::make_shared<tabrix::store::TenantRouter>(files), pool);
  auto e = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, clock);

  const core::UtcDateTime now = engine::utc_now(*e);
  auto host = std::make_shared<desktop::testing::FakeLibraryHost>();
  host->engine_ = e;
  for (std::uint64_t library = 1; library <= kLibraries; ++library) {
    if (!tabrix::bench::write_hourly_tenant(io, *e, library, kDatasetsEach)) {
      std::printf("background_pass_bench: the catalog of library %llu could not be written\n",
                  static_cast<unsigned long long>(library));
      return 1;
    }
    host->put_open(library, folder.path() / "libraries" / std::to_string(library));
  }

  auto state = desktop::DesktopState::open({folder.path() / "data", "", host, clock});
  auto handle = std::make_shared<qvr::shell::testing::FakeAppHandle>();
  auto app = std::make_shared<qvr::shell::App>();
  app->desktop = state;
  app->credentials = qvr::platform::make_memory_credential_store();
  app->signin_slot = std::make_shared<qvr::shell::SigninSlot>();
  app->handle = handle;
  app->runtime = qvr::shell::program_runtime(io.get_executor(), pool);
  qvr::shell::AppRegistry registry;
  registry.register_app(app);
  if (!qvr::shell::build_tray(registry, *handle, qvr::shell::ShellContext{})) {
    std::printf("background_pass_bench: the fake's tray was not built\n");
    return 1;
  }
  const std::shared_ptr<const desktop::RefreshServices> services = qvr::shell::app_refresh_services(*app, clock);
  desktop::RefreshTables tables;

  // The first pass notes every library as scheduled and saves the settings once; the rounds after
  // it change nothing, as a minute's pass of a program that has run a while.
  (void)run_until_answered(io, shell_pass(app, *services, tables));
  if (state->background_settings().scheduled_libraries != kLibraries) {
    std::printf("background_pass_bench: the pass did not note the %llu libraries\n",
                static_cast<unsigned long long>(kLibraries));
    return 1;
  }

  std::vector<double> passes, references;
  for (int round = 0; round < kRounds; ++round) {
    handle->clear_log();
    auto start = std::chrono::steady_clock::now();
    (void)run_until_answered(io, shell_pass(app, *services, tables));
    passes.push_back(seconds_since(start));
    const bool hooked = handle->log_of("tooltip").size() == 1;
    start = std::chrono::steady_clock::now();
    const std::uint64_t scheduled = run_until_answered(io, due_refreshes_alone(*state, *services, tables, now));
    references.push_back(seconds_since(start));
    if (!hooked || scheduled != kLibraries) {
      std::printf("background_pass_bench: the hook did not set the tooltip or the reference saw %llu libraries\n",
                  static_cast<unsigned long long>(scheduled));
      return 1;
    }
    std::printf("round %d: pass with hook %.3f s, run_due_refreshes alone %.3f s\n", round + 1, passes.back(),
                references.back());
  }
  const double pass = middle_value(passes);
  const double reference = middle_value(references);
  const double ratio = pass / reference;
  std::printf("pass over %llu libraries of %llu datasets, none due: median %.3f s (goal under %.1f s: %s)\n",
              static_cast<unsigned long long>(kLibraries), static_cast<unsigned long long>(kDatasetsEach), pass,
              kGoalSeconds, pass < kGoalSeconds ? "met" : "missed");
  std::printf("run_due_refreshes alone: median %.3f s; ratio pass / reference %.3f (goal at most %.2f: %s)\n",
              reference, ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "missed");
  return 0;
}
