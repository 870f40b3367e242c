/*
 * Gathers the rows of one append import into chunk files inside a dataset and records them in a
 * stored state document. Opening a session yields either an upload read back from that document or
 * an empty one whose folder was cleared under a lease. Pushed rows are buffered and cut into chunk
 * files, and the session's scratch lists them. Storing the upload flushes the remainder and saves
 * the scratch last, because a later open takes a state document to mean that the rows are
 * complete.
 */
#include "tabrix-engine/imports/append_uploads.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-core/storage/staged_columns.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-engine/dataset_store/dataset_leases.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "dataset_store/commit_files.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

EngineError invalid_import_id() { return EngineError::invalid(std::string(kInvalidImportIdText)); }
EngineError lost_lease() { return EngineError::concurrent_update(std::string(kLostUploadLeaseText)); }

// Ids differing only in case share one folder on stores that fold case, so a state counts only
// when it names exactly this upload.
asio::awaitable<Result<std::optional<core::AppendScratch>>> read_own_state(Engine& engine, std::uint64_t tenant,
                                                                          std::uint64_t dataset,
                                                                          std::string_view import_id) {
  // A missing object means that no upload was stored yet. It is kept apart from a failed read,
  // because open_under_lease clears the folder when the state is missing.
  auto got = co_await store::get_json<core::AppendScratch>(engine.store(),
                                                           dataset_append_state_path(tenant, dataset, import_id));
  if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
  if (!*got) co_return std::nullopt;
  core::AppendScratch& stored = (*got)->document;
  // A mismatch is an error rather than an empty answer, since an empty answer would let
  // open_under_lease delete the other import's files.
  if (stored.import_id != import_id)
    co_return std::unexpected(EngineError::invalid(
        fmt::format("upload state of '{}' belongs to import '{}'", import_id, stored.import_id)));
  co_return std::move(stored);
}

AppendSession session_over(std::uint64_t tenant, std::uint64_t dataset, std::string import_id, std::uint64_t by,
                           core::AppendScratch scratch, bool rows_stored) {
  AppendSession session{
      .tenant = tenant,
      .dataset = dataset,
      .by = by,
      .import_id = std::move(import_id),
      .scratch = std::move(scratch),
      .buffer = {},
      .column_index = {},
      .rows_stored = rows_stored,
      .lease = {},
  };
  // Maps a column name to its place in the list, which is also the field key in staged records:
  // for columns city and price, city is 0 and price is 1.
  for (std::uint32_t i = 0; i < session.scratch.columns.size(); ++i)
    session.column_index.emplace(session.scratch.columns[i].name, i);
  session.buffer.reserve(kAppendChunkRecords);
  return session;
}

// The part of an open that runs under the folder's lease; the caller gives the lease back unless
// the session took it.
asio::awaitable<Result<AppendSession>> open_under_lease(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                        std::string& import_id, std::uint64_t by, store::Lease& lease) {
  // A twin request may have stored the rows between our read and the lease.
  auto stored = co_await read_own_state(engine, tenant, dataset, import_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // This session writes nothing and gets no lease; rows_stored tells open_append_session to
  // release the one it took.
  if (*stored) co_return session_over(tenant, dataset, std::move(import_id), by, std::move(**stored), true);
  // Chunk files of an attempt that stopped while filling.
  auto cleared = co_await engine.store().delete_prefix(dataset_append_dir_path(tenant, dataset, import_id));
  if (!cleared) co_return std::unexpected(EngineError::from_store(std::move(cleared.error())));
  // Chunk numbering starts again at 0 with an empty scratch, so files left under those names would
  // make the create in flush_append_rows fail.
  core::AppendScratch fresh;
  fresh.import_id = import_id;
  AppendSession session = session_over(tenant, dataset, std::move(import_id), by, std::move(fresh), false);
  // Moved after the steps that can return an error, so on those paths the caller still owns the
  // lease and releases it.
  session.lease = std::move(lease);
  co_return session;
}

}  // namespace

asio::awaitable<Result<std::optional<core::AppendScratch>>> read_append_scratch(Engine& engine, std::uint64_t tenant,
                                                                               std::uint64_t dataset,
                                                                               std::string_view import_id) {
  if (!is_valid_import_id(import_id)) co_return std::unexpected(invalid_import_id());
  co_return co_await read_own_state(engine, tenant, dataset, import_id);
}

asio::awaitable<Result<AppendSession>> open_append_session(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                           std::string import_id, std::uint64_t by,
                                                           std::optional<core::AppendScratch> stored) {
  if (!is_valid_import_id(import_id)) co_return std::unexpected(invalid_import_id());
  if (stored) co_return session_over(tenant, dataset, std::move(import_id), by, std::move(*stored), true);

  auto taken = co_await store::acquire_lease(engine.store(), dataset_append_lease_path(tenant, dataset, import_id),
                                             engine.settings().lease_ttl, engine.settings().lease_wait,
                                             engine_lease_options(engine));
  if (!taken) co_return std::unexpected(EngineError::from_lease(std::move(taken.error())));
  auto opened = co_await open_under_lease(engine, tenant, dataset, import_id, by, *taken);
  if (!opened || opened->rows_stored) co_await store::release_lease(std::move(*taken));
  co_return opened;
}

