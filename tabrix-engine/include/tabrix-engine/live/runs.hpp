#pragma once
// Run records: each run leaves one `RunLog` as a document of its own under the month it started
// in, "u{tenant}/runs/{YYYY-MM}/{13-digit ms}-{8 hex}.json", written create-only so that runs
// ending at the same moment never compete for one document and an accidental name collision never
// overwrites another run.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

class Engine;

/// The run's start as milliseconds since 1970-01-01T00:00:00Z; a start before that counts as 0.
[[nodiscard]] std::uint64_t run_start_millis(const core::RunLog& log);

/// The start in milliseconds zero-padded to 13 digits, "-", and 8 lowercase hex digits drawn from
/// the engine's randomness.
[[nodiscard]] std::string run_object_name(Engine& engine, const core::RunLog& log);

/// "u{tenant}/runs/{month}/{name}.json"
[[nodiscard]] std::string run_doc_path(std::uint64_t tenant, std::string_view month, std::string_view name);

/// The most names `create_run_record` tries for one record.
inline constexpr std::size_t kRunNameAttempts = 4;

/// Stores `log` as a new run record and gives it back as stored: texts bounded (message 2000,
/// source 64 characters), `workspaceId` the tenant whatever it held, and a `runLogId` of 0
/// replaced by start-millis × 1000 + a random number below 1000 drawn from the engine's randomness
/// (once, whatever follows). A name that is taken (AlreadyExists: a run of the same millisecond
/// drew the same digits) is given up for a fresh draw, up to `kRunNameAttempts` names; the last
/// one's AlreadyExists, and any other store error at once, are passed through unchanged.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<core::RunLog>> create_run_record(Engine& engine,
                                                                                        std::uint64_t tenant,
                                                                                        core::RunLog log);

/// The run record stored at `path`, for the run listing; none when nothing is stored there. A
/// document that does not decode is the store's "corrupt json at {path}: {message}"; other store
/// errors unchanged.
///
/// `store` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::optional<core::RunLog>>> read_run_record(
    const store::DocumentStore& store, std::string path);

/// Notes that `user` changed where the rows of `dataset` come from: a run record of kind "edit",
/// outcome "ok", no report, started and finished at one reading of the engine's clock. A record
/// that cannot be written is the warning "the source edit's run log entry was not written" and
/// nothing more: the change it notes stands either way.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<void> record_source_edit_run(Engine& engine, std::uint64_t tenant,
                                                                  std::uint64_t dataset, std::uint64_t user,
                                                                  std::string source,
                                                                  std::optional<std::string> message);

/// Which run records a listing gives.
struct RunFilter {
  std::optional<std::uint64_t> dataset;  ///< only runs of this dataset
  std::optional<std::uint64_t> report;   ///< only runs of this report
  std::uint64_t top = 100;               ///< at most this many, counted as `run_list_limit` says
};

/// Run records read per batch of a listing, and reads in flight within a batch.
inline constexpr std::size_t kRunListBatch = 64;
inline constexpr std::size_t kRunReadsInFlight = 16;
/// The most run records one listing gives.
inline constexpr std::uint64_t kRunListMax = 500;

/// `top` as a count of records: 0 gives 1, and no more than `kRunListMax`.
[[nodiscard]] std::uint64_t run_list_limit(std::uint64_t top) noexcept;

/// The tenant's run records that pass `filter`, newest first: the paths under `runs_prefix` in
/// descending byte order (the month, then the start's zero-padded milliseconds, decide it), read in
/// batches of `kRunListBatch` with `kRunReadsInFlight` reads at a time and taken in that order,
/// until the limit is met; no batch past it is read. A record gone since the listing is passed
/// over; the listing's failure, and a record that cannot be read or decoded before the limit is
/// met, are the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::RunLog>, EngineError>> list_runs(
    Engine& engine, std::uint64_t tenant, RunFilter filter);

}  // namespace tabrix::engine
