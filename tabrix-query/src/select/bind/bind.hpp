#pragma once
// Binding expressions: from the parser's syntax tree, which names columns, variables and functions
// as written, to a `BoundExpr` evaluated on the scope row of a SELECT. Columns become positions,
// variables become their values, calls are checked against the formula function table (before
// their arguments), totals and across-rows functions are refused where a row is evaluated, and
// parts that read no column are evaluated once, here. A statement binds completely or not at all:
// the first error ends the binding, with the span of the syntax node it concerns.
//
// Also here: the small walks over syntax trees and bound expressions that the other binders and
// the planner share. None of them recurses along operator chains, so an expression as deep as
// the parser allows in length (a 100,000-term AND or + chain) binds, folds, copies and walks
// without exhausting the stack.
//
// Binding reads the tables and the environment and only marks the tables' `used` flags (behind
// their own locks); it may run on any thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "tabrix-query/select/bind/scope_tables.hpp"

namespace tabrix::query {

/// A column name resolved against the tables in scope.
struct ColumnRef {
  std::size_t row_index = 0;  ///< the table's first column + the column's index in the table
  ValueKind kind = ValueKind::Mixed;
  std::size_t table = 0;  ///< index in the tables-in-scope list
};

/// The tables an expression reads, in order of first use, without repeats.
using UsedTables = std::vector<std::size_t>;

/// Binds `expr` for evaluation on the scope row of `tables`. `clause` names where it stands for
/// the message about a misplaced total ("WHERE", "ON", "GROUP BY", "this SELECT", "ORDER BY", "a
/// table filter", "SET"); none while binding a total's argument. Each resolved column's table is
/// added to `used` and its column marked in the table's `used` flags. Errors: 207 unknown column or
/// undeclared variable, 209 ambiguous column, 4104 unknown qualifier, 50003 personal data, 50006
/// misused list or array, unknown function, wrong argument count, 147 misplaced total or
/// across-rows function.
[[nodiscard]] std::expected<BoundExpr, QueryError> check_select_expr(const Expr& expr,
                                                                     std::span<const TableInScope> tables,
                                                                     const QueryEnv& env,
                                                                     std::optional<std::string_view> clause,
                                                                     UsedTables& used);

/// `check_select_expr` for the SET of an UPDATE (clause "SET", used tables dropped).
[[nodiscard]] std::expected<BoundExpr, QueryError> check_set_expr(const Expr& expr,
                                                                  std::span<const TableInScope> tables,
                                                                  const QueryEnv& env);

/// The column that (qualifier, name) means among `tables`, reported at [start, end): personal
/// data first (50003), then an unknown qualifier (4104), an unknown column (207) or one found in
/// several tables (209). Marks the column in its table's `used` flags.
[[nodiscard]] std::expected<ColumnRef, QueryError> resolve_column(std::span<const TableInScope> tables,
                                                                  const std::optional<std::string>& qualifier,
                                                                  std::string_view name, std::uint64_t start,
                                                                  std::uint64_t end);

/// 209 "[{}] is in more than one table: write {}" at [start, end): `name` as written, then
/// "ref[name]" of each candidate table (by index into `tables`, in order) joined with " or ".
[[nodiscard]] QueryError ambiguous_name(std::span<const TableInScope> tables, std::span<const std::size_t> candidates,
                                        std::string_view name, std::uint64_t start, std::uint64_t end);

/// The index in `table` of the column `name` (ASCII letters folded); none when there is none or
/// when the table restricts `lowered` (the name in full Unicode lower case).
[[nodiscard]] std::optional<std::size_t> find_table_column(std::string_view name, std::string_view lowered,
                                                           const TableInScope& table);

/// The function table's record of `name` (exact bytes) when it takes `count` arguments; else
/// "Unknown function {}()" or "{} takes {} {}: {}" (50006) at [start, end).
[[nodiscard]] std::expected<const formula::FunctionSpec*, QueryError> lookup_function(std::string_view name,
                                                                                      std::size_t count,
                                                                                      std::uint64_t start,
                                                                                      std::uint64_t end);

/// A copy of the declared value of @name (looked up in full Unicode lower case); "@{} isn't
/// declared. Add DECLARE @{} TYPE = value first" (207) at [start, end) when there is none.
[[nodiscard]] std::expected<DeclaredValue, QueryError> lookup_variable(const QueryVariables& variables,
                                                                       std::string_view name, std::uint64_t start,
                                                                       std::uint64_t end);

/// The constants that the elements of `list` bind to, in order, each as it would bind standing
/// alone; null when one of them binds to no constant (then the elements are bound one by one).
/// The error of binding an element (an unknown BLANK in the function table) is the error.
[[nodiscard]] std::expected<std::shared_ptr<const ValueList>, QueryError> bind_literal_list(const LiteralList& list,
                                                                                           const QueryEnv& env);

/// The values of a declared variable (a list's, or a scalar's one value) as IN candidates.
[[nodiscard]] std::shared_ptr<const ValueList> declared_value_list(const DeclaredValue& value);

/// `node` evaluated once on an empty row when it reads no column, as a constant; unchanged when
/// it reads a column or its evaluation fails (the same error then comes back on every row).
[[nodiscard]] BoundExpr fold_constant(BoundExpr node, const QueryEnv& env);

/// Appends the index of every `Column` node, depth first in evaluation order.
void collect_columns(const BoundExpr& expr, std::vector<std::size_t>& out);

/// A deep copy of `expr` in which every `Column` (i) becomes `Column` (f(i)).
[[nodiscard]] BoundExpr remap_columns(const BoundExpr& expr, const std::function<std::size_t(std::size_t)>& f);
/// `expr` itself with every `Column` (i) made `Column` (f(i)), without a copy.
[[nodiscard]] BoundExpr remap_columns(BoundExpr&& expr, const std::function<std::size_t(std::size_t)>& f);

/// The static kind of a bound expression over the scope row of `tables`.
[[nodiscard]] ValueKind expr_value_kind(const BoundExpr& expr, std::span<const TableInScope> tables);

/// Structural equality of two syntax trees, spans ignored: column and variable names and
/// qualifiers with ASCII letters folded, everything else exactly.
[[nodiscard]] bool exprs_equal(const Expr& a, const Expr& b);

/// A deep copy of a syntax tree.
[[nodiscard]] inline Expr clone_expr(const Expr& expr) { return copy_expr(expr); }

/// The direct operands of a syntax node (call arguments, array elements; IN: tested, then list).
/// The elements of a literal list are plain values, no nodes, and not among them.
[[nodiscard]] std::vector<const Expr*> expr_children(const Expr& expr);

/// Whether a total (a summary function of the function table, by exact name) is called anywhere
/// in `expr`; across-rows functions do not count.
[[nodiscard]] bool uses_total(const Expr& expr);

/// Appends each conjunct of `expr` (split at every "AND"), left to right: the nodes of `expr`
/// itself, so `expr` must outlive their use.
void split_conjuncts(const Expr& expr, std::vector<const Expr*>& out);

}  // namespace tabrix::query
