#include "tabrix-api/query/dataset_reads.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/access/row_scopes.hpp"
#include "tabrix-engine/queries/query_errors.hpp"
#include "tabrix-engine/queries/table_reads.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using formula::FormulaType;
using formula::FormulaValue;
using query::ScriptError;

// A stored column of a read: the field whose values it takes (none when the dataset has no field
// of its name) and the type they are read in.
struct ReadColumn {
  std::optional<std::uint32_t> field_id;
  FormulaType type = FormulaType::Text;
};

std::vector<ReadColumn> read_columns(const engine::GenerationView& view, std::span<const std::string> names) {
  std::vector<ReadColumn> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    const core::FieldDef* field = view.schema == nullptr ? nullptr : core::find_field(*view.schema, name);
    if (field == nullptr) {
      columns.push_back({});
    } else {
      columns.push_back({field->field_id, field_formula_type(field->type)});
    }
  }
  return columns;
}

// Writes the record's value of `column` over `slot`. A text taken over as it is reuses the
// capacity of the text the slot holds, so that a read's buffer of values costs no allocation per
// row for the common case.
void put_cell(FormulaValue& slot, const core::Record& record, const ReadColumn& column) {
  if (!column.field_id) {
    slot = FormulaValue{};
    return;
  }
  const auto found = record.fields.find(*column.field_id);
  if (found == record.fields.end()) {
    slot = FormulaValue{};
    return;
  }
  const core::CellValue& cell = found->second;
  if (column.type == FormulaType::Text) {
    if (const auto text = cell.if_text(); text && !text->empty()) {
      if (auto* held = std::get_if<std::string>(&slot.v)) {
        held->assign(*text);
      } else {
        slot.v = std::string(*text);
      }
      return;
    }
  }
  slot = formula::cell_to_formula_value(formula::cell_view_of(cell), column.type);
}

// Records handed to the row builder in one run of columns.
constexpr std::size_t kRunRecords = 1024;

// The view of the dataset at the run's version of it.
asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ScriptError>> open_run_view(
    const RunCaller& caller, const RunVersions& versions, std::uint64_t dataset) {
  auto view = co_await engine::open_dataset_view(caller.scope, versions.version_of(dataset), caller.engine,
                                                 caller.workspace_id, dataset);
  if (!view) co_return std::unexpected(engine::query_error_from_engine(std::move(view.error())));
  co_return std::move(*view);
}

// Hands `take` every record of the plan's candidates (all records without them) that is not
// deleted and that the row filter lets by, in record-id order, inside the scan; `take` answers
// true to stop the scan. Gives the number of records decoded.
asio::awaitable<std::expected<std::uint64_t, ScriptError>> scan_visible(
    const engine::GenerationView& view, const engine::TablePlan& plan, const core::RowFilter& rows,
    const std::function<bool(const core::Record&)>& take) {
  // Only what the plan's candidates did not settle is tested on the rows.
  const core::RowFilter open = plan.check ? engine::without_all_values_entries(rows) : core::RowFilter(core::AllRows{});
  const std::span<const core::FieldDef> fields = engine::view_fields(view);
  std::uint64_t parsed = 0;
  const engine::RecordPredicate visible = [&](const core::Record& record) {
    ++parsed;
    if (plan.check && !core::filter_matches(open, fields, record)) return false;
    return take(record);
  };
  // Records are consumed by the predicate; a page of one fills only when `take` stops the scan.
  auto page = co_await engine::scan_version_rows(view, 0, 1, plan.candidates ? &*plan.candidates : nullptr, false,
                                                 visible);
  if (!page) co_return std::unexpected(engine::query_error_from_engine(std::move(page.error())));
  co_return parsed;
}

query::ScanStats read_stats(const engine::GenerationView& view, engine::TablePlan& plan) {
  query::ScanStats stats;
  if (view.schema != nullptr) stats.dataset = view.schema->name;
  // The row filter's note names no column; the others each start with their column's name.
  std::vector<std::string>& notes = plan.notes;
  if (!notes.empty() && notes.front() == "row access") notes.erase(notes.begin());
  stats.indexes = std::move(notes);
  const std::vector<core::ChunkRef>& chunks = view.manifest->chunks;
  stats.chunks_total = chunks.size();
  if (plan.candidates) {
    stats.candidates = plan.candidates->size();
    stats.chunks_read = static_cast<std::uint64_t>(std::ranges::count_if(chunks, [&](const core::ChunkRef& chunk) {
      return plan.candidates->count_in_range(chunk.min_record_id, chunk.max_record_id) > 0;
    }));
  } else {
    stats.chunks_read = stats.chunks_total;
  }
  stats.manifest_version = view.manifest->version;
  return stats;
}

}  // namespace

