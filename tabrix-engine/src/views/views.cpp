/*
 * Builds the in-memory view of one dataset version and answers reads from it: pages of rows,
 * batches over all rows, single records and indexes. A view pairs a manifest, whose chunks hold
 * stored records, with an overlay of newer records keyed by id, and wherever both hold an id the
 * overlay's record wins. Scans go through the chunks in manifest order behind a rising id cursor,
 * merge in the overlay up to each chunk's last id, then finish with the overlay records past the
 * last chunk. Chunks load into slots on the view, which scans empty as they pass, while a single
 * lookup leaves its chunk there.
 */
#include "tabrix-engine/views/views.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/live/live.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {

// Null until `set_once` has stored a list. The caller gets its own shared hold, so the list
// outlives the lock.
std::shared_ptr<const HistoryCell::Entries> HistoryCell::get() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Callers must go on with the returned list, not the one they passed: when the cell is already
// filled, the argument is dropped and the earlier list comes back.
std::shared_ptr<const HistoryCell::Entries> HistoryCell::set_once(std::shared_ptr<const Entries> entries) {
  std::lock_guard lock(mutex_);
  if (!entries_) entries_ = std::move(entries);
  return entries_;
}

namespace {

// One record that a merge of a chunk with the overlay yields: the overlay's record, or the chunk
// entry still to be decoded.
struct Candidate {
  std::uint64_t id = 0;
  // Null marks a chunk entry. Otherwise it points into the overlay map itself, so the candidate is
  // good only while that map lives unchanged.
  const core::Record* overlay = nullptr;
  // Position in the chunk's `entries`, read only when `overlay` is null; an overlay candidate
  // carries a plain 0.
  std::size_t entry = 0;
};

// Walks, in ascending id, a chunk's entries after `after` and the overlay's records from
// `after` + 1 to `last`; on equal ids the overlay's record stands and the entry is passed over.
// Without a chunk only the overlay is walked: a chunk that cannot hold a wanted id is never read,
// but delta records inside or before its range still are.
class MergeCursor {
 public:
  // The overlay's end is taken from the larger of `after` and `last`, so it can't fall before the
  // start; `next` stops on equality alone and would run past an end behind it. The chunk side has
  // no such bound and runs to its last entry. `chunk` and `overlay` must both outlive the cursor.
  MergeCursor(const core::DecodedChunk* chunk, const RecordOverlay& overlay, std::uint64_t after, std::uint64_t last)
      : chunk_(chunk), overlay_(overlay.upper_bound(after)), overlay_end_(overlay.upper_bound(std::max(after, last))) {
    if (chunk_) {
      const auto& entries = chunk_->entries;
      // Binary search for the first entry above `after`, which relies on entries ascending by id.
      // With entries 5, 7, 9 and `after` 5, the walk starts at index 1.
      entry_ = static_cast<std::size_t>(
          std::upper_bound(entries.begin(), entries.end(), after,
                           [](std::uint64_t id, const core::ChunkEntry& e) { return id < e.record_id; }) -
          entries.begin());
    }
  }

  // Entries 7, 9 against overlay 7, 8: the first call finds equal ids, steps past entry 7 and
  // gives the overlay's 7; the second gives the overlay's 8, as 9 is not smaller; the third finds
  // the overlay used up and gives entry 9.
  std::optional<Candidate> next() {
    const bool chunk_left = chunk_ && entry_ < chunk_->entries.size();
    const bool overlay_left = overlay_ != overlay_end_;
    if (!chunk_left && !overlay_left) return std::nullopt;
    if (chunk_left) {
      const std::uint64_t chunk_id = chunk_->entries[entry_].record_id;
      // Once the overlay is used up this always returns, so the lines below read `overlay_` only
      // while it points at a record.
      if (!overlay_left || chunk_id < overlay_->first) return Candidate{chunk_id, nullptr, entry_++};
      if (chunk_id == overlay_->first) ++entry_;
    }
    Candidate taken{overlay_->first, &overlay_->second, 0};
    ++overlay_;
    return taken;
  }

