/*
 * Carries out an INSERT in two stages: the source becomes a ResultSet in memory, then the target
 * takes it over. Both target paths follow the same order: find the target, map value positions to
 * columns with map_insert_columns, convert each cell with converted_rows, and only then hand
 * anything to be stored. A failure in any of these steps returns early with the target untouched.
 * The mapping is used twice, first to pick each cell's target kind and again to place the
 * converted cell, so it must stay paired with the column list it was made from.
 */
#include "run/insert.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/text/unicode.hpp"
#include "run/dataset_changes.hpp"
#include "tabrix-query/run/exec.hpp"
#include "run/insert_columns.hpp"
#include "run/result_sets.hpp"
#include "run/temp_tables.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"
#include "tabrix-query/syntax/names.hpp"

namespace tabrix::query {

namespace {

using Outcome = std::expected<void, QueryError>;

/// "Column1", "Column2", …: VALUES rows carry no names or kinds of their own.
std::vector<ResultColumn> numbered_columns(std::size_t count) {
  // For a VALUES source the later steps read just how many columns there are, never these names:
  // values are matched to target columns by position.
  std::vector<ResultColumn> columns;
  columns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) columns.push_back(ResultColumn{"Column" + std::to_string(i + 1), {}, ValueKind::Mixed});
  return columns;
}

// Evaluates row by row, left to right, and stops at the first expression that fails. Each
// expression passes its own span for errors, while a wrong row width is reported at the span of
// the whole statement.
std::expected<ResultSet, QueryError> values_source(RunContext& run, const insert_source::Values& values,
                                                   std::uint64_t start, std::uint64_t end) {
  ResultSet result;
  result.rows.reserve(values.rows.size());
  for (const std::vector<Expr>& exprs : values.rows) {
    Row row;
    row.reserve(exprs.size());
    for (const Expr& expr : exprs) {
      auto value = evaluate_value_expr(run, expr, expr.start, expr.end);
      if (!value) return std::unexpected(std::move(value.error()));
      row.push_back(std::move(*value));
    }
    // The first row sets the width: (1, 2), (3) fails on the second row, 1 against 2.
    // converted_rows indexes cells without a bounds check, and map_insert_columns is given just
    // one width for the set, so every row has to agree with it.
    if (!result.rows.empty() && row.size() != result.rows.front().size()) {
      return std::unexpected(
          QueryError::at("Every VALUES row needs the same number of values", kScriptBadRequest, start, end));
    }
    result.rows.push_back(std::move(row));
  }
  if (!result.rows.empty()) result.columns = numbered_columns(result.rows.front().size());
  return result;
}

/// The rows to insert, worked out in full before the target is looked at: the target's state
/// must not depend on a source that fails half way.
boost::asio::awaitable<std::expected<ResultSet, QueryError>> source_rows(RunContext& run, const InsertSource& source,
                                                                         std::uint64_t start, std::uint64_t end) {
  if (const auto* query = std::get_if<insert_source::Query>(&source)) {
    // The Table destination lifts the caller's row cap in plan_and_run_query, so the INSERT gets
    // the complete result and not the part that would be displayed.
    auto ran = co_await plan_and_run_query(run, query->query, QueryDestination::Table);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return std::move(ran->result);
  }
  if (const auto* exec = std::get_if<insert_source::Exec>(&source)) {
    auto captured = co_await run_exec(run, exec->exec, true);
    if (!captured) co_return std::unexpected(std::move(captured.error()));
    // An EXEC that captured no result set yields one with no columns, which counts as zero values
    // per row when it is mapped.
    co_return captured->has_value() ? std::move(**captured) : ResultSet{};
  }
  // The two other source kinds have returned by now. A further alternative in InsertSource would
  // make this std::get throw, so it needs a branch above.
  co_return values_source(run, std::get<insert_source::Values>(source), start, end);
}

/// Each source row's values converted for the columns they land in, in mapping order. The
/// source rows are taken over.
std::expected<std::vector<Row>, QueryError> converted_rows(std::vector<Row> source,
                                                           std::span<const std::size_t> mapping,
                                                           std::span<const ResultColumn> columns) {
  // Output cells keep the order of the source values, not of the target's columns. With columns A,
  // B, C and mapping {2, 0}, a row (x, y) comes out as (x converted for C, y converted for A).
  // Each source row must hold at least mapping.size() cells, which the callers ensure by mapping
  // first.
  std::vector<Row> out;
  out.reserve(source.size());
  for (std::size_t r = 0; r < source.size(); ++r) {
    Row values;
    values.reserve(mapping.size());
    for (std::size_t i = 0; i < mapping.size(); ++i) {
      // Rows are numbered from 1 in messages, hence r + 1. The first cell that fails discards all
      // rows converted so far.
      auto cell = convert_cell_for_column(std::move(source[r][i]), columns[mapping[i]], r + 1);
      if (!cell) return std::unexpected(std::move(cell.error()));
      values.push_back(std::move(*cell));
    }
    out.push_back(std::move(values));
  }
  return out;
}

boost::asio::awaitable<Outcome> insert_into_temp(RunContext& run, const std::string& name,
                                                 std::span<const std::string> written, ResultSet source,
                                                 bool source_is_exec, std::uint64_t start, std::uint64_t end) {
  // Two layers of result: the outer one is a failure of the host, the inner one says whether a
  // table of this name exists.
  auto found = co_await run.host.get_temp_table(name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->has_value()) {
    if (source_is_exec) co_return co_await create_temp_table_from_result(run, std::move(source), name, start, end);
    co_return std::unexpected(QueryError::at("There is no temp table #" + name + ". Create it with SELECT … INTO #" + name,
                                             kScriptMissingObject, start, end));
  }
  TempTable table = std::move(**found);

  auto mapping = map_insert_columns(table.columns, written, source.columns.size(), "#" + name, start, end);
  if (!mapping) co_return std::unexpected(std::move(mapping.error()));
  // Counted before the next statement moves the rows away; the message at the end needs it.
  const std::uint64_t count = source.rows.size();
  auto added = converted_rows(std::move(source.rows), *mapping, table.columns);
  if (!added) co_return std::unexpected(std::move(added.error()));

  // Checked before the first append, and reaching the limit exactly is allowed: with a limit of
  // 1000 and 990 rows stored, 10 new rows fit and 11 are refused.
  const std::uint64_t limit = run.host.limits().max_temp_table_rows;
  if (table.rows.size() + added->size() > limit) {
    co_return std::unexpected(QueryError::at("A temp table holds " + std::to_string(limit) + " rows at most",
                                             kQueryLimit, start, end));
  }
  // Appended rows go into blocks of their own, so the rows already stored stay shared with the
  // host's copy: a few new rows must not cost a copy of a table of up to millions.
  for (Row& values : *added) {
    // Starts at the table's full width with blank cells, so columns outside the mapping, hidden
    // ones included, stay blank. Mapping {2, 0} and values (x, y) in a three-column table give (y,
    // blank, x).
    Row row(table.columns.size());
    for (std::size_t i = 0; i < mapping->size(); ++i) row[(*mapping)[i]] = std::move(values[i]);
    table.rows.push_back(std::move(row));
  }

  // A change, not a new table: no dataset ids travel with it.
  std::vector<std::uint64_t> no_dataset_ids;
  // Up to here the new rows exist just in the local table. The count is reported after the store
  // succeeds, so a failed store never claims affected rows.
  auto put = co_await run.host.put_temp_table(name, std::move(table), std::move(no_dataset_ids));
  if (!put) co_return std::unexpected(std::move(put.error()));
  run.sink.message(rows_affected_text(count));
  co_return co_await report_temp_tables(run);
}

/// The dataset columns an INSERT can fill: the stored ones the caller sees. Calculated fields are
/// worked out from the others, and restricted columns are hidden from the caller, so neither may
/// be named nor counted among the values a row must bring.
std::vector<ResultColumn> insertable_columns(const DatasetTableView& view) {
  const auto restricted = dataset_restricted_columns(view);
  std::vector<ResultColumn> columns;
  columns.reserve(view.stored_columns.size());
  for (const StoredColumn& column : view.stored_columns) {
    // The lookup uses the lower-cased name, so the case in which the stored column is written
    // plays no part.
    if (restricted.contains(core::lower_case(column.name))) continue;
    columns.push_back(ResultColumn{column.name, {}, value_kind_of(column.type)});
  }
  return columns;
}

boost::asio::awaitable<Outcome> insert_into_dataset(RunContext& run, const std::optional<std::string>& folder,
                                                    const std::string& name, std::span<const std::string> written,
                                                    ResultSet source, std::uint64_t start, std::uint64_t end) {
  auto views = co_await run.host.open_dataset(name);
  if (!views) co_return std::unexpected(std::move(views.error()));
  // Built in the same order as the views, because the index that resolve_dataset_name picks is
  // then used on the views themselves.
  std::vector<NamedCandidate> candidates;
  candidates.reserve(views->size());
  for (const DatasetTableView& v : *views) {
    candidates.push_back(NamedCandidate{v.folder ? std::optional<std::string_view>(*v.folder) : std::nullopt, v.name});
  }
  auto picked = resolve_dataset_name(candidates, folder, name, start, end);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  // Refers into views, which therefore has to stay in place until the changes have been applied at
  // the end.
  const DatasetTableView& view = (*views)[*picked];
  const std::string label =
      qualified_name_text(view.folder ? std::optional<std::string_view>(*view.folder) : std::nullopt, view.name);

  // The source has already run, but this comes ahead of mapping and conversion, so a caller
  // without the right sees this refusal and no message about columns or values.
  if (!view.can_change) {
    co_return std::unexpected(QueryError::at("You can't change " + label +
                                                 " from the Query Workbench. Ask an admin to make you a query editor on " +
                                                 label,
                                             kScriptAskRefused, start, end));
  }
  // Mapping positions index this list, not view.stored_columns. With stored columns A, B, C and B
  // restricted, the list is A, C and position 1 means C.
  const std::vector<ResultColumn> columns = insertable_columns(view);
  auto mapping = map_insert_columns(columns, written, source.columns.size(), label, start, end);
  if (!mapping) co_return std::unexpected(std::move(mapping.error()));
  // Comes before conversion, so a batch over the limit is turned down without converting its
  // cells.
  if (auto within = check_change_row_limit(run, source.rows.size(), label, start, end); !within) {
    co_return std::unexpected(std::move(within.error()));
  }
  auto rows = converted_rows(std::move(source.rows), *mapping, columns);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  std::vector<RecordEdit> edits;
  edits.reserve(rows->size());
  for (Row& values : *rows) {
    record_edit::Insert insert;
    insert.fields.reserve(values.size());
    // Fields are addressed by name here, not by position as in a temp table. A column outside the
    // mapping is left out of the record altogether instead of being sent as blank.
    for (std::size_t i = 0; i < values.size(); ++i) insert.fields.emplace_back(columns[(*mapping)[i]].name, std::move(values[i]));
    edits.emplace_back(std::move(insert));
  }
  co_return co_await apply_dataset_changes(run, std::move(edits), view, start, end);
}

}  // namespace

