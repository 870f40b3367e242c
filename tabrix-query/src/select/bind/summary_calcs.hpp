#pragma once
// Summary Calculations named in a query like columns: [Margin] or s[Margin].
//
// Before an expression of a SELECT block is bound (SELECT list, GROUP BY, HAVING, ORDER BY, ON,
// WHERE), each field reference that names no column but one of a dataset's Summary Calculations
// is replaced by that calculation's formula, parsed as a query expression, with the formula's
// fields pinned to the calculation's own table. A column always wins over a calculation of the
// same name. Formulas may name other calculations of the same table; those are expanded in turn.
//
// Every node put in place of a reference carries the reference's span, so that whatever the
// binder later finds wrong in a formula is shown at the name the query wrote. The expansion walks
// with a worklist (no recursion along the tree), bounds how deeply calculations may name one
// another and how large the result may grow, and parses each formula at most once per call.
//
// Name matching folds ASCII letters only; a qualifier is matched against the tables' (lower-cased)
// reference names after full Unicode lower-casing. Pure functions of their arguments, safe from
// any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tabrix-query/select/bind/scope_tables.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// How many Summary Calculations may stand inside one another below a reference in a query.
inline constexpr std::size_t kMaxSummaryNesting = 32;
/// How many syntax nodes the formulas put in place of the references of one expression may add.
inline constexpr std::size_t kMaxSummaryNodes = 100'000;

/// A new expression: `expr` with every reference to a Summary Calculation of `tables` replaced by
/// the calculation's formula; a plain copy when no table offers any. `expr` is not changed, and a
/// reference that is neither a column nor a calculation stays for the binder to report. Errors, at
/// the span of the reference in `expr`:
/// - 209 "[{}] is in more than one table: write {}": an unqualified name that no column has
///   matches calculations of two or more tables (the choices as "ref[name]", joined with " or ");
/// - 50006 "[{}] names itself through other Summary Calculations ({}), so it can't be worked out"
///   (the outermost name, then the chain "[A] > [B] > [A]");
/// - 50006 "Summary Calculation [{}] has a formula that can't be read: {}" (the parser's message);
/// - 4104 "[{}] reads {}, so join {} to use it here" and "[{}] reads {}, which this query joins
///   more than once. Join it once to use [{}]": a formula qualifies a field with a dataset that
///   no table, or more than one, of `tables` reads;
/// - 50004 "[{}] nests Summary Calculations more than {} deep, so it can't be worked out" and
///   "[{}] grows past {} parts once its Summary Calculations are put in place, so it can't be
///   worked out": the limits above.
[[nodiscard]] std::expected<Expr, QueryError> expand_summary_calculations(std::span<const TableInScope> tables,
                                                                          const Expr& expr);

/// As `expand_summary_calculations`, but none instead of a copy when nothing in `expr` names a
/// calculation: then `expr` itself is what binds, and a long condition is not held twice.
[[nodiscard]] std::expected<std::optional<Expr>, QueryError> expand_named_summary_calculations(
    std::span<const TableInScope> tables, const Expr& expr);

/// The calculation's name as the workspace spells it when `expr` is a field reference naming a
/// Summary Calculation of `tables`; none otherwise (also when the name is ambiguous).
[[nodiscard]] std::optional<std::string> summary_calculation_name(std::span<const TableInScope> tables,
                                                                  const Expr& expr);

}  // namespace tabrix::query
