/*
 * Builds the next version of a dataset from a stored upload and a decision already made about its
 * snapshot dates, then publishes it. Stored rows come first: they are either rewritten with a fill
 * date or kept, with rows of overwritten dates removed through a delta. The upload's rows then
 * become new records in new chunk files, and the index builder left by the first step takes them
 * in as they pass. Indexes, counters, a reserved version number and the saved result follow, and
 * publishing comes last. The work runs on a copy of the current manifest, so an early error return
 * publishes nothing.
 */
#include "imports/append_version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/random.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "dataset_store/commit_files.hpp"
#include "imports/row_rewrite.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

bool is_retyped(std::span<const std::uint32_t> ids, std::uint32_t id) { return std::ranges::find(ids, id) != ids.end(); }

// What the kept rows became: the new manifest's chunks, deltas and history are already set.
struct KeptRows {
  // Stored rows that leave the dataset; write_append_version subtracts them from the record count.
  std::uint64_t removed = 0;
  // After a rewrite, the postings of every filter over the rewritten rows; otherwise the stored
  // indexes with the removed rows taken out.
  AppendIndexes indexes;
  // Decides how the indexes are saved: true replaces the manifest's index list outright, false
  // merges the patched indexes with the references that were kept.
  bool rewritten = false;
};

// Stored rows without a date take `existingFill`; rows of overwritten dates go. Every row of the
// version is written again, so the indexes are built from the rows rather than patched.
asio::awaitable<Result<KeptRows>> rewrite_kept_rows(Engine& engine, const AppendTarget& target,
                                                    const AppendDecision& decision, const std::string& commit_id,
                                                    core::UtcDateTime at, const store::Lease& lease,
                                                    core::DatasetManifest& next) {
  // Both dereferences need a fill date, which the rewrite condition in write_append_version
  // guarantees.
  const std::string filled_key = snapshot_date_key(*decision.existing_fill);
  const core::CellValue filled(*decision.existing_fill);
  const core::FieldDef& column = decision.snapshot_field;
  const SnapshotKeys& overwrite = decision.dates.overwrite;
  // Three outcomes. Suppose the fill is 1 May and 1 May is being overwritten: an undated row
  // counts as 1 May and is marked deleted, as is a row dated 1 May, while a row dated 2 May
  // returns nullopt and keeps its content. If 1 May were not overwritten, the undated row would
  // come back with that date set.
  const RecordTransform transform = [&](const core::Record& row) -> Result<std::optional<core::Record>> {
    const std::string key = snapshot_key(column, row);
    // An undated row is tested under the date it is about to receive; otherwise rows filled with
    // an overwritten date would survive beside the upload's rows for that date.
    if (overwrite.contains(key.empty() ? filled_key : key)) {
      core::Record gone = row;
      gone.deleted = true;
      return gone;
    }
    if (!key.empty()) return std::nullopt;
    core::Record dated = row;
    dated.fields.insert_or_assign(column.field_id, filled);
    return dated;
  };
  const std::string operation = fmt::format("append-{}", commit_id);
  RewriteStamp stamp{target.tenant, target.dataset, decision.manifest.generation, decision.manifest.next_seq,
                     commit_id, operation, at, target.by};
  auto rows = co_await rewrite_version_files(engine, *decision.view, decision.schema.filters, stamp, lease, transform);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // The new chunks replace the old list, and the deltas are dropped because they describe changes
  // to the chunks just replaced. History is extended, so earlier entries stay listed.
  next.chunks = std::move(rows->chunks);
  next.deltas.clear();
  next.history.insert(next.history.end(), rows->history.begin(), rows->history.end());
  KeptRows kept;
  kept.removed = rows->rewritten_deleted;
  kept.indexes.postings = std::move(rows->postings);
  kept.rewritten = true;
  co_return kept;
}

