/*
 * Turns the files a manifest names into decoded objects held behind shared pointers to const, so
 * that many readers can use one copy. Loaders backed by an engine cache build a key, probe the
 * cache, and on a miss fetch the bytes through read_manifest_file, decode them in run_blocking and
 * insert the result. Insertion comes after a successful decode, so a failure is returned as a
 * value and leaves no entry behind. Chunks and history files are also held in slots of the view
 * itself, which are tried first. No lock or claim spans a read, so two coroutines missing on the
 * same file can both load it.
 */
#include "views/view_loading.hpp"

#include "views/filter_index_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

// The lines of one entry-lines file and the length of its decompressed payload (the cache weighs
// entries by it).
template <class Entry>
struct DecodedLines {
  std::vector<Entry> entries;
  std::size_t payload_length = 0;
};

// Decompression and line parsing run in one run_blocking job, and a FrameError from either step
// reaches the caller as an EngineError. Nothing is cached here; that is left to the callers.
template <class Entry>
boost::asio::awaitable<std::expected<DecodedLines<Entry>, EngineError>> read_lines_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::FrameKind kind, core::FileRef file) {
  auto bytes = co_await read_manifest_file(engine, tenant, dataset, file.path);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The job owns the frame bytes and copies of the kind and checksum, so it holds no reference to
  // this coroutine's locals.
  auto decode = [kind, checksum = file.checksum,
                 frame = std::move(*bytes)]() -> std::expected<DecodedLines<Entry>, core::FrameError> {
    auto payload = core::decode_frame(kind, frame, checksum);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto entries = core::read_entry_lines<Entry>(*payload);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return DecodedLines<Entry>{std::move(*entries), payload->size()};
  };
  co_return co_await run_blocking(engine, std::move(decode));
}

}  // namespace

// Valid positions run from 0 to count - 1. With 3 chunks, position 2 passes and position 3 gives
// "chunk position 3 is past the manifest's 3 chunk files"; a count of 0 refuses every position.
std::expected<void, EngineError> check_position(std::size_t position, std::size_t count, std::string_view what) {
  if (position < count) return {};
  return std::unexpected(EngineError::corrupt(
      fmt::format("{} position {} is past the manifest's {} {} files", what, position, count, what)));
}

// Returns the raw bytes without comparing them to a checksum, so a caller has to hand the
// manifest's checksum to its decoder.
boost::asio::awaitable<std::expected<std::string, EngineError>> read_manifest_file(Engine& engine,
                                                                                   std::uint64_t tenant,
                                                                                   std::uint64_t dataset,
                                                                                   std::string relative) {
  std::string path = dataset_subpath(tenant, dataset, relative);
  // The file's checksum is in the manifest, so no version of it is worked out.
  auto read = co_await engine.store().get_object_bytes(path);
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  // The store reports an absent file as an empty optional, not as an error. Since the manifest
  // lists the file, its absence means the dataset is damaged, hence corrupt rather than a store
  // error.
  if (!*read) co_return std::unexpected(EngineError::corrupt(fmt::format("manifest names missing file {}", path)));
  co_return std::move(**read);
}

// With cache_frame false the cache is still consulted, but a chunk read from the store is not
// added to it.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::DecodedChunk>, EngineError>> fetch_chunk(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::ChunkRef chunk, bool cache_frame) {
  // The checksum is part of the key, so a manifest naming the same path with other contents misses
  // the older entry.
  FrameKey key{chunk.path, tenant, dataset, chunk.checksum};
  auto& cache = engine.caches().chunk_cache;
  if (auto hit = cache.get(key, engine.clock().now())) co_return hit;
  auto bytes = co_await read_manifest_file(engine, tenant, dataset, chunk.path);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The manifest's checksum is passed on so that a file rewritten under the same path fails
  // rather than being read as this chunk.
  auto decode = [checksum = chunk.checksum, frame = std::move(*bytes)] { return core::decode_chunk(frame, checksum); };
  auto decoded = co_await run_blocking(engine, std::move(decode));
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto shared = std::make_shared<const core::DecodedChunk>(std::move(*decoded));
  if (cache_frame) cache.insert(key, shared, chunk_weight(*shared), engine.clock().now());
  co_return shared;
}

boost::asio::awaitable<std::expected<std::shared_ptr<const core::DecodedChunk>, EngineError>> load_chunk_rows(
    const GenerationView& view, std::size_t position) {
  // `bad` tests true when the position is in range, so `!bad` is the failing case.
  if (auto bad = check_position(position, view.manifest->chunks.size(), "chunk"); !bad)
    co_return std::unexpected(std::move(bad.error()));
  {
    // The mutex guards the slots for the lookup alone and is released before the co_await below.
    // Callers that race on one empty slot each fetch, and the last to finish leaves its chunk
    // there.
    std::lock_guard lock(view.chunk_slot_mutex);
    if (position < view.chunk_slots.size() && view.chunk_slots[position]) co_return view.chunk_slots[position];
  }
  auto chunk = co_await fetch_chunk(*view.engine, view.tenant_id, view.dataset_id, view.manifest->chunks[position]);
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  {
    std::lock_guard lock(view.chunk_slot_mutex);
    // A view with fewer slots than chunks still gets its rows; the chunk is just not held by the
    // view.
    if (position < view.chunk_slots.size()) view.chunk_slots[position] = *chunk;
  }
  co_return std::move(*chunk);
}

