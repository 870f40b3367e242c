#pragma once
// Generation views: the read-only handle through which the engine reads one stored version of a
// dataset (its chunk files, with the records of its delta files laid over them), and the reads
// that go through one: pages after a cursor, whole-generation walks, single records and stored
// field indexes.
//
// A view is built once (its overlay complete) and then shared by reference between tasks and
// readers; only its chunk slots and history cells change afterwards, each behind its own guard.
// Nothing here writes to the store.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

/// A generation's delta records by id (the overlay): the same alias as engine.hpp's DeltaMap.
using RecordOverlay = DeltaMap;

/// The decoded lines of one history file, filled at most once for the life of a view. Safe to use
/// from several threads: the first reader that stores a value fixes it, later stores are ignored.
class HistoryCell {
 public:
  using Entries = std::vector<core::HistoryEntry>;
  /// The value, or null while the cell is empty.
  [[nodiscard]] std::shared_ptr<const Entries> get() const;
  /// Stores `entries` unless the cell is already filled; returns the value the cell holds after.
  std::shared_ptr<const Entries> set_once(std::shared_ptr<const Entries> entries);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Entries> entries_;
};

/// One stored version of a dataset, readable. Members other than the slots and cells never change
/// after the build. Hold it through a shared pointer: it is neither copied nor moved.
struct GenerationView {
  std::shared_ptr<Engine> engine;
  std::uint64_t tenant_id = 0;
  std::uint64_t dataset_id = 0;
  std::shared_ptr<const core::DatasetSchema> schema;
  std::shared_ptr<const core::DatasetManifest> manifest;
  /// Every record the generation's delta files name; supersedes the chunks' record of the same id.
  std::shared_ptr<const RecordOverlay> overlay;

  /// One slot per manifest chunk, in manifest order; empty until a read loads that chunk. Guarded
  /// by `chunk_slot_mutex`, which guards nothing else and is never held across a wait.
  mutable std::mutex chunk_slot_mutex;
  mutable std::vector<std::shared_ptr<const core::DecodedChunk>> chunk_slots;
  /// One cell per manifest history file, in manifest order; each guards itself.
  mutable std::vector<HistoryCell> history_slots;
  /// The manifest's chunk positions by their first record id (`chunk_holding`), made once, on the
  /// first lookup, under `chunk_order_once`.
  mutable std::once_flag chunk_order_once;
  mutable std::vector<std::size_t> chunk_order;
};

/// One page of a scan: rows in ascending record id, and the cursor of the next page while the
/// generation may hold records after the last id examined.
struct RowPage {
  std::vector<core::Record> rows;
  std::optional<std::uint64_t> next;
};
using RecordPredicate = std::function<bool(const core::Record&)>;
using RecordBatchStep = std::function<std::expected<void, EngineError>(std::vector<core::Record>)>;

/// The view of `manifest`: its overlay read from the delta files (through the overlay and
/// delta-file caches), one empty slot per chunk and one empty cell per history file. A missing
/// delta file is Corrupt "manifest names missing file {path}"; a damaged one Corrupt with the
/// decoder's text; a store failure as the store gave it. A failed build caches no overlay (delta
/// files decoded before the failing one stay in their cache, so a retry reads only the rest).
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<GenerationView>, EngineError>>
build_generation_view(std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
                      std::shared_ptr<const core::DatasetSchema> schema,
                      std::shared_ptr<const core::DatasetManifest> manifest);
/// `build_generation_view` over a manifest the caller already holds.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<GenerationView>, EngineError>>
view_for_generation(std::shared_ptr<Engine> engine, std::shared_ptr<const core::DatasetSchema> schema,
                    std::uint64_t tenant, std::uint64_t dataset, core::DatasetManifest manifest);
/// Up to `limit` (0 counts as 1) records with ids greater than `after`, ascending, that are in
/// `ids` (when given), not deleted (unless `include_deleted`) and accepted by `predicate`, tested
/// in that order; the predicate sees each candidate at most once. `next` is the last id examined
/// when the page filled and the generation holds ids after it. A chunk that holds none of `ids`
/// in its range is never read. The predicate is borrowed for the call only.
[[nodiscard]] boost::asio::awaitable<std::expected<RowPage, EngineError>> scan_version_rows(
    const GenerationView& view, std::uint64_t after, std::size_t limit, const core::RecordIdSet* ids,
    bool include_deleted, const RecordPredicate& predicate);
/// Hands every record (deleted ones only with `include_deleted`) to `step` once, ascending: one
/// non-empty batch per chunk that yields records, then one for the overlay's records past the last
/// chunk. The first error, of a read or of `step`, ends the walk and is returned.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> for_each_record_batch(
    const GenerationView& view, bool include_deleted, RecordBatchStep step);
/// The position of the manifest's chunk whose range holds `record_id`: of the chunks whose first id
/// is `record_id` or less, the one with the greatest first id (the later in manifest order of two
/// alike), when its range reaches `record_id`; nothing otherwise. A sorted search, whatever order the
/// manifest lists its chunks in.
[[nodiscard]] std::optional<std::size_t> chunk_holding(const GenerationView& view, std::uint64_t record_id);
/// The records a change's read kept of chunk `position` (`load_chunk_columns`), when the
/// kept-record cache holds them, else null; never reads a file.
[[nodiscard]] std::shared_ptr<const KeptRecords> kept_chunk_records(const GenerationView& view, std::size_t position);
/// The record `kept` holds under `record_id`, or null; valid as long as `kept`.
[[nodiscard]] const core::Record* find_kept_record(const KeptRecords& kept, std::uint64_t record_id) noexcept;
/// The record with `record_id` as stored, deleted or not; nothing when the generation has none.
/// From the overlay, else the chunk `chunk_holding` names: its slot when filled, else the record a
/// change's read kept of it (`kept_chunk_records`), else the chunk loaded (`load_chunk_rows`).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::Record>, EngineError>> find_record(
    const GenerationView& view, std::uint64_t record_id);
/// The stored index over exactly `field_ids` (in that order), with the generation's later
/// index-delta files applied; null when the generation has none. One field matches only an index
/// on that single field, never a combination listing it alone.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>>
find_index_for_fields(const GenerationView& view, std::vector<std::uint32_t> field_ids);

/// The view's schema fields (none without a schema): what its rows are tested and printed with.
[[nodiscard]] std::span<const core::FieldDef> view_fields(const GenerationView& view) noexcept;

/// The view of a dataset's rows as a read in `scope` sees them now, or at `version`: its schema
/// (NotFound "dataset {id}" without one), then what `resolve_dataset_read` resolves. A live
/// dataset's view holds the run's rows as its overlay under the run's manifest, with no chunk or
/// history slots (`version` plays no part); any other dataset's is built as
/// `build_generation_view` builds it. Every error as the step gave it. `scope` is read during the
/// call only.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<GenerationView>, EngineError>> open_dataset_view(
    const ReadScope& scope, std::optional<std::uint64_t> version, std::shared_ptr<Engine> engine,
    std::uint64_t tenant, std::uint64_t dataset);

}  // namespace tabrix::engine
