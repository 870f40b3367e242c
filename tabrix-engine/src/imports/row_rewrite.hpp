#pragma once
// Rewriting every row of a dataset's current version through a record transform, and publishing
// the result as the dataset's next version in the same storage generation. Changes that touch the
// values of every row (converting date-times between wall-clock and zoned form, filling values of
// kept rows) go this way instead of through per-operation deltas.
//
// Under the dataset's lease, in this order:
// 1. the schema, the pins (with their store version) and the current manifest M are read, and a
//    view of M built;
// 2. the rows are read in pages of `kRewritePageRecords` in record-id order, deleted rows included.
//    Each live row goes through the transform; a deleted row passes unchanged and never reaches it.
//    A replacement is stamped (`stamp_replacement`), its old state becomes a history entry, and it
//    takes the old row's place. Every page becomes one new chunk file with a random name
//    (`write_chunk_file`), changed or not, so the new chunk boundaries are the pages; a page that
//    replaced rows also writes one history file "gen{G}/history/{seq:012}-{id}-{n}.bin" (n counting
//    this rewrite's history files from 0), where seq is M's `nextSeq` and id the rewrite's own;
// 3. the next version is reserved (`reserve_version`, no new generation);
// 4. every filter's index is rebuilt from the rows as rewritten (`write_rebuilt_indexes`), each a
//    new index generation above M's;
// 5. the manifest is published (`publish_manifest`): a copy of M with the new chunks, no deltas or
//    index deltas (their records are folded into the chunks), M's history files followed by the new
//    ones, the rebuilt indexes, `nextSeq` seq + 1 (M's own for a rewrite that takes no sequence
//    number, `RowRewrite::takes_seq`), `commitId` the rewrite's id, no `importId`, `createdAt` the
//    rewrite's time, and `recordCount` less the rows the transform deleted.
//
// Every file goes under a name of its own, created, never replacing one; M's files are left as
// they are, and nothing readers see changes before the pins move. A failure (of a read, a write, the
// transform, the reservation, the publication) ends the rewrite with that error: files already
// written stay, named by no manifest, until they are swept. Because the version is reserved only
// once the rows are written, a rewrite that fails before that writes no manifest at all. The lease
// is tested before every page, so a rewrite whose lease ran out stops early; a writer that
// published meanwhile makes the reservation or the publication fail with ConcurrentUpdate, and
// what it published is untouched.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// Rows per page of a rewrite, and so per new chunk file.
inline constexpr std::size_t kRewritePageRecords = 8192;

/// Called once for every live row, in record-id order, with the row as stored. Nothing keeps the
/// row as it is; a record replaces it (it must keep the row's `recordId`, and may mark it deleted);
/// an error ends the rewrite with that error, before any manifest is written. It may keep state
/// between calls; it is called on the rewrite's own task, never from two threads at once.
using RecordTransform = std::function<std::expected<std::optional<core::Record>, EngineError>(const core::Record&)>;

/// Who rewrites, and why.
struct RowRewrite {
  /// What the history entries name as `replacedBy`, followed by "-" and the rewrite's id
  /// ("timezone" gives "timezone-0f3c…").
  std::string purpose;
  std::uint64_t who = 0;  ///< the acting user, recorded in the history entries
  /// Whether the rewrite is an operation of its own in the dataset's sequence: its history files
  /// take M's `nextSeq`, the rebuilt indexes hold the changes through it, and the new version's
  /// `nextSeq` is one more. Off for a rewrite that replaces no row (compaction), whose version keeps
  /// M's `nextSeq` and has its indexes built through the last number M used.
  bool takes_seq = true;
};

/// What a published rewrite made.
struct RowRewriteResult {
  std::uint64_t version = 0;     ///< the version now current
  std::uint32_t generation = 0;  ///< the storage generation, the rewritten one's
  std::string id;                ///< the rewrite's id: the manifest's `commitId` and the history files' names
  std::uint64_t rewritten = 0;          ///< rows replaced by a live record
  std::uint64_t rewritten_deleted = 0;  ///< rows replaced by a deleted record
  friend bool operator==(const RowRewriteResult&, const RowRewriteResult&) = default;
};

/// `replacement` made ready to take `old`'s place: its `version` is `old.version` + 1, and every
/// field whose value differs between the two (present on one side only, or unequal as JSON values:
/// numbers only of the same kind, a NaN never equal) gets that version in `fieldVersions`; its
/// other field versions stay as given.
[[nodiscard]] core::Record stamp_replacement(const core::Record& old, core::Record replacement);

/// Rewrites the current version of (tenant, dataset) through `transform` and publishes it (see the
/// header comment), for a caller that already holds the dataset's `lease`. `storage`, when given,
/// is the storage limit the publication checks. Errors: the schema's, pins' and manifest's reads as
/// they fail (NotFound "dataset {dataset}" without a schema); a lease found no longer valid is
/// ConcurrentUpdate "lost the lease on dataset {dataset}"; a replacement with another record id is Invalid "the transform of record
/// {id} gave record {other}"; the transform's own error; store and encoding failures; and those of
/// `reserve_version` and `publish_manifest`.
///
/// The names and stamps every file and history entry of one rewrite shares.
struct RewriteStamp {
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint32_t generation = 0;
  std::uint64_t seq = 0;  ///< the rewritten manifest's `nextSeq`
  std::string id;         ///< the rewrite's own id
  std::string replaced_by;  ///< what the history entries name as `replacedBy`
  core::UtcDateTime at;
  std::uint64_t who = 0;
};

/// The files of a rewritten version, written but named by no manifest yet.
struct RewrittenRows {
  std::vector<core::ChunkRef> chunks;  ///< one per page, replacing the version's chunks and deltas
  std::vector<core::FileRef> history;  ///< to follow the version's history files
  IndexBuilder postings{{}};           ///< the rewritten rows' postings, to add more rows to
  std::uint64_t rewritten = 0;          ///< rows replaced by a live record
  std::uint64_t rewritten_deleted = 0;  ///< rows replaced by a deleted record
};

/// Step 2 of the rewrite on its own, for writers that publish the rows together with more of
/// their own: every row of `view` through `transform`, page by page, into chunk and history files
/// named by `stamp`, and the postings of `filters` over the rows as rewritten. Errors as
/// `rewrite_rows_under_lease` gives them for these steps. `engine`, `view`, `stamp`, `lease` and
/// `transform` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RewrittenRows, EngineError>> rewrite_version_files(
    Engine& engine, const GenerationView& view, std::vector<core::FilterDef> filters, const RewriteStamp& stamp,
    const store::Lease& lease, const RecordTransform& transform);

/// `engine` and `lease` are borrowed until the returned coroutine ends; `transform` is owned.
[[nodiscard]] boost::asio::awaitable<std::expected<RowRewriteResult, EngineError>> rewrite_rows_under_lease(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const store::Lease& lease,
    RowRewrite rewrite, RecordTransform transform, std::optional<StorageLimitScope> storage = std::nullopt);

/// `rewrite_rows_under_lease` with the dataset's lease taken for the call (`acquire_dataset_lease`:
/// Busy when another holds it beyond the wait) and given back as soon as the rewrite ends, however
/// it ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RowRewriteResult, EngineError>> rewrite_dataset_rows(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, RowRewrite rewrite,
    RecordTransform transform, std::optional<StorageLimitScope> storage = std::nullopt);

}  // namespace tabrix::engine
