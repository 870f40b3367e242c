#pragma once
// Deciding the operations of one commit batch, one at a time and strictly in queue order.
//
// A commit drains a dataset's queued operations into one new version. Each operation is decided
// against the records as the operations before it in the same batch left them: the batch state
// below carries the records this batch already wrote (`pending`), the versions it replaced
// (`replaced`, where later operations of the batch find their bases), the files' entries it has
// produced so far and the counters of the new manifest. Every decision appends exactly one receipt;
// a refused or unchanged operation is a receipt too, never an error. Only the reads a decision
// makes (records of the generation, its history files, its snapshot dates) can fail, and such a
// failure ends the whole drain: the state is then left half-updated and must be dropped.
//
// Operation ids name the stored receipts ("gen{g}/receipts/{id}.json"), and some stores fold the
// case of path segments; two ids of one batch that differ only in ASCII case would share a receipt
// document, so the later one is refused before anything is written, and a stored receipt counts
// for an operation only when it names exactly that operation (`receipt_counts`).
//
// The state is owned by one drain and used from one task at a time; nothing here locks.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// The longest operation id accepted; longer ones are refused as invalid values.
inline constexpr std::size_t kMaxOperationIdLength = 128;

/// Whether `id` may name an operation: 1 to 128 characters, each an ASCII letter, digit, "_" or "-".
/// Such an id is a safe store path segment.
[[nodiscard]] bool valid_operation_id(std::string_view id) noexcept;

/// One queued operation as the drain hands it over: the operation, who sent it and under which
/// rules.
struct CommitEntry {
  core::Operation operation;
  /// The caller's row-access rule; none when the caller sees every row. Both the record as it is
  /// and the record as the operation leaves it must pass it.
  std::optional<core::RowFilter> row_access;
  std::uint64_t actor = 0;  ///< the acting user, written into the history entries as `who`
  /// When set, an update may not change the dataset's write-back key fields.
  bool keys_fixed = false;
};

/// A receipt stored by an earlier commit under an operation id of this batch, with what it takes to
/// tell whether it still counts.
struct StoredReceipt {
  core::Receipt receipt;
  /// The stored manifest of the receipt's `manifestVersion`; none when no manifest is stored there.
  std::optional<core::DatasetManifest> published;
};

/// Gives the greatest snapshot date of the batch's generation (none when it has no snapshot dates),
/// or the error of reading them. Called at most once per batch, and only when a decision needs it.
using LatestSnapshotDate =
    std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, EngineError>>()>;

/// The working state the decisions of one drain share. Build it with `new_commit_batch_state`,
/// then fill `stored_receipts`, `key_index` (input datasets) and `latest_snapshot_source` (datasets
/// with a snapshot field and `lockOlder`) before the first decision.
struct CommitBatchState {
  /// The current version being built on; its schema and manifest are the view's. Shared
  /// read-only; it must not change while the batch lives.
  std::shared_ptr<const GenerationView> view;
  std::uint32_t generation = 0;      ///< the view's manifest generation
  std::uint64_t current_version = 0;  ///< the pins' `current`, against which stored receipts count
  core::UtcDateTime now;              ///< stamps the history entries

  std::uint64_t next_record_id = 0;  ///< from the manifest; +1 per insert
  std::int64_t record_count = 0;     ///< from the manifest; +1 per insert, -1 per delete

  /// Receipts of earlier commits found at the receipt paths of this batch's operation ids, by the
  /// id asked for (the stored receipt may name another id on a store that folds case).
  std::map<std::string, StoredReceipt> stored_receipts;
  /// Operation id -> position in `receipts` of its first occurrence in this batch.
  std::unordered_map<std::string, std::size_t> seen;
  /// The ASCII-lower-cased form of every id in `seen`.
  std::unordered_set<std::string> seen_folded;
  /// One receipt per decided entry, in queue order.
  std::vector<core::Receipt> receipts;

  /// The newest version of every record this batch wrote, by record id.
  std::map<std::uint64_t, core::Record> pending;
  /// Every version this batch replaced, in the order replaced.
  std::vector<core::Record> replaced;
  std::vector<core::DeltaEntry> deltas;          ///< the delta file's lines, in order
  std::vector<core::HistoryEntry> history;       ///< the history file's lines, in order
  std::vector<core::IndexDeltaEntry> index_deltas;  ///< the index-delta file's lines, in order

  /// Key text -> record id of every live keyed record; present only for input datasets.
  std::optional<std::map<std::string, std::uint64_t>> key_index;

  /// The dataset's snapshot field, when its snapshot settings name a field of the schema.
  std::optional<core::FieldDef> snapshot_field;
  bool lock_older = false;  ///< the snapshot settings' `lockOlder`
  LatestSnapshotDate latest_snapshot_source;
  /// The latest snapshot date once taken (outer: taken; inner: none when there is no date yet).
  std::optional<std::optional<std::string>> latest_snapshot;

  /// The write-back key fields that `keys_fixed` protects, in the settings' order (fields of the
  /// schema only; a key field name the schema lacks protects nothing).
  std::vector<core::FieldDef> key_fields;

  /// Whether any decision changed a record, so that the batch has files to write.
  [[nodiscard]] bool changed() const noexcept { return !deltas.empty(); }
};

/// A fresh batch state over `view` (which must hold a schema and a manifest): counters from the
/// manifest, the snapshot field and write-back key fields from the schema, an empty key index for
/// an input dataset (none otherwise) and nothing else.
[[nodiscard]] CommitBatchState new_commit_batch_state(std::shared_ptr<const GenerationView> view,
                                                      std::uint64_t current_version, core::UtcDateTime now);

/// Decides `entry` against `state` and appends its receipt to `state.receipts`; when the operation
/// changes a record, also records the new version and its delta, history and index-delta entries,
/// and moves the counters and the key index. A refusal, a repeat or an edit that changes nothing
/// only appends its receipt (a repeat appends a copy of the receipt it repeats).
///
/// Fails only when reading the generation (a record, a history file, the snapshot dates) fails;
/// the state is then unusable. `state` and `entry` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> decide_operation(CommitBatchState& state,
                                                                                       const CommitEntry& entry);

}  // namespace tabrix::engine
