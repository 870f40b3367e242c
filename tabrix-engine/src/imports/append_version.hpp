#pragma once
// The writing half of an append: the rows a dataset keeps and the rows of a stored upload become
// the next version of the dataset's current generation. `decide_append` (append_rules.hpp) has
// settled the snapshot dates and written the schema; what is written here follows from its
// `AppendDecision`. Incremental reloads write their removals, added rows and indexes through the
// same pieces (`read_upload_records`, `record_from_upload_row`, `load_append_indexes`,
// `store_append_indexes`).
//
// The kept rows go one of three ways:
// - stored rows without a snapshot date (the decision's `stored_blank`): every row of the version
//   is rewritten (`rewrite_version_files`, the row rewrite's own writer): blank rows receive
//   `existingFill`, rows of overwritten dates are marked deleted, and every filter's index is
//   written anew from the rewritten and the appended rows;
// - otherwise overwritten dates remove their rows with one delta file and one history file named
//   by the generation, the current `nextSeq` and the append's commit id; the kept chunk files are
//   not touched, and the stored indexes lose the removed rows and gain the appended ones;
// - otherwise the kept rows stay as they are.
// The appended rows become records numbered on from the current `nextRecordId`, without gaps,
// written 8,192 to a chunk file of the generation.
//
// Publication follows the one protocol (publication.hpp): every file is written first, under a
// name of its own; then the version is reserved, the scratch state saved with the result as
// `published` (so that a process that stops after the publication can tell, on the next request,
// that it happened: `append_already_published`), and the manifest published against the pins read
// when the rules began. A failure anywhere leaves the current version as it was; the files already
// written stay, named by no manifest, until they are swept.
//
// Errors are values; nothing here throws.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/imports/append_rules.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// Records per chunk file of appended rows, unless their values take `kChunkCutBytes` first.
inline constexpr std::size_t kAppendedChunkRecords = 8192;

/// The staged records of upload chunk `chunk` (0 to n-1 of `scratch.chunks`), as the upload stored
/// them: ids are row numbers, fields are keyed by the column's place in `scratch.columns`. A chunk
/// past the list is Corrupt "upload chunk {chunk} of {n}"; a missing file is Corrupt "manifest
/// names missing file {path}", a file whose checksum differs or that does not decode is Corrupt
/// with the decoder's text; other store failures as they are.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Record>, EngineError>> read_upload_records(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::AppendScratch& scratch,
    std::size_t chunk);

/// `read_upload_records` with every row as an object from column name to value, members in column
/// order: the form `decide_append`'s `UploadChunkReader` reads.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::json::Object>, EngineError>> read_upload_chunk(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::AppendScratch& scratch,
    std::size_t chunk);

/// For each upload column, by its place: the id of the schema's field of exactly that name, or none
/// when the schema has no such field (the column's values are then dropped).
using UploadFieldMap = std::vector<std::optional<std::uint32_t>>;
[[nodiscard]] UploadFieldMap upload_field_map(const core::DatasetSchema& schema,
                                              std::span<const core::ScratchColumn> columns);

/// An uploaded row as a new record of the dataset: id `record_id`, version 1, the values of mapped
/// columns under their fields' ids (others dropped), field version 1 for each, no key, not deleted.
[[nodiscard]] core::Record record_from_upload_row(const core::Record& staged, const UploadFieldMap& fields,
                                                  std::uint64_t record_id);

/// What writing the appended rows needs for every row.
struct AppendWriteContext {
  UploadFieldMap fields;
  /// The upload's snapshot column, by place; without it every row is blank.
  std::optional<std::size_t> snapshot_column;
  /// The date cell a blank row receives under the snapshot field; a blank row without it is
  /// skipped (the rules refused such rows unless they are discarded).
  std::optional<core::CellValue> fill;
  std::uint32_t snapshot_field_id = 0;
};

/// The record an appended row becomes, or none for a blank row without `fill`: as
/// `record_from_upload_row`, with `fill` under the snapshot field when the row is blank (its
/// snapshot key, `snapshot_date_key`, is empty).
[[nodiscard]] std::optional<core::Record> appended_record(const core::Record& staged,
                                                          const AppendWriteContext& context,
                                                          std::uint64_t record_id);

/// The chunk files appended rows went to.
struct AppendedChunks {
  std::vector<core::ChunkRef> chunks;  ///< in writing order
  std::uint64_t records = 0;           ///< records written, numbered on from the first id
};

/// Reads the upload one chunk at a time, turns each row into a record (`appended_record`; ids count
/// from `first_record_id` over the records made), adds each to `postings`, and writes them 8,192 to
/// a chunk file "gen{generation}/chunks/{uuid}.bin" of the dataset (`write_chunk_file`), fewer when
/// their values take `kChunkCutBytes` first, the rest after the last row. The lease is checked before every chunk file: one no longer valid is
/// ConcurrentUpdate "lost the lease on dataset {dataset}". Errors of the reads and writes as they
/// are. `engine`, `scratch`, `context`, `postings` and `lease` are borrowed until the coroutine
/// ends.
[[nodiscard]] boost::asio::awaitable<std::expected<AppendedChunks, EngineError>> write_append_chunks(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    const core::AppendScratch& scratch, const AppendWriteContext& context, std::uint64_t first_record_id,
    IndexBuilder& postings, const store::Lease& lease);