 private:
  const core::DecodedChunk* chunk_;
  RecordOverlay::const_iterator overlay_;
  RecordOverlay::const_iterator overlay_end_;
  std::size_t entry_ = 0;
};

// Puts the candidate's record at the end of `rows`: the overlay's copied, a chunk entry decoded in
// its place there.
std::expected<void, EngineError> materialize_into(std::vector<core::Record>& rows, const core::DecodedChunk* chunk,
                                                  const Candidate& candidate) {
  if (candidate.overlay) {
    rows.push_back(*candidate.overlay);
    return {};
  }
  // The row is added before it is decoded, so a failure leaves an unfinished record at the end of
  // `rows`; both callers then drop the whole vector with the error.
  if (auto r = core::decode_chunk_record_into(*chunk, candidate.entry, rows.emplace_back()); !r)
    return std::unexpected(corrupt_from_frame_error(r.error()));
  return {};
}

constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Loads the overlay before anything else, so a failed load yields an error and no half-built view.
// Chunks and history files are not read here, only given empty slots, one per manifest entry and
// at the same position.
boost::asio::awaitable<std::expected<std::shared_ptr<GenerationView>, EngineError>> build_generation_view(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
    std::shared_ptr<const core::DatasetSchema> schema, std::shared_ptr<const core::DatasetManifest> manifest) {
  auto overlay = co_await load_overlay(*engine, tenant, dataset, *manifest);
  if (!overlay) co_return std::unexpected(std::move(overlay.error()));
  auto view = std::make_shared<GenerationView>();
  view->chunk_slots.resize(manifest->chunks.size());
  // Built at full size and moved in as a whole: each cell holds a mutex, and growing a vector in
  // place would need cells that can move.
  view->history_slots = std::vector<HistoryCell>(manifest->history.size());
  view->engine = std::move(engine);
  view->tenant_id = tenant;
  view->dataset_id = dataset;
  view->schema = std::move(schema);
  view->manifest = std::move(manifest);
  view->overlay = std::move(*overlay);
  co_return view;
}

boost::asio::awaitable<std::expected<std::shared_ptr<GenerationView>, EngineError>> view_for_generation(
    std::shared_ptr<Engine> engine, std::shared_ptr<const core::DatasetSchema> schema, std::uint64_t tenant,
    std::uint64_t dataset, core::DatasetManifest manifest) {
  auto shared = std::make_shared<const core::DatasetManifest>(std::move(manifest));
  co_return co_await build_generation_view(std::move(engine), tenant, dataset, std::move(schema), std::move(shared));
}

// Gives up to `limit` rows with ids above `after`, in chunk order. `next` is set only when the
// page filled and something lies past its last row; passing it back as `after` resumes there.
boost::asio::awaitable<std::expected<RowPage, EngineError>> scan_version_rows(const GenerationView& view,
                                                                             std::uint64_t after, std::size_t limit,
                                                                             const core::RecordIdSet* ids,
                                                                             bool include_deleted,
                                                                             const RecordPredicate& predicate) {
  // A page is tested for fullness only after a row is kept, so the smallest page is one row and a
  // limit of 0 counts as 1.
  const std::size_t page = limit == 0 ? 1 : limit;
  std::uint64_t cursor = after;
  RowPage out;
  // Room for a full page up front, as the walk makes room for a chunk: the page is not moved
  // record by record as it grows. Never more than the view's records, whatever the limit asked.
  out.rows.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(page, view.manifest->record_count + view.overlay->size())));
  // The tests run id set, decoding, deleted flag, predicate: the cheap ones first, and the
  // predicate (the caller's, maybe costly) only on what it would keep. True: the page is full.
  auto offer = [&](const core::DecodedChunk* chunk, const Candidate& candidate) -> std::expected<bool, EngineError> {
    // Moved before the tests, so a record that is refused is also behind the cursor and is not met
    // again.
    cursor = candidate.id;
    if (ids && !ids->contains(candidate.id)) return false;
    if (auto r = materialize_into(out.rows, chunk, candidate); !r) return std::unexpected(std::move(r.error()));
    const core::Record& record = out.rows.back();
    if ((!include_deleted && record.deleted) || (predicate && !predicate(record))) {
      // The deleted flag and the predicate need a decoded record, so the row is built in its final
      // place and taken off again when refused.
      out.rows.pop_back();
      return false;
    }
    if (out.rows.size() < page) return false;
    // `has_rows_after` applies no filter, so a set `next` promises only that ids remain: the page
    // after it may come back empty when the filters refuse them all.
    if (has_rows_after(view, cursor)) out.next = cursor;
    return true;
  };

  const auto& chunks = view.manifest->chunks;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const core::ChunkRef& ref = chunks[k];
    // With `after` 150, a chunk of ids 1 to 100 is passed over and one of 101 to 200 is walked
    // from 151. Past this test the cursor is below `max_record_id`, so `cursor + 1` below cannot
    // wrap.
    if (ref.max_record_id <= cursor) continue;
    // Only the chunk's own range decides whether it is read; delta records before it are
    // merged either way.
    const bool wanted = !ids || ids->count_in_range(std::max(cursor + 1, ref.min_record_id), ref.max_record_id) > 0;
    std::shared_ptr<const core::DecodedChunk> chunk;
    if (wanted) {
      auto loaded = co_await load_chunk_rows(view, k);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      chunk = std::move(*loaded);
    }
    MergeCursor merge(chunk.get(), *view.overlay, cursor, ref.max_record_id);
    while (auto candidate = merge.next()) {
      auto full = offer(chunk.get(), *candidate);
      if (!full) co_return std::unexpected(std::move(full.error()));
      // The slot stays filled: the next page resumes inside this chunk.
      if (*full) co_return std::move(out);
    }
    // The overlay is merged up to the chunk's last id even if the last record met was lower. After
    // a chunk ending at 100 whose last candidate was 90, the next merge starts past 100.
    cursor = std::max(cursor, ref.max_record_id);
    // Emptied as the walk leaves it, so a long scan does not pile up every decoded chunk on the
    // view.
    if (chunk) clear_chunk_slot(view, k);
  }
  // Overlay records past the last chunk's range, such as newly added ids, belong to no chunk
  // merge. With no chunks at all, this walk gives the whole page.
  MergeCursor tail(nullptr, *view.overlay, cursor, kLastId);
  while (auto candidate = tail.next()) {
    auto full = offer(nullptr, *candidate);
    if (!full) co_return std::unexpected(std::move(full.error()));
    if (*full) co_return std::move(out);
  }
  co_return std::move(out);
}

