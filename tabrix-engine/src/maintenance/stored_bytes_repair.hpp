#pragma once
// Putting right the stored sizes that the catalog caches per dataset (`storedBytes`), when a
// publication's own note of its new size failed. The dataset sweep measures each dataset it visits
// against the size the catalog showed and hands the ones that differ to this step at its end, so
// that a whole sweep makes one catalog write. Each measurement carries the size it was compared
// with, and applies only while the catalog still shows that size: a publication that noted its
// size after the measurement keeps it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "tabrix-core/trace.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"

namespace tabrix::engine {

class Engine;

/// Writes `measurements` (in the sweep's order) to the tenant's catalog with `note_stored_bytes`
/// and adds the number of summaries changed to `report.stored_bytes_repairs`, logging
/// `log_events::repaired_stored_bytes` when that number is not 0. An empty list reads nothing.
/// Never fails: a failure of the note (the catalog unreadable or unwritable, 20 lost races) logs
/// `kRepairingStoredBytesFailed` with the error's display text and changes no counter; the next
/// sweep measures again.
///
/// `engine` and `report` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<void> run_stored_bytes_repair(Engine& engine, std::uint64_t tenant,
                                                                   MaintenanceReport& report,
                                                                   std::vector<StoredBytesChange> measurements);

namespace log_events {

/// WARN `tabrix_engine::maintenance` "repairing cached stored bytes failed": tenant, error.
extern const core::trace::EventDef kRepairingStoredBytesFailed;

}  // namespace log_events

}  // namespace tabrix::engine
