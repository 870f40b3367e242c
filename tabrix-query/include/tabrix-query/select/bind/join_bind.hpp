#pragma once
// Join conditions and WHERE, bound before the SELECT list.
//
// Every JOIN runs as a hash join on equality keys, and every WHERE condition that concerns one
// table only is tested while that table is read. Both choices are made here, once, at binding:
// an ON is split on AND into keys (an "=" between the tables before the join and the joined
// table) and a residual; a WHERE is split on AND into conditions handed to single tables and
// conditions kept above the joins.
//
// A table that an outer join can blank never receives a WHERE condition: the condition must see
// the blank columns the join produces, so that `b[x] IS NULL` keeps the unmatched rows.
//
// References to Summary Calculations in an ON or a WHERE are replaced by their formulas before
// the condition is split, so a calculation's own ANDs split like any others.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-query/select/bind/scope_tables.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// One equality key of a join.
struct JoinKey {
  /// Over the scope row; reads only tables before the joined table (at least one).
  BoundExpr left;
  /// Over the joined table's own row (scope positions minus its `first_column`); reads only it.
  BoundExpr right;
  /// Number when either side is a number; otherwise Date when either is a date; otherwise Text.
  ValueKind kind = ValueKind::Text;
  bool right_is_column = false;
  /// The joined table's column that `right` reads; meaningful only when `right_is_column`.
  std::size_t right_column = 0;
};

/// One bound JOIN; the joins of a FROM are bound in the order written.
struct JoinSpec {
  std::vector<JoinKey> keys;  ///< in the order of the ON's parts; never empty
  /// Every table the ON reads, ascending and without repeats.
  std::vector<std::size_t> tables_read;
  /// The join kind word ("inner", "left", "full"), a space and the joined table's display name.
  std::string label;
  /// The ON's parts that are not keys, over the scope row, combined left to right with AND
  /// (((p1 AND p2) AND p3)); absent when every part is a key.
  std::optional<BoundExpr> residual;
  std::size_t table = 0;  ///< the joined table's index in scope: join i joins table i + 1
  JoinKind join_kind = JoinKind::Inner;
};

/// Binds the ON of every join of `from` against `tables` (the FROM's first table at index 0).
/// Errors: those of `expand_summary_calculations`; those of `check_select_expr` with the clause
/// "ON"; "This ON reads {}, which is joined later. Move the condition to that join or to WHERE"
/// (4104) at the part that reads a table joined after its join; "A join needs at least one =
/// between a column of the joined table and the tables before it" (50006) at the ON without a
/// key. The first error ends the binding. Marks the columns read in the tables' `used` flags.
[[nodiscard]] std::expected<std::vector<JoinSpec>, QueryError> bind_joins(const QueryEnv& env, const From& from,
                                                                          std::span<const TableInScope> tables);

/// Binds `where` against `tables` and returns its parts that stay above the joins (over the scope
/// row, in the order written; empty without a WHERE). Each part reading exactly one table that no
/// outer join blanks is moved onto that table's own row and appended to its `conditions`, with the
/// index condition it gives, if any, appended to its `index_conditions`. A part reading no table
/// stays above the joins. Errors: those of `expand_summary_calculations`; those of
/// `check_select_expr` with the clause "WHERE"; on an error no condition has been handed to any
/// table (only `used` flags may have been marked).
[[nodiscard]] std::expected<std::vector<BoundExpr>, QueryError> bind_where(const QueryEnv& env,
                                                                           const std::optional<Expr>& where,
                                                                           std::span<TableInScope> tables);

}  // namespace tabrix::query