// Numbers rows from 1 and stores their cells under column positions instead of names. The count
// moves on only once mark_staged_row accepts the row, so a refused row leaves no gap.
asio::awaitable<Result<void>> push_append_row(Engine& engine, AppendSession& session, core::json::Object row) {
  if (session.rows_stored) co_return std::unexpected(EngineError::invalid(std::string(kRowsAlreadyStoredText)));
  if (!session.lease.is_valid()) co_return std::unexpected(lost_lease());
  const std::uint64_t n = session.scratch.rows + 1;
  std::vector<core::ScratchColumn>& columns = session.scratch.columns;
  const std::size_t known = columns.size();
  auto marked = core::mark_staged_row(columns, row, n);
  if (!marked) co_return std::unexpected(EngineError::invalid(std::move(marked.error())));
  // New columns sit at the end of the list. With two known columns a third name gets position 2,
  // and the positions used by rows already written stay valid.
  for (std::size_t i = known; i < columns.size(); ++i)
    session.column_index.emplace(columns[i].name, static_cast<std::uint32_t>(i));

  core::Record record;
  record.record_id = n;
  for (core::json::Member& member : row) {
    const auto column = session.column_index.find(member.name.view());
    record.fields.insert_or_assign(column->second, std::move(member.value));
  }
  session.scratch.rows = n;
  session.buffer_bytes += record_cut_bytes(record);
  session.buffer.push_back(std::move(record));
  // Tested after the row is added, so a chunk includes the row that reached a limit and can run
  // past kChunkCutBytes by part of that row.
  if (session.buffer.size() >= kAppendChunkRecords || session.buffer_bytes >= kChunkCutBytes)
    co_return co_await flush_append_rows(engine, session);
  co_return Result<void>();
}

// Writes the buffer as one chunk file and lists it in the scratch. An empty buffer succeeds
// without a file, so the final flush is harmless when the last push has just cut a chunk.
asio::awaitable<Result<void>> flush_append_rows(Engine& engine, AppendSession& session) {
  if (session.buffer.empty()) co_return Result<void>();
  std::vector<core::Record> records = std::exchange(session.buffer, {});
  session.buffer.reserve(kAppendChunkRecords);
  session.buffer_bytes = 0;
  if (!session.lease.is_valid()) co_return std::unexpected(lost_lease());
  // Read before the records are moved into the encoder. Buffered ids rise by one, so the front and
  // back ids give the chunk's whole range.
  const std::uint64_t first = records.front().record_id;
  const std::uint64_t last = records.back().record_id;
  const std::uint64_t count = records.size();
  auto encoded = co_await rewrite_chunks_blocking(engine, std::move(records));
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  // The list grows only after a successful write, so its size numbers the next file: with two
  // chunks listed, the new one is number 2.
  std::string path = append_chunk_path(session.import_id, session.scratch.chunks.size());
  const std::uint32_t checksum = encoded->frame.checksum;
  const std::uint64_t bytes = encoded->frame.bytes.size();
  // Create-only: the folder was cleared under the lease, so a chunk already at the name is a
  // stalled filler's, and replacing it would mix the two uploads' rows.
  auto written = co_await engine.store().create_object(dataset_subpath(session.tenant, session.dataset, path),
                                                       std::move(encoded->frame.bytes));
  if (!written) co_return std::unexpected(EngineError::from_store(std::move(written.error())));
  // The reference keeps the path relative to the dataset, while the store was given the longer one
  // from dataset_subpath. read_upload_records passes this relative form to read_manifest_file.
  session.scratch.chunks.push_back(core::ChunkRef{std::move(path), checksum, count, bytes, first, last});
  co_return Result<void>();
}

asio::awaitable<Result<void>> save_append_scratch(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                  std::string_view import_id, const core::AppendScratch& scratch) {
  auto saved = co_await store::put_json(engine.store(), dataset_append_state_path(tenant, dataset, import_id), scratch);
  if (!saved) co_return std::unexpected(EngineError::from_store(std::move(saved.error())));
  co_return Result<void>();
}

asio::awaitable<Result<void>> store_append_upload(Engine& engine, AppendSession& session) {
  if (session.rows_stored) co_return Result<void>();
  auto flushed = co_await flush_append_rows(engine, session);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  // Checked again because the flush takes time; once the lease is lost, another opener may have
  // cleared the folder, and a saved state would list chunks that are gone.
  if (!session.lease.is_valid()) co_return std::unexpected(lost_lease());
  // Set before the save so that the stored document carries it, and taken back below if the save
  // fails.
  session.scratch.complete = true;
  auto saved = co_await save_append_scratch(engine, session.tenant, session.dataset, session.import_id, session.scratch);
  if (!saved) {
    session.scratch.complete = false;
    co_return std::unexpected(std::move(saved.error()));
  }
  session.rows_stored = true;
  // Released after the save, so the next holder finds the state and does not clear the chunks. The
  // exchange leaves an empty lease behind, which close_append_session recognises by its empty
  // holder.
  co_await store::release_lease(std::exchange(session.lease, {}));
  co_return Result<void>();
}

asio::awaitable<void> close_append_session(AppendSession& session) {
  if (session.lease.holder().empty()) co_return;
  co_await store::release_lease(std::exchange(session.lease, {}));
}

asio::awaitable<Result<bool>> append_already_published(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                       std::string_view import_id, std::uint64_t version) {
  co_return co_await published_by_import(engine, tenant, dataset, import_id, version);
}

}  // namespace tabrix::engine
