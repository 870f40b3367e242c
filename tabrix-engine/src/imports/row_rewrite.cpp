/*
 * Carries a dataset's rows through a transform into new files and publishes them as its next
 * version. rewrite_dataset_rows wraps rewrite_rows_under_lease in a lease of its own; the latter
 * reads the current state, has rewrite_version_files write the rows, and then reserves, indexes
 * and publishes. rewrite_version_files scans page by page and hands each page to rewrite_page,
 * which adds its files, postings and counts to one shared RewrittenRows. A single RewriteStamp,
 * fixed before the first page, gives all these files and history entries the same id, sequence
 * number and time. Nothing refers to the new files until rewritten_manifest names them in the
 * manifest to be published.
 */
#include "imports/row_rewrite.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/random.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "dataset_store/commit_files.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// One page through the transform, then out as a chunk file and, when it replaced rows, a history
// file. Only this page's rows are held.
asio::awaitable<Result<void>> rewrite_page(Engine& engine, const RewriteStamp& stamp, std::vector<core::Record> rows,
                                           const RecordTransform& transform, RewrittenRows& out) {
  std::vector<core::HistoryEntry> history;
  for (core::Record& row : rows) {
    // Deleted rows skip the transform but stay in the page, so they still reach the postings call
    // and the new chunk.
    if (!row.deleted) {
      auto replacement = transform(row);
      if (!replacement) co_return std::unexpected(std::move(replacement.error()));
      if (*replacement) {
        // Tested before the replacement is moved from, and before anything of this page is
        // written; files of earlier pages may already exist.
        if ((*replacement)->record_id != row.record_id)
          co_return std::unexpected(EngineError::invalid(
              fmt::format("the transform of record {} gave record {}", row.record_id, (*replacement)->record_id)));
        core::Record stamped = stamp_replacement(row, std::move(**replacement));
        // Counted by the state of the replacement, because rewritten_manifest lowers the record
        // count by the deleted ones alone.
        ++(stamped.deleted ? out.rewritten_deleted : out.rewritten);
        // The exchange puts the stamped record into the page and hands the old one to the history
        // entry in one step, so neither is copied.
        history.push_back(core::HistoryEntry{std::exchange(row, std::move(stamped)), stamp.replaced_by, stamp.at,
                                             stamp.who});
      }
    }
    // Must follow the replacement, or the rebuilt indexes would describe the values from before
    // the rewrite.
    out.postings.add(row);
  }
  // An empty scan page gets no chunk file.
  if (rows.empty()) co_return Result<void>();

  // The rows are given away here, so the history and the postings have to be complete by now.
  auto chunk = co_await write_chunk_file(engine, stamp.tenant, stamp.dataset, stamp.generation, std::move(rows));
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  out.chunks.push_back(std::move(*chunk));
  if (history.empty()) co_return Result<void>();

  // The suffix is the number of history files so far, not the page number: if only the first and
  // third pages replace rows, their files end in 0 and 1.
  std::string name = history_chunk_path(stamp.generation, stamp.seq, fmt::format("{}-{}", stamp.id, out.history.size()));
  auto entries = std::make_shared<const std::vector<core::HistoryEntry>>(std::move(history));
  auto written = co_await write_frame_file<core::HistoryEntry>(engine, dataset_dir_path(stamp.tenant, stamp.dataset),
                                                               std::move(name), stamp.seq, std::move(entries),
                                                               core::FrameKind::History);
  if (!written) co_return std::unexpected(std::move(written.error()));
  out.history.push_back(std::move(*written));
  co_return Result<void>();
}

// Starts from a copy of the old manifest, so whatever is not assigned below carries over, the
// storage generation included. It moves the chunks out of `rows` but leaves the counts, which the
// caller still reads for its result.
core::DatasetManifest rewritten_manifest(const core::DatasetManifest& old, const Reservation& reservation,
                                         const RewriteStamp& stamp, bool takes_seq, RewrittenRows& rows,
                                         std::vector<core::IndexRef> indexes) {
  core::DatasetManifest next = old;
  next.version = reservation.version;
  next.chunks = std::move(rows.chunks);
  // The scanned pages already hold the effect of the deltas, so keeping them would apply the same
  // changes twice.
  next.deltas.clear();
  next.history.insert(next.history.end(), rows.history.begin(), rows.history.end());
  next.indexes = std::move(indexes);
  next.index_deltas.clear();
  // With an old next_seq of 42, a rewrite that takes a number uses 42 and leaves 43; one that
  // takes none leaves 42.
  next.next_seq = takes_seq ? stamp.seq + 1 : old.next_seq;
  next.commit_id = stamp.id;
  next.import_id.reset();
  next.created_at = stamp.at;
  // The counts are unsigned, so the comparison keeps a result below zero from wrapping: 10 less 3
  // gives 7, while 2 less 3 gives 0.
  next.record_count = old.record_count > rows.rewritten_deleted ? old.record_count - rows.rewritten_deleted : 0;
  return next;
}

}  // namespace

