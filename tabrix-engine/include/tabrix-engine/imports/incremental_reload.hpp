#pragma once
// Incremental reloads: the rows of a stored upload take the place of the kept rows they stand
// for (the rows dated inside a window, the rows whose key comes back, and optionally every row
// older than a drop bound), and the result is published as one new version of the dataset's
// current generation.
//
// Calling order, for the request that runs an incremental import: store the upload
// (append_uploads.hpp), take the dataset's lease, `run_incremental_reload`, give the lease back,
// then `finish_reload`, which records the reload start, writes the import record and removes the
// stored upload. A request that finds `reloadPublished` in a stored upload checks it with
// `append_already_published` and then runs only `finish_reload` with the recorded result.
//
// Rows are numbered from 1 in stored order over all the upload's chunks; refusals name rows by
// that number, and stop at the first refused row. The upload is read twice (once to check rows and
// collect keys, once to write the rows to add) rather than held in memory.
//
// Which kept rows go is decided in one of two ways that give the same sets: from the filter
// indexes over the window's field and the key fields when the version has usable ones (no kept
// row is read), else by reading every live row once. Both classify a kept row with
// `core::stored_row_fate`; the index path tests index keys, which are the rows' values in their
// text form, and gives way to the row walk wherever an index key cannot stand for the value the
// row holds (see `removal_from_indexes`).
//
// Errors are values; nothing here throws.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/imports/append_rules.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// What the caller asks of one reload: which kept rows the upload stands for, and when the
/// source read began.
struct IncrementalPlan {
  /// The window (bounds already fixed), the key fields (1 to 8, in key order) and the deletion
  /// mark of the upload's rows. A plan with neither window nor keys removes nothing.
  core::ResolvedIncrementalRule rule;
  /// Recorded as the upload's `reloadSince` when the dataset's binding has a reload rule.
  core::OffsetDateTime read_started_at;
  friend bool operator==(const IncrementalPlan&, const IncrementalPlan&) = default;
};

/// What the first pass over the upload keeps between the passes.
struct IncomingKeys {
  core::RecordIdSet rows_to_add;              ///< upload row numbers to add
  std::unordered_set<std::string> all_keys;   ///< the key of every accepted row, deletions included
  std::unordered_set<std::string> added_keys;  ///< the keys of the rows to add
  std::uint64_t deletions = 0;                ///< accepted rows marked deleted (not added)
  std::uint64_t repeated_keys = 0;            ///< rows to add whose key an earlier row to add had
};

/// The kept rows a reload removes, as record ids of the current version.
struct ReloadRemoval {
  core::RecordIdSet removed;  ///< every kept row to remove (replaced or dropped)
  core::RecordIdSet dropped;  ///< those removed only for being older than the drop bound
  friend bool operator==(const ReloadRemoval&, const ReloadRemoval&) = default;
};

/// How a reload's window reads one kept value of its field.
struct KeptDateTest {
  bool inside = false;  ///< inside the window: the row is replaced by the upload's rows
  bool older = false;   ///< before the drop bound: the row goes unless it is replaced
  friend bool operator==(const KeptDateTest&, const KeptDateTest&) = default;
};

/// A kept row's value of the window field, as stored, read as the reload reads it
/// (`core::window_test`, `core::older_than_drop_before`, as `core::stored_row_fate` does); `utc`
/// for the zoned date-time mode. The reload preview asks this of every row it reads, so that it
/// names exactly the rows the reload then removes.
[[nodiscard]] KeptDateTest test_kept_date(const core::ResolvedWindow& window, const core::CellValue* value, bool utc);

/// The same for an index key of the window field, standing for every row posted under it; nothing
/// when the key cannot stand for them: on the wall clock (`!utc`) a key with a zone suffix, as the
/// index keeps such a value brought to UTC while the wall clock reads it as written. Callers then
/// read the rows.
[[nodiscard]] std::optional<KeptDateTest> test_kept_date_key(const core::ResolvedWindow& window, std::string_view key,
                                                             bool utc);

/// The date of a window bound moved by `days` whole days, as "YYYY-MM-DD": the text's first ten
/// bytes must be a date as `core::parse_instant` reads one ("2024-02-28T10:00:00Z" gives the 28th;
/// what follows is not looked at). Nothing for a text shorter than ten bytes, one whose eleventh
/// byte continues a character, a date that does not exist, or a result outside the supported
/// years. Reloads widen their windows with −1 and +2.
[[nodiscard]] std::optional<std::string> reload_window_date(std::string_view text, std::int64_t days);

/// Whether `schema` keeps rows a reload may replace, in this order: an input dataset is Invalid
/// "only source datasets are reloaded; input rows are upserted by key", a query dataset Invalid "a
/// query dataset's rows come from its query; it is not reloaded", a read-through one Invalid "a
/// read-through dataset keeps no rows to reload", a snapshot dataset BindingProblem
/// "reloadOnSnapshotDataset". Requests ask it before they store any row.
[[nodiscard]] std::expected<void, EngineError> check_reloadable(const core::DatasetSchema& schema);

/// The refusals of the plan's fields against `schema` (the schema with the upload's changes
/// applied), first failure only: an unknown window field or key field is Invalid "the reload names
/// '{name}', which is not a field of the dataset or of its rows" (the window's first, then the keys
/// in order); a window field that is not a date field is Invalid "the window field '{name}' is not
/// a date field". Names match exactly.
[[nodiscard]] std::expected<void, EngineError> check_reload_plan_fields(const core::DatasetSchema& schema,
                                                                        const core::ResolvedIncrementalRule& rule);

