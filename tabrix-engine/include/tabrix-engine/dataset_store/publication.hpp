#pragma once
// Publication: how every writer that makes a dataset version (commits, imports, appends, reloads,
// row rewrites, snapshot removal, compaction, copies) makes it the current one, and the pins
// compare-and-swap of writers that only keep or release versions.
//
// The pins document is the single point of agreement; the dataset lease only keeps writers from
// wasting work. A writer that holds the lease
// 1. reserves a version (`reserve_version`): one conditional write of the pins from the P it built
//    on to P' with `nextVersion` + 1 (and `nextGeneration` + 1 when it writes a new generation).
//    Its version is V = P.nextVersion. Any later reservation changes the pins, so from then on
//    every earlier reservation can no longer publish: its publication is conditional on P'.
// 2. closes the versions between P.current and V that earlier writers reserved and never
//    published, by storing a tombstone at each (`core::is_tombstone`; readers treat it as absent).
//    Whatever such a writer left there (bytes that do not read as a manifest included) is replaced
//    conditionally on its e-tag. A version the
//    pins name (a live result, a share, a saved version) was made current elsewhere and is kept.
// 3. writes its files under names nobody else uses: index files create-only
//    (`write_index_files`), taking the next index generation when a name is taken.
// 4. writes its manifest create-only at V (`publish_manifest`); a document already there means a
//    later writer closed V, and the publication fails.
// 5. moves `current` to V with one conditional write of the pins from P': the publication.
// A writer that fails before step 5 closes its own version (`abandon_reservation`), so the range a
// later writer closes is usually empty. A publication never overwrites a document another writer
// may have written: a paused writer that resumes after its lease expired and another writer
// published fails with ConcurrentUpdate and changes nothing that is published.
//
// The holder also asks its lease's own validity check (`store::Lease::is_valid`) before it
// reserves, before the manifest and before publishing, so that a stale writer stops early; a lease
// that is not valid fails with ConcurrentUpdate "lost the lease on dataset {dataset}".
//
// Numbers can skip: a version reserved by a writer that failed is a tombstone, and the next
// writer takes the next number.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::engine {

/// What a writer that finds its dataset lease no longer valid fails with: ConcurrentUpdate "lost
/// the lease on dataset {dataset}".
[[nodiscard]] EngineError lost_dataset_lease(std::uint64_t dataset);

/// How many conditional writes of one dataset's pins an update makes before it gives up.
inline constexpr int kPinsUpdateAttempts = 8;

/// An edit of a dataset's pins; applied afresh to the pins read on every attempt.
using PinsChange = std::function<void(core::Pins&)>;

/// Applies `change` to the dataset's pins read fresh and writes them conditionally on the version
/// read; a lost race reads and applies again, 8 writes in all, then ConcurrentUpdate "the pins of
/// dataset {dataset} kept changing". Pins the change leaves equal are not written. A written
/// document goes to the pins cache (put if newer). Gives the pins as stored after the call.
/// Absent pins: NotFound "dataset {dataset}". For writers that keep or release versions (shares,
/// saved versions, runs); publishing goes through `reserve_version` and `publish_manifest`.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::Pins, EngineError>> update_dataset_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, PinsChange change);

/// Takes the dataset's lease (its "lease" document) for the engine settings' lease time, waiting
/// up to their lease wait, on the engine's clock. Held by another beyond the wait is Busy with the
/// lease's path; any other failure is the store's. The caller gives it back (`store::release_lease`).
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<store::Lease, EngineError>> acquire_dataset_lease(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// `acquire_dataset_lease` that never waits: one attempt, and a lease another holds is Busy at
/// once. For work that would rather pass a dataset over than hold up its writers (the storage
/// clean-up).
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<store::Lease, EngineError>> try_acquire_dataset_lease(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// Whether a reservation also takes a new storage generation (imports and reloads that write one).
enum class NewGeneration : bool { No, Yes };

/// A version reserved by one writer. Only that writer may publish it or abandon it.
struct Reservation {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  core::Pins base;                        ///< P: the pins the writer built on
  core::Pins reserved;                    ///< P': the pins as the reservation stored them
  store::ObjectVersion reserved_version;  ///< the store version of `reserved`
  std::uint64_t version = 0;              ///< V = P.nextVersion: the manifest version to write
  std::optional<std::uint32_t> generation;  ///< G = P.nextGeneration, when a new generation was asked
};

/// Reserves the next version of (tenant, dataset) for the holder of `lease`, starting from `base`
/// (the pins the writer read when it began, with their store version), and closes the versions
/// between `base.current` and it (see the header comment). The reservation rebases over writers
/// that changed only other members of the pins; a moved `current`, `nextVersion` or
/// `nextGeneration` is ConcurrentUpdate "dataset {dataset} was published by another writer", and 8
/// lost races "the pins of dataset {dataset} kept changing". A lease that is not valid reserves
/// nothing. When closing fails after the reservation, the writer's own version is closed too
/// (best effort) and the failure returned.
///
/// `engine` and `lease` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<Reservation, EngineError>> reserve_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const store::Lease& lease,
    WithVersion<core::Pins> base, NewGeneration new_generation);

/// Closes the writer's own reserved version, which it will not publish: a tombstone at its manifest
/// path, replacing a manifest the writer already wrote there. Call it when a step between
/// `reserve_version` and `publish_manifest` fails (`publish_manifest` calls it itself). Never call
/// it after a publication whose outcome is unknown.
///
/// `engine` and `reservation` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> abandon_reservation(
    Engine& engine, const Reservation& reservation);