// Rows of overwritten dates leave through one delta file and one history file; the chunk files
// stay as they are.
asio::awaitable<Result<KeptRows>> remove_overwritten_rows(Engine& engine, const AppendTarget& target,
                                                          core::AppendScratch& scratch, const AppendDecision& decision,
                                                          const std::string& commit_id, core::UtcDateTime at,
                                                          core::DatasetManifest& next) {
  // Stays empty when no date is overwritten. The indexes are still loaded below, because the
  // upload's rows have to be added to them.
  std::vector<core::Record> removed;
  if (!decision.dates.overwrite.empty()) {
    auto ids = co_await record_ids_for_snapshot_keys(*decision.view, decision.snapshot_field, decision.dates.overwrite);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    auto gone = co_await write_removal_files(engine, *decision.view, *ids, fmt::format("append-{}", commit_id),
                                             target.by, at, commit_id, next);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    removed = std::move(*gone);
  }
  auto indexes = co_await load_append_indexes(*decision.view, decision.schema.filters, scratch.retyped_filters, removed);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  KeptRows kept;
  kept.removed = removed.size();
  kept.indexes = std::move(*indexes);
  co_return kept;
}

// Expects next to carry its reserved version already, since that number goes into the result. The
// first record id is the old manifest's next id, the same one the chunk writer starts from.
core::AppendResult append_result(const AppendTarget& target, const core::AppendScratch& scratch,
                                 const AppendDecision& decision, const core::DatasetManifest& next,
                                 std::uint64_t appended) {
  core::AppendResult result;
  result.import = core::ImportResult{
      .dataset_id = target.dataset,
      .import_id = target.import_id,
      .generation = next.generation,
      .manifest_version = next.version,
      .first_record_id = decision.manifest.next_record_id,
      .record_count = appended,
  };
  // Lists the dates found in the upload. For a date with 12 uploaded and 40 stored rows the entry
  // reads 12 added and 40 overwritten if the date is being overwritten, or 12 and 0 if the stored
  // rows stay.
  for (const auto& [key, added] : decision.uploaded.dates) {
    std::uint64_t overwritten = 0;
    if (decision.dates.overwrite.contains(key))
      if (auto stored = decision.dates.stored.find(key); stored != decision.dates.stored.end())
        overwritten = stored->second;
    result.snapshots.push_back(core::AppendedKey{key, added, overwritten});
  }
  result.discarded = decision.uploaded.discarded;
  result.type_changes = scratch.type_changes;
  result.new_fields = scratch.new_fields;
  return result;
}

}  // namespace

// Writes the delta and any history for the given ids, adds the files to next, and returns the
// removed records so that load_append_indexes can take them out of the postings. When there is
// nothing to remove, next is left untouched.
asio::awaitable<Result<std::vector<core::Record>>> write_removal_files(Engine& engine, const GenerationView& view,
                                                                     const core::RecordIdSet& ids,
                                                                     std::string operation_id, std::uint64_t who,
                                                                     core::UtcDateTime at, const std::string& commit_id,
                                                                     core::DatasetManifest& next) {
  // The stored indexes are patched from the removed records themselves, so no index deltas.
  const std::vector<core::FilterDef> no_indexes;
  auto removal = co_await prepare_row_removal(view, ids, no_indexes, std::move(operation_id), who, at);
  if (!removal) co_return std::unexpected(std::move(removal.error()));
  if (removal->delta_entries.empty()) co_return std::vector<core::Record>{};
  // Generation and sequence come from the view being changed, not from next, whose sequence
  // write_append_version raises later.
  CommitFileNames names{view.tenant_id, view.dataset_id, view.manifest->generation, view.manifest->next_seq, commit_id};
  auto deltas = std::make_shared<const std::vector<core::DeltaEntry>>(std::move(removal->delta_entries));
  std::vector<core::IndexDeltaEntry> no_index_deltas;
  auto files = co_await write_commit_files(engine, std::move(names), deltas, std::move(removal->history_entries),
                                           std::move(no_index_deltas));
  if (!files) co_return std::unexpected(std::move(files.error()));
  next.deltas.push_back(std::move(files->delta));
  if (files->history) next.history.push_back(std::move(*files->history));
  co_return std::move(removal->removed_records);
}

