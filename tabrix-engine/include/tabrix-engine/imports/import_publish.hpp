#pragma once
// Publishing an import: the one way a `PendingImport` (imports.hpp) ends with its rows visible.
//
// In order: the last chunk; the filters' index files in the import's generation (create-only, index
// generation 1 upwards); the manifest of the reserved version V (generation G, the chunks in the
// order written, no delta/history/index-delta files, `recordCount` the rows imported,
// `nextRecordId` one more, `nextSeq` 1, a fresh commit id, the import id, `createdAt` and
// `lastImportAt` now); the publication (`publish_manifest`: lease check, manifest create-only, the
// import record "imports/{id}.json" naming V, the storage limit, lease check, pins moved from the
// reservation). Nothing readers see changes before the pins move. Then the lease is given back;
// the catalog notes the dataset (a failure is only a warning); the log records "import published";
// and `datasetReplaced` goes out.
//
// The record is written before the pins move, create-only, or over exactly the record the begin
// found and judged stale (`PendingImport::replaces_record`), so the outcome of the id is durable
// with the publication: an importer killed once the pins moved has left its result, and a repeat
// answers with it however many writers published since (`published_by_import` tells a record of a
// published version from one of an attempt whose version was closed). Of two requests with one id
// only one writes its record over the state both began from, and the other fails before its pins
// move. A record left by an attempt that failed after writing it names a version that is never
// published; the next attempt replaces it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/catalog/storage.hpp"

namespace tabrix::engine {

/// Publishes `import` and gives its result (`import_result_from_manifest` of the new manifest).
/// Failures before the pins move (the last chunk, the index files, the manifest, the import record,
/// the storage limit under `storage`, the lease no longer valid, another writer's publication)
/// close the reserved version, give the lease back and are the answer: ConcurrentUpdate when the
/// lease was lost, another writer reserved or published meanwhile, or another request with the id
/// recorded it meanwhile, and nothing published changes. A pins write whose outcome the store could
/// not tell is its store error; the record then tells a repeat whether it landed. Once the pins
/// moved nothing fails the call. The lease is given back in every case, so a repeat can find the
/// published import at once. Once published, the catalog is noted, `datasetReplaced` sent and the
/// connected datasets told (`propagate_to_connected_datasets`); those failures are logged warnings,
/// not the answer. Afterwards the import can be neither continued nor abandoned.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ImportResult, EngineError>> publish_import(
    Engine& engine, PendingImport import, std::optional<StorageLimitScope> storage = std::nullopt);

}  // namespace tabrix::engine
