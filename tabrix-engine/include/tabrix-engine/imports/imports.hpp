#pragma once
// Importing rows into a dataset: the writing half of an import, which replaces every row of a
// dataset with rows a caller supplies, as a new storage generation. Publishing that generation is
// `publish_import` (import_publish.hpp); `abort_import` is the only other way out.
//
// Calling order: `import_into_dataset` (or `import_into_dataset_async`) once; on a `PendingImport`,
// `write_import_chunks` once per row, or `write_import_rows` once per run of rows, in the order the
// rows are to be numbered; then
// `publish_import`, or `abort_import` as soon as any call fails or the caller gives up. Exactly one
// of the two ends every started import; a pending import whose call failed is used only to end it.
//
// An import goes through the one publication protocol (publication.hpp). Beginning takes the
// dataset's lease and reserves the next version V and the next generation G at once, so the rows go
// into a folder "gen{G}" nobody else writes: nothing is ever deleted to make room, and a writer that
// publishes meanwhile (after this importer stalled and its lease expired) makes this import fail at
// publication without touching what that writer published.
//
// The import id names the work: "imports/{id}.json" in the dataset's folder records the result of
// the import that used it, and the manifest an import publishes carries the id. The record is
// written before the pins move (import_publish.hpp), so an importer that dies right after its
// publication has left its result behind, however many writers publish after it. A record therefore
// answers for its id only when the version it names was published by that id
// (`published_by_import`); one whose version was closed or never made current is what an attempt
// that did not publish left, and the next attempt replaces it. A begin that finds a record that
// answers, or a current manifest that carries the id, answers with that result and changes nothing
// of the rows. A stored record counts only when its `importId` equals the requested id byte for
// byte: on a store that folds the case of path segments, "A1" and "a1" share one record, and the
// second is refused rather than answered with the first's result.
//
// Rows become records numbered 1, 2, ... without gaps (a refused row uses up no id), buffered and
// written 8,192 to a chunk file "gen{G}/chunks/{uuid}.bin", each created under a name of its own.
// The filters' postings are gathered chunk by chunk, while each chunk is written (`IndexBuilder`,
// with the commit path's key and label rules), so that publication writes the indexes without
// reading the chunks again.
//
// A pending import is used by one task at a time. Errors are values; nothing here throws.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::engine {

/// Records per chunk file of an import.
inline constexpr std::size_t kImportChunkRecords = 8192;

/// The refusal of a row, an append of more rows, or a publication whose lease stopped being valid.
inline constexpr std::string_view kLostImportLeaseText = "lost the import lease";

/// An import in progress. Move-only (it holds the dataset's lease); owned by the caller and moved
/// whole into `publish_import` or `abort_import`.
struct PendingImport {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint64_t by = 0;  ///< the user the import acts for, 0 for none; only logged
  std::string import_id;
  core::DatasetSchema schema;  ///< read fresh when the import began
  /// The version V and generation G this import owns; `reservation.base` are the pins it began on.
  Reservation reservation;
  store::Lease lease;  ///< the dataset's lease, renewed in the background while held
  std::vector<core::Record> pending;   ///< accepted records not yet written
  std::vector<core::ChunkRef> chunks;  ///< the chunk files written so far, in the order written
  IndexBuilder filter_values{{}};        ///< the postings of the schema's filters, in filter order
  std::uint64_t next_record_id = 1;    ///< one more than the number of accepted rows
  /// The store version of the record of the id that the begin read under the lease and that did not
  /// answer (an attempt that never published left it): the publication replaces exactly that one.
  /// None: there was no record, and the publication creates it.
  std::optional<store::ObjectVersion> replaces_record;

  /// The generation the rows go into.
  [[nodiscard]] std::uint32_t generation() const noexcept { return reservation.generation.value_or(0); }
};

/// A begin that found the import already done: its recorded result.
struct AlreadyImported {
  core::ImportResult result;
};

/// What beginning an import gives: a new pending import, or the result of the earlier import with
/// the same id.
using ImportStart = std::variant<PendingImport, AlreadyImported>;