// Answers from the manifest's chunk maxima and the overlay's keys, without loading a chunk. The
// comparison is strict: for cursor 40, a chunk ending at 40 does not count, while an overlay key
// of 41 does. All chunks may be tested, so their order does not matter.
bool has_rows_after(const GenerationView& view, std::uint64_t cursor) {
  const auto& chunks = view.manifest->chunks;
  if (std::any_of(chunks.begin(), chunks.end(), [cursor](const core::ChunkRef& c) { return c.max_record_id > cursor; }))
    return true;
  return view.overlay->upper_bound(cursor) != view.overlay->end();
}

// The move leaves the slot null, so the next load_chunk_rows for this position goes through
// fetch_chunk again. Readers that already hold the chunk keep it alive. An empty slot or a
// position past the slots is left alone.
void clear_chunk_slot(const GenerationView& view, std::size_t position) {
  std::shared_ptr<const core::DecodedChunk> released;
  {
    std::lock_guard lock(view.chunk_slot_mutex);
    if (position < view.chunk_slots.size()) released = std::move(view.chunk_slots[position]);
  }
  // `released` lets go here, outside the lock: the last hold frees the whole chunk.
}

boost::asio::awaitable<std::expected<std::shared_ptr<const std::vector<core::DeltaEntry>>, EngineError>>
load_delta_records(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::FileRef delta) {
  // The key copies the path and checksum here, before `delta` is moved into the read below.
  FrameKey key{delta.path, tenant, dataset, delta.checksum};
  auto& cache = engine.caches().delta_file_cache;
  if (auto hit = cache.get(key, engine.clock().now())) co_return hit;
  auto lines = co_await read_lines_file<core::DeltaEntry>(engine, tenant, dataset, core::FrameKind::Delta,
                                                          std::move(delta));
  if (!lines) co_return std::unexpected(std::move(lines.error()));
  auto shared = std::make_shared<const std::vector<core::DeltaEntry>>(std::move(lines->entries));
  cache.insert(key, shared, delta_file_weight(std::uint64_t{lines->payload_length}), engine.clock().now());
  co_return shared;
}

boost::asio::awaitable<std::expected<std::shared_ptr<const RecordOverlay>, EngineError>> load_overlay(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetManifest& manifest) {
  // Without deltas there is nothing to merge, so a fresh empty overlay is returned and the cache
  // is not touched.
  if (manifest.deltas.empty()) co_return std::make_shared<const RecordOverlay>();
  // The overlay merges several files, so it is keyed by the manifest's version and commit id
  // instead of one file's checksum.
  GenerationKey key{tenant, dataset, manifest.version, manifest.commit_id};
  auto& cache = engine.caches().delta_map_cache;
  if (auto hit = cache.get(key, engine.clock().now())) co_return hit;
  RecordOverlay overlay;
  for (const auto& delta : manifest.deltas) {
    auto entries = co_await load_delta_records(engine, tenant, dataset, delta);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    // Deltas are applied in manifest order and a later entry replaces an earlier one: if record 7
    // is in the first and third delta, the third's stays. The record is copied because the entry
    // list is shared and const.
    for (const auto& entry : **entries) overlay.insert_or_assign(entry.record.record_id, entry.record);
  }
  auto shared = std::make_shared<const RecordOverlay>(std::move(overlay));
  cache.insert(key, shared, delta_map_weight(manifest), engine.clock().now());
  co_return shared;
}

// Gives the index brought up to this view's manifest: the stored file plus the index deltas
// written after it was built.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>> load_index_cached(
    const GenerationView& view, core::IndexRef index) {
  Engine& engine = *view.engine;
  std::vector<core::FileRef> pending;
  // Deltas up to built_through_seq are already in the file. With built_through_seq 5 and deltas 4,
  // 5, 6 and 7, the pending ones are 6 and 7.
  for (const auto& file : view.manifest->index_deltas)
    if (file.seq > index.built_through_seq) pending.push_back(file);
  IndexKey key{index.path, view.tenant_id, view.dataset_id, index.checksum};
  if (!pending.empty()) {
    // The last pending delta stands for the whole list in the key, so views with different later
    // deltas do not share a state. This relies on the manifest listing index deltas in sequence
    // order, as does applying them below.
    key.last_delta_sequence = pending.back().seq;
    key.last_delta_checksum = pending.back().checksum;
  }
  auto& cache = engine.caches().index_cache;
  if (auto hit = cache.get(key, engine.clock().now())) co_return hit;

  auto bytes = co_await read_manifest_file(engine, view.tenant_id, view.dataset_id, index.path);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto decode = [checksum = index.checksum, frame = std::move(*bytes)] {
    return core::decode_index_frame(frame, checksum);
  };
  auto state = co_await run_blocking(engine, std::move(decode));
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The state is still private to this call and can be changed in place. If one delta fails to
  // load, the partly updated state is dropped and nothing is cached.
  for (auto& file : pending) {
    auto lines = co_await read_lines_file<core::IndexDeltaEntry>(engine, view.tenant_id, view.dataset_id,
                                                                 core::FrameKind::IndexDelta, std::move(file));
    if (!lines) co_return std::unexpected(std::move(lines.error()));
    for (const auto& entry : lines->entries) core::apply_index_delta(*state, entry);
  }
  auto shared = std::make_shared<const core::IndexState>(std::move(*state));
  cache.insert(key, shared, index_cache_weight(*shared), engine.clock().now());
  co_return shared;
}

