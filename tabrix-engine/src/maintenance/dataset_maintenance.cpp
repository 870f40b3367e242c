#include "tabrix-engine/maintenance/dataset_maintenance.hpp"

#include <utility>

#include "tabrix-engine/datasets/compaction.hpp"
#include "tabrix-engine/datasets/datasets.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

MaintenanceReport& MaintenanceReport::operator+=(const MaintenanceReport& other) noexcept {
  datasets += other.datasets;
  compacted += other.compacted;
  cleaned += other.cleaned;
  removed_versions += other.removed_versions;
  removed_live_results += other.removed_live_results;
  removed_generations += other.removed_generations;
  removed_files += other.removed_files;
  removed_receipts += other.removed_receipts;
  removed_leftovers += other.removed_leftovers;
  busy += other.busy;
  purged_datasets += other.purged_datasets;
  stored_bytes_repairs += other.stored_bytes_repairs;
  keys += other.keys;
  rows += other.rows;
  expired_saved_versions += other.expired_saved_versions;
  history_bytes += other.history_bytes;
  return *this;
}

boost::asio::awaitable<std::expected<MaintenanceReport, EngineError>> maintain_dataset(std::shared_ptr<Engine> engine,
                                                                                      std::uint64_t tenant,
                                                                                      std::uint64_t dataset,
                                                                                      const SavedVersionIds& saved) {
  MaintenanceReport report;
  report.datasets = 1;
  auto compacted = co_await compact_dataset(engine, tenant, dataset);
  if (!compacted) co_return std::unexpected(std::move(compacted.error()));
  if (*compacted) report.compacted = 1;

  // Read after the compaction: the version it published is the one the clean-up keeps and marks.
  auto state = co_await read_current_state(*engine, tenant, dataset);
  if (!state) co_return std::unexpected(std::move(state.error()));
  const core::Pins& pins = state->pins.value;
  const std::uint64_t current = state->manifest.version;
  for (const core::FileRef& file : state->manifest.history) report.history_bytes += file.bytes;

  const bool keeps_others = pins.latest || !pins.shares.empty() || !pins.runs.empty();
  if (!keeps_others && !dataset_needs_maintenance(*engine, tenant, dataset, current)) co_return report;
  auto cleaned = co_await clean_up_dataset(*engine, tenant, dataset, saved);
  if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
  if (cleaned->busy) {
    report.busy = 1;
    co_return report;
  }
  report.cleaned = 1;
  report.removed_versions = cleaned->removed_versions;
  report.removed_live_results = cleaned->removed_live_results;
  report.removed_generations = cleaned->removed_generations;
  report.removed_files = cleaned->removed_files;
  report.removed_receipts = cleaned->removed_receipts;
  report.removed_leftovers = cleaned->removed_leftovers;
  engine->maintenance_marks.put({tenant, dataset}, MaintenanceMark{current, engine->clock().now()});
  co_return report;
}

}  // namespace tabrix::engine