// Takes two passes, as neither record need hold all fields of the other. With old version 4 and
// fields 1 = a, 2 = b, a replacement with 1 = a, 3 = c becomes version 5; field 2 is marked as
// gone and field 3 as new, while field 1 keeps the field version it came with.
core::Record stamp_replacement(const core::Record& old, core::Record replacement) {
  replacement.version = old.version + 1;
  // Reads replacement.version, which therefore has to be set first, and overwrites a field version
  // the transform supplied.
  auto mark = [&](std::uint32_t field) { replacement.field_versions.insert_or_assign(field, replacement.version); };
  for (const auto& [field, value] : old.fields) {
    auto now = replacement.fields.find(field);
    if (now == replacement.fields.end() || !(now->second == value)) mark(field);
  }
  for (const auto& [field, value] : replacement.fields)
    if (!old.fields.contains(field)) mark(field);
  return replacement;
}

asio::awaitable<Result<RewrittenRows>> rewrite_version_files(Engine& engine, const GenerationView& view,
                                                             std::vector<core::FilterDef> filters,
                                                             const RewriteStamp& stamp, const store::Lease& lease,
                                                             const RecordTransform& transform) {
  RewrittenRows out;
  // One builder collects the postings of all pages, so the indexes can be written without reading
  // the rows again.
  out.postings = IndexBuilder(std::move(filters));
  const RecordPredicate every = [](const core::Record&) { return true; };
  std::uint64_t after = 0;
  for (;;) {
    // A stale writer stops here rather than after writing the whole version again.
    if (!lease.is_valid()) co_return std::unexpected(lost_dataset_lease(stamp.dataset));
    auto page = co_await scan_version_rows(view, after, kRewritePageRecords, nullptr, true, every);
    if (!page) co_return std::unexpected(std::move(page.error()));
    auto written = co_await rewrite_page(engine, stamp, std::move(page->rows), transform, out);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Tested after the page is written, so the last page, which has no successor, is not lost.
    if (!page->next) co_return out;
    after = *page->next;
  }
}

asio::awaitable<Result<RowRewriteResult>> rewrite_rows_under_lease(std::shared_ptr<Engine> engine,
                                                                   std::uint64_t tenant, std::uint64_t dataset,
                                                                   const store::Lease& lease, RowRewrite rewrite,
                                                                   RecordTransform transform,
                                                                   std::optional<StorageLimitScope> storage) {
  auto schema = co_await load_dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto fresh = co_await read_current_state(*engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // Both point into `fresh`, which stays in this coroutine's frame. The pins are given away at the
  // reservation, while the manifest is still read for the indexes and the next manifest.
  auto* pins = &fresh->pins;
  auto* manifest = &fresh->manifest;
  auto view = co_await view_for_generation(engine, std::make_shared<const core::DatasetSchema>(std::move(*schema)),
                                           tenant, dataset, *manifest);
  if (!view) co_return std::unexpected(std::move(view.error()));

  RewriteStamp stamp{tenant, dataset, manifest->generation, manifest->next_seq,
                     qvr::platform::random_uuid_hex(engine->random()), {}, utc_now(*engine), rewrite.who};
  // Set apart from the initializer because it needs the id generated there.
  stamp.replaced_by = fmt::format("{}-{}", rewrite.purpose, stamp.id);
  // The filters come from the view's schema, since the local one was moved into the view.
  auto rows = co_await rewrite_version_files(*engine, **view, (*view)->schema->filters, stamp, lease, transform);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  auto reserved = co_await reserve_version(*engine, tenant, dataset, lease, std::move(*pins), NewGeneration::No);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  // Without a number of its own the rows hold the changes through the last number M used.
  const std::uint64_t built_through = rewrite.takes_seq ? stamp.seq : (stamp.seq == 0 ? 0 : stamp.seq - 1);
  // With a next_seq of 42 the indexes are built through 42, or through 41 when the rewrite takes
  // no number. A next_seq of 0 stays 0 instead of wrapping below zero.
  IndexRebuildTarget target{tenant, dataset, stamp.generation, built_through, manifest->indexes};
  auto indexes = co_await write_rebuilt_indexes(*engine, std::move(target), std::move(rows->postings));
  // The version is already reserved, so it is given up before returning; the caller gets the index
  // error, whatever becomes of the abandoning.
  if (!indexes) {
    auto closed = co_await abandon_reservation(*engine, *reserved);
    (void)closed;  // a version left open is closed by the next writer's reservation
    co_return std::unexpected(std::move(indexes.error()));
  }
  core::DatasetManifest next =
      rewritten_manifest(*manifest, *reserved, stamp, rewrite.takes_seq, *rows, std::move(*indexes));
  auto published = co_await publish_manifest(*engine, *reserved, next, lease, storage);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return RowRewriteResult{next.version, next.generation, stamp.id, rows->rewritten, rows->rewritten_deleted};
}

asio::awaitable<Result<RowRewriteResult>> rewrite_dataset_rows(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                               std::uint64_t dataset, RowRewrite rewrite,
                                                               RecordTransform transform,
                                                               std::optional<StorageLimitScope> storage) {
  auto lease = co_await acquire_dataset_lease(*engine, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // The outcome is kept rather than returned at once, so that success and failure both pass
  // through the release below. The rewrite borrows the lease, which may be moved away only after
  // it has ended.
  auto done = co_await rewrite_rows_under_lease(engine, tenant, dataset, *lease, std::move(rewrite),
                                                std::move(transform), storage);
  co_await store::release_lease(std::move(*lease));
  co_return done;
}

}  // namespace tabrix::engine