// Returns the staged records of one upload chunk, with fields still keyed by upload column
// position. A chunk number outside the scratch's list is reported as corrupt data.
asio::awaitable<Result<std::vector<core::Record>>> read_upload_records(Engine& engine, std::uint64_t tenant,
                                                                       std::uint64_t dataset,
                                                                       const core::AppendScratch& scratch,
                                                                       std::size_t chunk) {
  if (chunk >= scratch.chunks.size())
    co_return std::unexpected(
        EngineError::corrupt(fmt::format("upload chunk {} of {}", chunk, scratch.chunks.size())));
  const core::ChunkRef& ref = scratch.chunks[chunk];
  auto bytes = co_await read_manifest_file(engine, tenant, dataset, ref.path);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // Upload chunks are read once each, so they bypass the chunk cache that versions share.
  auto decode = [checksum = ref.checksum,
                 frame = std::move(*bytes)]() -> std::expected<std::vector<core::Record>, core::FrameError> {
    auto decoded = core::decode_chunk(frame, checksum);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return core::decode_chunk_records(*decoded);
  };
  // The closure owns the frame bytes and a copy of the checksum, so the decoding borrows nothing
  // from this coroutine or the scratch.
  co_return co_await run_blocking(engine, std::move(decode));
}

// Turns staged records back into named rows by looking up each position in the scratch's columns.
// Cells that a row did not carry stay absent rather than becoming nulls.
asio::awaitable<Result<std::vector<core::json::Object>>> read_upload_chunk(Engine& engine, std::uint64_t tenant,
                                                                           std::uint64_t dataset,
                                                                           const core::AppendScratch& scratch,
                                                                           std::size_t chunk) {
  auto records = co_await read_upload_records(engine, tenant, dataset, scratch, chunk);
  if (!records) co_return std::unexpected(std::move(records.error()));
  std::vector<core::json::Object> rows;
  rows.reserve(records->size());
  for (core::Record& record : *records) {
    core::json::Object& row = rows.emplace_back();
    for (auto& [place, value] : record.fields) {
      // A position past the column list means that chunk and scratch disagree, so the whole read
      // fails instead of returning a row with a cell missing.
      if (place >= scratch.columns.size())
        co_return std::unexpected(EngineError::corrupt(
            fmt::format("upload row {} names column {} of {}", record.record_id, place, scratch.columns.size())));
      row.insert(scratch.columns[place].name, std::move(value));
    }
  }
  co_return rows;
}

// Yields one entry per upload column in the same order, so a staged position indexes it directly.
// If the upload has city and note but the schema only knows city as field 7, the map is 7 followed
// by nullopt.
UploadFieldMap upload_field_map(const core::DatasetSchema& schema, std::span<const core::ScratchColumn> columns) {
  UploadFieldMap map;
  map.reserve(columns.size());
  for (const core::ScratchColumn& column : columns) {
    const core::FieldDef* field = core::find_field(schema, column.name);
    map.push_back(field != nullptr ? std::optional(field->field_id) : std::nullopt);
  }
  return map;
}

// Builds a first-version record: the row and each field it carries get version 1. The staged
// record is const, so values are copied.
core::Record record_from_upload_row(const core::Record& staged, const UploadFieldMap& fields,
                                    std::uint64_t record_id) {
  core::Record record;
  record.record_id = record_id;
  record.version = 1;
  record.fields.reserve(staged.fields.size());
  record.field_versions.reserve(staged.fields.size());
  for (const auto& [place, value] : staged.fields) {
    // Cells of columns without a schema field are dropped here, which is how a column can be left
    // out of the dataset without failing the row.
    if (place >= fields.size() || !fields[place]) continue;
    record.fields.insert_or_assign(*fields[place], value);
    record.field_versions.insert_or_assign(*fields[place], 1);
  }
  return record;
}

