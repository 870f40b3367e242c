#pragma once
// The retention job of the maintenance pass: every snapshot dataset of a workspace whose schema
// carries a retention rule loses the rows of the snapshot dates its rule no longer keeps today.
// Which dates go is the retention plan's answer (retention_plan.hpp); the rows go through
// `remove_snapshot_dates` (snapshot_removal.hpp), which holds the dataset's lease while it writes,
// so retention never interleaves with a commit, an import or another removal of the dataset.
//
// The pass runs every job on every tick, so this job runs far more often than the plan can
// change. Each plan is remembered on the engine (`EngineCaches::retention_plans`), for the
// dataset's current version, its rule, its snapshot column and the day; a later run that finds
// all of them unchanged reads no row. A run that removed rows made a new version, which the next
// run plans once more (and finds nothing left to remove).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"

namespace tabrix::engine {

class Engine;

/// Applies the retention rules of the tenant's datasets on today's date (UTC, the engine's clock,
/// read once). Reads the catalog once (`load_catalog`; its failure is the only error, and then
/// nothing is visited) and visits, in ascending id, each summary not marked deleted, dataset 0
/// left out. For each: the schema read fresh; a schema without snapshot settings, without a rule,
/// or whose snapshot field names none of its fields, is passed over silently. Otherwise the
/// dataset's pins are read fresh and the plan of its current version is the remembered one when
/// it matches, else `plan_snapshot_retention`'s (then remembered). Planned keys are removed with
/// `remove_snapshot_dates` (kind "retention", by 0); the dataset's outcome is the planned keys'
/// number and the rows removed. A successful outcome adds both to `report.keys` and `report.rows`
/// (also with 0 rows) and, when rows went, logs `kRetentionRemovedDatasetDates`. A failed one
/// (the schema, the pins, a malformed rule, a dataset busy with another writer, the removal) logs
/// `kApplyingRetentionFailed` with the error's display text, changes no counter, and the next
/// dataset follows.
///
/// `engine` is shared with the plans and removals, and `report` borrowed, until the returned
/// coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> apply_snapshot_retention(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, MaintenanceReport& report);

/// The pass's closing line on retention: `log_events::retention_removed_snapshot_dates` with the
/// report's `keys` and `rows`, only when `rows` is not 0 (keys removed without rows say nothing).
void log_retention_totals(std::uint64_t tenant, const MaintenanceReport& report);

namespace log_events {

/// INFO `tabrix_engine::maintenance` "retention removed snapshot dates": tenant, dataset, keys,
/// rows.
extern const core::trace::EventDef kRetentionRemovedDatasetDates;

/// WARN `tabrix_engine::maintenance` "applying the snapshotRetention rule failed": tenant, dataset,
/// error.
extern const core::trace::EventDef kApplyingRetentionFailed;

}  // namespace log_events

}  // namespace tabrix::engine