// The coroutine and those it awaits keep references to run and to the statement's names across
// suspensions, so both must outlive the returned awaitable.
boost::asio::awaitable<std::expected<void, QueryError>> run_insert(RunContext& run, const stmt::Insert& insert,
                                                                  std::uint64_t start, std::uint64_t end) {
  auto source = co_await source_rows(run, insert.source, start, end);
  if (!source) co_return std::unexpected(std::move(source.error()));

  if (const auto* temp = std::get_if<target::Temp>(&insert.target)) {
    // Once the source is a ResultSet its origin is lost, so this flag carries it along: a missing
    // temp table may be created just for an EXEC source.
    const bool from_exec = std::holds_alternative<insert_source::Exec>(insert.source);
    co_return co_await insert_into_temp(run, temp->name, insert.columns, std::move(*source), from_exec, start, end);
  }
  if (const auto* dataset = std::get_if<target::Dataset>(&insert.target)) {
    co_return co_await insert_into_dataset(run, dataset->folder, dataset->name, insert.columns, std::move(*source),
                                           start, end);
  }
  // A bare name after INSERT INTO is a dataset outside any folder: INSERT has no FROM of its own
  // whose alias it could mean.
  const auto& alias = std::get<target::Alias>(insert.target);
  co_return co_await insert_into_dataset(run, std::nullopt, alias.name, insert.columns, std::move(*source), start, end);
}

}  // namespace tabrix::query
