/*
 * Encodes a commit's entries or a run of records into checksummed frames, stores each as a new
 * object and returns the reference a manifest needs to list it. Encoding goes through
 * `run_blocking`, and the store is called only once it has succeeded. `write_commit_files` writes
 * up to three files at once and sorts their references by role. `committed_manifest` then builds
 * the next manifest value from them, so the files have to be written first; storing that manifest
 * is left to the caller.
 */
#include "dataset_store/commit_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "platform/bounded.hpp"
#include "platform/random.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

// Finished files are matched by this tag and not by position, since the history and index delta
// files may be missing from a commit.
enum class CommitFileRole : std::uint8_t { Delta, History, IndexDelta };

struct WrittenCommitFile {
  CommitFileRole role = CommitFileRole::Delta;
  core::FileRef ref;
};

// One file of a commit as a task of its own: it owns its arguments, since the joined wait may give
// up on it while it still runs.
template <class Entry>
boost::asio::awaitable<std::expected<WrittenCommitFile, EngineError>> write_commit_file(
    Engine& engine, std::string dataset_dir, std::string name, std::uint64_t seq,
    std::shared_ptr<const std::vector<Entry>> entries, core::FrameKind kind, CommitFileRole role) {
  // The engine is the one argument held by reference, so it has to outlive the task.
  auto written = co_await write_frame_file<Entry>(engine, std::move(dataset_dir), std::move(name), seq,
                                                  std::move(entries), kind);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return WrittenCommitFile{role, std::move(*written)};
}

using CommitFileTask = boost::asio::awaitable<std::expected<WrittenCommitFile, EngineError>>;

template <class Entry>
void add_commit_file(std::vector<std::function<CommitFileTask()>>& tasks, Engine& engine, const std::string& dir,
                     std::string name, std::uint64_t seq, std::shared_ptr<const std::vector<Entry>> entries,
                     core::FrameKind kind, CommitFileRole role) {
  // Only a factory is queued; no file is touched until it is called. The lambda passes its
  // captures on by value, so the coroutine it returns has its own copies and doesn't depend on the
  // lambda, which dies with the vector of tasks.
  tasks.push_back([&engine, dir, name = std::move(name), seq, entries = std::move(entries), kind, role] {
    return write_commit_file<Entry>(engine, dir, name, seq, entries, kind, role);
  });
}

}  // namespace

// The reference returned carries `name` without the directory, while the object is created under
// `dataset_dir/name`. `entries` must not be null.
template <class Entry>
boost::asio::awaitable<std::expected<core::FileRef, EngineError>> write_frame_file(
    Engine& engine, std::string dataset_dir, std::string name, std::uint64_t seq,
    std::shared_ptr<const std::vector<Entry>> entries, core::FrameKind kind) {
  // The lambda copies the shared pointer and doesn't move it, because `entries->size()` is read
  // again for the reference after the encoding is done.
  auto encode = [entries, kind] { return core::encode_entries_frame(kind, std::span<const Entry>(*entries)); };
  auto frame = co_await run_blocking(engine, std::move(encode));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // The size is read before the bytes are moved into the store call.
  const std::uint64_t bytes = frame->bytes.size();
  auto stored = co_await engine.store().create_object(fmt::format("{}/{}", dataset_dir, name), std::move(frame->bytes));
  if (!stored) co_return std::unexpected(EngineError::from_store(std::move(stored.error())));
  co_return core::FileRef{std::move(name), seq, frame->checksum, entries->size(), bytes};
}

// The template's body is in this source file, so other files can link only against the entry types
// instantiated here. A new entry type needs its own instantiation.
template boost::asio::awaitable<std::expected<core::FileRef, EngineError>> write_frame_file<core::DeltaEntry>(
    Engine&, std::string, std::string, std::uint64_t, std::shared_ptr<const std::vector<core::DeltaEntry>>,
    core::FrameKind);
template boost::asio::awaitable<std::expected<core::FileRef, EngineError>> write_frame_file<core::HistoryEntry>(
    Engine&, std::string, std::string, std::uint64_t, std::shared_ptr<const std::vector<core::HistoryEntry>>,
    core::FrameKind);
template boost::asio::awaitable<std::expected<core::FileRef, EngineError>> write_frame_file<core::IndexDeltaEntry>(
    Engine&, std::string, std::string, std::uint64_t, std::shared_ptr<const std::vector<core::IndexDeltaEntry>>,
    core::FrameKind);

