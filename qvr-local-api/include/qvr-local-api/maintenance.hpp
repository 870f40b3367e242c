#pragma once
// The local API's maintenance loop: the one background task that drives the engine's periodic
// upkeep (jobs, snapshot retention, compaction, indexes, clean-up, storage accounting) for every
// tenant the desktop holds while the program runs.
//
// Each sweep visits, one pass after the other, the computer tenant first (this program keeps its
// own datasets there), then the open libraries in the order the record lists them, then this run's
// staging tenants in the order they were handed out. The lists are copied at the sweep's start, so
// a library closed during a sweep still gets its pass and one opened waits for the next sweep; no
// lock of the record is held across a pass.
//
// A pass writes nothing into a tenant that has stored nothing: the engine's pass would first make
// the tenant's jobs document, which every fresh staging tenant would then gain every period.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/clock.hpp"
#include "platform/watch.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"

namespace tabrix::engine {
class Engine;
}  // namespace tabrix::engine

namespace qvr::local_api {

/// The time each tenant's pass is given to stop its dataset work early; what is left over is taken
/// up by a later pass.
inline constexpr std::chrono::seconds kMaintenancePassBudget{5};

/// What the maintenance loop sweeps: the engine and the tenants of a running local API. The local
/// API's record implements it; tests give their own. Every member must be safe to call from any
/// thread and must not wait.
class MaintainedTenants {
 public:
  virtual ~MaintainedTenants() = default;

  /// The engine the passes run on.
  [[nodiscard]] virtual std::shared_ptr<tabrix::engine::Engine> engine() const = 0;
  /// The workspace ids of the libraries open now, in the order a sweep visits them.
  [[nodiscard]] virtual std::vector<std::uint64_t> list_open_libraries() const = 0;
  /// This run's staging tenants, in the order they were handed out.
  [[nodiscard]] virtual std::vector<std::uint64_t> staging_tenants() const = 0;
  /// The clock the loop's ticker runs on.
  [[nodiscard]] virtual std::shared_ptr<platform::Clock> maintenance_clock() const = 0;
};

/// The tenants one sweep of `record` visits, in order (see the header comment).
[[nodiscard]] std::vector<std::uint64_t> maintenance_sweep_tenants(const MaintainedTenants& record);

/// One maintenance pass of `tenant` (`tabrix::engine::maintain_tenant` within `budget`, running
/// only the jobs that are due). A tenant without a catalog has stored nothing: NotFound "tenant
/// {tenant}", and nothing is written. A catalog that cannot be read, and every failure of the
/// engine's pass, is the error as it came.
///
/// `engine` is shared with the pass until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::engine::MaintenanceReport, tabrix::engine::EngineError>>
run_maintenance_pass(std::shared_ptr<tabrix::engine::Engine> engine, std::uint64_t tenant,
                     std::chrono::nanoseconds budget);

/// The maintenance task, until the first of: a change of `shutdown` (a value sent or its sender
/// gone), or a tick that finds `record` gone. It ticks every `period` on the record's
/// `maintenance_clock`, the first tick at once; ticks that fell due during a sweep are caught up
/// one after another. On each tick it holds `record` strongly for that sweep only, so the loop
/// never keeps the record alive between sweeps, and runs `run_maintenance_pass` with
/// `kMaintenancePassBudget` for each tenant of `maintenance_sweep_tenants`. NotFound passes go by
/// without a word; any other failure is WARN "maintenance failed" (`log_events::kMaintenanceFailed`)
/// and the next tenant has its pass. The shutdown is looked at between sweeps: a sweep that began
/// runs to its end.
///
/// Runs its waits on a strand of its own executor, so it may be spawned on a runtime of any
/// number of threads.
[[nodiscard]] boost::asio::awaitable<void> run_maintenance_loop(std::chrono::nanoseconds period,
                                                                platform::WatchReceiver<bool> shutdown,
                                                                std::weak_ptr<MaintainedTenants> record);

namespace log_events {

/// WARN `qvr_local_api` "maintenance failed": tenant, error.
extern const tabrix::core::trace::EventDef kMaintenanceFailed;

}  // namespace log_events

}  // namespace qvr::local_api
