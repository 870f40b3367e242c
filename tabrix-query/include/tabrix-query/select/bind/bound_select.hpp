#pragma once
// A query bound for running: each SELECT with its tables in scope, joins, conditions, SELECT list
// and ORDER BY as bound expressions, and the query's result columns. Binding reads the syntax
// tree and the host (to open datasets and temp tables); it never reads a row.
//
// Binding is asynchronous because the host opens tables asynchronously. A query can hold itself
// (a subquery in FROM binds a whole query one level deeper), so `bind_query`, `bind_select` and
// `bind_from` each run as a coroutine frame of their own that its parent awaits to the end;
// nothing binds concurrently. The nesting limit bounds the depth of that chain.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-query/select/bind/grouped_bind.hpp"
#include "tabrix-query/select/bind/join_bind.hpp"
#include "tabrix-query/select/bind/scope_tables.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"

namespace tabrix::query {

/// How a SELECT of a query combines with the rows before it. The first SELECT's is `None`.
enum class BoundSetOp : std::uint8_t { Union = 0, UnionAll = 1, Except = 2, None = 255 };

/// A result column that is a plain copy of a table column: which table, which of its columns.
struct ColumnSource {
  std::size_t table = 0;
  std::size_t column = 0;

  friend bool operator==(const ColumnSource&, const ColumnSource&) = default;
};

/// The later clauses of a SELECT that is not grouped, over the scope row.
struct UngroupedClauses {
  std::vector<BoundExpr> items;  ///< the SELECT list after `*` expansion
  std::vector<BoundOrderItem> order_by;
};

/// The later clauses of a grouped SELECT: GROUP BY and the totals' arguments over the scope row;
/// SELECT list, HAVING and ORDER BY over the grouped row (GROUP BY values, totals, then the
/// across-rows results; window references still unresolved).
struct GroupedClauses {
  std::vector<BoundExpr> group_by;
  std::vector<TotalSpec> totals;
  std::vector<WindowSpec> windows;
  std::vector<BoundExpr> items;
  std::optional<BoundExpr> having;
  std::vector<BoundOrderItem> order_by;
};

/// One SELECT bound.
struct BoundSelect {
  std::optional<std::uint64_t> top;
  bool distinct = false;
  std::vector<TableInScope> tables;  ///< FROM/JOIN order; empty without FROM
  std::size_t scope_width = 0;       ///< the tables' column counts summed
  std::vector<JoinSpec> joins;       ///< one per JOIN, in written order
  /// WHERE parts that stay above the joins (over the scope row); all must hold.
  std::vector<BoundExpr> where;
  std::vector<ResultColumn> columns;
  /// Per result column: the table column it copies, when it is a plain column (in a grouped
  /// SELECT only a GROUP BY key that is a plain column has one).
  std::vector<std::optional<ColumnSource>> column_sources;
  std::variant<UngroupedClauses, GroupedClauses> clauses;

  [[nodiscard]] bool grouped() const noexcept { return std::holds_alternative<GroupedClauses>(clauses); }
};

/// A whole query bound.
struct BoundQuery {
  /// The SELECTs in the order of the query text; the first one's operator is `None`.
  std::vector<std::pair<BoundSetOp, BoundSelect>> selects;
  std::vector<OrderKey> order_by;  ///< the ORDER BY of the whole query (after a set operation)
  std::vector<ResultColumn> columns;
};

/// Binds a whole query at nesting depth `depth` (0 for a statement's query). Errors: "Subqueries
/// can nest {} deep at most" and "UNION and EXCEPT combine {} SELECTs at most" (50004, the
/// query's span, both before any SELECT binds); "Each SELECT in a {} needs the same number of
/// columns ({} and {})" (50006); the query ORDER BY's "ORDER BY {} is not a column number of the
/// result" (50006), "[{}] is not a column of the result" (207), "After UNION or EXCEPT, ORDER BY
/// names a result column ([Name]) or its number" (50006); any SELECT's error unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<BoundQuery, QueryError>> bind_query(const QueryEnv& env,
                                                                                      const Query& query,
                                                                                      std::uint64_t depth);

/// Binds one SELECT: FROM, joins, WHERE, `*` expansion, grouping decision, SELECT list, GROUP BY,
/// HAVING, ORDER BY and the result columns. Errors: "SELECT * needs a FROM" (50006), "'{}' names
/// no table in this query" (4104), "ORDER BY {} is not a column number of the SELECT" (50006),
/// and every called binder's error unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<BoundSelect, QueryError>> bind_select(const QueryEnv& env,
                                                                                        const Select& select,
                                                                                        std::uint64_t depth);

/// The tables in scope of a FROM, in FROM/JOIN order. Errors: the join limit "A SELECT joins {}
/// tables at most" (50004, the first table's span; checked before any table is opened), the
/// dataset name refusals of `resolve_dataset_name` (208), "There is no temp table #{} in this tab"
/// (208), a subquery's error unchanged, "'{}' names two tables in this query: give one an alias
/// with AS" (50006), "tableFilters[{}]: {}" (50006, span 0..0).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<TableInScope>, QueryError>> bind_from(
    const QueryEnv& env, const From& from, std::uint64_t depth);

/// The name by which a query refers to a table, before lower-casing: the alias when written;
/// else "#" and the name for a temp table; else the dataset's name as written; none for an
/// unaliased subquery.
[[nodiscard]] std::optional<std::string> table_ref_text(const TableRef& table);

/// The temp table an INSERT, UPDATE or DELETE changes (its name without "#"); none for a dataset.
[[nodiscard]] std::optional<std::string> target_temp_name(const Target& target);

}  // namespace tabrix::query
