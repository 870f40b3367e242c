#pragma once
// Reading the files a dataset manifest names: chunks, delta, history, index and index-delta
// files, each decoded off the coroutine threads, checked against the checksum the manifest
// recorded, and shared through the engine's caches or the view's own slots.
//
// Errors, the same for every file: a file the manifest names but the store lacks is Corrupt
// "manifest names missing file {full store path}"; a file that fails its frame checks or whose
// content does not read is Corrupt with the decoder's text; a store failure comes back as the store
// gave it. A failed load caches nothing and fills no slot, so the next call tries again. Nothing
// here writes to the store or holds a lock across a wait.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// Nothing when `position` names one of a manifest's `count` files of kind `what` ("chunk",
/// "history"), else Corrupt "{what} position {position} is past the manifest's {count} {what} files".
[[nodiscard]] std::expected<void, EngineError> check_position(std::size_t position, std::size_t count,
                                                              std::string_view what);

/// The bytes of `relative` (a path from a manifest) under the dataset's folder.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, EngineError>> read_manifest_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string relative);

/// One chunk, from the engine's chunk cache or else read, decoded and (with `cache_frame`) cached.
/// A file rewritten under the same path with another checksum is refused, never read as the chunk.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::DecodedChunk>, EngineError>>
fetch_chunk(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::ChunkRef chunk,
            bool cache_frame = true);
/// Chunk `position` of the view's manifest: from its slot, else `fetch_chunk`, leaving it in the
/// slot. A position past the manifest's chunks is Corrupt.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::DecodedChunk>, EngineError>>
load_chunk_rows(const GenerationView& view, std::size_t position);
/// Whether some chunk ends past `cursor` or the overlay holds an id past it (no filter applied).
[[nodiscard]] bool has_rows_after(const GenerationView& view, std::uint64_t cursor);
/// Empties slot `position`, releasing the view's hold on that chunk; other holders keep theirs.
void clear_chunk_slot(const GenerationView& view, std::size_t position);

/// The lines of one delta file, from the delta-file cache or else read, decoded and cached.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const std::vector<core::DeltaEntry>>, EngineError>>
load_delta_records(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::FileRef delta);
/// The records of every delta file of `manifest` by id, the later file (and the later line within
/// one) winning whatever the record versions; through the overlay cache, keyed by the manifest's
/// version and commit id. A manifest without deltas gets a new empty map and no cache traffic.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const RecordOverlay>, EngineError>> load_overlay(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetManifest& manifest);

/// The index file of `index` (binary or JSON form) with the manifest's index-delta files written
/// after it (`seq` above its `builtThroughSeq`) applied in manifest order; through the index cache,
/// keyed also by the last such file so that a later delta file makes a new entry.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>>
load_index_cached(const GenerationView& view, core::IndexRef index);
/// The index file of `index` alone, none of the manifest's index-delta files applied, read for
/// lookups (`core::IndexFilePostings`: its postings' record ids are read only when asked for);
/// through the index-file cache under the file's own entry, which every later version of the
/// generation shares until the index is rebuilt. With `index_has_later_deltas`, the records those
/// files changed are all in the view's overlay, so a reader that takes the overlay's records' keys
/// in place of the file's postings for them (`index_key_text`) sees what `load_index_cached` gives
/// without reading and applying every delta file again for each new version.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexFilePostings>, EngineError>>
load_index_file(const GenerationView& view, core::IndexRef index);
/// `plain_unsettled_keys` of `file`, the index file of `index` as `load_index_file` gives it,
/// found once per file through the engine's cache.
[[nodiscard]] std::shared_ptr<const std::vector<std::string>> index_file_unsettled_keys(
    const GenerationView& view, const core::IndexRef& index, const core::IndexFilePostings& file);
/// Whether the manifest holds index-delta files written after `index`'s file.
[[nodiscard]] bool index_has_later_deltas(const GenerationView& view, const core::IndexRef& index);
/// The first index in manifest order on exactly the one field `field_id` (an index on a
/// combination never counts, even one that lists only this field); null, without any read, when
/// there is none.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>>
load_index_for_version(const GenerationView& view, std::uint32_t field_id);

/// The lines of history file `position` of the view's manifest, kept in the view's cell: once a
/// load succeeds every later call gets the same list without a read. Two first calls racing may
/// both read the file; the cell keeps the first list stored and both get that one. A position past
/// the manifest's history files is Corrupt.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const std::vector<core::HistoryEntry>>, EngineError>>
load_history_file(const GenerationView& view, std::size_t position);

}  // namespace tabrix::engine
