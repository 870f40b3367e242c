#pragma once
// The rules of an append: which column carries the snapshot date, which date rows without one
// receive, what happens to rows whose date is already stored, and which changes the uploaded
// columns force on the dataset's schema. An append is refused here, with a plain sentence, before
// any row is written.
//
// The rules decide and the caller stores: apart from `write_append_schema` and `decide_append`,
// every operation is a pure function of the values it is given, safe from any thread.
// `decide_append` runs them in order over the stored schema, upload and current version, with the
// upload read and its scratch state saved through the caller's functions.
//
// A snapshot date key is `cell_text` in the date field's text mode: a missing cell or null is the
// empty key (blank), a date-time with a zone suffix is brought to UTC, any other text is kept byte
// for byte, a number prints in its shortest form. Keys compare as bytes. Stored rows are keyed the
// same way (`snapshot_key`), so an uploaded date and a stored one collide exactly when their keys
// are equal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/staged_columns.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// The column an append adds itself when the rule names it and the file has no such column.
inline constexpr std::string_view kStampedSnapshotColumn = "SnapshotDate";

/// The engine form of an append's rule, as the request gives it (nothing trimmed yet).
struct AppendOptions {
  std::vector<core::CollisionAnswer> collisions;  ///< answers to earlier collisions, in the caller's order
  /// The date given to uploaded rows whose snapshot value is blank; empty after trimming is none.
  std::optional<std::string> fill;
  /// The snapshot column's name; trimmed before use, empty after trimming is none.
  std::optional<std::string> snapshot_field;
  /// The date given to stored rows whose snapshot value is blank; empty after trimming is none.
  std::optional<std::string> existing_fill;
  bool discard_blanks = false;  ///< uploaded rows left blank are dropped and counted instead of refused
  std::optional<core::CollisionMode> on_collision;  ///< for every collision `collisions` leaves open
  friend bool operator==(const AppendOptions&, const AppendOptions&) = default;
};

/// The snapshot column an append writes.
struct AppendSnapshotColumn {
  std::string name;
  std::optional<std::size_t> upload_position;  ///< the first upload column of that exact name
  /// The append adds "SnapshotDate" itself: no snapshot settings yet and the rule names exactly
  /// that column, whether or not the file has it.
  bool stamped = false;
  friend bool operator==(const AppendSnapshotColumn&, const AppendSnapshotColumn&) = default;
};

/// Chooses and checks the snapshot column against the schema and the upload's columns (the
/// upload's `ScratchColumn`s, in file order). Refusals, all Invalid, the first that applies:
/// - snapshot settings name C and the trimmed `snapshot_field` is another name (byte for byte):
///   "the dataset's snapshot column is 'C'; snapshotField names another";
/// - no settings and no `snapshot_field` that is non-empty after trimming: "the dataset has no
///   snapshot column yet: snapshotField names the file's column, or SnapshotDate adds one";
/// - the schema's field of that name is not a date field: "'N' is Text; the snapshot column must
///   be a date field" (or Number);
/// - no settings, no such field, and neither a file column nor "SnapshotDate": "'N' is not a
///   column of the file or the dataset";
/// - the file's column held numbers or texts, or zoned date-times while the dataset is not zoned:
///   "the snapshot column 'N' holds values that are not dates".
/// With settings but no field of that name nothing is refused here: the schema write finds it.
[[nodiscard]] std::expected<AppendSnapshotColumn, EngineError> choose_snapshot_column(
    const core::DatasetSchema& schema, std::span<const core::ScratchColumn> upload_columns,
    const std::optional<std::string>& snapshot_field);

/// The cell an appended snapshot date `text` becomes (the text unchanged, as a JSON text), or none
/// without a text. A `zoned` dataset takes a text with a zone suffix ("Z" or "±HH:MM" after a
/// date-time, `core::split_zone_suffix`); otherwise the whole text must have a date-time shape
/// (`is_iso_date_time_prefix`: the shape only, so 2024-13-45 passes, 2024-3-05 does not), else
/// Invalid "{field} '{text}' is not a date in this dataset's date-time mode".
[[nodiscard]] std::expected<std::optional<core::CellValue>, EngineError> check_snapshot_date_text(
    bool zoned, std::string_view field, std::optional<std::string_view> text);