/// Takes the live rows of `ids` out of the version after `view`'s: their deleted versions go to one
/// delta file and their previous states to one history file of the view's generation, both named
/// by the view's `nextSeq` and `commit_id` (created, never replacing a file), and `next` lists
/// them under `deltas` and `history`. The entries carry `operation_id`, `who` and `at`. No file
/// is written when no row goes. Gives the removed rows as they were, for the indexes to drop;
/// errors of the reads and writes as they are. `engine`, `view` and `next` are borrowed until the
/// coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Record>, EngineError>> write_removal_files(
    Engine& engine, const GenerationView& view, const core::RecordIdSet& ids, std::string operation_id,
    std::uint64_t who, core::UtcDateTime at, const std::string& commit_id, core::DatasetManifest& next);

/// What one staged row becomes: the record it is written as, numbered `record_id`, or none when it
/// is not written (and then uses up no number).
using StagedRowRecord = std::function<std::optional<core::Record>(const core::Record& staged, std::uint64_t record_id)>;

/// `write_append_chunks` with each staged row made into its record by `make` instead of by
/// `appended_record`. `make` is borrowed until the coroutine ends, like the other references.
[[nodiscard]] boost::asio::awaitable<std::expected<AppendedChunks, EngineError>> write_upload_records(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    const core::AppendScratch& scratch, const StagedRowRecord& make, std::uint64_t first_record_id,
    IndexBuilder& postings, const store::Lease& lease);

/// The current version's indexes made ready for new rows.
struct AppendIndexes {
  /// Indexes of filters the schema no longer has: carried into the new version as they are.
  std::vector<core::IndexRef> kept;
  /// The stored postings of every other index (filters of `retyped_filters` left out: their index
  /// is dropped and built again when next needed), with the removed records taken out. The caller
  /// adds the new records.
  IndexBuilder postings{{}};
};

/// For every index of `view`'s manifest, in order: kept when no filter of `filters` has its id;
/// dropped when its filter is in `retyped_filters`; otherwise loaded (`load_index_cached`, index
/// deltas applied) and each of `removed` taken out of the posting of its key for that filter (a
/// posting left empty goes). Errors of the loads as they are. `view` is borrowed until the
/// coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<AppendIndexes, EngineError>> load_append_indexes(
    const GenerationView& view, std::span<const core::FilterDef> filters,
    std::span<const std::uint32_t> retyped_filters, std::span<const core::Record> removed);

/// Writes `indexes.postings` as new index files (`write_rebuilt_indexes`: create-only, one index
/// generation above `current`'s for the filter, built through `current.next_seq`, whose changes they
/// hold) and sets `next.indexes` to the kept refs followed by the written ones, and
/// `next.index_deltas` to `current`'s index deltas whose `seq` is above the lowest
/// `builtThroughSeq` of that list. Errors of the writes as they are; `next` is untouched then.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> store_append_indexes(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetManifest& current,
    core::DatasetManifest& next, AppendIndexes indexes);

/// The stored upload being applied, and who applies it.
struct AppendTarget {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::string import_id;
  std::uint64_t by = 0;  ///< recorded in the history entries of removed or rewritten rows
};

/// Writes the append that `decision` settled as the next version of the dataset and publishes it
/// (see the header comment), for the holder of the dataset's `lease`. The new manifest is a copy
/// of the current one with: `version` the reserved one, the kept (or rewritten) chunks followed by
/// the appended ones, the removal's delta and history files added (no deltas after a rewrite),
/// indexes as `store_append_indexes` or the rewrite leave them, `recordCount` grown by the appended
/// and shrunk by the removed records (never below 0), `nextRecordId` grown by the appended ones,
/// `nextSeq` + 1, a fresh `commitId`, `importId` the upload's id, `createdAt` and `lastImportAt` the
/// instant the writing began. The `AppendResult` (`firstRecordId` the current `nextRecordId`,
/// `recordCount` the appended records, one `AppendedKey` per uploaded date in key order,
/// `discarded`, and the scratch's type changes and new fields) is put into `scratch.published` and
/// saved before the publication. Errors of every step as they are (those of `reserve_version` and
/// `publish_manifest` included); nothing is published then. `engine` is shared with the views;
/// `scratch`, `decision` and `lease` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::AppendResult, EngineError>> write_append_version(
    std::shared_ptr<Engine> engine, const AppendTarget& target, core::AppendScratch& scratch,
    const AppendDecision& decision, const store::Lease& lease, std::optional<StorageLimitScope> storage = std::nullopt);

}  // namespace tabrix::engine
