#pragma once
// Draining one batch of queued operations into a new version of a dataset: the body of a commit.
//
// The drain reads the dataset's current version, decides every operation of the batch in queue
// order (`decide_operation`), and, when at least one record changed, publishes one new version of
// the same generation through the publication protocol (publication.hpp): reserve a version, write
// the commit's delta, history and index-delta files under its own commit id, write the manifest
// create-only, store the receipts of the operations it applied create-only (commit.hpp), check the
// lease and move the pins. Nothing readers see changes before the pins move; a drain that fails
// after reserving closes its version, so a later re-send of its operations is decided afresh.
//
// A batch whose every operation is refused, a repeat or a no-op writes nothing and publishes
// nothing. The caller holds the dataset's commit lease for the whole drain and runs one drain per
// dataset at a time (commit_queue.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/commits/commit_decide.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// At most this many chunks that a batch's operations address are decoded at once before the
/// operations are decided (each held by the batch's view until the batch ends, as one decided
/// after another would hold it).
inline constexpr std::size_t kAddressedChunkDecodesInFlight = 4;

/// What a drained batch answers.
struct DrainedBatch {
  std::vector<core::Receipt> receipts;  ///< one per entry, in entry order
  /// The `recordsChanged` notice of the published version: the final state of every record the
  /// commit wrote, once each, ascending id. None when nothing was published.
  std::optional<core::EngineEvent> change;
};

/// Drains `entries` (queue order) into a new version of (tenant, dataset) under `schema`, read
/// fresh by the caller for this batch, while the caller holds `lease` (the dataset's commit
/// lease). Applied receipts carry the new version as `manifestVersion` and the commit's id as
/// `commitId`; a re-sent operation whose stored receipt still counts gets that receipt back.
///
/// After publishing, the commit's delta lines go to the delta-file cache and, for an input
/// dataset, its key index to the key-map cache under the new version.
///
/// Errors end the drain and answer no entry: the reads' errors as they are, the publication's
/// (ConcurrentUpdate when the lease was lost or another writer published, StorageLimit when
/// `storage` refuses the new version), the receipts' (commit.hpp). A failure after the reservation
/// closes the reserved version, so receipts it stored never count.
///
/// `lease` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DrainedBatch, EngineError>> drain_commit_batch(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<CommitEntry> entries,
    std::shared_ptr<const core::DatasetSchema> schema, const store::Lease& lease,
    std::optional<StorageLimitScope> storage = std::nullopt);

/// What deciding a batch without publishing it answers.
struct DecidedReceipts {
  /// One per entry, in entry order, as the drain would give them but that applied ones name no
  /// version and no commit.
  std::vector<core::Receipt> receipts;
  std::uint64_t version = 0;  ///< the current version the entries were decided against
};

/// Decides `entries` (queue order) against the current version of (tenant, dataset) under
/// `schema` exactly as `drain_commit_batch` does (stored receipts, key index, snapshot lock and
/// row access included) and writes nothing: no lease, no version, no file, no receipt, no cache.
/// A dry run of a commit: what it answers is what a commit made now would answer. Errors are the
/// reads' as the drain's.
[[nodiscard]] boost::asio::awaitable<std::expected<DecidedReceipts, EngineError>> decide_commit_batch(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<CommitEntry> entries,
    std::shared_ptr<const core::DatasetSchema> schema);

}  // namespace tabrix::engine
