/*
 * Runs periodic upkeep over the tenants of a running local API. run_maintenance_loop fetches the
 * clock and moves onto a strand, where sweep_until_shutdown races each tick against the shutdown
 * signal. A tick takes a strong hold on the record for one sweep, and the sweep runs
 * run_maintenance_pass for one tenant after another. A failing tenant is logged or passed over and
 * does not stop the sweep.
 */
#include "qvr-local-api/maintenance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/ticker.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/tenant_maintenance.hpp"

namespace qvr::local_api {

namespace log_events {
namespace {
// The names stand in the order in which sweep_tenants passes the values.
constexpr std::string_view kMaintenanceFailedFields[] = {"tenant", "error"};
}  // namespace

// The header's extern declaration gives this constant external linkage; a constexpr at namespace
// scope would otherwise be local to this source.
constexpr tabrix::core::trace::EventDef kMaintenanceFailed{tabrix::core::trace::Level::Warn,
                                                           "qvr_local_api",
                                                           "maintenance failed",
                                                           kMaintenanceFailedFields,
                                                           __FILE__,
                                                           __LINE__};
}  // namespace log_events

namespace {

namespace asio = boost::asio;
using tabrix::engine::EngineError;
using tabrix::engine::MaintenanceReport;

// The passes run one at a time, each with its own budget. With two libraries and three staging
// tenants there are six passes, so 6 x 5 = 30 seconds of budget in one sweep.
asio::awaitable<void> sweep_tenants(const MaintainedTenants& record) {
  const std::vector<std::uint64_t> tenants = maintenance_sweep_tenants(record);
  const std::shared_ptr<tabrix::engine::Engine> engine = record.engine();
  for (const std::uint64_t tenant : tenants) {
    auto pass = co_await run_maintenance_pass(engine, tenant, kMaintenancePassBudget);
    // NotFound is the usual answer for a tenant that has stored nothing yet, so it is not logged.
    if (pass || pass.error().kind == EngineError::Kind::NotFound) continue;
    // The view points into a temporary string that lives until the end of this statement, which
    // covers the call.
    tabrix::core::trace::emit_if_enabled(log_events::kMaintenanceFailed, tenant,
                                         std::string_view(pass.error().to_string()));
  }
}

asio::awaitable<void> sweep_until_shutdown(std::chrono::nanoseconds period, platform::WatchReceiver<bool> shutdown,
                                           std::weak_ptr<MaintainedTenants> record,
                                           std::shared_ptr<platform::Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  platform::Ticker ticker(std::move(clock), std::chrono::duration_cast<platform::Clock::duration>(period));
  for (;;) {
    // A sender gone counts as the signal: a tick already due would otherwise win the race below
    // and sweep once more during the shutdown.
    if (shutdown.has_changed() || shutdown.closed()) co_return;
    // The shutdown wait that loses to a tick takes nothing: the flag is still seen next time round.
    auto woke = co_await (ticker.tick() || shutdown.changed());
    // Index 0 is the tick and index 1 the shutdown. The index is tested first because std::get<0>
    // throws when the other side won.
    if (woke.index() != 0 || !std::get<0>(woke)) co_return;
    // Declared inside the loop body, so the strong hold is dropped before the next wait.
    const std::shared_ptr<MaintainedTenants> held = record.lock();
    if (!held) co_return;
    co_await sweep_tenants(*held);
  }
}

}  // namespace

// With libraries 4 and 9 open and one staging tenant S, the result is the computer tenant, 4, 9,
// S.
std::vector<std::uint64_t> maintenance_sweep_tenants(const MaintainedTenants& record) {
  std::vector<std::uint64_t> tenants{tabrix::core::kComputerTenant};
  const std::vector<std::uint64_t> open = record.list_open_libraries();
  tenants.insert(tenants.end(), open.begin(), open.end());
  const std::vector<std::uint64_t> staging = record.staging_tenants();
  tenants.insert(tenants.end(), staging.begin(), staging.end());
  return tenants;
}

asio::awaitable<std::expected<MaintenanceReport, EngineError>> run_maintenance_pass(
    std::shared_ptr<tabrix::engine::Engine> engine, std::uint64_t tenant, std::chrono::nanoseconds budget) {
  // Read only to learn whether the catalog exists; its bytes are not used here.
  auto catalog = co_await engine->store().get_object_bytes(tabrix::engine::catalog_path(tenant));
  if (!catalog) co_return std::unexpected(EngineError::from_store(std::move(catalog.error())));
  // The read succeeded but found no object, which is kept apart from the failed read above.
  if (!*catalog) co_return std::unexpected(EngineError::not_found(fmt::format("tenant {}", tenant)));
  co_return co_await tabrix::engine::maintain_tenant(std::move(engine), tenant, budget, false);
}

asio::awaitable<void> run_maintenance_loop(std::chrono::nanoseconds period, platform::WatchReceiver<bool> shutdown,
                                           std::weak_ptr<MaintainedTenants> record) {
  std::shared_ptr<platform::Clock> clock;
  // The strong pointer lives only for this if statement, so the loop starts with the weak one
  // alone.
  if (const std::shared_ptr<MaintainedTenants> held = record.lock())
    clock = held->maintenance_clock();
  else
    co_return;
  // The tick and shutdown waits race; the loser's cancellation must not cross threads with the
  // winner's completion.
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // Awaited rather than detached, so this coroutine ends only when the sweeping has ended.
  co_await asio::co_spawn(strand, sweep_until_shutdown(period, std::move(shutdown), std::move(record), std::move(clock)),
                          asio::use_awaitable);
}

}  // namespace qvr::local_api
