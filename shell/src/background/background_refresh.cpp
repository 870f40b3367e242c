/*
 * Runs scheduled dataset refreshes, either from the background loop or at once on request, and
 * keeps the tray tooltip in step. The loop and the single pass leave the work to the desktop core
 * and afterwards set the tooltip that follows from the settings. The immediate refresh instead
 * walks the tenants itself, one dataset after another, and counts tries and failures for its
 * closing tooltip. That count stays on show until something else sets the tooltip, such as the
 * next background pass.
 */
#include "shell/background/background_refresh.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/random.hpp"
#include "qvr-desktop-core/background/refresh_loop.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/refresh/library_refresh.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/background/tray_tooltip.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::shell {

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace engine = tabrix::engine;

/// The computer tenant first, since this program keeps its own datasets there, then the open
/// libraries in the host's order.
std::vector<std::uint64_t> refreshed_tenants(const desktop::DesktopState& state) {
  std::vector<std::uint64_t> tenants{core::kComputerTenant};
  const std::vector<std::uint64_t> open = state.host().list_open_libraries();
  tenants.insert(tenants.end(), open.begin(), open.end());
  return tenants;
}

// Summed over all tenants of one immediate refresh; failed never exceeds attempted, because each
// failure follows a counted try.
struct RefreshCount {
  std::uint64_t attempted = 0;
  std::uint64_t failed = 0;
};

// Everything is taken by reference, so the caller has to keep the arguments alive until this
// coroutine has finished. A catalog that does not load ends this tenant without touching the
// count.
asio::awaitable<void> refresh_tenant(const App& app, const desktop::RefreshServices& services,
                                     desktop::RefreshTables& tables, std::uint64_t tenant, RefreshCount& count) {
  desktop::DesktopState& state = *app.desktop;
  // Holding the engine here keeps it alive across every suspension below.
  const std::shared_ptr<engine::Engine> held = state.host().engine();
  auto loading = engine::load_catalog(*held, tenant);
  auto catalog = co_await std::move(loading);
  if (!catalog) co_return;
  std::vector<std::uint64_t> ids;
  ids.reserve(catalog->datasets.size());
  for (const auto& entry : catalog->datasets) ids.push_back(entry.first);
  // Sorting makes the datasets refresh in ascending id order, whatever order the catalog yields
  // them in.
  std::sort(ids.begin(), ids.end());
  for (const std::uint64_t id : ids) {
    auto reading = engine::load_dataset_schema(*held, tenant, id);
    auto schema = co_await std::move(reading);
    if (!schema || !desktop::is_scheduled_dataset(schema->binding)) continue;
    ++count.attempted;
    // The read is dereferenced without a check, which relies on is_scheduled_dataset having passed
    // just above.
    const std::string& connection_id = desktop::kept_database_read(schema->binding)->connection.connection_id;
    // A dataset whose connection is listed as carried is not refreshed: the refusal is logged, and
    // it counts as both attempted and failed. With three scheduled datasets and one such
    // connection, the count ends at 3 attempted and 1 failed if the others succeed.
    if (state.carried_connections().is_listed(tenant, connection_id)) {
      ++count.failed;
      auto refusing = desktop::log_carried_connection_refusal(*held, tables, tenant, *schema, engine::utc_now(*held));
      co_await std::move(refusing);
      continue;
    }
    auto refreshing = desktop::refresh_library_dataset(state, services, tenant, id, false, tables);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) ++count.failed;
  }
}

}  // namespace

std::shared_ptr<const desktop::RefreshServices> app_refresh_services(const App& app,
                                                                     std::shared_ptr<platform::Clock> clock) {
  auto services = std::make_shared<desktop::RefreshServices>();
  services->credentials = app.credentials;
  services->import.clock = std::move(clock);
  services->import.tokens = platform::secure_token_source();
  services->import.connect = app.runtime->connect;
  return services;
}

asio::awaitable<void> background_refresh_pass(std::shared_ptr<const App> app, const desktop::RefreshServices& services,
                                              desktop::RefreshTables& tables) {
  auto pass = desktop::run_refresh_pass(*app->desktop, services, tables);
  co_await std::move(pass);
  apply_tray_tooltip_rule(*app->handle, app.get());
}

asio::awaitable<void> run_background_refresh(std::shared_ptr<const App> app, std::shared_ptr<platform::Clock> clock,
                                             std::stop_token stop) {
  // The clock is copied here and moved only into the loop below, so the services and the loop
  // share one clock.
  std::shared_ptr<const desktop::RefreshServices> services = app_refresh_services(*app, clock);
  // The callback owns a share of the app, so it stays valid for as long as the loop keeps it.
  auto after_pass = [app] { apply_tray_tooltip_rule(*app->handle, app.get()); };
  auto loop = desktop::refresh_loop(app->desktop, std::move(services), std::move(clock), std::move(stop),
                                    std::move(after_pass));
  co_await std::move(loop);
}

asio::awaitable<void> refresh_now(std::shared_ptr<const App> app, desktop::RefreshTables& tables) {
  set_tray_tooltip(*app->handle, std::string(kTooltipRefreshing));
  std::shared_ptr<const desktop::RefreshServices> services = app_refresh_services(*app, platform::real_clock());
  RefreshCount count;
  for (const std::uint64_t tenant : refreshed_tenants(*app->desktop)) {
    auto refreshing = refresh_tenant(*app, *services, tables, tenant, count);
    co_await std::move(refreshing);
  }
  // Runs after the last tenant, replacing the refreshing text even when nothing was scheduled.
  set_tray_tooltip(*app->handle, refresh_now_tooltip(count.attempted, count.failed));
}

asio::awaitable<void> refresh_now(std::shared_ptr<const App> app) {
  auto refreshing = refresh_now(std::move(app), desktop::process_refresh_tables());
  co_await std::move(refreshing);
}

}  // namespace qvr::shell
