/*
 * Runs UPDATE and DELETE as a read followed by a write. `run_change` binds the FROM, finds the
 * target in it, adds hidden identity columns to that table and runs a SELECT of every joined
 * column. `collect_changes` then folds the joined rows into one change per target row, with the
 * SET values already computed, and the changes go either to the dataset or into the temp table.
 * Identity columns must be in place before joins, WHERE and SET are bound, since they shift column
 * positions. Nothing is written until all rows are read and all values computed.
 */
#include "run/change_statement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "run/dataset_changes.hpp"
#include "run/insert_columns.hpp"
#include "run/result_sets.hpp"
#include "run/script_helpers.hpp"
#include "select/bind/bind.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/bind/join_bind.hpp"
#include "select/run/eval.hpp"
#include "tabrix-query/select/run/select_plan.hpp"

namespace tabrix::query {
namespace {

// The names the scan fills with a row's identity; a leading NUL keeps them out of any script's
// reach.
constexpr std::string_view kRowIdColumn{"\0id", 3};
// The length has to be given and counts the NUL (here 1 + 7 letters): built from the literal
// alone, the view would end at the leading NUL and be empty.
constexpr std::string_view kRowVersionColumn{"\0version", 8};
constexpr std::string_view kRowGenerationColumn{"\0generation", 11};

using ChangeResult = std::expected<void, QueryError>;

// UPDATE and DELETE read alike; DELETE simply has no assignments.
struct ChangeRequest {
  // The pointers and the span refer to the statement's own parts, so the statement must stay alive
  // until the change is done.
  const Target* target = nullptr;
  std::span<const Assignment> assignments;
  // Points at the optional itself and is set for both verbs; `*from` being empty is what says that
  // the script wrote no FROM. The same goes for `where`.
  const std::optional<From>* from = nullptr;
  const std::optional<Expr>* where = nullptr;
  std::string_view verb;
  bool update = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  [[nodiscard]] QueryError error(std::string message, std::uint32_t number) const {
    return QueryError::at(std::move(message), number, start, end);
  }
};

// One target row to change, in the order its row first came out of the join.
struct RowChange {
  // For a temp table this is the row's position in the table, and the version stays 0 because its
  // scan gets no version column.
  std::uint64_t id = 0;
  std::uint64_t version = 0;
  std::uint32_t generation = 0;  ///< of the read that found the row; a dataset's row only
  std::vector<std::pair<std::size_t, FormulaValue>> values;  ///< target column, new value
};

// A SET bound: the target column it writes and its value over the joined row.
struct BoundAssignment {
  // Counted within the target table, not within the joined row; `collect_changes` hands it on to
  // the writers, which know only the target.
  std::size_t column = 0;
  BoundExpr value;
};

// A row id or version as the scan delivers it, a number, as an unsigned integer: fraction
// dropped, negatives and NaN 0, beyond the range the largest id.
std::uint64_t identity_of(double x) {
  // Written as a negation so that NaN, for which every comparison is false, lands here too. -3
  // also gives 0, and 7.9 goes on to become 7.
  if (!(x > 0)) return 0;
  // The literal is 2^64, the first value that doesn't fit. Converting it or anything larger to the
  // integer type would be undefined, so this test must come before the cast.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The FROM of a statement that names only its target.
From target_as_from(const Target& target, std::uint64_t start, std::uint64_t end) {
  TableRef ref;
  ref.start = start;
  ref.end = end;
  if (const auto* temp = std::get_if<target::Temp>(&target)) {
    ref.source = source::Temp{temp->name};
  } else if (const auto* dataset = std::get_if<target::Dataset>(&target)) {
    ref.source = source::Dataset{dataset->folder, dataset->name};
  } else {
    // With no FROM to give it a meaning, a bare name can only be a dataset, named without a
    // folder.
    ref.source = source::Dataset{std::nullopt, std::get<target::Alias>(target).name};
  }
  return From{std::move(ref), {}};
}

// In lower case because `find_target_table` compares it with `ref_name` by plain equality. The
// dataset's folder is left out, so only the later search by dataset takes it into account.
std::string target_text(const Target& target) {
  if (const auto* temp = std::get_if<target::Temp>(&target)) return core::lower_case("#" + temp->name);
  if (const auto* dataset = std::get_if<target::Dataset>(&target)) return core::lower_case(dataset->name);
  return core::lower_case(std::get<target::Alias>(target).name);
}

// The table the statement changes: by the name the FROM gives it, else (a dataset written by its
// own name while the FROM aliases it) by the dataset's name and folder.
std::optional<std::size_t> find_target_table(std::span<const TableInScope> tables, const Target& target) {
  const std::string text = target_text(target);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].ref_name == text) return i;
  }
  // A temp table is found by its name in the FROM only: once the FROM gives it an alias, the
  // statement has to name that alias.
  if (std::holds_alternative<target::Temp>(target)) return std::nullopt;
  const auto* dataset = std::get_if<target::Dataset>(&target);
  const std::string& name = dataset != nullptr ? dataset->name : std::get<target::Alias>(target).name;
  const std::optional<std::string>* folder = dataset != nullptr ? &dataset->folder : nullptr;
  // Reached by UPDATE Sales … FROM Sales s: the FROM knows the table as `s`, so the first loop
  // misses it and the dataset's own name finds it. When the dataset is joined to itself under two
  // aliases, the first one is taken.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto* view = std::get_if<DatasetTableView>(&tables[i].source);
    if (view == nullptr || !core::equal_ignoring_ascii_case(view->name, name)) continue;
    // A folder is compared only if the target names one; without it, a dataset of that name in
    // whatever folder matches.
    if (folder != nullptr && *folder &&
        !(view->folder && core::equal_ignoring_ascii_case(*view->folder, **folder))) {
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// Refuses a target the statement may not change.
ChangeResult check_target(const ChangeRequest& request, const TableInScope& table) {
  if (std::holds_alternative<SubquerySource>(table.source)) {
    return std::unexpected(
        request.error(fmt::format("A subquery can't be the table a {} changes", request.verb), kScriptUnsupported));
  }
  const auto* view = std::get_if<DatasetTableView>(&table.source);
  // Temp tables need neither the right to change nor a WHERE, so for them the checks end here.
  if (view == nullptr) return {};
  const std::string name = changed_dataset_name(*view);
  if (!view->can_change) {
    return std::unexpected(request.error(
        fmt::format("You can't change {} from the Query Workbench. Ask an admin to make you a query editor on {}",
                    name, name),
        kScriptAskRefused));
  }
  // Tests only that a WHERE was written, not what it says, which is why WHERE TRUE is enough.
  if (!*request.where) {
    return std::unexpected(request.error(
        fmt::format("Changing {} needs a WHERE. Use WHERE TRUE to change every row", name), kScriptAskRefused));
  }
  return {};
}

// Gives the target its identity columns, which its scan fills, and moves the tables after it.
std::size_t add_identity_columns(std::vector<TableInScope>& tables, std::size_t target) {
  TableInScope& table = tables[target];
  // The flags are saved because the wider `UsedColumns` made below starts out new; merging them
  // back keeps the columns already marked while the FROM was bound.
  const std::vector<std::uint8_t> flags = table.used.snapshot();
  const std::size_t first_hidden = table.columns.size();
  table.columns.push_back({std::string(kRowIdColumn), ValueKind::Number});
  if (std::holds_alternative<DatasetTableView>(table.source)) {
    table.columns.push_back({std::string(kRowVersionColumn), ValueKind::Number});
    table.columns.push_back({std::string(kRowGenerationColumn), ValueKind::Number});
  }
  table.column_count = table.columns.size();
  UsedColumns used(table.column_count);
  used.merge(flags);
  // No script expression can name the hidden columns, so nothing else would mark them as used.
  for (std::size_t i = first_hidden; i < table.column_count; ++i) used.mark(i);
  table.used = used;

  std::size_t width = 0;
  for (TableInScope& t : tables) {
    t.first_column = width;
    width += t.column_count;
  }
  return width;
}

std::optional<std::size_t> target_column_named(const TableInScope& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::expected<std::vector<BoundAssignment>, QueryError> bind_assignments(const ChangeRequest& request,
                                                                         const QueryEnv& env,
                                                                         std::span<const TableInScope> tables,
                                                                         const TableInScope& target) {
  const auto* view = std::get_if<DatasetTableView>(&target.source);
  std::vector<BoundAssignment> out;
  out.reserve(request.assignments.size());
  for (const Assignment& assignment : request.assignments) {
    std::optional<std::size_t> column;
    for (std::size_t i = 0; i < target.columns.size(); ++i) {
      const std::string& name = target.columns[i].name;
      // A column the caller may not see cannot be set either: to the caller it does not exist.
      if (name.starts_with('\0') || target.restricted.contains(core::lower_case(name))) continue;
      if (core::equal_ignoring_ascii_case(name, assignment.column)) {
        column = i;
        break;
      }
    }
    // A restricted column ends here as well, with the same error as a misspelled one, so the
    // message doesn't reveal that it exists.
    if (!column) return std::unexpected(unknown_changed_column_error(assignment));
    // Relies on the stored columns coming first: with 5 stored and 2 calculated ones, indexes 0 to
    // 4 can be set, and 5 and 6 are refused.
    if (view != nullptr && *column >= view->stored_columns.size()) {
      return std::unexpected(QueryError::at(fmt::format("[{}] is a calculated field: it can't be set", assignment.column),
                                            kScriptBadRequest, assignment.start, assignment.end));
    }
    // Bound over all the tables, so a new value may read columns of the other tables in the FROM.
    auto value = check_set_expr(assignment.value, tables, env);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back({*column, std::move(*value)});
  }
  return out;
}

// The SELECT that reads every joined row passing the WHERE, with all joined columns, hidden ones
// included, in order.
BoundSelect select_every_column(std::vector<TableInScope> tables, std::size_t width, std::vector<JoinSpec> joins,
                                std::vector<BoundExpr> where) {
  // Result column n is joined column n, with none left out. `collect_changes` depends on this: it
  // finds the identity columns at `first_column` plus their index and evaluates the SET values on
  // result rows as if they were joined rows.
  BoundSelect select;
  UngroupedClauses clauses;
  clauses.items.reserve(width);
  select.columns.reserve(width);
  for (const TableInScope& table : tables) {
    for (std::size_t c = 0; c < table.column_count; ++c) {
      const std::size_t position = table.first_column + c;
      clauses.items.push_back(BoundExpr::column(position));
      select.columns.push_back(ResultColumn{fmt::format("c{}", position), std::nullopt, table.columns[c].kind});
      select.column_sources.emplace_back();
    }
  }
  // The tables may be moved only now, since the loop above still reads their columns.
  select.tables = std::move(tables);
  select.scope_width = width;
  select.joins = std::move(joins);
  select.where = std::move(where);
  select.clauses = std::move(clauses);
  return select;
}

// One change per target row. An UPDATE that meets a target row twice has no single new value;
// a DELETE removes that row once.
std::expected<std::vector<RowChange>, QueryError> collect_changes(const ChangeRequest& request, const QueryEnv& env,
                                                                  const TableInScope& target,
                                                                  std::span<const BoundAssignment> assignments,
                                                                  std::span<const Row> rows) {
  // `add_identity_columns` has put the id there, so the fallback to 0 isn't expected to be used.
  const std::size_t id_at = target.first_column + target_column_named(target, kRowIdColumn).value_or(0);
  const std::optional<std::size_t> version_column = target_column_named(target, kRowVersionColumn);
  const std::optional<std::size_t> generation_column = target_column_named(target, kRowGenerationColumn);
  const formula::EvalContext context = env.eval_context();
  std::unordered_set<std::uint64_t> seen;
  std::vector<RowChange> changes;
  for (const Row& row : rows) {
    if (id_at >= row.size() || !row[id_at].is_number()) continue;  // an outer join found no target row
    RowChange change;
    change.id = identity_of(row[id_at].as_number());
    // Row ids are compared as converted, and a row counts as met even if the join repeats it with
    // the same values: an UPDATE is refused then too, without checking whether the new values
    // would agree.
    if (!seen.insert(change.id).second) {
      if (!request.update) continue;
      return std::unexpected(request.error(
          fmt::format("A row of {} matches more than one row in the join, so the new value is ambiguous. Narrow the "
                      "join or total the other side first",
                      target.display_name),
          kScriptRefused));
    }
    if (version_column) {
      const std::size_t at = target.first_column + *version_column;
      if (at < row.size() && row[at].is_number()) change.version = identity_of(row[at].as_number());
    }
    if (generation_column) {
      const std::size_t at = target.first_column + *generation_column;
      if (at < row.size() && row[at].is_number()) {
        // Clamped first, because a plain cast would cut off the high bits and turn a large number
        // into some other, valid-looking generation.
        change.generation = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(identity_of(row[at].as_number()), std::numeric_limits<std::uint32_t>::max()));
      }
    }
    change.values.reserve(assignments.size());
    for (const BoundAssignment& assignment : assignments) {
      // Each value is computed from the row as it was read, not from earlier assignments, so SET a
      // = b, b = a swaps the two columns. An error here ends the statement before anything has
      // been written.
      auto value = eval_query_expr(assignment.value, row, context);
      if (!value) return std::unexpected(std::move(value.error()));
      change.values.emplace_back(assignment.column, std::move(*value));
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

// A new value as the column stores it; a failure at the statement, numbered by its change.
std::expected<FormulaValue, QueryError> stored_value(const ChangeRequest& request, FormulaValue value,
                                                     const ResultColumn& column, std::uint64_t change) {
  auto converted = convert_cell_for_column(std::move(value), column, change);
  if (!converted) {
    QueryError error = std::move(converted.error());
    // The conversion knows only the value and the column, so the error is given the range of the
    // whole statement.
    error.start = request.start;
    error.end = request.end;
    return std::unexpected(std::move(error));
  }
  return converted;
}

boost::asio::awaitable<ChangeResult> change_dataset(RunContext& run, const ChangeRequest& request,
                                                   const TableInScope& target, const DatasetTableView& view,
                                                   std::vector<RowChange> changes) {
  // Counts target rows, not joined rows, as duplicates are already folded, and comes before the
  // edits are built.
  if (auto within = check_change_row_limit(run, changes.size(), changed_dataset_name(view), request.start,
                                           request.end);
      !within) {
    co_return std::unexpected(std::move(within.error()));
  }
  std::vector<RecordEdit> edits;
  edits.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    RowChange& change = changes[i];
    if (!request.update) {
      edits.emplace_back(record_edit::Delete{change.id, change.version, change.generation});
      continue;
    }
    record_edit::Update edit{{}, change.id, change.version, change.generation};
    edit.fields.reserve(change.values.size());
    for (auto& [column, value] : change.values) {
      const ScopeColumn& written = target.columns[column];
      // All values are converted before the one call that applies the edits, so a value that
      // doesn't fit the column in the last row still leaves the dataset untouched. `i + 1` numbers
      // the changes from 1 for the error text.
      auto stored = stored_value(request, std::move(value), ResultColumn{written.name, std::nullopt, written.kind}, i + 1);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      edit.fields.emplace_back(written.name, std::move(*stored));
    }
    edits.emplace_back(std::move(edit));
  }
  co_return co_await apply_dataset_changes(run, std::move(edits), view, request.start, request.end);
}

// The rows a DELETE removes from a temp table: each change's row position (positions past the
// table's end remove nothing). The changes are used up.
void changed_row_set(std::vector<RowChange> changes, std::unordered_set<std::size_t>& positions) {
  positions.reserve(positions.size() + changes.size());
  for (const RowChange& change : changes) positions.insert(static_cast<std::size_t>(change.id));
}

// A temp table is changed on the host's copy, which shares its unchanged row blocks with the
// stored table, and stored back whole.
boost::asio::awaitable<ChangeResult> change_temp_table(RunContext& run, const ChangeRequest& request,
                                                      const TempSource& temp, std::vector<RowChange> changes) {
  const std::string& name = temp.table.name;
  if (name.empty()) {
    co_return std::unexpected(
        request.error(fmt::format("This {} has no table to change", request.verb), kScriptUnsupported));
  }
  // The table is fetched anew after the scan. Row ids are positions, so they fit this copy only as
  // long as the stored rows have kept their order since they were read.
  auto fetched = co_await run.host.get_temp_table(name);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!*fetched) {
    co_return std::unexpected(request.error(fmt::format("#{} no longer exists", name), kScriptMissingObject));
  }
  TempTable table = std::move(**fetched);
  // Taken here because the DELETE branch moves `changes` away before the message is sent.
  const std::uint64_t changed = changes.size();
  if (request.update) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      RowChange& change = changes[i];
      if (change.id >= table.rows.size()) continue;
      for (auto& [column, value] : change.values) {
        if (column >= table.columns.size()) continue;
        auto stored = stored_value(request, std::move(value), table.columns[column], i + 1);
        // Leaving here drops the half-changed copy; the stored table is replaced only by
        // `put_temp_table` below.
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        Row& row = table.rows.mutable_row(static_cast<std::size_t>(change.id));
        // A row may hold fewer cells than the table has columns, so it is widened before the cell
        // is written.
        if (row.size() <= column) row.resize(column + 1);
        row[column] = std::move(*stored);
      }
    }
  } else {
    // The rows go in one step, because removing them one at a time would shift the rest: once row
    // 2 is gone, the old row 5 is row 4.
    std::unordered_set<std::size_t> positions;
    changed_row_set(std::move(changes), positions);
    table.rows.remove_positions(positions);
  }
  // A braced temporary as an argument of an awaited call is freed twice by g++ 12.
  std::vector<std::uint64_t> no_dataset_ids;
  auto put = co_await run.host.put_temp_table(name, std::move(table), std::move(no_dataset_ids));
  if (!put) co_return std::unexpected(std::move(put.error()));
  run.sink.message(rows_affected_text(changed));
  co_return co_await report_temp_tables(run);
}

boost::asio::awaitable<ChangeResult> run_change(RunContext& run, const ChangeRequest& request) {
  if (*request.from) {
    for (const Join& join : (*request.from)->joins) {
      // Applies to every join of the FROM, even one that doesn't touch the target. The other kinds
      // may pass, since joined rows without a target row are skipped in `collect_changes`.
      if (join.kind == JoinKind::Full) {
        co_return std::unexpected(request.error(
            fmt::format("{} \u2026 FROM can't use FULL JOIN: it would add rows the table doesn't have", request.verb),
            kScriptUnsupported));
      }
    }
  }
  // Kept in the coroutine's frame, so that the reference `from` stays valid across the awaits
  // below.
  std::optional<From> own_from;
  if (!*request.from) own_from = target_as_from(*request.target, request.start, request.end);
  const From& from = own_from ? *own_from : **request.from;

  const QueryEnv env = make_query_env(run);
  auto bound = co_await bind_from(env, from, 0);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  std::vector<TableInScope> tables = std::move(*bound);

  const std::optional<std::size_t> target_index = find_target_table(tables, *request.target);
  if (!target_index) {
    co_return std::unexpected(request.error(
        fmt::format("'{}' isn't a table in this {}'s FROM", target_text(*request.target), request.verb),
        kQueryUnknownTable));
  }
  // Must come before the read: a change that isn't allowed shouldn't cost a scan, and the identity
  // columns below suit only datasets and temp tables.
  if (auto allowed = check_target(request, tables[*target_index]); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Has to stay between `bind_from` and the binding of joins, WHERE and SET, which all work with
  // the final column positions.
  const std::size_t width = add_identity_columns(tables, *target_index);

  auto joins = bind_joins(env, from, tables);
  if (!joins) co_return std::unexpected(std::move(joins.error()));
  auto where = bind_where(env, *request.where, tables);
  if (!where) co_return std::unexpected(std::move(where.error()));
  auto assignments = bind_assignments(request, env, tables, tables[*target_index]);
  if (!assignments) co_return std::unexpected(std::move(assignments.error()));

  const BoundSelect select = select_every_column(std::move(tables), width, std::move(*joins), std::move(*where));
  auto ran = co_await run_select_step(env, select, {});
  if (!ran) co_return std::unexpected(std::move(ran.error()));

  // `tables` was moved into `select`, so the target is looked up there again; its index is
  // unchanged.
  const TableInScope& target = select.tables[*target_index];
  auto changes = collect_changes(request, env, target, *assignments, ran->rows);
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  // The changes own their values, so the joined rows, which can be many, are released before the
  // write starts.
  ran->rows.clear();

  if (const auto* view = std::get_if<DatasetTableView>(&target.source)) {
    co_return co_await change_dataset(run, request, target, *view, std::move(*changes));
  }
  // `check_target` has refused subqueries, so what isn't a dataset is taken to be a temp table;
  // `std::get` would throw for another kind of source.
  co_return co_await change_temp_table(run, request, std::get<TempSource>(target.source), std::move(*changes));
}

}  // namespace

boost::asio::awaitable<std::expected<void, QueryError>> run_change_statement(RunContext& run,
                                                                            const Statement& statement) {
  // Lives in this coroutine's frame, which is what allows `run_change` to take it by reference and
  // use it across its awaits.
  ChangeRequest request;
  request.start = statement.start;
  request.end = statement.end;
  if (const auto* update = std::get_if<stmt::Update>(&statement.node)) {
    request.verb = "UPDATE";
    request.update = true;
    request.target = &update->target;
    request.assignments = update->assignments;
    request.from = &update->from;
    request.where = &update->where;
    if (update->assignments.empty()) {
      co_return std::unexpected(request.error("UPDATE needs at least one column to SET", kScriptUnsupported));
    }
  } else if (const auto* del = std::get_if<stmt::Delete>(&statement.node)) {
    request.verb = "DELETE";
    // The assignments stay empty and `update` stays false, so `collect_changes` yields rows
    // without values and each writer takes its delete branch.
    request.target = &del->target;
    request.from = &del->from;
    request.where = &del->where;
  } else {
    co_return std::unexpected(request.error("Only UPDATE and DELETE change rows this way", kScriptUnsupported));
  }
  co_return co_await run_change(run, request);
}

}  // namespace tabrix::query
