#pragma once
// Snapshot dates: which snapshot dates one stored generation of a snapshot dataset holds, which
// rows carry given dates, and the entries that take rows out of a dataset. Appends, reloads,
// snapshot-date removal (by request and by retention), retention plans and date-time rewrites all
// read dates through here, and every writer that removes rows builds its files from
// `prepare_row_removal`, so a removal means the same thing whoever commits it.
//
// A row's snapshot key is `cell_text` of its snapshot cell in the column type's text mode: a
// missing or null cell is the empty key, a date-time with a zone is brought to UTC (so one instant
// written in two zones is one date), every other text is kept byte for byte. Keys are compared as
// bytes, with no folding.
//
// Without the column's index, the dates and the rows of given dates are read from the snapshot
// field alone: each chunk's stored cells of the field through the column cache
// (views/chunk_columns.hpp, in the stored-cells form a row filter reads, so the Workbench and these
// reads share one cached column), with the generation's overlay laid over them as the whole-record
// walk (`for_each_record_batch`) sees it. The answers are those of that walk, row for row.
//
// Nothing here writes to the store; the callers commit what they get. Every operation runs on the
// calling task, reads the view it borrows for the call only, and leaves the view usable after a
// failure (a partial result is dropped). No read here leaves decoded chunks held by the view: the
// column reads fill none of its chunk slots, and the removal's scan empties each one it passes.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// One snapshot date of a generation.
struct SnapshotDateInfo {
  /// The date's display text: `value_text` of the cell of the first live row met with the key, or
  /// the posting's label when the generation's index answered.
  std::string label;
  std::uint64_t row_count = 0;  ///< live rows with the key; never 0
  friend bool operator==(const SnapshotDateInfo&, const SnapshotDateInfo&) = default;
};

/// Snapshot dates by key, ascending by the keys' bytes, so the empty key (rows without a date)
/// comes first when present.
using SnapshotDates = std::map<std::string, SnapshotDateInfo>;

/// A set of snapshot keys, ordered by bytes.
using SnapshotKeys = std::set<std::string>;

/// What removing rows writes, each list in ascending record id of the removed rows.
struct RowRemoval {
  /// Per removed row, its tombstone: the row with `version` + 1 and `deleted` set, its key, fields
  /// and field versions kept; carries the caller's operation id.
  std::vector<core::DeltaEntry> delta_entries;
  /// Per removed row, the row as it was, replaced by the caller's operation at its time and user.
  std::vector<core::HistoryEntry> history_entries;
  /// Per removed row and then per index definition (in the caller's order) that gives one: the
  /// row leaving its posting (no new key, empty label).
  std::vector<core::IndexDeltaEntry> index_delta_entries;
  /// The removed rows as they were.
  std::vector<core::Record> removed_records;
  friend bool operator==(const RowRemoval&, const RowRemoval&) = default;
};

/// The snapshot key of `record` under `column` (only its `field_id` and `type` are read).
[[nodiscard]] std::string snapshot_key(const core::FieldDef& column, const core::Record& record);

/// The distinct snapshot keys of the generation's live rows with their labels and row counts.
/// When the generation holds a single-field index of the column whose filter (in the view's
/// schema) indexes the column's type, the postings answer and no row is read: keys with an empty
/// posting are left out. Otherwise every live row's snapshot cell is read once, in ascending record
/// id (see above). An index that cannot be loaded is that error (no walk instead); a chunk that
/// cannot be read or a record that does not decode is the view's error (of one of the chunks read
/// side by side when several fail).
[[nodiscard]] boost::asio::awaitable<std::expected<SnapshotDates, EngineError>> collect_snapshot_dates(
    const GenerationView& view, const core::FieldDef& column);

/// The ids of the generation's live rows whose snapshot key is in `keys`: the union of the
/// postings of those keys when the column's index answers (as for `collect_snapshot_dates`), else
/// one read of every live row's snapshot cell, even for an empty `keys`. Errors as `collect_snapshot_dates`.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RecordIdSet, EngineError>> record_ids_for_snapshot_keys(
    const GenerationView& view, const core::FieldDef& column, const SnapshotKeys& keys);

/// The entries that remove the live rows of `ids` from the generation, read in pages of 8192 ids
/// (chunks holding none of `ids` are never read). Ids the generation lacks, or whose row is
/// deleted, give nothing. `indexes` are the index definitions the removal must keep up to date, in
/// the order their entries are wanted. Errors are the view's reads', and drop what was gathered.
[[nodiscard]] boost::asio::awaitable<std::expected<RowRemoval, EngineError>> prepare_row_removal(
    const GenerationView& view, const core::RecordIdSet& ids, std::span<const core::FilterDef> indexes,
    std::string operation_id, std::uint64_t who, core::UtcDateTime at);

}  // namespace tabrix::engine