/// The date cell text of a rule's `fill` or `existingFill` (`member` names it in the refusal), or
/// none when absent or empty after trimming; otherwise checked by `check_snapshot_date_text`. An
/// accepted text is kept as given, untrimmed.
[[nodiscard]] std::expected<std::optional<std::string>, EngineError> read_fill_date(
    std::string_view member, const std::optional<std::string>& text, core::DateTimeMode mode);

/// The snapshot date key of a cell (see the top of this file); the empty text means blank.
[[nodiscard]] std::string snapshot_date_key(const core::CellValue* value);
/// The key of a text cell, such as the date of a rule's `fill`.
[[nodiscard]] std::string snapshot_date_key(std::string_view text);

/// Row counts by snapshot date key, ascending by the keys' bytes.
using DateCounts = std::map<std::string, std::uint64_t>;

/// What the upload's rows carry, counted one row at a time so that the upload is read chunk by
/// chunk and never held whole.
struct UploadedDates {
  DateCounts dates;
  std::uint64_t blank = 0;      ///< rows left without a date while blanks are not discarded
  std::uint64_t discarded = 0;  ///< the same rows while they are
  friend bool operator==(const UploadedDates&, const UploadedDates&) = default;

  /// Counts one uploaded row by its snapshot cell (null when the row or the upload lacks it). A
  /// blank row counts under `fill_key` when given: `snapshot_date_key` of the `read_fill_date`
  /// cell, taken once by the caller rather than once per row.
  void count(const core::CellValue* snapshot_value, const std::optional<std::string>& fill_key, bool discard_blanks);
};

/// The stored rows by date: the counts of `collect_snapshot_dates` when the schema has the
/// snapshot field; without that field, every one of the version's `record_count` rows is blank.
[[nodiscard]] DateCounts stored_date_counts(const SnapshotDates& dates);
[[nodiscard]] DateCounts stored_date_counts(std::uint64_t record_count);

/// How the append treats the stored dates, once blanks and collisions are settled.
struct AppendDatePlan {
  /// The stored rows by date, blank rows counted under `existingFill`'s key; no empty key.
  DateCounts stored;
  std::uint64_t stored_blank = 0;  ///< stored rows without a date, which receive `existingFill`
  /// Every uploaded date also stored, ascending by key, answered or not.
  std::vector<EngineError::SnapshotCollision> collisions;
  SnapshotKeys overwrite;  ///< dates whose stored rows the uploaded ones replace
  friend bool operator==(const AppendDatePlan&, const AppendDatePlan&) = default;
};

/// Settles blanks and collisions. Refusals: uploaded blanks, SnapshotBlank (blank, stored blank
/// unless `existing_fill` is given, else 0); stored blanks without `existing_fill`, SnapshotBlank
/// (0, stored blank); a collision that neither `options.collisions` (a later answer for a key
/// replacing an earlier one) nor `options.on_collision` answers, SnapshotExists with every
/// collision. `existing_fill` is the cell text from `read_fill_date`.
[[nodiscard]] std::expected<AppendDatePlan, EngineError> settle_snapshot_dates(
    const UploadedDates& uploaded, DateCounts stored, const AppendOptions& options,
    const std::optional<std::string>& existing_fill);

/// The schema changes the upload forces (`decide_published_fields`, recorded in `scratch`), and
/// for a stamped append "SnapshotDate" as a new date field unless a column already gave it. The
/// caller saves `scratch` before writing the schema, so that a repeated attempt sees the changes.
[[nodiscard]] std::vector<core::NewField> decide_append_fields(core::AppendScratch& scratch,
                                                              const core::DatasetSchema& schema,
                                                              const AppendSnapshotColumn& column);

