#pragma once
// Binding the later clauses of a grouped SELECT (one with GROUP BY, HAVING, or a total in its
// SELECT list or ORDER BY). Such a SELECT runs in two stages: the scope rows are grouped and
// totalled, then the SELECT list, HAVING and ORDER BY are evaluated once per group on the
// grouped row:
//
//   grouped row = GROUP BY values (positions 0 .. k-1), then the totals in the order they were
//                 bound (position k + i), then the across-rows results (placed by the planner).
//
// While binding, an across-rows function (RUNNINGTOTAL, PREVIOUS, RANK, PERCENTOFTOTAL) stands in
// the bound expression as a window reference: a `Call` named NUL "window" i NUL NAME whose single
// argument is a copy of its bound first argument. Once the planner knows where the across-rows
// results sit it swaps the references for columns with `resolve_window_refs`.
//
// Neither operation recurses along operator chains, so a HAVING as long as the parser allows
// binds and resolves without exhausting the stack.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/select/bind/scope_tables.hpp"

namespace tabrix::query {

/// One total computed for every group.
struct TotalSpec {
  std::string name;  ///< the function name, upper case
  /// The bound first argument over the scope row; empty for a total without arguments
  /// (COUNTROWS(), which COUNT(*) becomes).
  std::vector<BoundExpr> arguments;
  /// The values of the second and later arguments, which are constants.
  std::vector<FormulaValue> parameters;
};

/// One across-rows function, computed over the list of groups after grouping.
struct WindowSpec {
  std::string name;  ///< upper case
  /// RANK with a second argument: that argument lower-cased ("asc" or "desc"); else empty.
  std::vector<std::string> parameters;
  BoundExpr argument;  ///< the bound first argument, over the grouped row
  /// The bound second argument of a function other than RANK, over the grouped row.
  std::optional<BoundExpr> second;
};

/// The grouped binder's state for one grouped SELECT. The SELECT binder builds it, binds the
/// SELECT list with `windows_allowed` set, then clears the flag for the HAVING and the ORDER BY.
/// `totals` and `windows` only grow; when binding fails the scope is dropped with the SELECT.
/// The tables and the environment must outlive the scope.
struct GroupScope {
  std::vector<TotalSpec> totals;
  std::vector<WindowSpec> windows;
  std::span<const TableInScope> tables;
  const QueryEnv& env;
  /// The GROUP BY expressions as written (their count is k); already checked by the row binder.
  std::vector<Expr> group_by;
  bool windows_allowed = false;
};

/// Binds a SELECT item, the HAVING or an ORDER BY item of a grouped SELECT to an expression over
/// the grouped row, appending to `scope.totals` and `scope.windows`. An expression equal to a
/// GROUP BY expression (names with ASCII letters folded) becomes that key's column; a column
/// matches a GROUP BY column also through resolution (t[a] matches [a]). The arguments of a total
/// are bound over the scope row. Errors, at the node concerned: 8120 a column that is neither
/// grouped nor inside a total; 50006 a total's later argument that is not a constant, RANK's
/// second argument other than "asc"/"desc", and the row binder's variable, array and function
/// errors; 147 a total inside a total, an across-rows function outside the SELECT list or inside
/// another's argument; 207/209/4104/50003 as column resolution gives them.
[[nodiscard]] std::expected<BoundExpr, QueryError> check_grouped_expr(GroupScope& scope, const Expr& expr);

/// The text that names window i of the across-rows function `name` in a bound expression.
[[nodiscard]] std::string window_ref_name(std::size_t i, std::string_view name);

/// The index of the window that a call named `name` refers to; none when it is no window
/// reference. An index that isn't a decimal number reads as 0.
[[nodiscard]] std::optional<std::size_t> window_ref_index(std::string_view name) noexcept;

/// The across-rows function that a window reference named `name` stands for ("RANK"); none when
/// it is no window reference.
[[nodiscard]] std::optional<std::string_view> window_ref_function(std::string_view name) noexcept;

/// A deep copy of `expr` with every window reference of index i replaced by `Column` (base + i);
/// every other node copied unchanged.
[[nodiscard]] BoundExpr resolve_window_refs(const BoundExpr& expr, std::size_t base);

}  // namespace tabrix::query
