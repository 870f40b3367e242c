#pragma once
// Removal of a dataset's stored files that nothing needs any more: generation folders that no kept
// manifest names, data files and old receipts of the current generation, and abandoned append
// uploads. The three steps run inside the dataset clean-up (dataset_cleanup.hpp), in this order,
// once it has sorted the manifests into kept and removed ones, and while it holds the dataset's
// lease: a writer that holds the lease is never swept from under (the clean-up passes the dataset
// over instead), and only a writer whose lease has expired can lose files it has not yet named in a
// manifest, which then makes its publication fail on its own lease check.
//
// A data file goes only when no kept manifest names it and it is older than the engine settings'
// `orphan_file_age`; a generation folder only when every object in it is; receipts and append
// uploads by age alone (`receipt_retention`). Ages are the time since each object was last
// modified, as the store lists it, against the engine's wall clock, compared as signed durations.
//
// Each step deletes exactly the objects it listed and judged, never "everything under a folder",
// so an object written after the listing stays; and each asks the lease's validity before it
// deletes, so a clean-up that stalled past its lease deletes nothing more (ConcurrentUpdate "lost
// the lease on dataset {dataset}").
//
// Nothing here retries or logs: the first listing, reading or deletion error ends the step with it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// Deletes `paths` (store paths as a listing gave them) in one batch, once `lease` (the dataset's)
/// has been found still valid: else ConcurrentUpdate "lost the lease on dataset {dataset}" and
/// nothing is deleted. Nothing to delete asks nothing.
///
/// `engine`, `lease` and `paths` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_listed_objects(
    Engine& engine, std::uint64_t dataset, const store::Lease& lease, const std::vector<std::string>& paths);

/// Removes every generation folder "gen{g}" of the dataset folder whose generation is not in
/// `referenced` and in which no object is younger than `orphan_file_age` (by the clock read when
/// the step starts). Folders that are no generation name (`parse_generation_dir`: "gen", "gen-2",
/// "generations", "manifests", "appends") are never touched. Gives how many folders lost at least
/// one object: a folder the store keeps after its last object went is not counted again.
///
/// `engine`, `referenced` and `lease` (the dataset's, held by the caller) are borrowed until the
/// returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_unreferenced_generations(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const std::set<std::uint32_t>& referenced,
    const store::Lease& lease);

/// What `sweep_current_generation` removed, and the receipts it left.
struct GenerationSweep {
  std::uint64_t removed_files = 0;     ///< unreferenced data files
  std::uint64_t removed_receipts = 0;  ///< receipts older than `receipt_retention`
  /// The store paths of the receipts left in place, in listing order.
  std::vector<std::string> kept_receipts;
  friend bool operator==(const GenerationSweep&, const GenerationSweep&) = default;
};

/// Sweeps the folder of the current generation `generation` in one listing and one batch deletion:
/// below "gen{g}/receipts/" a receipt goes when older than `receipt_retention`, whatever names it;
/// any other object is a data file, kept when its path relative to the dataset folder is in
/// `referenced_files`, else removed when older than `orphan_file_age`. Ages are taken at `now`,
/// the clean-up's start.
///
/// `engine`, `referenced_files` and `lease` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<GenerationSweep, EngineError>> sweep_current_generation(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    const std::set<std::string>& referenced_files, std::chrono::system_clock::time_point now,
    const store::Lease& lease);

/// The upload an object below the appends folder belongs to, from its path after "appends/": the
/// first segment, and for the upload's lease document beside its folder ("{id}.lease", an import id
/// never holding a ".") that id. Nothing for an empty rest.
[[nodiscard]] std::string append_upload_of(std::string_view below_appends);

/// Removes the abandoned uploads of the dataset's appends folder in one listing and one batch
/// deletion. An upload (its folder's objects and its "{id}.lease" document) goes whole when every
/// one of its objects is older than `receipt_retention` (by the clock read when the step starts)
/// and its lease is not held: a lease document whose `expiresAt` is still ahead, or that does not
/// read as a lease, keeps the whole upload. One recent object keeps it whole too. An upload whose
/// state holds a published result that the pins confirm (`append_already_published`: the append
/// stopped before its import record) has that result stored as the id's record
/// (`store_result_record`) before it goes; a failure there ends the step. Gives how many objects
/// went.
///
/// `engine` and `lease` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_abandoned_appends(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const store::Lease& lease);

}  // namespace tabrix::engine