FormulaType field_formula_type(core::FieldType type) noexcept {
  switch (type) {
    case core::FieldType::Number: return FormulaType::Number;
    case core::FieldType::Date: return FormulaType::Date;
    case core::FieldType::Text: break;
  }
  return FormulaType::Text;
}

asio::awaitable<std::expected<query::DatasetReadResult, ScriptError>> read_dataset_rows(
    const RunCaller& caller, RunVersions& versions, const core::RowFilter& rows, std::uint64_t dataset,
    const query::DatasetReadRequest& request) {
  if (!request.row_builder) {
    co_return std::unexpected(ScriptError::make("a dataset read needs a row builder", query::kScriptBadRequest));
  }
  auto view = co_await open_run_view(caller, versions, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const engine::GenerationView& opened = **view;
  auto plan = co_await engine::table_candidates(opened, rows, request.index_conditions, request.keys);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  const query::ScanRowBuilder& builder = *request.row_builder;
  const std::vector<ReadColumn> columns = read_columns(opened, request.stored_columns);
  const std::size_t stored = columns.size();
  const std::size_t width = stored + (request.with_identity ? 3 : 0);
  // The visible records gather into runs of columns that the builder takes at once
  // (`build_scan_rows`): its sieve and its feed then work a run at a time rather than a row.
  std::vector<std::vector<FormulaValue>> run_values(width, std::vector<FormulaValue>(kRunRecords));
  std::vector<std::span<const FormulaValue>> run_columns(width);
  std::size_t in_run = 0;
  query::ScanBatch batch(builder);
  std::vector<query::Row> kept;
  // Most reads keep most of the records they may need; a row's place is 24 bytes. A read that
  // feeds its rows on keeps none.
  if (!builder.feed) kept.reserve(plan->candidates ? plan->candidates->size() : opened.manifest->record_count);
  std::optional<ScriptError> failed;
  std::uint64_t built = 0;
  const auto hand_run = [&]() -> bool {
    for (std::size_t c = 0; c < width; ++c) run_columns[c] = std::span<const FormulaValue>(run_values[c]).first(in_run);
    auto handed = query::build_scan_rows(builder, run_columns, {}, in_run, batch, kept, built);
    in_run = 0;
    if (!handed) failed = std::move(handed.error());
    return !handed;
  };
  const std::function<bool(const core::Record&)> build = [&](const core::Record& r) {
    for (std::size_t c = 0; c < stored; ++c) put_cell(run_values[c][in_run], r, columns[c]);
    if (request.with_identity) {
      run_values[stored][in_run] = FormulaValue::number(static_cast<double>(r.record_id));
      run_values[stored + 1][in_run] = FormulaValue::number(static_cast<double>(r.version));
      // A record id means something only in its generation, which the change names to its commit.
      run_values[stored + 2][in_run] = FormulaValue::number(static_cast<double>(opened.manifest->generation));
    }
    return ++in_run == kRunRecords && hand_run();
  };
  auto parsed = co_await scan_visible(opened, *plan, rows, build);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (!failed && in_run > 0) hand_run();
  if (failed) co_return std::unexpected(std::move(*failed));
  if (auto finished = batch.finish(); !finished) co_return std::unexpected(std::move(finished.error()));

  query::DatasetReadResult result{read_stats(opened, *plan), std::move(kept)};
  result.stats.rows_parsed = *parsed;
  result.stats.rows_out = result.rows.size();
  versions.record_read(dataset, opened.manifest->version);
  co_return result;
}

asio::awaitable<std::expected<std::uint64_t, ScriptError>> count_key_matches(const RunCaller& caller,
                                                                            const RunVersions& versions,
                                                                            const core::RowFilter& rows,
                                                                            std::uint64_t dataset,
                                                                            std::span<const query::ScanKey> keys) {
  auto view = co_await open_run_view(caller, versions, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const engine::GenerationView& opened = **view;
  auto plan = co_await engine::table_candidates(opened, rows, {}, keys);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  // Each key tests its own column, read into the record at the key's place.
  std::vector<std::string> names;
  query::RowFilter test;
  for (const query::ScanKey& key : keys) {
    test.keys.push_back({names.size(), key.column, key.keys, key.use_index, key.kind});
    names.push_back(key.column);
  }
  const std::vector<ReadColumn> columns = read_columns(opened, names);
  std::vector<FormulaValue> record(columns.size());
  std::uint64_t matches = 0;
  const std::function<bool(const core::Record&)> count = [&](const core::Record& r) {
    for (std::size_t c = 0; c < columns.size(); ++c) put_cell(record[c], r, columns[c]);
    // Keys alone never fail to evaluate.
    if (query::row_passes(test, record).value_or(false)) ++matches;
    return false;
  };
  auto parsed = co_await scan_visible(opened, *plan, rows, count);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return matches;
}

}  // namespace tabrix::api