/// The result an import that published `manifest` records: the dataset, the import id, the
/// manifest's generation and version, `firstRecordId` 1 and `recordCount` `nextRecordId` - 1 (0
/// when that is 0).
[[nodiscard]] core::ImportResult import_result_from_manifest(std::uint64_t dataset, std::string_view import_id,
                                                             const core::DatasetManifest& manifest);

/// Attempts at writing an import record before its store error is the answer.
inline constexpr int kImportRecordAttempts = 4;

/// Whether version `version` of (tenant, dataset), whose pins are `pins`, was published by the
/// import, append or reload `import_id`: the version is no later than `pins.current` and its stored
/// manifest is no tombstone and carries `importId` equal to `import_id` byte for byte. A version
/// above `current` may still be on its way or be closed later; a tombstone, a manifest of another
/// id and a manifest that is not stored say it was not. The manifest read's errors are returned.
///
/// `engine` and `pins` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> published_by_import(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::Pins& pins, std::string_view import_id,
    std::uint64_t version);

/// `published_by_import` against the dataset's pins read fresh (NotFound "dataset {dataset}" for
/// none).
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> published_by_import(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id, std::uint64_t version);

/// Writes the import record of `result` ("imports/{importId}.json" of the dataset) before the pins
/// move: created when `replaces` is none, else written over the record of exactly that store
/// version. Up to `kImportRecordAttempts` attempts; a record found there that equals `result` (an
/// earlier attempt whose answer was lost) counts as written. A record another request with the id
/// wrote meanwhile is ConcurrentUpdate "import '{importId}' was recorded by another writer"; one
/// for another id (a store that folds case) is never replaced: Invalid as in `import_into_dataset`.
/// Otherwise the last store error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> store_import_record(
    Engine& engine, std::uint64_t tenant, const core::ImportResult& result,
    std::optional<store::ObjectVersion> replaces);

/// The record of `import_id` read as `Recorded`, when it answers for the id: `core::ImportResult`,
/// or the `core::AppendResult` or `core::ReloadResult` that appends and reloads record at the same
/// path under the same rules (an import's record reads as either, their own members empty). Nothing
/// when there is none, and nothing when the version it names was not published by the id
/// (`published_by_import` against the pins read fresh): the record of an attempt that never
/// published. A record that names another id (a store that folds case) is Invalid "import record of
/// '{id}' belongs to import '{other}'"; one that does not read, the pins' and the manifest's read
/// errors are the store's (NotFound "dataset {dataset}" without pins).
template <class Recorded>
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<Recorded>, EngineError>> read_result_record(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id);

/// Writes `result` as the record of its id once its version is published (appends, reloads, and a
/// begin that repairs a missing record): created when there is none; a record there that does not
/// answer for the id is replaced, conditionally on its store version; one that answers (this
/// result, or an earlier one's) counts as written. Up to `kImportRecordAttempts` attempts; one for
/// another id is Invalid as in `read_result_record`; otherwise the last store error.
template <class Recorded>
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> store_result_record(Engine& engine,
                                                                                          std::uint64_t tenant,
                                                                                          const Recorded& result);

#define TABRIX_RESULT_RECORD(Recorded)                                                                               \
  extern template boost::asio::awaitable<std::expected<std::optional<Recorded>, EngineError>>                       \
  read_result_record<Recorded>(Engine&, std::uint64_t, std::uint64_t, std::string_view);                            \
  extern template boost::asio::awaitable<std::expected<void, EngineError>> store_result_record<Recorded>(           \
      Engine&, std::uint64_t, const Recorded&);
TABRIX_RESULT_RECORD(core::ImportResult)
TABRIX_RESULT_RECORD(core::AppendResult)
TABRIX_RESULT_RECORD(core::ReloadResult)
#undef TABRIX_RESULT_RECORD