// Settles the row's date before building the record. A dated row keeps its date, a blank one takes
// the fill, and a blank one without a fill yields nullopt, which makes write_upload_records skip
// it. An upload without a snapshot column counts as blank in every row.
std::optional<core::Record> appended_record(const core::Record& staged, const AppendWriteContext& context,
                                            std::uint64_t record_id) {
  bool blank = true;
  if (context.snapshot_column) {
    // This is the column's position in the upload, matching the staged keys; snapshot_field_id
    // further down is the schema's id for the same data.
    auto found = staged.fields.find(static_cast<std::uint32_t>(*context.snapshot_column));
    blank = snapshot_date_key(found != staged.fields.end() ? &found->second : nullptr).empty();
  }
  if (blank && !context.fill) return std::nullopt;
  core::Record record = record_from_upload_row(staged, context.fields, record_id);
  if (blank) {
    // Assigns rather than inserts, because the blank cell may already have been copied under this
    // field id.
    record.fields.insert_or_assign(context.snapshot_field_id, *context.fill);
    record.field_versions.insert_or_assign(context.snapshot_field_id, 1);
  }
  return record;
}

asio::awaitable<Result<AppendedChunks>> write_append_chunks(Engine& engine, std::uint64_t tenant,
                                                            std::uint64_t dataset, std::uint32_t generation,
                                                            const core::AppendScratch& scratch,
                                                            const AppendWriteContext& context,
                                                            std::uint64_t first_record_id, IndexBuilder& postings,
                                                            const store::Lease& lease) {
  // Holds the context by reference, which is sound because the write is awaited here and ends
  // before the context goes away.
  const StagedRowRecord make = [&context](const core::Record& staged, std::uint64_t record_id) {
    return appended_record(staged, context, record_id);
  };
  co_return co_await write_upload_records(engine, tenant, dataset, generation, scratch, make, first_record_id,
                                          postings, lease);
}

