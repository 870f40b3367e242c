#include "tabrix-query/select/row_eval.hpp"

#include <utility>

#include "tabrix-query/select/eval.hpp"

namespace tabrix::query {

std::expected<Row, QueryError> eval_list(std::span<const BoundExpr> exprs, std::span<const FormulaValue> row,
                                         const formula::EvalContext& context) {
  Row out;
  out.reserve(exprs.size());
  for (const BoundExpr& e : exprs) {
    auto v = eval_query_expr(e, row, context);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

std::expected<std::vector<FormulaValue>, QueryError> eval_list_over_rows(const BoundExpr& expr,
                                                                         std::span<const Row> rows,
                                                                         const formula::EvalContext& context) {
  std::vector<FormulaValue> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto v = eval_query_expr(expr, row, context);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace tabrix::query
