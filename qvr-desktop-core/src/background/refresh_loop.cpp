/*
 * Runs the due refreshes of the computer's own tenant and of the open libraries, pass after pass,
 * until a stop is requested or a wait on the clock reports that it should end. A pass takes the
 * tenants one at a time and records for a library whether it is now scheduled. Calls that may
 * block go to the engine's blocking pool, so the coroutine's thread stays free.
 */
#include "qvr-desktop-core/background/refresh_loop.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/local_time_zone.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::desktop {

namespace asio = boost::asio;
namespace core = tabrix::core;

asio::awaitable<void> run_refresh_pass(DesktopState& desktop, const RefreshServices& services, RefreshTables& tables,
                                       std::stop_token stop) {
  // Held for the whole pass, so the engine outlives the waits below even if the host lets go of
  // it.
  const std::shared_ptr<tabrix::engine::Engine> engine = desktop.host().engine();
  // Read once, so that a long pass judges its tenants by the same moment.
  const core::UtcDateTime now = tabrix::engine::utc_now(*engine);
  // Made and saved on first use: the save blocks.
  auto making = engine->blocking_pool().run([&desktop] { return desktop.desktop_computer_id(); });
  auto made = co_await std::move(making);
  // Without a computer id nothing is refreshed; the loop simply tries again after its pause.
  if (!made) co_return;
  const std::string computer_id = std::move(*made);
  const std::string zone = local_time_zone_name();

  std::vector<std::uint64_t> tenants{core::kComputerTenant};
  const std::vector<std::uint64_t> open = desktop.host().list_open_libraries();
  tenants.insert(tenants.end(), open.begin(), open.end());
  for (const std::uint64_t tenant : tenants) {
    if (stop.stop_requested()) co_return;
    const RefreshPassContext context{desktop, services, tables};
    auto pass = run_due_refreshes(context, tenant, computer_id, zone, now);
    const bool scheduled = co_await std::move(pass);
    // Only a changed mark is written, which spares a blocking call on most passes.
    if (tenant == core::kComputerTenant || scheduled == desktop.is_scheduled_library(tenant)) continue;
    auto saving = engine->blocking_pool().run([&desktop, tenant, scheduled] {
      desktop.set_scheduled_library(tenant, scheduled);
      return true;
    });
    (void)co_await std::move(saving);
  }
}

// The shared pointers are taken by value: the coroutine's frame then keeps alive what each pass
// borrows by reference.
asio::awaitable<void> refresh_loop(std::shared_ptr<DesktopState> desktop,
                                   std::shared_ptr<const RefreshServices> services,
                                   std::shared_ptr<const platform::Clock> clock, std::stop_token stop,
                                   std::function<void()> after_pass) {
  auto first = clock->wait_for(kFirstRefreshPassDelay, stop);
  if (!co_await std::move(first)) co_return;
  for (;;) {
    auto pass = run_refresh_pass(*desktop, *services, process_refresh_tables(), stop);
    co_await std::move(pass);
    // Called even when a stop cut the pass short, since the stop is tested only afterwards.
    if (after_pass) after_pass();
    if (stop.stop_requested()) co_return;
    auto pause = clock->wait_for(kRefreshPassPause, stop);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace qvr::desktop