/// The first pass: reads chunks 0 to `chunk_count` - 1 through `read_chunk`, one at a time, and
/// classifies every row (`core::classify_incoming_row`; key parts printed in the type of the field
/// of that name in `schema`, a name it lacks as text). The first refused row ends the pass with
/// ReloadRow: kind 1 "row {n}: it has no {field}" for a missing key part or an unreadable window
/// value, kind 2 "row {n}: its {field} is outside the reload's window". `utc` reads window values
/// as the zoned date-time mode does. Errors of `read_chunk` are returned as they are.
///
/// `read_chunk` is owned; `schema` and `rule` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<IncomingKeys, EngineError>> collect_incoming_keys(
    const core::DatasetSchema& schema, const core::ResolvedIncrementalRule& rule, bool utc,
    UploadChunkReader read_chunk, std::size_t chunk_count);

/// The removal from the version's filter indexes alone, or nothing when they cannot give it:
/// - a window needs the index of a filter on exactly the window field, of value type date, no case
///   folding, not in `retyped_filters`; keys need one on exactly the key fields in key order, each
///   of the field's type in `schema`, with the same conditions. Without each index that the plan
///   needs: nothing.
/// - every window index key is tested whose value could lie inside the window or before the drop
///   bound: keys of the "YYYY-MM-DD" shape only from the day before `from` up to two days after
///   `to` (and below two days after the drop bound); keys of any other shape always, since their
///   bytes do not sort in date order. A key `test_kept_date_key` cannot read (a zone suffix on
///   the wall clock) gives nothing.
/// - each incoming key's posting; an incoming key with more separators than key fields less one
///   gives nothing, as a kept row with an empty key part could then share its text.
/// The dropped set excludes replaced rows. Index load failures are returned.
///
/// `view`, `schema`, `rule`, `retyped_filters` and `incoming` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ReloadRemoval>, EngineError>> removal_from_indexes(
    const GenerationView& view, const core::DatasetSchema& schema, const core::ResolvedIncrementalRule& rule,
    std::span<const std::uint32_t> retyped_filters, const IncomingKeys& incoming, bool utc);

/// The removal from every live row of the view's version, one chunk at a time (delta records in
/// place of the chunk records they supersede, deleted rows skipped), each classified by
/// `core::stored_row_fate`. Read failures are the view's.
///
/// `view`, `schema`, `rule` and `incoming` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ReloadRemoval, EngineError>> removal_from_rows(
    const GenerationView& view, const core::DatasetSchema& schema, const core::ResolvedIncrementalRule& rule,
    const IncomingKeys& incoming, bool utc);

/// Runs the reload of `session`'s stored upload (its rows all stored) into the dataset's current
/// version under `lease`, the dataset's lease the caller holds for the whole call:
/// 1. the schema (fresh from the store) must be reloadable: an input dataset is Invalid "only
///    source datasets are reloaded; input rows are upserted by key", a query dataset Invalid "a
///    query dataset's rows come from its query; it is not reloaded", a read-through one Invalid "a
///    read-through dataset keeps no rows to reload", a snapshot dataset BindingProblem
///    "reloadOnSnapshotDataset";
/// 2. the upload's schema changes are worked out as an append's (new fields, fields retyped to
///    text), the plan's fields checked against the schema so changed (`check_reload_plan_fields`),
///    the rows checked (`collect_incoming_keys`) and the kept rows to remove found;
/// 3. the scratch state with the schema changes is saved, then the schema written (as an append
///    writes it; 20 lost races are ConcurrentUpdate "schema of dataset {dataset}");
/// 4. the removed rows get deleted versions (one delta file and one history file, none when no
///    row goes), the rows to add become records numbered from the manifest's `nextRecordId` in
///    chunk files of up to 8,192 records, the filter indexes follow, and the new manifest is
///    published as the next version (`reserve_version` / `publish_manifest`);
/// 5. before the publication the scratch state is saved with `reloadPublished` (the result) and
///    `reloadSince` (the plan's `read_started_at` when the binding has a reload rule, else none).
/// An error leaves the current version as it was; what step 3 stored stays. The session's scratch
/// reflects what was saved. `sync_jobs` runs after a schema write as `update_dataset_schema` says;
/// `storage`, when given, is the storage limit the publication checks.
///
/// `engine` is shared; `session`, `plan` and `lease` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReloadResult, EngineError>> run_incremental_reload(
    std::shared_ptr<Engine> engine, AppendSession& session, const IncrementalPlan& plan, const store::Lease& lease,
    DatasetJobsSync sync_jobs = {}, std::optional<StorageLimitScope> storage = std::nullopt);

/// The WARN message when the stored upload could not be removed after a reload.
inline constexpr std::string_view kReloadUploadLeftText =
    "removing a reload's stored upload failed; the worker will";

/// Finishes a published reload, after the lease was given back; changes no rows:
/// 1. with `reload_since`: the dataset's refresh state gets `reloadSinceAt` := it through
///    `update_refresh_state` (nothing written when it already holds that instant; 8 lost races are
///    ConcurrentUpdate "the refresh state of dataset {dataset} kept changing");
/// 2. `result` is written as the import record of `import_id`, replacing one already there;
/// 3. the stored upload's folder is deleted; a failure there is only logged (WARN
///    `kReloadUploadLeftText`, target "tabrix_engine::reloads") and the call still succeeds.
/// A failure of step 1 or 2 is returned and leaves the stored upload. Running it again with the
/// same arguments gives the same documents.
///
/// `engine` and `result` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> finish_reload(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view import_id,
    const core::ReloadResult& result, std::optional<core::OffsetDateTime> reload_since,
    DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