// Gives the postings of the index file alone, with no later deltas applied; index_has_later_deltas
// tells whether the view has some.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexFilePostings>, EngineError>> load_index_file(
    const GenerationView& view, core::IndexRef index) {
  Engine& engine = *view.engine;
  const IndexKey key{index.path, view.tenant_id, view.dataset_id, index.checksum};
  auto& cache = engine.caches().index_file_cache;
  if (auto hit = cache.get(key, engine.clock().now())) co_return hit;
  auto bytes = co_await read_manifest_file(engine, view.tenant_id, view.dataset_id, index.path);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto read = [checksum = index.checksum, frame = std::move(*bytes)] {
    return core::IndexFilePostings::read(frame, checksum);
  };
  auto file = co_await run_blocking(engine, std::move(read));
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto shared = std::make_shared<const core::IndexFilePostings>(std::move(*file));
  cache.insert(key, shared, shared->held_bytes(), engine.clock().now());
  co_return shared;
}

// Runs synchronously, so a miss computes the list on the calling thread. `file` must have been
// loaded from this same `index`, because the result is cached under the key of `index` but
// computed from `file`.
std::shared_ptr<const std::vector<std::string>> index_file_unsettled_keys(const GenerationView& view,
                                                                         const core::IndexRef& index,
                                                                         const core::IndexFilePostings& file) {
  Engine& engine = *view.engine;
  const IndexKey key{index.path, view.tenant_id, view.dataset_id, index.checksum};
  auto& cache = engine.caches().index_unsettled_cache;
  if (auto hit = cache.get(key, engine.clock().now())) return hit;
  auto keys = std::make_shared<const std::vector<std::string>>(plain_unsettled_keys(file));
  // The weight is the vector object plus, for each key, its string object and characters: keys of
  // 3 and 5 characters add two string objects and 8 bytes.
  std::uint64_t weight = sizeof(*keys);
  for (const std::string& k : *keys) weight += sizeof(k) + k.size();
  cache.insert(key, keys, weight, engine.clock().now());
  return keys;
}

// Uses the same strict comparison as the pending list in load_index_cached: a delta whose seq
// equals built_through_seq is already in the file.
bool index_has_later_deltas(const GenerationView& view, const core::IndexRef& index) {
  return std::ranges::any_of(view.manifest->index_deltas,
                             [&](const core::FileRef& file) { return file.seq > index.built_through_seq; });
}

boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>> load_index_for_version(
    const GenerationView& view, std::uint32_t field_id) {
  const auto& indexes = view.manifest->indexes;
  auto found = std::find_if(indexes.begin(), indexes.end(), [field_id](const core::IndexRef& index) {
    // An index over a combination also has a field_id, so its non-empty field_ids list is what
    // keeps it from being taken for a single-field index.
    return index.field_ids.empty() && index.field_id == field_id;
  });
  // A field without an index is not an error: the result is a success holding a null pointer,
  // which callers must test for.
  if (found == indexes.end()) co_return std::shared_ptr<const core::IndexState>();
  co_return co_await load_index_cached(view, *found);
}

boost::asio::awaitable<std::expected<std::shared_ptr<const std::vector<core::HistoryEntry>>, EngineError>>
load_history_file(const GenerationView& view, std::size_t position) {
  if (auto bad = check_position(position, view.manifest->history.size(), "history"); !bad)
    co_return std::unexpected(std::move(bad.error()));
  // The slots are sized apart from the manifest, so a position valid there is checked again before
  // it indexes them.
  if (position >= view.history_slots.size())
    co_return std::unexpected(EngineError::corrupt(fmt::format("history position {} has no cell", position)));
  // This reference is used again after the co_await, so history_slots must not be resized while a
  // load is under way.
  HistoryCell& cell = view.history_slots[position];
  if (auto held = cell.get()) co_return held;
  auto lines = co_await read_lines_file<core::HistoryEntry>(*view.engine, view.tenant_id, view.dataset_id,
                                                            core::FrameKind::History, view.manifest->history[position]);
  if (!lines) co_return std::unexpected(std::move(lines.error()));
  co_return cell.set_once(
      std::make_shared<const std::vector<core::HistoryEntry>>(std::move(lines->entries)));
}

}  // namespace tabrix::engine
