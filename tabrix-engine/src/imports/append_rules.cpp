/*
 * Decides how uploaded rows join a dataset whose rows are grouped by snapshot date, and changes
 * the schema to match. decide_append leads: it picks the snapshot column, counts uploaded and
 * stored rows per date, and lets settle_snapshot_dates compare the two under the caller's answers.
 * Only when that succeeds are the scratch state saved and the schema written, in that order, so a
 * refusal over dates changes neither. The remaining functions are the separate rules it applies,
 * and most of them need no engine.
 */
#include "tabrix-engine/imports/append_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "tabrix-core/time/date_time.hpp"

namespace tabrix::engine {
namespace {

// A rule's optional text that is empty after trimming means the member was left out.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = core::trim_text(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Zoned dates are acceptable only in a zoned dataset. Plain dates have no flag here and so pass in
// both modes.
bool holds_non_dates(const core::ScratchColumn& column, bool zoned) {
  return column.numbers || column.texts || (column.zoned_dates && !zoned);
}

}  // namespace

// The dataset's own setting decides the column; only a dataset without one takes the name from the
// request. The upload does not have to contain the column: upload_position then stays empty and
// its rows count as having no date.
std::expected<AppendSnapshotColumn, EngineError> choose_snapshot_column(
    const core::DatasetSchema& schema, std::span<const core::ScratchColumn> upload_columns,
    const std::optional<std::string>& snapshot_field) {
  const std::optional<core::SnapshotSettings>& settings = schema.rows.snapshot;
  const std::optional<std::string> asked = given(snapshot_field);
  AppendSnapshotColumn column;
  if (settings) {
    // Repeating the configured name is fine, also with spaces around it because `asked` is
    // trimmed: for a column 'Day', ' Day ' passes and 'Date' is refused.
    if (asked && *asked != settings->field)
      return std::unexpected(EngineError::invalid(
          fmt::format("the dataset's snapshot column is '{}'; snapshotField names another", settings->field)));
    column.name = settings->field;
  } else {
    if (!asked)
      return std::unexpected(EngineError::invalid(
          "the dataset has no snapshot column yet: snapshotField names the file's column, or SnapshotDate adds one"));
    column.name = *asked;
  }

  const auto in_upload = std::ranges::find(upload_columns, column.name, &core::ScratchColumn::name);
  if (in_upload != upload_columns.end())
    column.upload_position = static_cast<std::size_t>(in_upload - upload_columns.begin());

  // A field the dataset already has must be a date; its type is not changed to fit.
  if (const core::FieldDef* field = core::find_field(schema, column.name)) {
    if (field->type != core::FieldType::Date)
      return std::unexpected(EngineError::invalid(fmt::format("'{}' is {}; the snapshot column must be a date field",
                                                              column.name, core::field_type_label(field->type))));
  } else if (!settings) {
    // Reached only when the dataset has neither the setting nor the field. A name found in neither
    // the file nor the dataset is then accepted for the stamped column alone, since that one can
    // be added without a source.
    column.stamped = column.name == kStampedSnapshotColumn;
    if (!column.upload_position && !column.stamped)
      return std::unexpected(
          EngineError::invalid(fmt::format("'{}' is not a column of the file or the dataset", column.name)));
  }

  // upload_position is set only when the search found something, which is what makes it valid to
  // dereference in_upload here.
  if (column.upload_position &&
      holds_non_dates(*in_upload, schema.rows.date_time_mode == core::DateTimeMode::Zoned))
    return std::unexpected(
        EngineError::invalid(fmt::format("the snapshot column '{}' holds values that are not dates", column.name)));
  return column;
}

// Absent text is not an error and gives an empty value. A zone suffix is looked for only in zoned
// mode; text that does not qualify that way must pass the ISO prefix test in either mode.
std::expected<std::optional<core::CellValue>, EngineError> check_snapshot_date_text(
    bool zoned, std::string_view field, std::optional<std::string_view> text) {
  if (!text) return std::optional<core::CellValue>();
  const bool zoned_text = zoned && core::split_zone_suffix(*text).has_value();
  if (!zoned_text && !core::is_iso_date_time_prefix(*text))
    return std::unexpected(EngineError::invalid(
        fmt::format("{} '{}' is not a date in this dataset's date-time mode", field, *text)));
  return std::optional<core::CellValue>(core::CellValue(std::string(*text)));
}

std::expected<std::optional<std::string>, EngineError> read_fill_date(std::string_view member,
                                                                      const std::optional<std::string>& text,
                                                                      core::DateTimeMode mode) {
  // given only decides whether a date was supplied, so a text of spaces counts as left out. What
  // is checked and returned is the text as passed in, not the trimmed copy.
  if (!given(text)) return std::optional<std::string>();
  auto checked = check_snapshot_date_text(mode == core::DateTimeMode::Zoned, member, *text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>(*text);
}

// Both overloads use the text mode of a date field. They must stay alike, because keys of row
// values, fill dates and stored dates are compared with one another.
std::string snapshot_date_key(const core::CellValue* value) {
  return core::cell_text(core::text_mode(core::FieldType::Date), value);
}

std::string snapshot_date_key(std::string_view text) {
  return core::text_by_mode(core::text_mode(core::FieldType::Date), text);
}

// Puts each row in exactly one place: its own date, the fill date, discarded or blank. A fill date
// wins over discard_blanks. With one dated row, two blank ones and a fill, the fill's key gains 2;
// without a fill, both land in discarded or blank.
void UploadedDates::count(const core::CellValue* snapshot_value, const std::optional<std::string>& fill_key,
                          bool discard_blanks) {
  std::string key = snapshot_date_key(snapshot_value);
  if (!key.empty())
    ++dates[std::move(key)];
  else if (fill_key)
    ++dates[*fill_key];
  else
    ++(discard_blanks ? discarded : blank);
}

// The end hint makes insertion cheap when the dates arrive in ascending order; in any other order
// the result is the same, only slower.
DateCounts stored_date_counts(const SnapshotDates& dates) {
  DateCounts counts;
  for (const auto& [key, info] : dates) counts.emplace_hint(counts.end(), key, info.row_count);
  return counts;
}

// For a dataset without the snapshot field: all its rows go under the empty key, which
// settle_snapshot_dates reads as rows without a date. An empty dataset gets no entry, so its first
// append needs no existing fill.
DateCounts stored_date_counts(std::uint64_t record_count) {
  DateCounts counts;
  if (record_count > 0) counts.emplace(std::string(), record_count);
  return counts;
}

// Suppose 5 stored rows have no date, 10 have 2024-01-31, the existing fill has that key and 3
// uploaded rows do too. The stored count becomes 15, and the collision reports 15 existing and 3
// incoming. With no answer the append is refused; with Overwrite the key enters plan.overwrite.
std::expected<AppendDatePlan, EngineError> settle_snapshot_dates(const UploadedDates& uploaded, DateCounts stored,
                                                                 const AppendOptions& options,
                                                                 const std::optional<std::string>& existing_fill) {
  AppendDatePlan plan;
  // The empty key is taken out first, so that it is never treated as a date in the comparison
  // below.
  if (const auto blank = stored.find(std::string()); blank != stored.end()) {
    plan.stored_blank = blank->second;
    stored.erase(blank);
  }
  // Uploaded blanks are refused even when the stored ones are covered. The error names both sides
  // at once, with 0 for stored rows that an existing fill takes care of.
  if (uploaded.blank > 0)
    return std::unexpected(EngineError::snapshot_blank(uploaded.blank, existing_fill ? 0 : plan.stored_blank));
  if (plan.stored_blank > 0) {
    if (!existing_fill) return std::unexpected(EngineError::snapshot_blank(0, plan.stored_blank));
    // Adds rather than assigns, since the fill date may already have stored rows. Doing this
    // before the loop lets the newly dated rows take part in the collision check.
    stored[snapshot_date_key(*existing_fill)] += plan.stored_blank;
  }

  // The keys are views into options.collisions, which outlives the map. If a date is answered
  // twice, the later answer holds.
  std::unordered_map<std::string_view, core::CollisionMode> answers;
  for (const core::CollisionAnswer& answer : options.collisions) answers.insert_or_assign(answer.key, answer.action);
  bool unanswered = false;
  for (const auto& [key, incoming] : uploaded.dates) {
    const auto existing = stored.find(key);
    if (existing == stored.end()) continue;
    plan.collisions.push_back({key, {}, existing->second, incoming});
    const auto answer = answers.find(key);
    // An answer for this very date goes before the general on_collision; if neither exists, the
    // date is unanswered.
    const std::optional<core::CollisionMode> action =
        answer != answers.end() ? std::optional(answer->second) : options.on_collision;
    // The loop goes on after an unanswered date, so the error lists all collisions, including
    // answered ones, and the caller can settle them in one go.
    if (!action)
      unanswered = true;
    else if (*action == core::CollisionMode::Overwrite)
      plan.overwrite.insert(key);
  }
  if (unanswered) return std::unexpected(EngineError::snapshot_collisions(std::move(plan.collisions)));
  plan.stored = std::move(stored);
  return plan;
}

// Besides returning the fields to add, this may append the stamped column to scratch.new_fields,
// so the scratch state has to be saved afterwards.
std::vector<core::NewField> decide_append_fields(core::AppendScratch& scratch, const core::DatasetSchema& schema,
                                                 const AppendSnapshotColumn& column) {
  std::vector<core::NewField> added =
      core::decide_published_fields(scratch, schema.fields, schema.filters, schema.rows.date_time_mode);
  if (column.stamped) {
    const std::string stamp(kStampedSnapshotColumn);
    // The upload may itself have a column with the stamped name, which would already be in the
    // list; a second entry would add the same field twice.
    if (std::ranges::find(added, stamp, &core::NewField::name) == added.end())
      added.push_back({stamp, core::FieldType::Date});
    // A resumed append can bring a scratch state that already names the column, so it is looked
    // for before being added.
    if (std::ranges::find(scratch.new_fields, stamp) == scratch.new_fields.end()) scratch.new_fields.push_back(stamp);
  }
  return added;
}

std::expected<void, EngineError> apply_upload_fields(core::DatasetSchema& schema,
                                                     std::span<const core::NewField> new_fields,
                                                     std::span<const core::TypeChange> type_changes) {
  std::vector<core::ColumnSpec> columns;
  columns.reserve(new_fields.size());
  for (const core::NewField& field : new_fields) columns.emplace_back(field.name, field.type);
  // A refused merge keeps the fields it took before the refusal; the caller's schema must not.
  core::DatasetSchema edited = schema;
  if (auto merged = core::merge_schema_fields(edited, columns); !merged)
    return std::unexpected(EngineError::invalid(std::move(merged.error())));

  // Runs after the merge so that a change can also reach a field that was just added. Missing
  // fields and fields that are already text are passed over, which makes applying the same changes
  // again harmless.
  for (const core::TypeChange& change : type_changes) {
    const core::FieldDef* field = core::find_field(edited, change.field);
    if (field != nullptr && field->type != core::FieldType::Text) core::make_field_text(edited, field->field_id);
  }
  schema = std::move(edited);
  return {};
}

// Edits a copy and assigns it at the end, so a refusal leaves the caller's schema as it was. The
// fields go in first because the snapshot column may be one of them.
std::expected<void, EngineError> apply_append_schema(core::DatasetSchema& schema,
                                                     std::span<const core::NewField> new_fields,
                                                     std::span<const core::TypeChange> type_changes,
                                                     const AppendSnapshotColumn& column) {
  core::DatasetSchema edited = schema;
  if (auto fields = apply_upload_fields(edited, new_fields, type_changes); !fields) return fields;
  // Only a dataset without snapshot settings gets them here; existing ones are kept untouched.
  if (!edited.rows.snapshot) edited.rows.snapshot = core::SnapshotSettings{column.name, column.stamped, false, {}};
  core::ensure_field_filter(edited, column.name, core::FilterSource::SnapshotField);
  schema = std::move(edited);
  return {};
}

boost::asio::awaitable<std::expected<std::pair<core::DatasetSchema, core::FieldDef>, EngineError>> write_append_schema(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<core::NewField> new_fields,
    std::vector<core::TypeChange> type_changes, AppendSnapshotColumn column, DatasetJobsSync sync_jobs) {
  // Captures this coroutine's by-value parameters by reference; they live in its frame until the
  // awaited update has finished.
  const SchemaEdit edit = [&](core::DatasetSchema& schema) {
    return apply_append_schema(schema, new_fields, type_changes, column);
  };
  auto written = co_await update_dataset_schema(engine, tenant, dataset, edit, std::move(sync_jobs));
  if (!written) co_return std::unexpected(std::move(written.error()));
  const core::FieldDef* field = core::find_field(*written, column.name);
  if (field == nullptr)
    co_return std::unexpected(EngineError::corrupt(fmt::format("snapshot column '{}' vanished", column.name)));
  // `field` points into *written, so the copy has to be made before the schema is moved out on the
  // next line.
  core::FieldDef snapshot_field = *field;
  co_return std::pair{std::move(*written), std::move(snapshot_field)};
}

// Expects to run under the dataset's lease, as finish_append arranges: the stored counts and the
// returned pins and manifest are read early and used for the write later.
boost::asio::awaitable<std::expected<AppendDecision, EngineError>> decide_append(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, core::AppendScratch& scratch,
    const AppendOptions& options, UploadChunkReader read_chunk, AppendScratchSaver save_scratch,
    DatasetJobsSync sync_jobs) {
  auto schema = co_await load_dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto fresh = co_await read_current_state(*engine, tenant, dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto* pins = &fresh->pins;
  auto* manifest = &fresh->manifest;

  auto column = choose_snapshot_column(*schema, scratch.columns, options.snapshot_field);
  if (!column) co_return std::unexpected(std::move(column.error()));
  const core::DateTimeMode mode = schema->rows.date_time_mode;
  // The column and both fill dates are checked before any chunk is read, so a bad option fails
  // without going through the upload.
  auto fill = read_fill_date("fill", options.fill, mode);
  if (!fill) co_return std::unexpected(std::move(fill.error()));
  auto existing_fill = read_fill_date("existingFill", options.existing_fill, mode);
  if (!existing_fill) co_return std::unexpected(std::move(existing_fill.error()));

  UploadedDates uploaded;
  const std::optional<std::string> fill_key = *fill ? std::optional(snapshot_date_key(**fill)) : std::nullopt;
  // Null when the file lacks the snapshot column; count then receives no value for any row, and
  // the fill or discard_blanks decides where the rows go.
  const std::string* upload_name = column->upload_position ? &scratch.columns[*column->upload_position].name : nullptr;
  // Chunks are read one after another and only the counts are kept, so memory use follows the
  // largest chunk rather than the whole upload.
  for (std::size_t chunk = 0; chunk < scratch.chunks.size(); ++chunk) {
    auto rows = co_await read_chunk(chunk);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (const core::json::Object& row : *rows)
      uploaded.count(upload_name != nullptr ? row.find(*upload_name) : nullptr, fill_key, options.discard_blanks);
  }

  auto view = co_await view_for_generation(engine, std::make_shared<const core::DatasetSchema>(*schema), tenant,
                                           dataset, *manifest);
  if (!view) co_return std::unexpected(std::move(view.error()));
  DateCounts stored;
  // If the schema does not have the column yet, no stored row can have a date, so the manifest's
  // row count stands in for a scan.
  if (const core::FieldDef* field = core::find_field(*schema, column->name)) {
    auto dates = co_await collect_snapshot_dates(**view, *field);
    if (!dates) co_return std::unexpected(std::move(dates.error()));
    stored = stored_date_counts(*dates);
  } else {
    stored = stored_date_counts(manifest->record_count);
  }
  auto plan = settle_snapshot_dates(uploaded, std::move(stored), options, *existing_fill);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  const std::vector<core::NewField> new_fields = decide_append_fields(scratch, *schema, *column);
  // Saved before the schema is written: if the process stops between the two, the next attempt
  // starts from the same field decisions.
  if (auto saved = co_await save_scratch(scratch); !saved) co_return std::unexpected(std::move(saved.error()));
  auto written = co_await write_append_schema(*engine, tenant, dataset, new_fields, scratch.type_changes, *column,
                                              std::move(sync_jobs));
  if (!written) co_return std::unexpected(std::move(written.error()));

  // Returns the schema as written, not the one loaded at the top, while the view, pins and
  // manifest still describe the version before the append. The values are matched by position, so
  // their order must follow the members of AppendDecision.
  co_return AppendDecision{std::move(written->first), std::move(*pins),   std::move(*manifest),
                           std::move(*view),           written->second,   std::move(*column),
                           std::move(*fill),           std::move(*existing_fill), std::move(uploaded),
                           std::move(*plan)};
}

}  // namespace tabrix::engine
