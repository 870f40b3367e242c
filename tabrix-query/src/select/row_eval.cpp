/*
 * Evaluates bound expressions into lists of values through one shared loop, which runs either a
 * list of expressions against a single row or a single expression against a list of rows.
 */
#include "tabrix-query/select/row_eval.hpp"

#include <utility>

#include "tabrix-query/select/eval.hpp"

namespace tabrix::query {

namespace {

// One value per item in order, `eval(item)` each; the first error ends the walk.
template <class Items, class Eval>
std::expected<std::vector<FormulaValue>, QueryError> eval_each(const Items& items, Eval eval) {
  std::vector<FormulaValue> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto v = eval(item);
    // Returning here drops the values gathered so far and leaves later items unevaluated, so a
    // caller gets a full list or an error, not a partial result.
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

std::expected<Row, QueryError> eval_list(std::span<const BoundExpr> exprs, std::span<const FormulaValue> row,
                                         const formula::EvalContext& context) {
  return eval_each(exprs, [&](const BoundExpr& e) { return eval_query_expr(e, row, context); });
}

// Value `i` of the result belongs to `rows[i]`; no rows give an empty list.
std::expected<std::vector<FormulaValue>, QueryError> eval_list_over_rows(const BoundExpr& expr,
                                                                         std::span<const Row> rows,
                                                                         const formula::EvalContext& context) {
  return eval_each(rows, [&](const Row& row) { return eval_query_expr(expr, row, context); });
}

}  // namespace tabrix::query
