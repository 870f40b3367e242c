#pragma once
// The maintenance pass of one workspace: the unit of background upkeep that a maintenance loop
// runs for each open workspace, one pass after the other. A pass makes sure the built-in jobs are
// in the jobs document, runs them in table order (tenant_jobs.hpp), records their outcomes and
// says what it did as a `MaintenanceReport`.
//
// A pass never stops for one job or one dataset: a failing job is a warning and a failed outcome,
// and the next job runs. Only the jobs document itself ends a pass early: when it cannot be read
// or ensured no job runs; when the outcomes cannot be written the work stays done but the entries
// keep their old due times, so the jobs run again on the next pass.
//
// Time: the pass reads the engine's monotonic clock once, when it begins; the budget counts from
// there and bounds the dataset sweep only (the sweep gets what is left when it starts, and stops
// between two datasets). The jobs before and after it, the recording and the closing log lines are
// not bounded, so a pass may outlast its budget. Due times come from the engine's wall clock.
//
// One process runs one pass of a workspace at a time (the loop waits for each); other processes
// may run theirs on the same store at once. Every shared document a pass writes (the jobs
// document, the catalog, pins) is written over the version read and retried from a fresh read, so
// passes in several processes lose nothing of each other's.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"
#include "tabrix-engine/maintenance/job_bodies.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"

namespace tabrix::engine {

class Engine;

/// One pass over the tenant:
/// 1. the pass start on the engine's monotonic clock; a report of zeros;
/// 2. `ensure_tenant_jobs`; its error is the pass's, and no job runs;
/// 3. each built-in job in `default_tenant_jobs` order, as the ensured map holds it: unless
///    `run_all_jobs`, passed over when `is_job_due` says no at the engine's wall now (read afresh
///    per job); else `run_tenant_job` with `bodies`, the pass start and `budget`, its outcome kept;
/// 4. when any job ran, `record_job_outcomes`; its error is the pass's (the closing lines are not
///    logged);
/// 5. `log_events::kTenantHistorySize` with the report's `history_bytes`, on every pass that got
///    this far, 0 included;
/// 6. `log_retention_totals` (only when the report's `rows` is not 0).
/// Gives the report, each job's counters added into it.
///
/// `engine` is shared with the jobs until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<MaintenanceReport, EngineError>> maintain_tenant(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::chrono::nanoseconds budget, bool run_all_jobs,
    TenantJobBodies bodies = maintenance_job_bodies());

namespace log_events {

/// INFO `tabrix_engine::maintenance` "tenant history size": tenant, history_bytes.
extern const core::trace::EventDef kTenantHistorySize;

}  // namespace log_events

}  // namespace tabrix::engine
