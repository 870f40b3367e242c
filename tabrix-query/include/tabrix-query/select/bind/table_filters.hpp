#pragma once
// Table filters: a condition that a run applies to every row of one dataset wherever the dataset
// is read, whatever the query says. A filter binds against its dataset alone (its columns, the
// dataset's own name as qualifier; the query's alias does not apply) and its conjuncts stand
// first among the table's conditions, with the index conditions they give.

#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "tabrix-query/select/bind/scope_tables.hpp"

namespace tabrix::query {

/// A dataset table's columns as the query sees them: the stored columns, then the calculated
/// fields, each with the value kind of its field type.
[[nodiscard]] std::vector<ScopeColumn> dataset_scope_columns(const DatasetTableView& view);

/// A dataset table's restricted columns by lower-cased name: the hidden ones false, those withheld
/// as personal data true (a name in both lists counts as personal data).
[[nodiscard]] std::unordered_map<std::string, bool> dataset_restricted_columns(const DatasetTableView& view);

/// Checks `filter` against the dataset `view` alone, as a run does before it starts, so that a
/// filter that does not bind is reported up front. The environment is the host's clock texts, no
/// variables and counters of its own. The error is the binder's, for the first conjunct that does
/// not bind; the caller words it as "tableFilters[{}]: {}".
[[nodiscard]] std::expected<void, QueryError> compile_table_filters(QueryHost& host, const DatasetTableView& view,
                                                                    const Expr& filter);

/// Binds `filter` into `table` in place: its conjuncts, bound over the table's own row, go in front
/// of `table.conditions` in their order, the index conditions they give are appended to
/// `table.index_conditions`, and the columns they read are marked used. A temp table or subquery
/// is left unchanged. On an error (the binder's, for the first conjunct that does not bind) the
/// table is left unchanged. The filter may read no column that the dataset restricts.
[[nodiscard]] std::expected<void, QueryError> bind_table_filter(const QueryEnv& env, TableInScope& table,
                                                                const Expr& filter);

}  // namespace tabrix::query
