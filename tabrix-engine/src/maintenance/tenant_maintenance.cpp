/*
 * Runs one maintenance pass for a tenant: ensures the job entries, runs the due jobs (or all of
 * them on request) one after another, and records their outcomes in a single write at the end. A
 * job's failure becomes an outcome and does not stop the jobs after it; only a failure to ensure
 * or to record the jobs ends the pass with an error.
 */
#include "tabrix-engine/maintenance/tenant_maintenance.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-engine/engine.hpp"
#include "maintenance/snapshot_retention.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
constexpr std::string_view kHistorySizeFields[] = {"tenant", "history_bytes"};
}  // namespace

constexpr core::trace::EventDef kTenantHistorySize{core::trace::Level::Info,
                                                   "tabrix_engine::maintenance",
                                                   "tenant history size",
                                                   kHistorySizeFields,
                                                   __FILE__,
                                                   __LINE__};
}  // namespace log_events

boost::asio::awaitable<std::expected<MaintenanceReport, EngineError>> maintain_tenant(std::shared_ptr<Engine> engine,
                                                                                      std::uint64_t tenant,
                                                                                      std::chrono::nanoseconds budget,
                                                                                      bool run_all_jobs,
                                                                                      TenantJobBodies bodies) {
  // Before any document is read: the budget counts the pass's reads too.
  const auto pass_start = engine->clock().now();
  MaintenanceReport report;
  auto jobs = co_await ensure_tenant_jobs(*engine, tenant);
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));

  std::vector<JobOutcome> outcomes;
  // Declared outside the loop because `entry` may refer to it while a job runs.
  const core::JobEntry absent;
  for (const TenantJob& job : default_tenant_jobs()) {
    // The ensured map holds every built-in job; a default entry stands in should it not.
    const auto found = jobs->find(std::string(job.name));
    const core::JobEntry& entry = found == jobs->end() ? absent : found->second;
    // The clock is read for each job, so one that falls due while an earlier job runs is still
    // taken in this pass.
    if (!run_all_jobs && !is_job_due(entry, utc_now(*engine))) continue;
    outcomes.push_back(co_await run_tenant_job(engine, tenant, job.name, entry, report, pass_start, budget, bodies));
  }
  // With nothing run, the document is left alone. When recording fails, the work of the jobs
  // stands but their due times have not moved, so they can run again on the next pass.
  if (!outcomes.empty()) {
    auto recorded = co_await record_job_outcomes(*engine, tenant, outcomes);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }

  core::trace::emit_if_enabled(log_events::kTenantHistorySize, tenant, report.history_bytes);
  log_retention_totals(tenant, report);
  co_return report;
}

}  // namespace tabrix::engine
