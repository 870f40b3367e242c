#pragma once
// The dataset sweep of the maintenance pass: it walks the workspace's datasets in ascending id
// within the time the pass has left, removes for good those deleted longer ago than the engine's
// `deleted_retention`, maintains the others (`maintain_dataset`) and checks that the stored size
// the catalog notes for each still matches its current version; sizes that drifted are put right
// in one step at the end (`run_stored_bytes_repair`). When the time runs out the sweep stops
// between two datasets and gives a cursor; the next sweep, given it, continues after it.
//
// The budget is tested on the engine's monotonic clock before each dataset, never during one, so
// a sweep may overrun its budget by one dataset's maintenance and by the repair at its end. The
// catalog is read once; the only write to it, the removal of a purged dataset's entry, is an
// optimistic update that keeps what others changed meanwhile. No lease is taken here: the
// maintenance of one dataset takes its own, and a purged dataset has no writer left.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"

namespace tabrix::engine {

class Engine;

/// One dataset's maintenance as the sweep runs it; `maintain_dataset` but in tests.
using DatasetMaintenance = std::function<boost::asio::awaitable<std::expected<MaintenanceReport, EngineError>>(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const SavedVersionIds& saved)>;

/// Sweeps the tenant's datasets whose ids are above `cursor` (all without one), in ascending id,
/// as the catalog read at the start lists them (`load_catalog`; then `saved_version_ids`, handed to
/// every maintenance; either failing is the sweep's error). Before each dataset, when more than
/// `time_left` has passed since the sweep began, logs `log_events::maintenance_budget_spent` and
/// stops. Otherwise the dataset becomes the cursor and:
/// - marked deleted: when its `deletedAt` lies more than `deleted_retention` before the engine's
///   now, it is purged (never dataset 0, the permissions, which cannot be deleted): everything
///   under its folder is deleted, its cached entries dropped (`invalidate_dataset_caches`), its
///   catalog entry removed (an entry no longer marked deleted stays), `CatalogChanged` sent once,
///   and `report.purged_datasets` counts it. A failure of these logs
///   `kPurgingDeletedDatasetFailed`, counts nothing, and the sweep goes on: the catalog still lists
///   the dataset, so a later sweep tries again. A deleted dataset without `deletedAt`, or deleted
///   more recently, is left alone; no deleted dataset is maintained or measured;
/// - otherwise `maintain` runs and its report is added to `report`; its failure logs
///   `kDatasetMaintenanceFailed` and the sweep goes on. Then the size check: the current version,
///   read fresh from the store (pins and manifest), is measured (`core::manifest_stored_bytes`);
///   a size other than the one the catalog showed is kept for the repair, with that size as the
///   expected one. A dataset whose current version cannot be read is not measured.
/// After the walk, finished or stopped, `run_stored_bytes_repair` runs with the sizes kept. A
/// stopped sweep's cursor is the last dataset begun, or the `cursor` it was given when the budget
/// was spent before the first; a finished one has none.
///
/// `engine` is shared with each maintenance, and `report` borrowed, until the returned coroutine
/// ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetSweepRun, EngineError>> sweep_datasets(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, MaintenanceReport& report,
    std::optional<std::uint64_t> cursor, std::chrono::nanoseconds time_left,
    DatasetMaintenance maintain = &maintain_dataset);

namespace log_events {

/// WARN `tabrix_engine::maintenance` "dataset maintenance failed": tenant, dataset, error.
extern const core::trace::EventDef kDatasetMaintenanceFailed;

/// WARN `tabrix_engine::maintenance` "purging a deleted dataset failed; it is tried again on a
/// later pass": tenant, dataset, error.
extern const core::trace::EventDef kPurgingDeletedDatasetFailed;

}  // namespace log_events

}  // namespace tabrix::engine
