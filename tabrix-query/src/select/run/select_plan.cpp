#include "tabrix-query/select/run/select_plan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-formula/value.hpp"
#include "select/bind/bind.hpp"
#include "select/bind/can_fail.hpp"
#include "select/rows/rows.hpp"
#include "tabrix-query/select/run/condition_tests.hpp"
#include "select/run/distinct_top.hpp"
#include "select/run/eval.hpp"
#include "select/run/grouping.hpp"
#include "select/run/join_prune.hpp"
#include "select/run/joins.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "select/run/row_eval.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"
#include "select/run/where_sink.hpp"

namespace tabrix::query {

namespace {

/// Keeps, in order, the rows on which every condition is true. Conditions are tested in order
/// and the first false one settles a row, so a later condition that would fail on that row is
/// never evaluated.
std::expected<void, QueryError> keep_rows_meeting(std::vector<Row>& rows, std::span<const BoundExpr> conditions,
                                                  const formula::EvalContext& context) {
  if (conditions.empty()) return {};
  std::optional<QueryError> failure;
  std::erase_if(rows, [&](const Row& row) {
    if (failure) return true;
    auto holds = conditions_hold(conditions, row, context);
    if (!holds) {
      failure = std::move(holds.error());
      return true;
    }
    return !*holds;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

/// `keep_rows_meeting` over the rows of `table`: the same rows kept, the same first error. The
/// conditions are tested where the columns stand where they have a batch form, else row by row.
std::expected<void, QueryError> keep_table_rows_meeting(ColumnTable& table, std::span<const BoundExpr> conditions,
                                                        const formula::EvalContext& context) {
  if (conditions.empty() || table.count == 0) return {};
  const PreparedConditions prepared(std::make_shared<const std::vector<BoundExpr>>(conditions.begin(), conditions.end()));
  ConditionMemo memo;
  std::vector<std::uint8_t> passing;
  const ColumnTableRuns runs(table);
  if (!prepared.sieve(runs.run(0, table.count), table.count, context, &memo, passing)) passing.assign(table.count, 2);
  std::vector<std::size_t> kept;
  Row row;
  for (std::size_t r = 0; r < table.count; ++r) {
    if (passing[r] == 2) {
      table.row_into(r, row);
      auto holds = prepared.hold(row, context, &memo);
      if (!holds) return std::unexpected(std::move(holds.error()));
      passing[r] = *holds ? 1 : 0;
    }
    if (passing[r] == 1) kept.push_back(r);
  }
  if (kept.size() != table.count) table.keep(kept);
  return {};
}

/// Rows of a table handed to a sink per run.
constexpr std::size_t kTableRunRows = 4096;

PlanNode plan_over(PlanNode child, std::string op, std::string detail) {
  PlanNode node = new_plan_node(std::move(op), std::move(detail));
  node.children.push_back(std::move(child));
  return node;
}

/// Whether no item of the SELECT list can fail on any row (`can_fail`): then the rows may be
/// projected in any order, or as a stage makes them, or not at all where they are not shown, and
/// give the same rows and no error.
bool items_cannot_fail(std::span<const BoundExpr> items) {
  return std::ranges::none_of(items, [](const BoundExpr& e) { return can_fail(e); });
}
bool items_cannot_fail(const UngroupedClauses& clauses) { return items_cannot_fail(clauses.items); }

/// How many of a grouped SELECT's rows, in its order, the SELECT list is worked out for: those
/// its TOP shows, and of those no more than `made` (the rows made of a result whose caller is
/// shown its first rows alone), where no DISTINCT comes between the projection and the TOP and no
/// item can fail (the error an item meets on a group left out is the answer, where one can fail).
/// None: every group is projected.
std::optional<std::uint64_t> grouped_rows_projected(const BoundSelect& select, std::uint64_t made = kEveryRowShown) {
  if (select.distinct || !select.grouped()) return std::nullopt;
  if (!items_cannot_fail(std::get<GroupedClauses>(select.clauses).items)) return std::nullopt;
  const std::uint64_t first = std::min(select.top.value_or(kEveryRowShown), made);
  if (first == kEveryRowShown) return std::nullopt;
  return first;
}

/// The ORDER BY … TOP of a SELECT over one dataset, as a filter its scan can apply while it reads:
/// the rows past the TOP are never projected (`sort_and_project`), so a scan may drop them when
/// every ORDER BY item is a column, or when there is no ORDER BY (the first rows read are the
/// first rows). Keeps at least as many rows as the memory estimate samples, so that the estimate
/// reads the same rows.
std::shared_ptr<ScanTopFilter> scan_top_filter(const BoundSelect& select) {
  if (select.tables.size() != 1 || !select.joins.empty() || !select.where.empty() || select.grouped() ||
      select.distinct || !select.top || *select.top > (std::uint64_t{1} << 20)) {
    return nullptr;
  }
  const TableInScope& table = select.tables[0];
  const auto& clauses = std::get<UngroupedClauses>(select.clauses);
  if (!std::holds_alternative<DatasetTableView>(table.source) || table.first_column != 0 ||
      clauses.order_by.size() > ScanTopFilter::kMaxKeys) {
    return nullptr;
  }
  std::vector<std::size_t> positions;
  std::vector<bool> descending;
  for (const BoundOrderItem& item : clauses.order_by) {
    const auto* column = std::get_if<bound::Column>(&item.expr.node);
    if (column == nullptr || column->index >= table.columns.size()) return nullptr;
    positions.push_back(column->index);
    descending.push_back(item.desc);
  }
  return std::make_shared<ScanTopFilter>(std::move(positions), std::move(descending),
                                         std::max<std::size_t>(static_cast<std::size_t>(*select.top), kEstimateSampledRows));
}

/// The expressions of `select` over its scope row (not those over grouped rows, nor a joined
/// table's conditions and join keys, which read that table's own rows), with the FROM table's
/// conditions, which read its rows at the same positions.
std::vector<BoundExpr*> scope_row_exprs(BoundSelect& select) {
  std::vector<BoundExpr*> out;
  for (BoundExpr& e : select.where) out.push_back(&e);
  if (!select.tables.empty()) {
    for (BoundExpr& e : select.tables[0].conditions) out.push_back(&e);
  }
  for (JoinSpec& join : select.joins) {
    for (JoinKey& key : join.keys) out.push_back(&key.left);
    if (join.residual) out.push_back(&*join.residual);
  }
  if (auto* grouped = std::get_if<GroupedClauses>(&select.clauses)) {
    for (BoundExpr& e : grouped->group_by) out.push_back(&e);
    for (TotalSpec& total : grouped->totals) {
      for (BoundExpr& e : total.arguments) out.push_back(&e);
    }
  } else {
    auto& clauses = std::get<UngroupedClauses>(select.clauses);
    for (BoundExpr& e : clauses.items) out.push_back(&e);
    for (BoundOrderItem& item : clauses.order_by) out.push_back(&item.expr);
  }
  return out;
}

/// A SELECT whose FROM dataset's part of the scope row holds only the columns that some step
/// reads, in table order, and the row position of each of that table's columns (`kUnreadColumn`
/// where none reads it); the joined tables' parts follow it as they are. A row of the columns a
/// query reads is all the scan copies, allocates and releases, and all a join carries along.
/// None where the FROM table keeps its own layout: temp tables and subqueries, calculated fields
/// (computed in place from stored positions), the identity columns of a change, and a table whose
/// every column is read anyway.
std::optional<BoundSelect> narrowed_to_read_columns(const BoundSelect& select, std::span<const ScanKey> keys,
                                                    std::vector<std::size_t>& layout) {
  if (select.tables.empty()) return std::nullopt;
  const TableInScope& table = select.tables[0];
  const auto* view = std::get_if<DatasetTableView>(&table.source);
  const std::size_t n = table.columns.size();
  if (view == nullptr || table.first_column != 0 || select.scope_width < n) return std::nullopt;
  const std::size_t stored = view->stored_columns.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (table.columns[i].name.starts_with('\0')) return std::nullopt;
  }
  BoundSelect out = select;
  const std::vector<BoundExpr*> exprs = scope_row_exprs(out);
  std::vector<std::size_t> columns;
  for (const BoundExpr* e : exprs) collect_columns(*e, columns);
  for (const ScanKey& key : keys) {
    for (std::size_t i = 0; i < n; ++i) {
      if (table.columns[i].name == key.column) columns.push_back(i);
    }
  }
  std::vector<std::uint8_t> read(n, 0);
  for (std::size_t c : columns) {
    if (c >= n) continue;  // a joined table's
    if (c >= stored) return std::nullopt;
    read[c] = 1;
  }
  layout.assign(n, kUnreadColumn);
  std::size_t width = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (read[i] != 0) layout[i] = width++;
  }
  if (width == n) return std::nullopt;
  const std::size_t shift = n - width;
  for (BoundExpr* e : exprs) *e = remap_columns(std::move(*e), [&](std::size_t i) { return i < n ? layout[i] : i - shift; });
  out.scope_width -= shift;
  for (std::size_t t = 1; t < out.tables.size(); ++t) out.tables[t].first_column -= shift;
  return out;
}

/// Stage 6 of a SELECT that is not grouped: ORDER BY on the scope rows (so it may read columns
/// the SELECT list leaves out), then the SELECT list on each row. With `keep` (a TOP that no
/// DISTINCT precedes), rows past the first `keep` of the order are dropped unprojected: the SELECT
/// list is computed for the rows the result shows alone, and an item that fails reports the error
/// of the first of those rows it fails on (the ORDER BY keys are still evaluated on every row).
/// `left_out` rows that a scan's TOP filter dropped count as rows projected.
std::expected<TableRows, QueryError> sort_and_project(const QueryEnv& env, const UngroupedClauses& clauses,
                                                      std::vector<Row> rows, PlanNode plan,
                                                      std::optional<std::uint64_t> keep, std::uint64_t left_out) {
  const std::uint64_t count = rows.size() + left_out;
  const bool cut = keep && *keep < rows.size();
  const formula::EvalContext context = env.eval_context();
  // Items that cannot fail give the same rows projected before the sort as after it; projected
  // in the order they were made, the rows are read and freed in the order memory was handed out.
  if (!clauses.order_by.empty() && !cut && items_cannot_fail(clauses)) {
    auto order = order_rows_by_keys(rows, clauses.order_by, env);
    if (!order) return std::unexpected(std::move(order.error()));
    if (auto done = project_rows_in_order(rows, *order, clauses.items, context); !done) {
      return std::unexpected(std::move(done.error()));
    }
    PlanNode node = plan_over(std::move(plan), "Project", std::to_string(clauses.items.size()) + " columns");
    node.rows_out = count;
    return TableRows{std::move(rows), std::move(node)};
  }
  if (!clauses.order_by.empty()) {
    auto sorted = cut ? sort_first_rows_by_keys(rows, clauses.order_by, static_cast<std::size_t>(*keep), env)
                      : sort_rows_by_keys(rows, clauses.order_by, env);
    if (!sorted) return std::unexpected(std::move(sorted.error()));
  }
  if (cut) truncate_rows(rows, static_cast<std::size_t>(*keep));
  const std::optional<std::vector<std::size_t>> reordered =
      rows.empty() ? std::nullopt : column_order(clauses.items, rows.front().size());
  std::vector<FormulaValue> held;
  for (Row& row : rows) {
    if (reordered && row.size() == reordered->size()) {
      reorder_columns(row, *reordered, held);
      continue;
    }
    auto projected = eval_list(clauses.items, row, context);
    if (!projected) return std::unexpected(std::move(projected.error()));
    row = std::move(*projected);
  }
  PlanNode node = plan_over(std::move(plan), "Project", std::to_string(clauses.items.size()) + " columns");
  node.rows_out = count;
  return TableRows{std::move(rows), std::move(node)};
}

/// Whether the TOP of `select`, which its scan could cut (`scan_top_filter`), is better held in
/// `OrderForming`'s heap of the best rows: where every ORDER BY key is a column of numbers, whose
/// values order as the heap's words do. The heap holds n rows whatever order the rows come in and
/// works out the SELECT list for those it holds at the end alone; the scan's filter keeps every
/// row that comes before the best rows it met until then, and lists them all: each row, where
/// the rows come in the reverse of the ORDER BY (the newest first of rows stored oldest first).
/// `layout` is where `narrowed_to_read_columns` put each of the table's columns (empty: where
/// they stand).
bool top_held_by_keys(const BoundSelect& select, std::span<const std::size_t> layout) {
  const std::vector<ScopeColumn>& columns = select.tables[0].columns;
  const auto column_at = [&](std::size_t position) {
    return layout.empty() ? position : static_cast<std::size_t>(std::ranges::find(layout, position) - layout.begin());
  };
  return std::ranges::all_of(std::get<UngroupedClauses>(select.clauses).order_by, [&](const BoundOrderItem& item) {
    const auto* column = std::get_if<bound::Column>(&item.expr.node);
    if (column == nullptr) return false;
    const std::size_t c = column_at(column->index);
    return c < columns.size() && columns[c].kind == ValueKind::Number;
  });
}

/// Whether `select` sorts its FROM dataset's rows as the scan makes them (`OrderForming`): an
/// ORDER BY over the rows of one dataset and nothing between the scan and the sort, a SELECT list
/// that cannot fail, and no TOP that the scan cuts better by itself (`scan_top_filter`,
/// `top_held_by_keys`).
bool sorts_as_made(const BoundSelect& select, std::span<const std::size_t> join_order,
                   std::span<const std::size_t> layout) {
  if (select.grouped() || !join_order.empty() || !select.where.empty() || select.tables.empty()) return false;
  if (select.tables[0].first_column != 0 || !std::holds_alternative<DatasetTableView>(select.tables[0].source)) {
    return false;
  }
  const auto& clauses = std::get<UngroupedClauses>(select.clauses);
  return !clauses.order_by.empty() && items_cannot_fail(clauses) &&
         (select.distinct || !select.top || scan_top_filter(select) == nullptr || top_held_by_keys(select, layout));
}

/// Whether `select` is a DISTINCT without ORDER BY over the rows of one dataset, some item not a
/// column (`distinct_into_set` takes a list of columns), and nothing between the scan and the
/// SELECT list: the rows are grouped by the items as the scan makes them (`DistinctForming`).
bool distinct_as_made(const BoundSelect& select, std::span<const std::size_t> join_order) {
  if (!select.distinct || select.grouped() || !join_order.empty() || !select.where.empty() || select.tables.empty()) {
    return false;
  }
  if (select.tables[0].first_column != 0 || !std::holds_alternative<DatasetTableView>(select.tables[0].source)) {
    return false;
  }
  const auto& clauses = std::get<UngroupedClauses>(select.clauses);
  return clauses.order_by.empty() && std::ranges::any_of(clauses.items, [](const BoundExpr& item) {
           return !std::holds_alternative<bound::Column>(item.node);
         });
}

/// What `sort_and_project` makes of the rows an `OrderForming` took, the first `made` of them
/// made and the rest counted.
std::expected<TableRows, QueryError> ordered_projection(OrderForming& ordering, const UngroupedClauses& clauses,
                                                        PlanNode plan, std::uint64_t made) {
  const std::uint64_t count = ordering.rows_in();
  const std::uint64_t out = ordering.rows_out();
  auto rows = ordering.finish(made);
  if (!rows) return std::unexpected(std::move(rows.error()));
  PlanNode node = plan_over(std::move(plan), "Project", std::to_string(clauses.items.size()) + " columns");
  node.rows_out = count;
  const std::uint64_t past = out - rows->size();
  return TableRows{std::move(*rows), std::move(node), 0, past};
}

/// What `sort_and_project` and `apply_distinct` make of the rows a `SetRows` kept distinct, the
/// first `made` of them made and the rest counted.
std::expected<TableRows, QueryError> distinct_projection(SetRows& rows, const UngroupedClauses& clauses, PlanNode plan,
                                                         std::uint64_t made) {
  PlanNode node = plan_over(std::move(plan), "Project", std::to_string(clauses.items.size()) + " columns");
  node.rows_out = rows.taken();
  const std::uint64_t count = rows.kept_rows();
  std::vector<Row> kept = rows.take_rows(made);
  node = distinct_node(std::move(node), static_cast<std::size_t>(count));
  const std::uint64_t past = count - kept.size();
  return TableRows{std::move(kept), std::move(node), 0, past};
}

// The sink that takes a SELECT's rows as its last row-making stage makes them, where one does
// (`RowsAsMade::sink`): a grouping, a WHERE before it, an ORDER BY, or a DISTINCT.
struct RowsAsMade {
  std::optional<GroupForming> forming;
  std::optional<WhereSink> folded_where;
  std::optional<OrderForming> ordering;
  std::optional<SetRows> distinct_rows;
  std::optional<DistinctForming> distinct_groups;

  [[nodiscard]] RowSink* sink() {
    return folded_where      ? static_cast<RowSink*>(&*folded_where)
           : forming         ? static_cast<RowSink*>(&*forming)
           : ordering        ? static_cast<RowSink*>(&*ordering)
           : distinct_rows   ? static_cast<RowSink*>(&*distinct_rows)
           : distinct_groups ? static_cast<RowSink*>(&*distinct_groups)
                             : nullptr;
  }
};

void make_rows_as_made(const QueryEnv& env, const BoundSelect& select, std::span<const std::size_t> order,
                       std::span<const std::size_t> layout, std::uint64_t made_at_most, RowsAsMade& made) {
  // A grouped SELECT with nothing between its last row-making stage and the grouping folds the
  // rows into groups as that stage makes them (the last join, or a FROM dataset's scan when
  // nothing is joined): listing a million rows only to fold them right after cost more than the
  // folding itself. A FROM temp table or subquery keeps its list: its rows are widened to scope
  // rows after it is read.
  // A WHERE above the joins that compares columns and constants, or whose conditions all have a
  // batch form, stands between: the rows it keeps are folded as it keeps them, decided on a
  // pair's values where they stand. Any other WHERE reads joined rows, which the listing path
  // makes more cheaply.
  const bool fold_as_made =
      select.grouped() &&
      ((!order.empty() && WhereSink::decides_pairs(select.where)) ||
       (select.where.empty() && !select.tables.empty() && select.tables[0].first_column == 0 &&
        std::holds_alternative<DatasetTableView>(select.tables[0].source)));
  if (fold_as_made) made.forming.emplace(env, std::get<GroupedClauses>(select.clauses));
  if (const auto shown = grouped_rows_projected(select, made_at_most); made.forming && shown) {
    made.forming->project_first(*shown);
  }
  if (made.forming && !select.where.empty()) made.folded_where.emplace(env, select.where, *made.forming);
  // So does an ORDER BY over such a scan's rows: each row's keys and projection are taken as the
  // scan makes it, and the sorted result is made from those alone.
  if (sorts_as_made(select, order, layout)) {
    const auto& clauses = std::get<UngroupedClauses>(select.clauses);
    made.ordering.emplace(env, clauses.order_by, clauses.items, select.distinct ? std::nullopt : select.top);
  }
  // So does a DISTINCT of plain columns over such a scan: a row is kept only for a key met for
  // the first time, and the rows of keys met before are never listed.
  if (distinct_into_set(select)) {
    std::vector<std::size_t> positions = copied_positions(select);
    made.distinct_rows.emplace(positions.size());
    made.distinct_rows->set_workers(env.workers);
    made.distinct_rows->begin(SetRows::Mode::Keep, std::move(positions));
  }
  // So does a DISTINCT of expressions: a grouping by them, each row's items worked out as it comes.
  if (distinct_as_made(select, order)) {
    made.distinct_groups.emplace(env, std::get<UngroupedClauses>(select.clauses).items);
  }
}

// The WHERE across tables in the plan, with the rows it took and kept; `rows` are those it kept
// unless a sink took them as they came.
std::expected<void, QueryError> finish_where(const QueryEnv& env, const BoundSelect& select,
                                             std::optional<WhereSink>& folded_where,
                                             std::optional<WhereRows>& filtered, std::vector<Row>& rows,
                                             PlanNode& plan) {
  const std::size_t before = folded_where ? folded_where->rows_in() : filtered ? filtered->rows_in() : rows.size();
  std::size_t after = 0;
  if (folded_where) {
    if (std::optional<QueryError> failed = folded_where->failure()) return std::unexpected(std::move(*failed));
    after = folded_where->rows_out();
  } else if (filtered) {
    auto kept = filtered->finish();
    if (!kept) return std::unexpected(std::move(kept.error()));
    rows = std::move(*kept);
  } else if (auto met = keep_rows_meeting(rows, select.where, env.eval_context()); !met) {
    return std::unexpected(std::move(met.error()));
  }
  if (!folded_where) after = rows.size();
  plan = plan_over(std::move(plan), "Filter", "WHERE across tables");
  plan.rows_in = before;
  plan.rows_out = after;
  return {};
}

// A grouped SELECT's result as a table, its groups held by column: folded from `rows` unless
// `forming` folded them as they came.
std::expected<SelectResult, QueryError> grouped_table(const QueryEnv& env, const BoundSelect& select,
                                                      std::optional<GroupForming>& forming, std::vector<Row>& rows,
                                                      PlanNode plan) {
  std::optional<GroupForming> listed;
  if (!forming) {
    GroupForming& g = listed.emplace(env, std::get<GroupedClauses>(select.clauses));
    if (const auto shown = grouped_rows_projected(select)) g.project_first(*shown);
    for (const Row& row : rows) {
      if (auto ok = g.add(row); !ok) return std::unexpected(std::move(ok.error()));
    }
    rows = {};
  }
  auto grouped = (forming ? *forming : *listed).finish_table(std::move(plan));
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  plan = std::move(grouped->plan);
  if (select.top) {
    grouped->table.truncate(static_cast<std::size_t>(std::min<std::uint64_t>(*select.top, grouped->table.count)));
    plan = top_node(std::move(plan), *select.top, grouped->table.count);
  }
  if (auto charged = charge_memory(env, grouped->table.estimate_bytes()); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return SelectResult{select.columns, {}, std::move(plan), std::move(grouped->table)};
}

}  // namespace

namespace {

// Tells `flat`, the FROM rows the first join `join` probes with, where they are every row of
// the FROM dataset, read with no condition (`layout` as `narrowed_to_read_columns` made it):
// the dataset and the stored column each of the join's keys is.
void hold_whole_dataset(const BoundSelect& select, std::span<const std::size_t> layout, const JoinSpec& join,
                        FlatJoinRows& flat) {
  const TableInScope& from = select.tables[0];
  const DatasetTableView* view = from.dataset();
  if (view == nullptr || !from.conditions.empty() || !from.index_conditions.empty()) return;
  std::vector<std::string> columns;
  for (const JoinKey& key : join.keys) {
    const auto* column = std::get_if<bound::Column>(&key.left.node);
    std::optional<std::size_t> at;
    if (column != nullptr && layout.empty()) at = column->index;
    if (column != nullptr && !layout.empty()) {
      if (const auto found = std::ranges::find(layout, column->index); found != layout.end()) {
        at = static_cast<std::size_t>(found - layout.begin());
      }
    }
    const bool stored = at && *at < view->stored_columns.size() && *at < from.columns.size();
    columns.push_back(stored ? view->stored_columns[*at].name : std::string{});
  }
  flat.hold_whole_dataset(view->number, std::move(columns));
}

}  // namespace

boost::asio::awaitable<std::expected<TableRows, QueryError>> read_table_source(const QueryEnv& env,
                                                                              const BoundSelect& select,
                                                                              std::size_t index,
                                                                              std::vector<ScanKey> scan_keys,
                                                                              std::vector<SubqueryKey> subquery_keys,
                                                                              std::size_t row_width,
                                                                              std::shared_ptr<ScanTopFilter> top,
                                                                              std::span<const std::size_t> layout,
                                                                              RowSink* sink) {
  const TableInScope& table = select.tables[index];
  const auto* subquery = std::get_if<SubquerySource>(&table.source);
  if (subquery == nullptr) {
    co_return co_await run_table_scan(env, table, std::move(scan_keys), row_width, std::move(top), layout, sink);
  }

  auto result = co_await run_subquery_source(std::move(subquery_keys), *subquery->query, env, true);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (result->table) {
    ColumnTable& rows = *result->table;
    if (auto met = keep_table_rows_meeting(rows, table.conditions, env.eval_context()); !met) {
      co_return std::unexpected(std::move(met.error()));
    }
    PlanNode node = plan_over(std::move(result->plan), "Subquery", table.display_name);
    node.rows_out = rows.count;
    if (sink == nullptr) co_return TableRows{rows.take_rows(), std::move(node)};
    const ColumnTableRuns runs(rows);
    for (std::size_t r = 0; r < rows.count; r += kTableRunRows) {
      auto taken = sink->add_columns(runs.run(r, std::min(rows.count, r + kTableRunRows)));
      if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
    co_return TableRows{{}, std::move(node)};
  }
  if (auto met = keep_rows_meeting(result->rows, table.conditions, env.eval_context()); !met) {
    co_return std::unexpected(std::move(met.error()));
  }
  PlanNode node = plan_over(std::move(result->plan), "Subquery", table.display_name);
  node.rows_out = result->rows.size();
  if (sink != nullptr) {
    for (const Row& row : result->rows) {
      if (auto taken = sink->add(row); !taken) co_return std::unexpected(std::move(taken.error()));
    }
    result->rows.clear();
  }
  co_return TableRows{std::move(result->rows), std::move(node)};
}

boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_select_plan(const QueryEnv& env,
                                                                               const BoundSelect& written,
                                                                               std::vector<SubqueryKey> pushed,
                                                                               bool as_table,
                                                                               std::uint64_t shown) {
  const std::optional<BoundSelect> filtered_tables =
      env.prune_joins ? with_on_filters_on_tables(written) : std::optional<BoundSelect>{};
  const BoundSelect& plan_of = filtered_tables ? *filtered_tables : written;
  PushedScanKeys outside = keys_from_outside(env, plan_of, pushed);
  pushed.clear();  // the scans hold the key sets from here on
  if (env.prune_joins) co_await push_pruning_keys(env, plan_of, outside.per_table);
  auto outside_keys_of = [&](std::size_t table) {
    return table < outside.per_table.size() ? std::move(outside.per_table[table]) : std::vector<ScanKey>{};
  };

  std::vector<std::size_t> layout;
  const std::optional<BoundSelect> narrowed =
      narrowed_to_read_columns(plan_of, outside.per_table.empty() ? std::span<const ScanKey>{} : outside.per_table[0], layout);
  const BoundSelect& select = narrowed ? *narrowed : plan_of;

  const std::vector<std::size_t> order = join_order(select);
  // A result whose caller is shown its first rows alone has only those made by the stage that
  // makes its rows in their final order, where no DISTINCT follows it; the rest are counted.
  const std::uint64_t made_at_most = as_table ? kEveryRowShown : rows_made_of(shown);
  RowsAsMade made;
  make_rows_as_made(env, select, order, layout, made_at_most, made);
  std::optional<GroupForming>& forming = made.forming;
  std::optional<WhereSink>& folded_where = made.folded_where;
  std::optional<OrderForming>& ordering = made.ordering;
  std::optional<SetRows>& distinct_rows = made.distinct_rows;
  std::optional<DistinctForming>& distinct_groups = made.distinct_groups;
  RowSink* const sink = made.sink();

  // A WHERE above the joins keeps rows as the last join makes them: the rows it drops, most of an
  // anti-join's, are never listed.
  std::optional<WhereRows> filtered;
  if (sink == nullptr && !order.empty() && !select.where.empty()) filtered.emplace(env, select.where);
  RowSink* const last_sink = filtered ? &*filtered : sink;
  // The WHERE of an anti-join (LEFT JOIN … WHERE table IS NULL) is tested on the table's rows
  // once each: the pairs it drops, most of them, are never made.
  const bool where_tested = filtered && join_where_tested(select, order.back());

  // Such a SELECT's FROM rows are only read by its first join, and each join's rows only by the
  // next, the last handing its rows on: they are held flat, their join keys made as they come,
  // instead of listed as rows.
  std::optional<FlatJoinRows> flat;
  if (last_sink != nullptr && !where_tested && joins_flat(select, order)) {
    flat.emplace(env, select, select.joins[order[0]], order.size() > 1 || last_sink->holds_rows());
    flat->hold_keys_as_themselves();
  }

  std::vector<Row> rows;
  PlanNode plan;
  std::uint64_t left_out = 0;
  if (select.tables.empty()) {
    rows.emplace_back();
    plan = new_plan_node("Constant", "one row");
  } else {
    // Keys from outside never reach a FROM subquery: they stop at this SELECT's own scans.
    std::vector<ScanKey> from_keys;
    if (!std::holds_alternative<SubquerySource>(select.tables[0].source)) from_keys = outside_keys_of(0);
    // Scan rows built at the scope's width leave widening nothing to copy: a row each, not two.
    const std::size_t width = select.tables[0].first_column == 0 ? select.scope_width : 0;
    RowSink* const from_sink = flat ? &*flat : order.empty() ? sink : nullptr;
    const std::vector<ScanKey> again_keys = ordering ? from_keys : std::vector<ScanKey>{};
    // Named, not a conditional in the call: g++ 12 destroys a temporary a conditional operator
    // makes inside a co_await's arguments twice.
    std::shared_ptr<ScanTopFilter> top = ordering ? nullptr : scan_top_filter(select);
    if (flat && from_keys.empty() && top == nullptr) hold_whole_dataset(select, layout, select.joins[order[0]], *flat);
    auto source = co_await read_table_source(env, select, 0, std::move(from_keys), {}, width, std::move(top),
                                             layout, from_sink);
    if (source && ordering && ordering->must_reread()) {
      // The TOP's heap dropped rows before a key value that orders with nothing came: the rows
      // are sorted whole. The second read charges what the first did, for the same rows.
      const auto& clauses = std::get<UngroupedClauses>(select.clauses);
      ordering.emplace(env, clauses.order_by, clauses.items);
      source = co_await read_table_source(env, select, 0, again_keys, {}, width, nullptr, layout, from_sink);
    }
    if (!source) co_return std::unexpected(std::move(source.error()));
    left_out = source->left_out;
    rows = widen_rows(std::move(source->rows), select.scope_width, select.tables[0].first_column);
    plan = std::move(source->plan);
  }

  for (std::size_t i = 0; i < order.size() && flat; ++i) {
    const std::size_t join = order[i];
    std::optional<FlatJoinRows> next;
    // The last join's rows are charged only where its sink holds them.
    if (i + 1 < order.size()) {
      next.emplace(env, select, select.joins[order[i + 1]], i + 2 < order.size() || last_sink->holds_rows());
    }
    RowSink& joined_to = next ? static_cast<RowSink&>(*next) : *last_sink;
    auto joined =
        co_await run_join_flat(env, select, join, outside_keys_of(select.joins[join].table), *flat, plan, joined_to);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    if (next) flat.emplace(std::move(*next));
  }
  for (std::size_t i = 0; i < order.size() && !flat; ++i) {
    const std::size_t join = order[i];
    const bool last = i + 1 == order.size();
    std::expected<void, QueryError> joined;
    if (last && where_tested) {
      joined = co_await run_join_where(env, select, join, outside_keys_of(select.joins[join].table), rows, plan,
                                       *filtered);
    } else {
      joined = co_await run_join(env, select, join, outside_keys_of(select.joins[join].table), rows, plan,
                                 last ? last_sink : nullptr);
    }
    if (!joined) co_return std::unexpected(std::move(joined.error()));
  }

  for (std::string& note : outside.notes) plan.notes.push_back(std::move(note));

  if (!select.where.empty()) {
    if (auto ok = finish_where(env, select, folded_where, filtered, rows, plan); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }

  if (as_table && select.grouped() && !select.distinct &&
      GroupForming::makes_table(std::get<GroupedClauses>(select.clauses))) {
    co_return grouped_table(env, select, forming, rows, std::move(plan));
  }

  auto shaped = forming          ? forming->finish(std::move(plan))
                : ordering       ? ordered_projection(*ordering, std::get<UngroupedClauses>(select.clauses),
                                                      std::move(plan), select.distinct ? kEveryRowShown : made_at_most)
                : distinct_rows  ? distinct_projection(*distinct_rows, std::get<UngroupedClauses>(select.clauses),
                                                       std::move(plan), made_at_most)
                : distinct_groups ? distinct_groups->finish(std::move(plan), made_at_most)
                : select.grouped() ? run_grouping(env, std::get<GroupedClauses>(select.clauses), std::move(rows),
                                                  std::move(plan), grouped_rows_projected(select, made_at_most))
                                   : sort_and_project(env, std::get<UngroupedClauses>(select.clauses), std::move(rows),
                                       std::move(plan), select.distinct ? std::nullopt : select.top, left_out);
  if (!shaped) co_return std::unexpected(std::move(shaped.error()));
  rows = std::move(shaped->rows);
  plan = std::move(shaped->plan);
  std::uint64_t past = shaped->rows_past;

  if (select.distinct && !distinct_rows && !distinct_groups) {
    auto distinct = apply_distinct(env, rows, std::move(plan));
    if (!distinct) co_return std::unexpected(std::move(distinct.error()));
    plan = std::move(*distinct);
  }
  if (select.top) plan = apply_top(rows, *select.top, std::move(plan), past);

  const std::uint64_t count = rows.size() + past;
  if (auto charged = charge_rows(env, rows, count); !charged) co_return std::unexpected(std::move(charged.error()));
  SelectResult result{select.columns, std::move(rows), std::move(plan)};
  result.rows_past = past;
  co_return result;
}

boost::asio::awaitable<std::expected<PlanNode, QueryError>> run_select_into_set(const QueryEnv& env,
                                                                              const BoundSelect& plan_of,
                                                                              SetRows& rows, SetRows::Mode mode) {
  // What `run_select_plan` does for such a SELECT: the scan of the columns read, then the
  // SELECT list, which only copies values, then the charge of the listed result rows.
  std::vector<std::size_t> layout;
  const std::optional<BoundSelect> narrowed = narrowed_to_read_columns(plan_of, {}, layout);
  const BoundSelect& select = narrowed ? *narrowed : plan_of;
  const auto& clauses = std::get<UngroupedClauses>(select.clauses);
  rows.begin(mode, copied_positions(select));
  auto source = co_await read_table_source(env, select, 0, {}, {}, select.scope_width, nullptr, layout, &rows);
  if (!source) co_return std::unexpected(std::move(source.error()));
  PlanNode node = plan_over(std::move(source->plan), "Project", std::to_string(clauses.items.size()) + " columns");
  node.rows_out = rows.taken();
  if (auto charged = charge_memory(env, rows.taken_bytes()); !charged) co_return std::unexpected(std::move(charged.error()));
  co_return node;
}

boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_select_step(const QueryEnv& env,
                                                                               const BoundSelect& select,
                                                                               std::vector<SubqueryKey> keys,
                                                                               bool as_table,
                                                                               std::uint64_t shown) {
  co_return co_await run_select_plan(env, select, std::move(keys), as_table, shown);
}

}  // namespace tabrix::query