/// Begins an import of (tenant, dataset) under `import_id` for user `by`, in this order:
/// 1. an id that `is_valid_import_id` refuses is Invalid `kInvalidImportIdText`, before any read;
/// 2. the schema is read fresh (its errors as they are: NotFound "dataset {dataset}");
/// 3. a stored import record of the id that answers for it (`read_result_record`) answers
///    `AlreadyImported` with no write at all; a record that names another id (a store that folds
///    case) is Invalid "import record of '{id}' belongs to import '{other}'"; one that does not
///    read is the store's error;
/// 4. the dataset's lease (engine settings' lease time and wait, engine's clock): held beyond the
///    wait is Busy with the lease's path;
/// 5. under the lease the record is read again (a request with the same id may have published
///    while this one waited), then the pins and the current manifest (a missing one is Corrupt
///    "dataset {dataset} current names missing manifest {v}"), and the record is judged against
///    those pins, the ones the reservation starts from: one that answers is `AlreadyImported`. A
///    current manifest that carries the id means the import was published and its record lost:
///    the record is written from it (`store_result_record`) and the answer is `AlreadyImported`;
/// 6. the next version and generation are reserved (`reserve_version`, errors as there); a record
///    that did not answer is remembered (`replaces_record`) for the publication to replace.
/// Every failure after the lease was taken gives the lease back. A begin that ends in
/// `AlreadyImported` holds no lease afterwards.
///
/// `engine` is borrowed until the returned coroutine ends; the pending import must not outlive it.
[[nodiscard]] boost::asio::awaitable<std::expected<ImportStart, EngineError>> import_into_dataset(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string import_id, std::uint64_t by);

/// `import_into_dataset` for callers that may meet any kind of dataset: an input dataset (the
/// schema's rows have input keys) is Invalid "only source datasets are imported; input rows are
/// upserted by key", checked on the schema read fresh before anything is written.
[[nodiscard]] boost::asio::awaitable<std::expected<ImportStart, EngineError>> import_into_dataset_async(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string import_id, std::uint64_t by);

/// Adds one row (member name -> cell value) as the next record:
/// - a lease that is no longer valid is ConcurrentUpdate `kLostImportLeaseText`;
/// - members whose names begin with "__" are skipped, nulls are left out, every other member must
///   name a schema field exactly and suit its type (`core::row_to_record`); a refusal is Invalid
///   "row {n}: {reason}" with n the id the row would have had, and the next row gets that id;
/// - an input dataset's record gets `key` when given, else the row's key text
///   (`core::input_row_key`; its refusal as above); other datasets' records get no key;
/// - when 8,192 records are pending they are written (`flush_import_chunk`, errors as there).
/// Nothing changes on a refusal.
///
/// `engine`, `import` and `row` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> write_import_chunks(
    Engine& engine, PendingImport& import, const core::json::Object& row, std::optional<std::string> key);

/// `write_import_chunks` for a run of rows, in their order and without keys: each row is checked,
/// numbered and refused exactly as there, and a chunk that fills is written before the next row is
/// looked at. The first refusal or failure is the answer; the rows before it stay accepted and the
/// rows after it are not looked at. Awaits only to write a chunk, not once per row.
///
/// `engine`, `import` and `rows` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> write_import_rows(
    Engine& engine, PendingImport& import, std::span<const core::json::Object> rows);

/// A row made into its record as `write_import_chunks` checks it, apart from the pending import so
/// that it may run on any thread: the record of `row` for `schema` with id 0, and for an input
/// dataset its key text. A refusal is the reason alone; `ImportChunkFlights::add` numbers it.
[[nodiscard]] std::expected<core::Record, std::string> import_row_record(const core::DatasetSchema& schema,
                                                                         const core::json::Object& row);

/// The records of an import's chunks once their files are written and their postings taken, kept
/// for the import's reading to fill again (`core::RowLineReader::read_into`) instead of being
/// freed: the records are made on one thread of the pool and dropped on another, and a block
/// freed into another thread's heap waits for that heap's lock, which the threads making records
/// hold all the time. Safe to use from any number of threads at once. A record taken holds
/// whatever it held; only its allocations are worth having.
class ImportRecordBin {
 public:
  /// Keeps `records` for later takes.
  void give(std::vector<core::Record> records);
  /// Up to `most` records given earlier, fewer (none) when fewer are kept; any order.
  [[nodiscard]] std::vector<core::Record> take(std::size_t most);

