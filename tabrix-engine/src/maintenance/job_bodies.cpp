/*
 * Fills the set of functions a tenant's maintenance runs: snapshot retention directly, the dataset
 * sweep through a lambda.
 */
#include "tabrix-engine/maintenance/job_bodies.hpp"

#include <utility>

#include "maintenance/dataset_sweep.hpp"
#include "maintenance/snapshot_retention.hpp"

namespace tabrix::engine {

TenantJobBodies maintenance_job_bodies() {
  TenantJobBodies bodies;
  bodies.retention = &apply_snapshot_retention;
  // The lambda leaves out the last parameter of `sweep_datasets`, so its default,
  // `maintain_dataset`, applies; a plain function pointer would lose it.
  bodies.datasets = [](std::shared_ptr<Engine> engine, std::uint64_t tenant, MaintenanceReport& report,
                       std::optional<std::uint64_t> cursor, std::chrono::nanoseconds time_left) {
    return sweep_datasets(std::move(engine), tenant, report, cursor, time_left);
  };
  return bodies;
}

}  // namespace tabrix::engine
