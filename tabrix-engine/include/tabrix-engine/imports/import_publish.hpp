#pragma once
// Publishing an import: the one way a `PendingImport` (imports.hpp) ends with its rows visible.
//
// In order: the last chunk; the filters' index files in the import's generation (create-only, index
// generation 1 upwards); the manifest of the reserved version V (generation G, the chunks in the
// order written, no delta/history/index-delta files, `recordCount` the rows imported,
// `nextRecordId` one more, `nextSeq` 1, a fresh commit id, the import id, `createdAt` and
// `lastImportAt` now); the publication (`publish_manifest`: lease check, manifest create-only, pins
// moved from the reservation). Nothing readers see changes before the pins move. Then the import
// record "imports/{id}.json" (`store_import_record`, a few attempts); the lease is given back; the catalog
// notes the dataset (a failure is only a warning); the log records "import published"; and
// `datasetReplaced` goes out.
//
// Residual risk: when every attempt at the import record fails after the pins moved, the call
// fails although the rows are published. A repeat with the same id still finds the import through
// the current manifest's `importId`, but only until another writer publishes a newer version of
// the dataset; a repeat after that imports the rows again.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "tabrix-core/desktop/import_result.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/catalog/storage.hpp"

namespace tabrix::engine {

/// Publishes `import` and gives its result (`import_result_from_manifest` of the new manifest).
/// Failures before the pins move (the last chunk, the index files, the manifest, the storage limit
/// under `storage`, the lease no longer valid, another writer's publication) close the reserved
/// version, give the lease back and are the answer: ConcurrentUpdate when the lease was lost or
/// another writer reserved or published meanwhile, and nothing published changes. After the pins
/// moved only the import record can fail the call (its store error). The lease is given back in
/// every case, so a repeat can find the published import at once. Once published, the catalog is
/// noted, `datasetReplaced` sent and the connected datasets told (`propagate_to_connected_datasets`);
/// those failures are logged warnings, not the answer. Afterwards the import can be neither
/// continued nor abandoned.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ImportResult, EngineError>> publish_import(
    Engine& engine, PendingImport import, std::optional<StorageLimitScope> storage = std::nullopt);

}  // namespace tabrix::engine