 private:
  std::mutex mutex_;
  std::vector<std::vector<core::Record>> kept_;  ///< as given, the last one partly taken
};

/// Records of rows (`import_row_record`) added to a pending import while the chunks they fill are
/// written in the background: the import's reading goes on while a chunk is encoded, written and
/// added to the postings. Up to `kImportChunksInFlight` chunk files are written at once; the
/// postings take the chunks one after the other, in order, and the import's `chunks` list them in
/// order. A chunk's file gets its name when the chunk fills, so names are drawn in chunk order.
///
/// Everything started ends before `settle` answers, which must be awaited before the flights are
/// dropped, and before the import is used for anything else (published, aborted, another write).
/// The engine and the import are borrowed for the flights' lifetime.
///
/// With a bin, every chunk's records go into it once the chunk's file and postings are done with
/// them, rather than being freed.
class ImportChunkFlights {
 public:
  ImportChunkFlights(Engine& engine, PendingImport& import, std::shared_ptr<ImportRecordBin> bin = nullptr);
  ImportChunkFlights(const ImportChunkFlights&) = delete;
  ImportChunkFlights& operator=(const ImportChunkFlights&) = delete;
  ~ImportChunkFlights();

  /// Numbers and adds `records` in order, each as `write_import_rows` adds a row (a lease no
  /// longer valid is ConcurrentUpdate `kLostImportLeaseText` before the record), then refuses the
  /// row after them with `refusal`, when given, as Invalid "row {n}: {refusal}". A chunk that fills
  /// is started and the call goes on. A failure of a chunk started earlier comes before anything
  /// later in row order: the answer is the first failure in row order, and everything started has
  /// ended when it is given.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> add(std::vector<core::Record> records,
                                                                            std::optional<std::string> refusal);
  /// Waits for every chunk in flight, and gives the import its chunks and postings back; the
  /// first failure of a chunk in order is the answer.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> settle();
  /// Starts the records still pending, if any, as a chunk of their own, as a full chunk starts.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> flush();
  /// Waits for the postings in flight only, and gives the import its postings back (their failure
  /// is the answer); chunk files may still be written, and `settle` is still owed.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> settle_postings();

 private:
  struct Flights;
  /// Starts the pending records as a chunk.
  boost::asio::awaitable<std::expected<void, EngineError>> start_chunk();
  /// Waits for the oldest chunk in flight and lists it in the import's chunks, unless one before
  /// it failed.
  boost::asio::awaitable<std::expected<void, EngineError>> take_oldest_chunk();
  boost::asio::awaitable<std::expected<void, EngineError>> take_postings();
  /// Sends the import's builder away with the chunks due for postings.
  void start_postings(boost::asio::any_io_executor executor);
  /// Waits until every chunk started is in the postings and the builder is back.
  boost::asio::awaitable<std::expected<void, EngineError>> drain_postings();

  Engine& engine_;
  PendingImport& import_;
  std::shared_ptr<ImportRecordBin> bin_;
  std::unique_ptr<Flights> flights_;
};

/// Chunk files an import's `ImportChunkFlights` writes at once.
inline constexpr std::size_t kImportChunksInFlight = 8;
/// Chunks whose records an import's postings may still owe before the next chunk waits for them.
inline constexpr std::size_t kImportPostingsBehind = 8;

/// Writes the pending records, if any, as one chunk frame created at "gen{G}/chunks/{uuid}.bin"
/// (encoded on the blocking pool, while the records go into `filter_values` on another of its
/// threads) and appends its `ChunkRef` (path, checksum, count, size, first and last record id). Encoding failures are Corrupt, store failures Store; the chunk's records
/// are gone then. `engine` and `import` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> flush_import_chunk(Engine& engine,
                                                                                         PendingImport& import);

/// Gives up an import: closes its reserved version (a tombstone, so nobody mistakes it for a
/// version in progress) and gives the lease back. Reports nothing; a failure to close is left to
/// the next writer, which closes the version itself. Chunk files already written stay, in a
/// generation no version names, until they are swept.
[[nodiscard]] boost::asio::awaitable<void> abort_import(Engine& engine, PendingImport import);

}  // namespace tabrix::engine