// Hands `step` one batch per chunk, then one for the overlay's remaining records, and stops at the
// first error from a load, a decode or `step` itself. `step` never gets an empty batch, so a chunk
// whose records are all deleted causes no call.
boost::asio::awaitable<std::expected<void, EngineError>> for_each_record_batch(const GenerationView& view,
                                                                              bool include_deleted,
                                                                              RecordBatchStep step) {
  std::uint64_t cursor = 0;
  const auto& chunks = view.manifest->chunks;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const core::ChunkRef& ref = chunks[k];
    if (ref.max_record_id <= cursor) continue;
    auto chunk = co_await load_chunk_rows(view, k);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    std::vector<core::Record> batch;
    batch.reserve((*chunk)->entries.size());
    MergeCursor merge(chunk->get(), *view.overlay, cursor, ref.max_record_id);
    while (auto candidate = merge.next()) {
      if (auto r = materialize_into(batch, chunk->get(), *candidate); !r) co_return std::unexpected(std::move(r.error()));
      // Tested after the merge, so a deleted overlay record first displaces the chunk's older one
      // and then goes itself; the older one does not reappear.
      if (!include_deleted && batch.back().deleted) batch.pop_back();
    }
    cursor = std::max(cursor, ref.max_record_id);
    clear_chunk_slot(view, k);
    if (batch.empty()) continue;
    auto stepped = step(std::move(batch));
    if (!stepped) co_return std::unexpected(std::move(stepped.error()));
  }
  std::vector<core::Record> rest;
  MergeCursor tail(nullptr, *view.overlay, cursor, kLastId);
  while (auto candidate = tail.next())
    if (include_deleted || !candidate->overlay->deleted) rest.push_back(*candidate->overlay);
  if (!rest.empty()) co_return step(std::move(rest));
  co_return std::expected<void, EngineError>{};
}

// Finds the one chunk whose id range covers `record_id`, without reading it; the record may still
// be absent from that chunk. Only a single candidate is tried, which relies on ranges that do not
// overlap.
std::optional<std::size_t> chunk_holding(const GenerationView& view, std::uint64_t record_id) {
  const auto& chunks = view.manifest->chunks;
  // Sorts positions rather than chunks, since slots are addressed by manifest position. Done once
  // per view, also under concurrent callers, so the manifest's chunks must not change afterwards.
  std::call_once(view.chunk_order_once, [&] {
    view.chunk_order.resize(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) view.chunk_order[i] = i;
    std::ranges::stable_sort(view.chunk_order, {}, [&](std::size_t i) { return chunks[i].min_record_id; });
  });
  // With first ids 1, 101 and 201, id 150 lands on 201 and the step back gives the chunk from 101.
  // If that chunk ends at 140, the id lies in a gap and there is no holder.
  const auto after = std::ranges::upper_bound(view.chunk_order, record_id, {},
                                              [&](std::size_t i) { return chunks[i].min_record_id; });
  if (after == view.chunk_order.begin()) return std::nullopt;
  const std::size_t holder = *std::prev(after);
  if (record_id > chunks[holder].max_record_id) return std::nullopt;
  return holder;
}

// Looks only in the engine's cache and reads no file. The checksum is part of the key, so records
// kept from a file with other content under the same path are not found.
std::shared_ptr<const KeptRecords> kept_chunk_records(const GenerationView& view, std::size_t position) {
  if (position >= view.manifest->chunks.size()) return nullptr;
  const core::ChunkRef& ref = view.manifest->chunks[position];
  Engine& engine = *view.engine;
  return engine.caches().kept_record_cache.get(FrameKey{ref.path, view.tenant_id, view.dataset_id, ref.checksum},
                                               engine.clock().now());
}

