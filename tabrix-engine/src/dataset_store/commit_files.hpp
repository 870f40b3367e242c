#pragma once
// The frame files a change of a generation writes beside its chunks, and the re-encoding of
// records into a chunk frame. A commit never rewrites chunks: it writes the records it changed (a
// delta file), the records it replaced (a history file) and the changes of the indexes (an
// index-delta file), and the new manifest names them.
//
// Every file goes under a name that carries the writer's own commit id (`delta_chunk_path` and its
// siblings in paths.hpp) and is written create-only: a writer that finds something at its name is
// not the owner of that name and fails instead of replacing another writer's file. The files are
// written before the manifest that names them; nothing here removes a file when a later step of
// the commit fails (unlisted files are swept later).
//
// Encoding (JSON lines, then compression and CRC-32) runs on the engine's blocking pool; an
// encoding failure is Corrupt with the codec's text. Store failures are the Store kind, unchanged.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Writes `entries` as one frame of `kind` (JSON lines: each entry's compact JSON and a line feed)
/// create-only at `dataset_dir` + "/" + `name`, and gives its reference: `path` = `name`, `seq`,
/// the frame's CRC-32 as `checksum`, the number of entries as `count` and the frame's length as
/// `bytes`. An object already at that path is the store's AlreadyExists, and stays as it was.
/// Defined for `core::DeltaEntry`, `core::HistoryEntry` and `core::IndexDeltaEntry`.
///
/// The entries are shared read-only with the blocking work, which may outlive the call; `engine`
/// is borrowed until the returned coroutine ends.
template <class Entry>
[[nodiscard]] boost::asio::awaitable<std::expected<core::FileRef, EngineError>> write_frame_file(
    Engine& engine, std::string dataset_dir, std::string name, std::uint64_t seq,
    std::shared_ptr<const std::vector<Entry>> entries, core::FrameKind kind);

extern template boost::asio::awaitable<std::expected<core::FileRef, EngineError>> write_frame_file<core::DeltaEntry>(
    Engine&, std::string, std::string, std::uint64_t, std::shared_ptr<const std::vector<core::DeltaEntry>>,
    core::FrameKind);
extern template boost::asio::awaitable<std::expected<core::FileRef, EngineError>> write_frame_file<core::HistoryEntry>(
    Engine&, std::string, std::string, std::uint64_t, std::shared_ptr<const std::vector<core::HistoryEntry>>,
    core::FrameKind);
extern template boost::asio::awaitable<std::expected<core::FileRef, EngineError>>
write_frame_file<core::IndexDeltaEntry>(Engine&, std::string, std::string, std::uint64_t,
                                        std::shared_ptr<const std::vector<core::IndexDeltaEntry>>, core::FrameKind);

/// Which commit of which generation of which dataset writes: the names of its files come from
/// these.
struct CommitFileNames {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint32_t generation = 0;
  std::uint64_t seq = 0;   ///< the commit's sequence number within the dataset
  std::string commit_id;   ///< the commit's own id, which makes its file names its own
};

/// What a commit wrote; the new manifest lists them under `deltas`, `history` and `indexDeltas`.
struct CommitFiles {
  core::FileRef delta;
  std::optional<core::FileRef> history;      ///< none when the commit replaced no record
  std::optional<core::FileRef> index_delta;  ///< none when no index changed
  friend bool operator==(const CommitFiles&, const CommitFiles&) = default;
};

/// Writes a commit's files at once, each with `write_frame_file`: the delta file always (kind
/// Delta, even with no entries), the history file (kind History) only when `history` has entries,
/// the index-delta file (kind IndexDelta) only when `index_deltas` has. The first failure of any
/// of them is the result at once; the others are no longer awaited (they may still finish, and
/// their files are then unlisted).
///
/// `deltas` is shared read-only (the caller may keep it for its caches); the other two lists are
/// consumed. `engine` is borrowed until the returned coroutine ends and must outlive the writes.
[[nodiscard]] boost::asio::awaitable<std::expected<CommitFiles, EngineError>> write_commit_files(
    Engine& engine, CommitFileNames names, std::shared_ptr<const std::vector<core::DeltaEntry>> deltas,
    std::vector<core::HistoryEntry> history, std::vector<core::IndexDeltaEntry> index_deltas);

/// The manifest that publishes a commit's files as version `version`: `base` with `files` appended
/// to `deltas`, `history` and `indexDeltas`, `nextSeq` one past base's, `commit_id`, no
/// `importId`, and `at` as `createdAt`. The record counts stay base's, for the caller to set.
[[nodiscard]] core::DatasetManifest committed_manifest(const core::DatasetManifest& base, std::uint64_t version,
                                                       const CommitFiles& files, std::string commit_id,
                                                       core::UtcDateTime at);

/// A chunk frame and the records it was encoded from, handed back to the caller.
struct RewrittenChunk {
  core::EncodedFrame frame;
  std::vector<core::Record> records;
};

/// Encodes `records` (ascending record ids) into one chunk frame on the blocking pool
/// (`core::encode_chunk`) and gives the frame with the records back. Records out of order, or any
/// other encoding failure, are Corrupt with the codec's text; the records are then dropped.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RewrittenChunk, EngineError>> rewrite_chunks_blocking(
    Engine& engine, std::vector<core::Record> records);

/// Writes `records` (ascending record ids, at least one) as one chunk frame created at
/// "gen{generation}/chunks/{uuid}.bin" of the dataset folder, the name a fresh random version-4
/// UUID in 32 lower-case hexadecimal digits, and gives its `ChunkRef` (that relative path, the
/// frame's CRC-32 and length, the record count and the first and last record id). Encoding
/// failures are Corrupt as in `rewrite_chunks_blocking`; a store failure is Store, and the records
/// are gone then. The name is new, so the file is created, never replacing one.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ChunkRef, EngineError>> write_chunk_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    std::vector<core::Record> records);

/// `write_chunk_file` of records that others read at the same time: the encoding reads them on the
/// blocking pool, and keeps them alive while it runs. The JSON of a large chunk is written in runs
/// on several of the pool's threads at once (`core::chunk_json_part`); the frame is the same.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ChunkRef, EngineError>> write_chunk_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    std::shared_ptr<const std::vector<core::Record>> records);

/// A fresh name for a chunk file of `generation`, as `write_chunk_file` draws one.
[[nodiscard]] std::string new_chunk_path(Engine& engine, std::uint32_t generation);

/// `write_chunk_file` of shared records under `path`, a name the caller drew (`new_chunk_path`)
/// before the encoding began, so that writers running at once take names in the order they began.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ChunkRef, EngineError>> write_chunk_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string path,
    std::shared_ptr<const std::vector<core::Record>> records);

}  // namespace tabrix::engine
