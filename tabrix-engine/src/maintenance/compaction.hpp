#pragma once
// Compaction: folding a dataset's delta files back into its chunks. Every commit adds a delta file
// (and index-delta files) that readers lay over the chunks; once a version names
// `EngineSettings::compact_after_deltas` of them, the maintenance pass rewrites it.
//
// Compaction is a row rewrite (row_rewrite.hpp) that replaces no row: under the dataset's lease
// every row of the current version, deleted ones included, is read in record-id order and written
// again, `kRewritePageRecords` rows to a new chunk file, and every filter's index is rebuilt from
// them. The next version of the same storage generation names the new chunks and indexes and no
// delta or index-delta file; its rows, their versions and field versions, its history files and
// its `recordCount`, `nextRecordId` and `nextSeq` are the compacted version's. It takes no sequence
// number, so the rebuilt indexes are built through the last number the compacted version used.
//
// Nothing readers see changes before the pins move, and the compacted version's files stay for
// whoever still reads it. A compaction that stops part way (a failure, a killed process) leaves
// only files no manifest names; the next one starts again from the current version. A writer that
// published meanwhile (after the compaction's lease lapsed, or ignoring it) makes the compaction
// fail with ConcurrentUpdate and keeps what it published.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// Whether `manifest` names enough delta files to be compacted: at least the settings'
/// `compact_after_deltas`.
[[nodiscard]] bool compaction_due(const core::DatasetManifest& manifest, const EngineSettings& settings) noexcept;

/// Compacts the current version of (tenant, dataset) when it is due (`compaction_due`) and gives
/// the version it published; nothing, having written nothing, when the version is not due. The
/// test is made on the pins and manifest read from the store (never the caches, which may not have
/// seen another process's commits yet) before the dataset's lease is taken, so that a dataset not
/// due costs no lease, and again once the lease is held, so that a dataset another process
/// compacted meanwhile is not compacted twice. The lease is taken with `acquire_dataset_lease` and
/// given back however the compaction ends. A published compaction logs "compacted"
/// (`log_events::compacted`, the new version as its manifest).
///
/// Errors: the reads of the schema, pins and manifests (NotFound "dataset {dataset}" for a dataset
/// without a schema); Busy when the lease stayed held beyond the lease wait; ConcurrentUpdate when
/// the lease lapsed ("lost the lease on dataset {dataset}") or another writer published ("dataset
/// {dataset} was published by another writer"); store and encoding failures as they come.
///
/// Safe to call from any task and thread.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, EngineError>> compact_dataset(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset);

}  // namespace tabrix::engine
