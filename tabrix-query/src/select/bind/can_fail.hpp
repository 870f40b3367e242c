#pragma once
// Which bound expressions can fail when evaluated, whatever the row: the planners' test of
// whether a value may be computed late (after TOP cut the rows) or early, in any order, or for
// rows that are never shown, without changing what a query answers.
//
// The row evaluator's only errors are those of calls (`eval_query_expr`): operators, IN, BETWEEN
// and IS NULL give a value for every operand, and so does every row function of the formula
// language once it is reached (a `RowEvaluator` returns a value, never an error: counts saturate,
// unreadable numbers give blank). A call fails only where the evaluator cannot reach a row
// function: a name the table does not hold, a function with no row form (a total or an
// across-rows function) and a count of arguments the function does not take. The lazy forms
// (IF, CASE, SWITCH, IFNULL, COALESCE, AND, OR) fail only through their arguments.
//
// Pure; safe from any thread on an expression no one changes.

#include "tabrix-query/select/bind/bound_expr.hpp"

namespace tabrix::query {

/// Whether evaluating `expr` on some row could give an error: true when some call in it, in any
/// branch (lazy or not), is unbound, names a function without a row evaluator, or has a count of
/// arguments outside the function's range. False for columns, constants, operators and calls of
/// row functions the binder checked. Walks the tree without recursion.
[[nodiscard]] bool can_fail(const BoundExpr& expr);

/// Whether `call` itself, its arguments aside, can fail: false for a lazy form and for a row
/// function the binder found with a count of arguments it takes.
[[nodiscard]] bool call_can_fail(const bound::Call& call);

}  // namespace tabrix::query
