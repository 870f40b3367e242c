#pragma once
// The bodies that the maintenance pass hands to `run_tenant_job` (tenant_jobs.hpp): the retention
// job and the dataset sweep, each as the engine runs them.

#include "tabrix-engine/maintenance/tenant_jobs.hpp"

namespace tabrix::engine {

/// "retention": `apply_snapshot_retention`; "datasets": `sweep_datasets` with `maintain_dataset`.
[[nodiscard]] TenantJobBodies maintenance_job_bodies();

}  // namespace tabrix::engine