// The delta file is written even when `deltas` has no entries; the other two only when they have
// some. With two history entries and no index deltas, two files are written and `index_delta`
// stays unset. All files of one commit share its generation, sequence number and commit id.
boost::asio::awaitable<std::expected<CommitFiles, EngineError>> write_commit_files(
    Engine& engine, CommitFileNames names, std::shared_ptr<const std::vector<core::DeltaEntry>> deltas,
    std::vector<core::HistoryEntry> history, std::vector<core::IndexDeltaEntry> index_deltas) {
  const std::string dir = dataset_dir_path(names.tenant, names.dataset);
  std::vector<std::function<CommitFileTask()>> tasks;
  add_commit_file(tasks, engine, dir, delta_chunk_path(names.generation, names.seq, names.commit_id), names.seq,
                  std::move(deltas), core::FrameKind::Delta, CommitFileRole::Delta);
  if (!history.empty()) {
    add_commit_file(tasks, engine, dir, history_chunk_path(names.generation, names.seq, names.commit_id), names.seq,
                    std::make_shared<const std::vector<core::HistoryEntry>>(std::move(history)),
                    core::FrameKind::History, CommitFileRole::History);
  }
  if (!index_deltas.empty()) {
    add_commit_file(tasks, engine, dir, index_delta_chunk_path(names.generation, names.seq, names.commit_id),
                    names.seq, std::make_shared<const std::vector<core::IndexDeltaEntry>>(std::move(index_deltas)),
                    core::FrameKind::IndexDelta, CommitFileRole::IndexDelta);
  }

  // Capturing `tasks` by reference works because this coroutine's frame holds the vector until the
  // joined wait returns.
  auto start = [&tasks](std::size_t i) { return tasks[i](); };
  auto written = co_await qvr::platform::run_bounded<WrittenCommitFile, EngineError>(tasks.size(), tasks.size(),
                                                                                     std::move(start));
  // One failed file fails the whole call, so the caller never gets a partial set of references.
  if (!written) co_return std::unexpected(std::move(written.error()));
  CommitFiles files;
  for (WrittenCommitFile& file : *written) {
    switch (file.role) {
      case CommitFileRole::Delta:
        files.delta = std::move(file.ref);
        break;
      case CommitFileRole::History:
        files.history = std::move(file.ref);
        break;
      case CommitFileRole::IndexDelta:
        files.index_delta = std::move(file.ref);
        break;
    }
  }
  co_return files;
}

boost::asio::awaitable<std::expected<RewrittenChunk, EngineError>> rewrite_chunks_blocking(
    Engine& engine, std::vector<core::Record> records) {
  // The lambda is `mutable` so that the records can be moved out after they are encoded: the
  // caller gets the same vector back beside the frame without a copy. If encoding fails, only the
  // error comes back.
  auto encode = [records = std::move(records)]() mutable -> std::expected<RewrittenChunk, core::FrameError> {
    auto frame = core::encode_chunk(records);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return RewrittenChunk{std::move(*frame), std::move(records)};
  };
  co_return co_await run_blocking(engine, std::move(encode));
}

namespace {

// An encoded chunk's file, created under `path`.
boost::asio::awaitable<std::expected<core::ChunkRef, EngineError>> store_chunk_frame(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string path, core::EncodedFrame frame,
    std::uint64_t first, std::uint64_t last, std::uint64_t count) {
  // Checksum and size are read first, since the bytes are moved away by the store call.
  const std::uint32_t checksum = frame.checksum;
  const std::uint64_t bytes = frame.bytes.size();
  auto written = co_await engine.store().create_object(dataset_subpath(tenant, dataset, path), std::move(frame.bytes));
  if (!written) co_return std::unexpected(EngineError::from_store(std::move(written.error())));
  // The order differs from this function's parameters: count and bytes come before first and last.
  // All four are 64-bit numbers, so the compiler wouldn't catch a swap. The path stays relative to
  // the dataset, as it was passed in.
  co_return core::ChunkRef{std::move(path), checksum, count, bytes, first, last};
}

// Both chunk writers check for this before they call `front()` and `back()`, which are undefined
// on an empty vector.
EngineError empty_chunk() { return EngineError::invalid("a chunk file holds at least one record"); }

// A chunk's JSON is written in up to this many runs at once, each of at least the run size: the
// JSON is the longest step of a chunk, and a run much shorter than this costs more to hand over
// than it saves.
constexpr std::size_t kChunkJsonRuns = 4;
constexpr std::size_t kChunkJsonRunRecords = 1024;

// The run number travels with the part so that the parts can be put back in record order after the
// joined wait.
struct NumberedJsonPart {
  std::size_t run = 0;
  core::ChunkJsonPart part;
};

// One run of a chunk's JSON on the blocking pool; it owns what it reads, since the joined wait
// may give up on it while it still runs.
boost::asio::awaitable<std::expected<NumberedJsonPart, EngineError>> write_json_run(
    Engine& engine, std::shared_ptr<const std::vector<core::Record>> records, std::size_t run, std::size_t runs) {
  auto write = [records = std::move(records), run, runs]() -> std::expected<NumberedJsonPart, core::FrameError> {
    // Each run ends where the next begins, so every record falls in exactly one run even when the
    // division isn't even. For 3001 records in 2 runs, run 0 takes 0 to 1500 and run 1 takes 1500
    // to 3001, each without its end.
    const std::size_t from = records->size() * run / runs;
    const std::size_t to = records->size() * (run + 1) / runs;
    return NumberedJsonPart{run, core::chunk_json_part(std::span<const core::Record>(*records).subspan(from, to - from))};
  };
  co_return co_await run_blocking(engine, std::move(write));
}

// The chunk frame of `records`, its JSON written in `runs` runs at once.
boost::asio::awaitable<std::expected<core::EncodedFrame, EngineError>> encode_chunk_in_runs(
    Engine& engine, std::shared_ptr<const std::vector<core::Record>> records, std::size_t runs) {
  // Each run gets its own copy of the shared pointer. `records` itself may be moved only after the
  // joined wait, as `start` reads it through a reference.
  auto start = [&engine, &records, runs](std::size_t run) { return write_json_run(engine, records, run, runs); };
  auto written = co_await qvr::platform::run_bounded<NumberedJsonPart, EngineError>(runs, runs, std::move(start));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::vector<core::ChunkJsonPart> parts(runs);
  // Placing by run number makes the result independent of the order in which the runs are
  // returned.
  for (NumberedJsonPart& part : *written) parts[part.run] = std::move(part.part);
  auto encode = [records = std::move(records), parts = std::move(parts)] {
    auto payload = core::chunk_payload_of_parts(*records, parts);
    // The full type is spelled out because the lambda's return type is deduced, and a bare
    // `std::unexpected` would not match the other return.
    if (!payload) return std::expected<core::EncodedFrame, core::FrameError>(std::unexpected(std::move(payload.error())));
    return core::encode_frame(core::FrameKind::Chunk, *payload);
  };
  co_return co_await run_blocking(engine, std::move(encode));
}

}  // namespace

