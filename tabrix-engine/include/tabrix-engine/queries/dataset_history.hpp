#pragma once
// The history of a dataset: the versions of its records that later operations replaced, as the
// history files of one generation keep them, read newest first one page at a time.
//
// Every entry of a generation has a position: number the entries of the manifest's history files
// one after another, oldest file first and oldest entry first within a file, from 0. A page is
// read below a cursor (a position) and hands out the cursor of the next page; positions are the
// only cursor values.
//
// Three modes. The listing gives every entry, or those of one record. The field history gives the
// entries of one record whose replacing operation changed one field (values compared strictly as
// JSON: 2 and 2.0 differ). The reader's history is the listing or field history of a reader whose
// row filter limits what they see: an entry is given whole only when the filter admits the
// version the entry holds and that version is not deleted, so a reader never sees values of a
// version they could not have read, whatever became of the record later; the reader's own
// operations on versions they could not see are given as restricted changes (what the operation
// changed, nothing else); the rest is left out.
//
// A live dataset's view keeps no history: its rows are never stored, so it has none. Nothing here
// writes to the store; everything a call builds is dropped when it returns.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// One field an operation changed, as a restricted change shows it.
struct FieldChange {
  std::string field;     ///< the field's name
  core::CellValue from;  ///< the value the operation replaced; null when there was none
  core::CellValue to;    ///< the value it wrote; null when it left none
  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

/// What a reader who could not see the replaced version is told of their own operation.
struct RestrictedChange {
  std::uint64_t record_id = 0;
  std::string operation_id;  ///< the entry's `replacedBy`
  core::UtcDateTime at;      ///< the entry's `at`
  std::vector<FieldChange> changes;  ///< in schema order
  bool deleted = false;      ///< the operation deleted the record
  friend bool operator==(const RestrictedChange&, const RestrictedChange&) = default;
};

/// A full entry (a copy of the stored one), or a restricted change.
using HistoryItem = std::variant<core::HistoryEntry, RestrictedChange>;

/// One page of history, newest first.
struct HistoryPage {
  std::vector<HistoryItem> items;
  /// The cursor of the next page (a position); absent when nothing may follow.
  std::optional<std::uint64_t> next_cursor;
  friend bool operator==(const HistoryPage&, const HistoryPage&) = default;
};

/// What one history request asks for.
struct HistoryRequest {
  std::optional<std::uint64_t> record_id;  ///< only the entries of this record
  /// Only the entries whose operation changed this field (by name); needs `record_id`.
  std::optional<std::string> field;
  /// Only entries below this position; none: from the newest entry.
  std::optional<std::uint64_t> cursor;
  /// The page size: 0 counts as 1, the largest value means no limit.
  std::uint64_t limit = 1;
};

/// What a visit tells the walk.
enum class HistoryWalk : std::uint8_t { GoOn, Stop };
/// Sees one entry and its position. The entry lives as long as the view (a history cell never
/// lets go of what it holds), so a visit may keep its address.
using HistoryVisit = std::function<HistoryWalk(std::uint64_t position, const core::HistoryEntry& entry)>;

/// Visits the entries of the view's generation from the newest to the oldest, until `visit` says
/// stop or the oldest was visited. Entries at or above `bound` are skipped without a visit, and a
/// file whose entries all lie at or above it is never read. Each file is read (through
/// `load_history_file`) only when the walk reaches it; a failed read ends the walk with its error.
///
/// Positions follow the manifest's `count` of each file: the newest file's first position is the
/// sum of all counts less its own count. A file that holds another number of entries than its
/// count numbers them down from where its count said it ends, never below 0.
///
/// `view` and `visit` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> walk_history(
    const GenerationView& view, std::optional<std::uint64_t> bound, const HistoryVisit& visit);

/// One page of the listing (no `field`) or the field history of `view`. Fails before reading any
/// history file with Invalid "field history needs recordId" for a field without a record, and
/// Invalid "unknown field '{}'" for a field the schema lacks. The field history reads the record's
/// current version first (a failed read fails the call) and walks from the newest entry whatever
/// the cursor, so that it knows the value each entry's operation wrote. Errors of reads come back
/// as they came; no partial page is returned.
///
/// `view` and `request` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<HistoryPage, EngineError>> view_history(
    const GenerationView& view, const HistoryRequest& request);

/// One page of the history of `view` as a reader with `row_filter` sees it (entries allowing
/// exactly ["*"] limit nothing, `without_all_values_entries`), for the user `reader_user_id`:
///   - a full entry when the filter admits the version it holds and that version is not deleted;
///   - else, when the reader made the replacing operation, a restricted change: the fields that
///     differ between that version and the one the operation wrote (nulls and missing values
///     alike; in a number field numbers equal by value, so 2 and 2.0 do not differ), and whether
///     it deleted the record;
///   - else nothing.
/// An entry whose record has neither a newer entry nor a current version is left out, and with a
/// `field` an entry whose operation did not change it. The same checks as `view_history` come
/// first.
///
/// Examined entries below the cursor are capped at max(4 × limit, 256) (no cap when 4 × limit does
/// not fit): a page that the cap ends before it is full carries the position of the oldest entry
/// examined as its cursor, so the next request goes on from there. Entries above the cursor are
/// walked too, for the versions their operations wrote. Each record's current version is read at
/// most once per call, and only for its newest entry that the page looks at.
///
/// `view`, `row_filter` and `request` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<HistoryPage, EngineError>> reader_view_history(
    const GenerationView& view, const core::RowFilter& row_filter, std::uint64_t reader_user_id,
    const HistoryRequest& request);

/// `view_history` over the view `open_dataset_view` opens for the dataset in `scope` (the version
/// the scope pins, else the current one). A field without a record fails before the view opens;
/// errors of opening come back unchanged. Below a cursor, the field history first reads the
/// history files at or above it (which its walk visits whatever it finds) a few at once.
///
/// `scope` and `request` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<HistoryPage, EngineError>> dataset_history(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset,
    const HistoryRequest& request);

/// `reader_view_history` over that view, with the files at or above a cursor read ahead as
/// `dataset_history` reads them; without a row filter, `dataset_history`.
///
/// `scope`, `row_filter` and `request` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<HistoryPage, EngineError>> reader_dataset_history(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset,
    const std::optional<core::RowFilter>& row_filter, std::uint64_t reader_user_id, const HistoryRequest& request);

}  // namespace tabrix::engine