/// The edit every publication of an upload makes to a schema as read for writing: adds
/// `new_fields` (`merge_schema_fields`; a name stored with another type refuses with Invalid
/// "field 'N' is Number and cannot become Date", leaving `schema` as it was) and makes every field
/// of `type_changes` that is not text yet a text field (`make_field_text`). Runs again unchanged on
/// a schema that already holds all of it.
[[nodiscard]] std::expected<void, EngineError> apply_upload_fields(core::DatasetSchema& schema,
                                                                   std::span<const core::NewField> new_fields,
                                                                   std::span<const core::TypeChange> type_changes);

/// The append's edit of a schema as read for writing: adds `new_fields` (`merge_schema_fields`; a
/// name stored with another type refuses with Invalid "field 'N' is Number and cannot become
/// Date", leaving `schema` as it was), makes every field of `type_changes` that is not text yet a
/// text field (`make_field_text`), gives a schema without snapshot settings {name, stamped, not
/// locked, no retention}, and registers the snapshot field's filter for the snapshot source. Runs
/// again unchanged on a schema that already holds all of it.
[[nodiscard]] std::expected<void, EngineError> apply_append_schema(core::DatasetSchema& schema,
                                                                   std::span<const core::NewField> new_fields,
                                                                   std::span<const core::TypeChange> type_changes,
                                                                   const AppendSnapshotColumn& column);

/// Writes `apply_append_schema` through `update_dataset_schema` (no write when nothing changes;
/// its refusals, races and caches as there) and gives the schema as it then stands with its
/// snapshot field. A schema without a field of the column's name is Corrupt "snapshot column 'N'
/// vanished". `engine` is borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::pair<core::DatasetSchema, core::FieldDef>, EngineError>>
write_append_schema(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<core::NewField> new_fields,
                    std::vector<core::TypeChange> type_changes, AppendSnapshotColumn column,
                    DatasetJobsSync sync_jobs = {});

/// Reads chunk `chunk` (0 to n-1 of the upload's `chunks`) of the stored upload: its rows in
/// order, each an object from column name to value.
using UploadChunkReader =
    std::function<boost::asio::awaitable<std::expected<std::vector<core::json::Object>, EngineError>>(std::size_t chunk)>;
/// Stores the upload's scratch state, so that a repeated attempt sees the schema changes.
using AppendScratchSaver =
    std::function<boost::asio::awaitable<std::expected<void, EngineError>>(const core::AppendScratch& scratch)>;

/// What the rules hand to the writing of the appended rows.
struct AppendDecision {
  core::DatasetSchema schema;  ///< as it stands after the schema write
  WithVersion<core::Pins> pins;  ///< as read at the start, with their store version
  core::DatasetManifest manifest;  ///< the current version's, read at the start
  std::shared_ptr<GenerationView> view;  ///< of that manifest
  core::FieldDef snapshot_field;  ///< in `schema`
  AppendSnapshotColumn column;
  std::optional<std::string> fill;  ///< date cell texts, from `read_fill_date`
  std::optional<std::string> existing_fill;
  UploadedDates uploaded;
  AppendDatePlan dates;
};

/// The whole rule half of an append, in order: the schema, the pins and the current manifest are
/// read once; the snapshot column is chosen, the fills read, the upload counted chunk by chunk (one
/// chunk held at a time) and the stored dates counted (`collect_snapshot_dates` over the current
/// version when the schema has the field, else every row blank); blanks and collisions settled;
/// the schema changes decided into `scratch`, which is then saved; the schema written. The first
/// refusal ends the call: refusals before the save leave the upload and the store untouched.
/// Errors of the reads, the reader and the saver are returned as they are. The caller holds the
/// dataset's lease throughout; `engine` is shared for the view; `scratch` and `options` are
/// borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<AppendDecision, EngineError>> decide_append(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, core::AppendScratch& scratch,
    const AppendOptions& options, UploadChunkReader read_chunk, AppendScratchSaver save_scratch,
    DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