/// One index to write: a filter's index, built for storage generation `generation`.
struct IndexToWrite {
  std::uint32_t generation = 0;
  std::uint32_t filter_id = 0;
  std::uint32_t index_generation = 1;  ///< the first index generation to try
  core::IndexState index;
};

/// One index to write already encoded (`core::encode_index_frame`'s frame of it).
struct EncodedIndexToWrite {
  std::uint32_t generation = 0;
  std::uint32_t filter_id = 0;
  std::uint32_t index_generation = 1;  ///< the first index generation to try
  core::EncodedFrame frame;
};

/// One index file as written.
struct WrittenIndexFile {
  std::string path;                    ///< relative to the dataset folder (`index_file_path`)
  std::uint32_t index_generation = 0;  ///< the index generation the file took
  std::uint32_t checksum = 0;          ///< the frame's CRC-32
  std::uint64_t bytes = 0;             ///< the frame's length
};

/// Encodes every index into a binary index frame on the blocking pool (the first failure is
/// Corrupt, before anything is written), then writes each create-only under the dataset folder,
/// all at once. A name already taken moves that file to the next index generation, so a file
/// another writer wrote is never replaced; 64 taken names in a row for one file are
/// ConcurrentUpdate "index files of dataset {dataset} kept clashing". Gives the files in input
/// order. The first failed write is the answer; files already written stay, named by no manifest.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<WrittenIndexFile>, EngineError>> write_index_files(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<IndexToWrite> indexes);

/// The writing half of `write_index_files`, for frames encoded already: the same names, clashes,
/// order and failures.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<WrittenIndexFile>, EngineError>>
write_encoded_index_files(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                          std::vector<EncodedIndexToWrite> indexes);

/// A writer's own step between its manifest and its publication (a commit's receipts, an import's
/// record): what a repeat of the writer's work must find once the pins moved.
using PublishStep = std::function<boost::asio::awaitable<std::expected<void, EngineError>>()>;

/// Publishes `manifest` (whose `version` must be the reserved one, else Invalid and nothing is
/// written) as the current version: checks the lease, writes the manifest create-only
/// (ConcurrentUpdate "version {v} of dataset {dataset} was closed by a later writer" when a
/// document is there), runs `after_manifest` when given (its failure fails the publication like
/// the steps around it), checks the storage limit under `storage`, checks the lease again, and moves
/// the pins from the reservation's P' (rebasing over changes of other members only; a moved
/// `current`, `nextVersion` or `nextGeneration` is ConcurrentUpdate "dataset {dataset} was
/// published by another writer"; pins that already name the version current, which only a write
/// of this call whose answer was lost can have done, count as published). Then the pins and
/// manifest caches take the new version and the
/// catalog notes the dataset's stored bytes (a failed note is only the WARN event "noting a
/// dataset's stored bytes failed"). A failure before the pins write closes the writer's own
/// version; a pins write whose outcome the store could not tell leaves it for the next writer.
///
/// `engine`, `reservation`, `manifest` and `lease` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> publish_manifest(
    Engine& engine, const Reservation& reservation, const core::DatasetManifest& manifest,
    const store::Lease& lease, std::optional<StorageLimitScope> storage, PublishStep after_manifest = {});

/// Whether a stored commit receipt answers the operation `operation_id` of a dataset whose pins
/// have `current`: its `operationId` equals `operation_id` byte for byte, it names a
/// `manifestVersion` no later than `current` and a `commitId`, and `published` (the stored
/// manifest of that version, null when none is stored) is absent, or no tombstone and made by that
/// commit. A receipt of a commit that never became current, or whose version was closed, does not
/// count, so the operation is applied again.
[[nodiscard]] bool receipt_counts(const core::Receipt& receipt, std::string_view operation_id, std::uint64_t current,
                                  const core::DatasetManifest* published) noexcept;

}  // namespace tabrix::engine
