#pragma once
// Evaluating bound expressions on rows: the query side of the formula language. Positions in a
// row, two-valued truth (a blank condition is false) with short-circuiting AND and OR, the lazy
// conditional functions (IF, CASE, SWITCH, IFNULL, COALESCE, AND, OR), IN, BETWEEN and IS NULL;
// every value, comparison, operator and row function is the formula language's own, so a query
// computes exactly what a calculated field computes from the same inputs.
//
// Evaluation only reads the expression, the row and the context: any number of threads may
// evaluate one expression at once. Nothing is allocated for numbers and booleans; texts are copied
// when read from the row or a constant. Long chains of operators evaluate without deep recursion.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

struct ColumnRun;

using EvalResult = std::expected<FormulaValue, QueryError>;

/// The value of `expr` on `row` (borrowed for the call). A column past the row's end, an unknown
/// operator, an unreadable number and a non-finite result give blank; the only errors are those
/// of row functions (number 50006, span 0..0), and only from parts that are evaluated: a skipped
/// right side of AND/OR, an unchosen branch of IF or an IN item after the first match never fail.
[[nodiscard]] EvalResult eval_query_expr(const BoundExpr& expr, std::span<const FormulaValue> row,
                                         const formula::EvalContext& context);

/// Whether every condition is true on `row` (`formula_truthy` of its value), tested in order:
/// the first false one settles it and later ones are not evaluated; the first evaluation error.
[[nodiscard]] std::expected<bool, QueryError> conditions_hold(std::span<const BoundExpr> conditions,
                                                              std::span<const FormulaValue> row,
                                                              const formula::EvalContext& context);

/// Whether one condition is true on `row`, as `conditions_hold` tests each of its conditions.
[[nodiscard]] std::expected<bool, QueryError> condition_holds(const BoundExpr& condition,
                                                              std::span<const FormulaValue> row,
                                                              const formula::EvalContext& context);

/// Whether comparison `op` holds between `left` and `right`, as `condition_holds` decides a
/// comparison whose operands, evaluated, are these values; none when `op` is no comparison.
[[nodiscard]] std::optional<bool> values_compared(formula::BinaryOp op, const FormulaValue& left,
                                                  const FormulaValue& right);

/// The column of `run` whose values a row built of it holds at `position` (the last one placed
/// there); none when no column fills it.
[[nodiscard]] std::optional<std::size_t> run_column_at(const ColumnRun& run, std::size_t position);

/// `expr` on `row`: a constant or a column borrowed where it stands (no copy, no allocation for a
/// text), anything else evaluated into `held`. Null when evaluation failed, with the error in
/// `held`; the pointer lives as long as `expr`, `row` and `held`.
[[nodiscard]] const FormulaValue* eval_borrowed(const BoundExpr& expr, std::span<const FormulaValue> row,
                                                const formula::EvalContext& context, EvalResult& held);

/// A call node's value: the seven lazy functions evaluate only the arguments they need, left to
/// right; any other function has all its arguments evaluated in order, then is computed by
/// `call_row_function`.
[[nodiscard]] EvalResult call_query_function(const bound::Call& call, std::span<const FormulaValue> row,
                                             const formula::EvalContext& context);

/// Argument k of a call evaluated; blank, without evaluating anything, when there are k or fewer.
[[nodiscard]] EvalResult eval_argument(std::span<const BoundExpr> args, std::size_t k,
                                       std::span<const FormulaValue> row, const formula::EvalContext& context);

/// A two-operand operator on values already evaluated (both taken into account): the formula
/// language's operator, with AND and OR by truth. Never fails.
[[nodiscard]] FormulaValue apply_query_operator(formula::BinaryOp op, const FormulaValue& left,
                                                const FormulaValue& right);
/// As above with the parser's operator text, matched byte for byte; blank for any other text.
[[nodiscard]] FormulaValue apply_query_operator(std::string_view op, const FormulaValue& left,
                                                const FormulaValue& right);

/// A row function of the formula language by name on evaluated values. Its refusals ("Unknown
/// function {}()", "{} is not a scalar function", the argument-count message) and failures
/// become errors with that message, span 0..0 and number 50006. Call it qualified: the formula
/// language has a function of this name for its own callers.
[[nodiscard]] EvalResult call_row_function(std::string_view name, std::span<const FormulaValue> values,
                                           const formula::EvalContext& context);

/// "TEXT", "NUMBER", "DATE" or "BOOLEAN", with " LIST" for a list type: the script runner's word
/// for a declared type.
[[nodiscard]] inline std::string declared_type_text(const TypeName& type) { return type_name_text(type); }

}  // namespace tabrix::query