// Binary search, so `kept` must ascend by id. The pointer leads into `kept` and lasts no longer
// than it does.
const core::Record* find_kept_record(const KeptRecords& kept, std::uint64_t record_id) noexcept {
  const auto at = std::ranges::lower_bound(kept, record_id, {}, [](const auto& entry) { return entry.first; });
  return at == kept.end() || at->first != record_id ? nullptr : &at->second;
}

// Tries the overlay, then kept records, then the chunk itself. A deleted record is returned with
// its flag set, not as missing; an empty result means neither the overlay nor the holding chunk
// has the id.
boost::asio::awaitable<std::expected<std::optional<core::Record>, EngineError>> find_record(
    const GenerationView& view, std::uint64_t record_id) {
  if (auto it = view.overlay->find(record_id); it != view.overlay->end()) co_return it->second;
  const std::optional<std::size_t> holder = chunk_holding(view, record_id);
  if (!holder) co_return std::nullopt;
  bool slot_filled = false;
  {
    // The lock covers just this look and is released before the load below can suspend. The size
    // test matters for views built without slots.
    std::lock_guard lock(view.chunk_slot_mutex);
    slot_filled = *holder < view.chunk_slots.size() && view.chunk_slots[*holder] != nullptr;
  }
  if (!slot_filled) {
    // Asked only when the slot is empty, as a filled slot already spares the read. A kept list
    // without the id proves nothing about the chunk, so the search goes on to load it.
    if (const auto kept = kept_chunk_records(view, *holder)) {
      if (const core::Record* record = find_kept_record(*kept, record_id)) co_return *record;
    }
  }
  auto chunk = co_await load_chunk_rows(view, *holder);
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  const auto& entries = (*chunk)->entries;
  auto at = std::lower_bound(entries.begin(), entries.end(), record_id,
                             [](const core::ChunkEntry& e, std::uint64_t id) { return e.record_id < id; });
  if (at == entries.end() || at->record_id != record_id) co_return std::nullopt;
  auto record = core::decode_chunk_record(**chunk, static_cast<std::size_t>(at - entries.begin()));
  if (!record) co_return std::unexpected(corrupt_from_frame_error(record.error()));
  co_return std::move(*record);
}

// A null index with no error means no index matches. Several fields must match in the same order:
// an index on 3, 5 is not found by asking for 5, 3.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>> find_index_for_fields(
    const GenerationView& view, std::vector<std::uint32_t> field_ids) {
  // No fields name no index: without this an empty list would match the first one-field index,
  // whose empty `fieldIds` compares equal.
  if (field_ids.empty()) co_return std::shared_ptr<const core::IndexState>();
  if (field_ids.size() == 1) co_return co_await load_index_for_version(view, field_ids.front());
  const auto& indexes = view.manifest->indexes;
  auto found = std::find_if(indexes.begin(), indexes.end(),
                            [&](const core::IndexRef& index) { return index.field_ids == field_ids; });
  if (found == indexes.end()) co_return std::shared_ptr<const core::IndexState>();
  co_return co_await load_index_cached(view, *found);
}

// The schema comes first because resolving the read needs it. The resolved read is then either a
// stored generation, whose overlay is loaded from its delta files, or a live run, whose records
// become the overlay directly.
boost::asio::awaitable<std::expected<std::shared_ptr<GenerationView>, EngineError>> open_dataset_view(
    const ReadScope& scope, std::optional<std::uint64_t> version, std::shared_ptr<Engine> engine,
    std::uint64_t tenant, std::uint64_t dataset) {
  auto schema = co_await dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto read = co_await resolve_dataset_read(scope, version, *engine, *schema, tenant, dataset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->live)
    co_return co_await build_generation_view(std::move(engine), tenant, dataset, std::move(*schema),
                                             std::move(read->manifest));
  // A run has no files: all of its rows lie in the overlay.
  auto view = std::make_shared<GenerationView>();
  view->engine = std::move(engine);
  view->tenant_id = tenant;
  view->dataset_id = dataset;
  view->schema = std::move(*schema);
  view->manifest = read->live->manifest;
  view->overlay = read->live->records;
  co_return view;
}

// The span points into the view's schema and is valid only while that schema is held; a view
// without one gives an empty span.
std::span<const core::FieldDef> view_fields(const GenerationView& view) noexcept {
  return view.schema == nullptr ? std::span<const core::FieldDef>{} : std::span<const core::FieldDef>{view.schema->fields};
}

}  // namespace tabrix::engine