boost::asio::awaitable<std::expected<core::ChunkRef, EngineError>> write_chunk_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    std::vector<core::Record> records) {
  if (records.empty()) co_return std::unexpected(empty_chunk());
  // The id range is read from the two ends and not searched for, so it is right only if the
  // records come in ascending `record_id` order.
  const std::uint64_t first = records.front().record_id;
  const std::uint64_t last = records.back().record_id;
  const std::uint64_t count = records.size();
  // This overload encodes the chunk in one step whatever its size; the ones taking a shared
  // pointer may split the JSON into runs.
  auto encoded = co_await rewrite_chunks_blocking(engine, std::move(records));
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  co_return co_await store_chunk_frame(engine, tenant, dataset, new_chunk_path(engine, generation),
                                       std::move(encoded->frame), first, last, count);
}

// Each call draws a new random name, so two calls for the same records give two different paths.
std::string new_chunk_path(Engine& engine, std::uint32_t generation) {
  return chunk_file_path(generation, qvr::platform::random_uuid_hex(engine.random()));
}

// The generation serves only to build the path. Empty input is refused by the overload called
// here.
boost::asio::awaitable<std::expected<core::ChunkRef, EngineError>> write_chunk_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    std::shared_ptr<const std::vector<core::Record>> records) {
  co_return co_await write_chunk_file(engine, tenant, dataset, new_chunk_path(engine, generation), std::move(records));
}

// For callers that have already chosen the path. `records` must not be null.
boost::asio::awaitable<std::expected<core::ChunkRef, EngineError>> write_chunk_file(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string path,
    std::shared_ptr<const std::vector<core::Record>> records) {
  if (records->empty()) co_return std::unexpected(empty_chunk());
  const std::uint64_t first = records->front().record_id;
  const std::uint64_t last = records->back().record_id;
  const std::uint64_t count = records->size();
  // The division rounds down and is then clamped: 900 records give 0, raised to 1 run; 2047 give
  // 1; 2048 give 2; 10000 give 9, lowered to 4. With more than one run, each therefore has at
  // least 1024 records.
  const std::size_t runs = std::clamp<std::size_t>(records->size() / kChunkJsonRunRecords, 1, kChunkJsonRuns);
  std::expected<core::EncodedFrame, EngineError> frame;
  // The encoding takes this call's hold on the records: a writer's records are often freed by the
  // last one to let go of them, which had better be a pool thread than the caller's.
  if (runs > 1) {
    frame = co_await encode_chunk_in_runs(engine, std::move(records), runs);
  } else {
    auto encode = [records = std::move(records)] { return core::encode_chunk(*records); };
    frame = co_await run_blocking(engine, std::move(encode));
  }
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await store_chunk_frame(engine, tenant, dataset, std::move(path), std::move(*frame), first, last, count);
}

// Works on a copy, so `base` stays as it was and whatever isn't set here carries over. New
// references go at the end of their lists, which keeps them in commit order. The version is the
// caller's choice, but the next sequence number follows from `base`: 7 becomes 8.
core::DatasetManifest committed_manifest(const core::DatasetManifest& base, std::uint64_t version,
                                         const CommitFiles& files, std::string commit_id, core::UtcDateTime at) {
  core::DatasetManifest next = base;
  next.version = version;
  next.deltas.push_back(files.delta);
  if (files.history) next.history.push_back(*files.history);
  if (files.index_delta) next.index_deltas.push_back(*files.index_delta);
  next.next_seq = base.next_seq + 1;
  next.commit_id = std::move(commit_id);
  // Without the reset, an import id copied from `base` would be carried into this commit's
  // manifest.
  next.import_id.reset();
  next.created_at = at;
  return next;
}

}  // namespace tabrix::engine
