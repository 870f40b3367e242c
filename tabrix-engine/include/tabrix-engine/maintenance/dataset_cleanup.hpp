#pragma once
// The storage clean-up of one dataset: what its folder keeps that nobody needs any more — pins of
// shares and saved versions whose owners have gone, superseded manifests, expired live results,
// the runs that pointed at them, and the files no kept manifest names (unreferenced_files.hpp).
//
// `clean_up_dataset`, in order; each step sees what the steps before it left:
//  1. the pins, read fresh;
//  2. stale shares: a share whose report is gone, deleted (`load_current_report` NotFound) or no
//     longer lists the dataset among its `datasetIds`;
//  3. orphaned saved pins: a `saved` entry whose id the saved-version listing did not find and is
//     below the catalog's `nextSavedVersionId` read before that listing (`saved_version_ids`), so
//     that a saved version being created (counter, then pins, then document) keeps its pin;
//  4. when steps 2 and 3 found any, each orphaned id's document is looked for once more and one
//     found keeps its pin; the rest leave the pins through `update_dataset_pins`.
// Then, only while holding the dataset's lease, taken without waiting: a dataset whose lease a
// writer holds is passed over whole (`busy`), since what such a writer has stored but not yet named
// in a manifest (a new generation's chunks, index files) is indistinguishable from garbage. Under
// the lease:
//  5. the pins read again and the current manifest they name (`read_manifest`);
//  6. every manifest document of the dataset read (one removed meanwhile is passed over), then the
//     pins read a third time, and each manifest judged against those:
//     - a live result (`core::is_live_result`) goes when it has expired and is not pinned
//       (`core::is_removable_live_result`);
//     - any other manifest, of whatever generation, goes when it is not pinned, its version is
//       below the pins' `current`, and it was created and written at least `deleted_retention` ago
//       (the later of its `createdAt` and the store's modification time: a tombstone copies an old
//       manifest's `createdAt`). So a reserved version not yet published stays, and so does an
//       older generation's version a saved report pins;
//     a `current` that moved since step 5 (a writer that lost its lease published) ends the
//     clean-up with ConcurrentUpdate "dataset {dataset} was published by another writer" before
//     anything is deleted;
//  7. the runs that point at versions that go dropped from the pins, before their manifests go:
//     once a manifest is gone no later clean-up would know its run pointed at it;
//  8. the manifests that go, tombstones apart, deleted in one batch;
//  9. generation folders that no kept manifest (nor the current one) names;
// 10. the current generation's unreferenced data files and old receipts;
// 11. the tombstones judged in step 6 whose version no receipt left in step 10 names (runs that
//     point at them dropped first): a receipt whose manifest is absent counts as applied
//     (`receipt_counts`), so a tombstone outlives every receipt of the batch it closed;
// 12. abandoned append uploads;
// 13. what writers stopped mid-write left in the dataset's folder (`remove_leftovers`: private
//     files older than `orphan_file_age`, locks of stopped holders);
// then the lease is given back, the INFO event "expired live results removed" logged when any
// live result went, and the counters returned.
//
// Every pins change is `update_dataset_pins`'s conditional rewrite, so a concurrent share, run or
// saved version is never overwritten. Every deletion asks the lease's validity first; a clean-up
// that stalled past its lease stops with ConcurrentUpdate "lost the lease on dataset {dataset}".
// A clean-up that fails keeps what it did before the failure; the next one finds the rest.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <set>

#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// What one clean-up removed; every counter counts what was deleted.
struct DatasetCleanup {
  std::uint64_t removed_versions = 0;      ///< manifests of stored rows, tombstones included
  std::uint64_t removed_live_results = 0;  ///< manifests of live results
  std::uint64_t removed_generations = 0;   ///< generation folders
  std::uint64_t removed_files = 0;         ///< unreferenced data files and objects of abandoned uploads
  std::uint64_t removed_receipts = 0;      ///< receipts of the current generation
  std::uint64_t removed_leftovers = 0;     ///< private and lock files of writers that stopped
  /// Another writer held the dataset's lease: only the pins were cleaned (steps 1–4). The caller
  /// should not count the dataset as cleaned up.
  bool busy = false;
  friend bool operator==(const DatasetCleanup&, const DatasetCleanup&) = default;
};

/// The saved versions of a workspace as the clean-up needs them.
struct SavedVersionIds {
  /// The catalog's `nextSavedVersionId`, read before the listing: a saved version numbered from it
  /// on may be under way and not listed yet.
  std::uint64_t next_id = 1;
  /// The ids of the saved-version documents listed ("{id}.json").
  std::set<std::uint64_t> ids;
  friend bool operator==(const SavedVersionIds&, const SavedVersionIds&) = default;
};

/// Reads the catalog's counter (`load_catalog`; none is the default 1), then lists the tenant's
/// saved-version folder. Names that are not "{id}.json" with a decimal id are passed over; no
/// document is read. Errors are the catalog's and the listing's.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SavedVersionIds, EngineError>> saved_version_ids(
    Engine& engine, std::uint64_t tenant);

/// Cleans up (tenant, dataset) as the header comment says, with `saved` gathered by
/// `saved_version_ids` before. Fails with the first error of a step (a shared report that fails to
/// load with anything but NotFound, for instance "report {r} manifest {v} names a missing
/// definition", a manifest that does not read, a listing or deletion); the pins' NotFound "dataset
/// {dataset}" when the dataset has none. A lease held by another is no failure: `busy`.
///
/// `engine` and `saved` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetCleanup, EngineError>> clean_up_dataset(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const SavedVersionIds& saved);

}  // namespace tabrix::engine
