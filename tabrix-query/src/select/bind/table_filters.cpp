/*
 * Binds the row filter of a dataset table: the filter is split into conjuncts, each is checked
 * against a scope holding just that table, and the bound results become conditions of the table in
 * the query. bind_table_filter expects the caller to have filled the table's columns and
 * restrictions; compile_table_filters fills them from the view alone and drops the bound table
 * afterwards, so only success or the error comes out.
 */
#include "tabrix-query/select/bind/table_filters.hpp"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "tabrix-core/text/unicode.hpp"
#include "select/bind/bind.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "tabrix-query/syntax/names.hpp"

namespace tabrix::query {

std::vector<ScopeColumn> dataset_scope_columns(const DatasetTableView& view) {
  std::vector<ScopeColumn> columns;
  columns.reserve(view.stored_columns.size() + view.calculated_fields.size());
  for (const StoredColumn& column : view.stored_columns) columns.push_back({column.name, value_kind_of(column.type)});
  for (const CalculatedField& field : view.calculated_fields) columns.push_back({field.name, value_kind_of(field.type)});
  return columns;
}

std::unordered_map<std::string, bool> dataset_restricted_columns(const DatasetTableView& view) {
  std::unordered_map<std::string, bool> restricted;
  for (const std::string& name : view.hidden_columns) restricted.emplace(core::lower_case(name), false);
  // Overwrites on purpose: a column both hidden and personal ends up true, where emplace would
  // keep the false from the loop above.
  for (const std::string& name : view.personal_columns) restricted.insert_or_assign(core::lower_case(name), true);
  return restricted;
}

std::expected<void, QueryError> bind_table_filter(const QueryEnv& env, TableInScope& table, const Expr& filter) {
  const auto* view = std::get_if<DatasetTableView>(&table.source);
  if (view == nullptr) return {};

  // The filter sees the dataset under its own name. Restrictions come along: a filter that could
  // read a withheld column would let its values be probed through which rows come back.
  TableInScope scope;
  scope.restricted = table.restricted;
  scope.source = *view;
  scope.columns = table.columns;
  scope.display_name = table.display_name;
  scope.ref_name = core::lower_case(view->name);
  // Columns are numbered from 0 here, wherever the table starts in the query's joined row: with
  // first_column 5, its third column is 2, not 7.
  scope.first_column = 0;
  scope.column_count = table.columns.size();
  scope.used = UsedColumns(table.columns.size());

  std::vector<const Expr*> conjuncts;
  split_conjuncts(filter, conjuncts);
  std::vector<BoundExpr> bound;
  bound.reserve(conjuncts.size());
  UsedTables used_tables;
  for (const Expr* conjunct : conjuncts) {
    auto b = check_select_expr(*conjunct, std::span<const TableInScope>(&scope, 1), env, "a table filter", used_tables);
    // Nothing has been written to the table yet, so a conjunct that fails leaves it as it was.
    if (!b) return std::unexpected(std::move(b.error()));
    bound.push_back(std::move(*b));
  }

  table.used.merge(scope.used.snapshot());
  // Has to come before the move below, which empties the bound expressions. A conjunct that yields
  // an index condition still stays among the conditions.
  for (const BoundExpr& c : bound)
    if (auto index = index_condition_of(c, table)) table.index_conditions.push_back(std::move(*index));
  // Goes in front of the conditions already there, keeping the conjuncts in their own order.
  table.conditions.insert(table.conditions.begin(), std::make_move_iterator(bound.begin()),
                          std::make_move_iterator(bound.end()));
  return {};
}

std::expected<void, QueryError> compile_table_filters(QueryHost& host, const DatasetTableView& view,
                                                      const Expr& filter) {
  const QueryVariables no_variables;
  // Atomics can't be copied, so the environment refers to these locals, which have to outlive it.
  std::atomic<std::uint64_t> memory{0};
  std::atomic<std::uint64_t> statement_rows{0};
  std::atomic<std::uint64_t> run_rows{0};
  const QueryEnv env{host.clock_texts(), host, no_variables, memory, statement_rows, run_rows};

  TableInScope table;
  table.source = view;
  table.restricted = dataset_restricted_columns(view);
  table.display_name = qualified_name_text(view.folder ? std::optional<std::string_view>(*view.folder) : std::nullopt,
                                           view.name);
  table.columns = dataset_scope_columns(view);
  table.column_count = table.columns.size();
  table.used = UsedColumns(table.columns.size());
  return bind_table_filter(env, table, filter);
}

}  // namespace tabrix::query
