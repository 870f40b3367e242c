#pragma once
// Stored uploads: the rows of an append or an incremental import, staged in the dataset's appends
// folder before anything applies them, so that a request that failed after its rows were stored
// can be repeated with the same import id and no rows.
//
// One upload lives in "appends/{importId}/" of the dataset folder: chunk frames "{:06}.bin"
// numbered from 0 (up to 8,192 rows each, a row's record id its 1-based place in the upload) and
// the state document "state.json" (`core::AppendScratch`). A folder without a state document is
// the remains of an attempt that stopped while filling; it counts as no upload.
//
// Calling order: `read_append_scratch`; `open_append_session` with what it gave; while the
// session's `rows_stored` is false, `push_append_row` per row and then `store_append_upload`; on
// any failure `close_append_session`. The session belongs to one request and one task.
//
// Two requests with one id never mix rows: a session that fills holds a lease on the upload's
// folder ("appends/{importId}.lease"), taken before the folder is cleared and given back once the
// state is stored. A second request meanwhile is Busy. A filler that stalled past its lease
// (another then cleared and refilled the folder) is stopped before its next write, and chunk files
// are created, never overwritten, so a write that slips through fails instead of replacing rows.
//
// A state counts only when its `importId` equals the requested id byte for byte: on a store that
// folds the case of path segments "A1" and "a1" share a folder, and the second is refused rather
// than handed the first's rows (or allowed to clear them).
//
// Errors are values; nothing here throws.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/imports/chunk_cut.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// Rows per staged chunk file, and the most a session buffers; fewer once their values take
/// `kChunkCutBytes`.
inline constexpr std::size_t kAppendChunkRecords = 8192;

/// The refusal of a row for an upload whose rows are stored already.
inline constexpr std::string_view kRowsAlreadyStoredText =
    "this importId's rows are already stored; retry without rows";

/// The refusal of a write by a session whose folder lease stopped being valid.
inline constexpr std::string_view kLostUploadLeaseText = "lost the upload lease";

/// One request's working state of a stored upload. Move-only (it may hold the folder's lease);
/// owned by the request and handed whole to whatever applies the rows.
struct AppendSession {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint64_t by = 0;  ///< the acting user, 0 for none; only logged
  std::string import_id;
  core::AppendScratch scratch;
  std::vector<core::Record> buffer;  ///< rows not yet written, at most `kAppendChunkRecords`
  std::size_t buffer_bytes = 0;      ///< `record_cut_bytes` of `buffer`, summed
  /// Column name -> its place in `scratch.columns`; names compare byte for byte.
  std::map<std::string, std::uint32_t, std::less<>> column_index;
  /// The rows are all in the store: the session was opened over a stored state, or
  /// `store_append_upload` has stored them.
  bool rows_stored = false;
  store::Lease lease;  ///< the folder's lease while filling; holds nothing otherwise
};

/// The stored state of upload `import_id`, nothing when there is none. An id that
/// `is_valid_import_id` refuses is Invalid `kInvalidImportIdText` before any read; a state that
/// does not read is the store's error; a state whose `importId` is not exactly `import_id` is
/// Invalid "upload state of '{id}' belongs to import '{other}'".
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::AppendScratch>, EngineError>>
read_append_scratch(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id);

/// Opens a session for `import_id` acting for `by`.
/// - With `stored` (what `read_append_scratch` gave): a session over it, `rows_stored` true, no
///   lease, no store access.
/// - Without: the folder's lease (engine settings' lease time and wait; held beyond the wait is
///   Busy with the lease's path), then the state is read again under it: one stored meanwhile by a
///   twin request gives a session over it as above (lease given back), one of another id is
///   refused as in `read_append_scratch`. Otherwise every object in the folder is deleted (its
///   failure is returned) and the session starts empty with `scratch.import_id` set, holding the
///   lease. Every failure gives the lease back.
/// An id that `is_valid_import_id` refuses is Invalid `kInvalidImportIdText` before any access.
[[nodiscard]] boost::asio::awaitable<std::expected<AppendSession, EngineError>> open_append_session(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string import_id, std::uint64_t by,
    std::optional<core::AppendScratch> stored);

/// Stages one row (members in the order received) as the next row number n = `scratch.rows` + 1:
/// - a session with `rows_stored` refuses: Invalid `kRowsAlreadyStoredText`;
/// - a lease no longer valid: ConcurrentUpdate `kLostUploadLeaseText`;
/// - members are marked and dropped as `core::mark_staged_row` says; its refusal is Invalid with
///   its text and uses up no row number; nothing changes then;
/// - the record gets id n and, per kept member, the value under its column's place (a name given
///   twice keeps the later value); a row with no kept member is still a record without fields;
/// - at `kAppendChunkRecords` buffered rows, or once their values take `kChunkCutBytes`
///   (`record_cut_bytes`), `flush_append_rows` runs; its error is returned.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> push_append_row(Engine& engine,
                                                                                      AppendSession& session,
                                                                                      core::json::Object row);

/// Writes the buffered rows, if any, as chunk k = the number of chunks listed, created at
/// `append_chunk_path(import_id, k)` of the dataset folder (encoded on the blocking pool), and lists
/// its `ChunkRef` (relative path, checksum, bytes, count, first and last row number). The buffer is
/// empty afterwards whatever happens. A lease no longer valid is ConcurrentUpdate
/// `kLostUploadLeaseText` before the write; encoding failures are Corrupt; a chunk already at the
/// name (another filler's) is the store's AlreadyExists; other store failures as they are.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> flush_append_rows(Engine& engine,
                                                                                        AppendSession& session);

/// Writes `scratch` as the state document of upload `import_id` (last writer wins).
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> save_append_scratch(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id,
    const core::AppendScratch& scratch);

/// Ends the filling of an upload: flushes, marks the state `complete`, saves it while the lease is
/// still valid (else ConcurrentUpdate `kLostUploadLeaseText`), sets `rows_stored` and gives the
/// lease back. A session with `rows_stored` already is left as it is.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> store_append_upload(Engine& engine,
                                                                                          AppendSession& session);

/// Gives the session's lease back, if it holds one, so that a retry need not wait for it to
/// expire. The chunk files already written stay until the next session for the id clears them.
[[nodiscard]] boost::asio::awaitable<void> close_append_session(AppendSession& session);

/// Whether the dataset version `version` (the `manifestVersion` a state's `published` names) was
/// really published by upload `import_id`: `published_by_import` (imports.hpp) against the pins
/// read fresh, the one test that import records pass too. False when the pins' current version is
/// below it or its manifest is absent or a tombstone; true when that manifest's `importId` equals
/// `import_id` byte for byte. Read errors of the pins (NotFound "dataset {dataset}" for none) and of
/// the manifest are returned.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> append_already_published(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id, std::uint64_t version);

}  // namespace tabrix::engine