// Streams the upload chunk by chunk through make, numbering and indexing the records it returns
// and regrouping them into dataset chunks. Upload chunk borders don't carry over: a batch can span
// several of them. On failure the postings may already hold rows of this upload, so the builder
// must not be used further.
asio::awaitable<Result<AppendedChunks>> write_upload_records(Engine& engine, std::uint64_t tenant,
                                                             std::uint64_t dataset, std::uint32_t generation,
                                                             const core::AppendScratch& scratch,
                                                             const StagedRowRecord& make,
                                                             std::uint64_t first_record_id, IndexBuilder& postings,
                                                             const store::Lease& lease) {
  AppendedChunks out;
  std::vector<core::Record> batch;
  std::size_t batch_bytes = 0;
  batch.reserve(kAppendedChunkRecords);
  auto flush = [&]() -> asio::awaitable<Result<void>> {
    if (batch.empty()) co_return Result<void>();
    // A stale writer stops before it adds more unreferenced files.
    if (!lease.is_valid()) co_return std::unexpected(lost_dataset_lease(dataset));
    std::vector<core::Record> records = std::exchange(batch, {});
    batch.reserve(kAppendedChunkRecords);
    batch_bytes = 0;
    auto chunk = co_await write_chunk_file(engine, tenant, dataset, generation, std::move(records));
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    out.chunks.push_back(std::move(*chunk));
    co_return Result<void>();
  };
  for (std::size_t chunk = 0; chunk < scratch.chunks.size(); ++chunk) {
    auto rows = co_await read_upload_records(engine, tenant, dataset, scratch, chunk);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (const core::Record& staged : *rows) {
      // The id depends on rows kept so far, so skipped rows leave no gap. Starting at 101 with the
      // second of three rows skipped, the others get 101 and 102, and out.records ends at 2.
      std::optional<core::Record> record = make(staged, first_record_id + out.records);
      if (!record) continue;
      ++out.records;
      // Must come before the record is moved into the batch.
      postings.add(*record);
      batch_bytes += record_cut_bytes(*record);
      batch.push_back(std::move(*record));
      if (batch.size() < kAppendedChunkRecords && batch_bytes < kChunkCutBytes) continue;
      auto written = co_await flush();
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
  }
  // Writes the last, partly filled batch; after an exact cut it is empty and flush does nothing.
  auto written = co_await flush();
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return out;
}

// Sorts the manifest's indexes into three groups: those whose filter is absent from the given list
// are carried over by reference, those of retyped filters are left out, and the rest are loaded
// for patching.
asio::awaitable<Result<AppendIndexes>> load_append_indexes(const GenerationView& view,
                                                           std::span<const core::FilterDef> filters,
                                                           std::span<const std::uint32_t> retyped_filters,
                                                           std::span<const core::Record> removed) {
  AppendIndexes out;
  std::vector<core::FilterDef> loaded_filters;
  std::vector<core::IndexState> loaded;
  for (const core::IndexRef& ref : view.manifest->indexes) {
    auto filter = std::ranges::find(filters, ref.filter_id, &core::FilterDef::filter_id);
    if (filter == filters.end()) {
      out.kept.push_back(ref);
      continue;
    }
    // Its postings are keyed by the old type's texts; the next reader that wants it builds it anew.
    if (is_retyped(retyped_filters, ref.filter_id)) continue;
    auto index = co_await load_index_cached(view, ref);
    if (!index) co_return std::unexpected(std::move(index.error()));
    loaded_filters.push_back(*filter);
    // Copies the state out of the cached object, because the builder is about to change its
    // postings. The two vectors grow together, so a filter and its state share one position.
    loaded.push_back(**index);
  }
  out.postings = IndexBuilder(std::move(loaded_filters), std::move(loaded));
  // Removed rows leave the postings before write_append_chunks adds the new ones to the same
  // builder.
  for (const core::Record& record : removed) out.postings.remove(record);
  co_return out;
}

// Writes the patched indexes, joins them with the references carried over, and trims the pending
// index deltas to what the resulting set still needs.
asio::awaitable<Result<void>> store_append_indexes(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                   const core::DatasetManifest& current, core::DatasetManifest& next,
                                                   AppendIndexes indexes) {
  IndexRebuildTarget target{tenant, dataset, current.generation, current.next_seq, current.indexes};
  auto written = co_await write_rebuilt_indexes(engine, std::move(target), std::move(indexes.postings));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<core::IndexRef> refs = std::move(indexes.kept);
  refs.insert(refs.end(), std::make_move_iterator(written->begin()), std::make_move_iterator(written->end()));
  if (!refs.empty()) {
    // The index that lags furthest sets the limit. With indexes built through 12 and 9, absorbed
    // is 9, so deltas 8 and 9 go while 10 and 12 stay for the older index.
    const std::uint64_t absorbed = std::ranges::min(refs, {}, &core::IndexRef::built_through_seq).built_through_seq;
    std::vector<core::FileRef> pending;
    for (const core::FileRef& file : current.index_deltas)
      if (file.seq > absorbed) pending.push_back(file);
    next.index_deltas = std::move(pending);
  } else {
    // Without an index there is nothing to show that a delta was absorbed, so the list is carried
    // over whole.
    next.index_deltas = current.index_deltas;
  }
  next.indexes = std::move(refs);
  co_return Result<void>();
}

asio::awaitable<Result<core::AppendResult>> write_append_version(std::shared_ptr<Engine> engine,
                                                                 const AppendTarget& target,
                                                                 core::AppendScratch& scratch,
                                                                 const AppendDecision& decision,
                                                                 const store::Lease& lease,
                                                                 std::optional<StorageLimitScope> storage) {
  const core::DatasetManifest& current = decision.manifest;
  const std::string commit_id = qvr::platform::random_uuid_hex(engine->random());
  const core::UtcDateTime at = utc_now(*engine);
  core::DatasetManifest next = current;

  // A full rewrite is needed only when undated stored rows exist and a date was chosen for them;
  // otherwise the stored chunks can be reused as they are.
  const bool rewrite = decision.dates.stored_blank > 0 && decision.existing_fill.has_value();
  Result<KeptRows> kept;
  if (rewrite)
    kept = co_await rewrite_kept_rows(*engine, target, decision, commit_id, at, lease, next);
  else
    kept = co_await remove_overwritten_rows(*engine, target, scratch, decision, commit_id, at, next);
  if (!kept) co_return std::unexpected(std::move(kept.error()));

  AppendWriteContext context{
      .fields = upload_field_map(decision.schema, scratch.columns),
      .snapshot_column = decision.column.upload_position,
      .fill = decision.fill ? std::optional(core::CellValue(*decision.fill)) : std::nullopt,
      .snapshot_field_id = decision.snapshot_field.field_id,
  };
  // Adds to the builder inside kept, so it has to run after the kept rows are settled and before
  // the indexes are written and the builder is moved away.
  auto appended = co_await write_append_chunks(*engine, target.tenant, target.dataset, current.generation, scratch,
                                               context, current.next_record_id, kept->indexes.postings, lease);
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  // Follows the kept-row step, which may have replaced the chunk list; in the other order a
  // rewrite would discard the new chunks.
  next.chunks.insert(next.chunks.end(), appended->chunks.begin(), appended->chunks.end());

  if (kept->rewritten) {
    IndexRebuildTarget rebuilt{target.tenant, target.dataset, current.generation, current.next_seq, current.indexes};
    auto indexes = co_await write_rebuilt_indexes(*engine, std::move(rebuilt), std::move(kept->indexes.postings));
    if (!indexes) co_return std::unexpected(std::move(indexes.error()));
    next.indexes = std::move(*indexes);
    // These indexes were built from the rewritten rows plus the upload, so older index deltas have
    // nothing left to add.
    next.index_deltas.clear();
  } else {
    auto stored = co_await store_append_indexes(*engine, target.tenant, target.dataset, current, next,
                                                std::move(kept->indexes));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }

  // Adds before subtracting, because the counts are unsigned: 100 stored, 20 appended and 30
  // removed give 120 and then 90. If the removals reach or exceed the sum, the count is 0 instead
  // of wrapping round.
  const std::uint64_t grown = current.record_count + appended->records;
  next.record_count = grown > kept->removed ? grown - kept->removed : 0;
  // Moves on by the rows appended, whatever was removed, so ids of removed rows are not handed out
  // again.
  next.next_record_id = current.next_record_id + appended->records;
  next.next_seq = current.next_seq + 1;
  next.commit_id = commit_id;
  next.import_id = target.import_id;
  next.created_at = at;
  next.last_import_at = at;

  // Reserved once the data and index files are written, so a failure in those steps leaves no open
  // version to abandon.
  auto reserved =
      co_await reserve_version(*engine, target.tenant, target.dataset, lease, decision.pins, NewGeneration::No);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  next.version = reserved->version;

  // Built after next.version is set, since the result reports that number to the importer.
  core::AppendResult result = append_result(target, scratch, decision, next, appended->records);
  // Saved before the pins move: a process that stops right after the publication finds the result
  // here, and the pins tell whether it was published.
  scratch.published = result;
  auto saved = co_await save_append_scratch(*engine, target.tenant, target.dataset, target.import_id, scratch);
  if (!saved) {
    // Gives the reserved version up, because without the saved result this attempt does not go on
    // to publish. The error returned is the one from the save.
    auto closed = co_await abandon_reservation(*engine, *reserved);
    (void)closed;  // a version left open is closed by the next writer's reservation
    co_return std::unexpected(std::move(saved.error()));
  }
  auto published = co_await publish_manifest(*engine, *reserved, next, lease, storage);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return result;
}

}  // namespace tabrix::engine
