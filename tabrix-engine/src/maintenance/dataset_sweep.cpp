#include "maintenance/dataset_sweep.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/events.hpp"
#include "log_events.hpp"
#include "maintenance/stored_bytes_repair.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
constexpr std::string_view kSweepFailedFields[] = {"tenant", "dataset", "error"};
}  // namespace

constexpr core::trace::EventDef kDatasetMaintenanceFailed{core::trace::Level::Warn, "tabrix_engine::maintenance",
                                                          "dataset maintenance failed", kSweepFailedFields, __FILE__,
                                                          __LINE__};
constexpr core::trace::EventDef kPurgingDeletedDatasetFailed{
    core::trace::Level::Warn, "tabrix_engine::maintenance",
    "purging a deleted dataset failed; it is tried again on a later pass", kSweepFailedFields, __FILE__, __LINE__};
}  // namespace log_events

namespace {

namespace asio = boost::asio;

// Whether a dataset deleted at `deleted_at` has been deleted for longer than the engine's delay;
// never when the deletion time is unknown.
bool purge_is_due(const Engine& engine, const core::DatasetSummary& summary) {
  if (!summary.deleted_at) return false;
  const auto cutoff = std::chrono::time_point_cast<std::chrono::nanoseconds>(engine.clock().wall_now()) -
                      engine.settings().deleted_retention;
  return *summary.deleted_at < core::UtcDateTime::from_sys_time(cutoff);
}

// Removes a deleted dataset for good: its files, its cached entries, then its catalog entry.
asio::awaitable<std::expected<void, EngineError>> purge_dataset(Engine& engine, std::uint64_t tenant,
                                                                std::uint64_t dataset) {
  auto deleted = co_await engine.store().delete_prefix(dataset_dir_path(tenant, dataset));
  if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  invalidate_dataset_caches(engine.caches(), tenant, dataset);

  bool removed = false;
  CatalogDecision drop = [&removed, dataset](core::Catalog& catalog) -> std::expected<DocumentChange, EngineError> {
    removed = false;
    const auto found = catalog.datasets.find(dataset);
    if (found == catalog.datasets.end() || !found->second.deleted) return DocumentChange::Keep;
    catalog.datasets.erase(dataset);
    removed = true;
    return DocumentChange::Write;
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(drop));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // The update announces its own write; when another sweep had removed the entry already, this
  // process's listeners still learn that the dataset is gone for good.
  if (!removed) broadcast_engine_event(engine.events(), core::events::CatalogChanged{tenant});
  co_return std::expected<void, EngineError>{};
}

// The dataset's size as its current version stores it, read fresh: a cached version older than
// the catalog read would make the repair write back a size already superseded. Nothing when the
// version cannot be read.
asio::awaitable<std::optional<std::uint64_t>> measured_stored_bytes(Engine& engine, std::uint64_t tenant,
                                                                    std::uint64_t dataset) {
  auto state = co_await read_current_state(engine, tenant, dataset);
  if (!state) co_return std::nullopt;
  co_return core::manifest_stored_bytes(state->manifest);
}

}  // namespace

asio::awaitable<std::expected<DatasetSweepRun, EngineError>> sweep_datasets(std::shared_ptr<Engine> engine,
                                                                         std::uint64_t tenant,
                                                                         MaintenanceReport& report,
                                                                         std::optional<std::uint64_t> cursor,
                                                                         std::chrono::nanoseconds time_left,
                                                                         DatasetMaintenance maintain) {
  const auto started = engine->clock().now();
  auto catalog = co_await load_catalog(*engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto saved = co_await saved_version_ids(*engine, tenant);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  DatasetSweepRun outcome{true, cursor};
  std::vector<StoredBytesChange> drifted;
  auto first = cursor ? catalog->datasets.lower_bound(*cursor) : catalog->datasets.begin();
  if (cursor && first != catalog->datasets.end() && first->first == *cursor) ++first;
  for (auto it = first; it != catalog->datasets.end(); ++it) {
    const auto& [dataset, summary] = *it;
    if (engine->clock().now() - started > time_left) {
      log_events::maintenance_budget_spent(tenant);
      outcome.finished = false;
      break;
    }
    outcome.cursor = dataset;
    if (summary.deleted) {
      // Dataset 0 holds the workspace's permissions and cannot be deleted: an entry saying
      // otherwise is damage, not a reason to remove them.
      if (dataset == 0 || !purge_is_due(*engine, summary)) continue;
      // A purge that keeps failing must not hold up the datasets after it: ending the sweep here
      // would keep the cursor before this dataset, and every later pass would stop at it again.
      // It stays in the catalog, so the next sweep that reaches it tries again.
      auto purged = co_await purge_dataset(*engine, tenant, dataset);
      if (purged) {
        ++report.purged_datasets;
      } else {
        core::trace::emit_if_enabled(log_events::kPurgingDeletedDatasetFailed, tenant, dataset,
                                     std::string_view(purged.error().to_string()));
      }
      continue;
    }
    auto maintained = co_await maintain(engine, tenant, dataset, *saved);
    if (maintained) {
      report += *maintained;
    } else {
      core::trace::emit_if_enabled(log_events::kDatasetMaintenanceFailed, tenant, dataset,
                                   std::string_view(maintained.error().to_string()));
    }
    const auto measured = co_await measured_stored_bytes(*engine, tenant, dataset);
    if (measured && *measured != summary.stored_bytes)
      drifted.push_back({dataset, *measured, summary.stored_bytes});
  }

  co_await run_stored_bytes_repair(*engine, tenant, report, std::move(drifted));
  if (outcome.finished) outcome.cursor.reset();
  co_return outcome;
}

}  // namespace tabrix::engine
