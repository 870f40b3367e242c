/*
 * One loop serves both shapes of evaluation: several expressions on one row, and one expression on
 * several rows. A list that merely permutes a row's columns needs no evaluation. For such a list,
 * column_order yields the permutation and reorder_columns applies it by moves.
 */
#include "select/run/row_eval.hpp"

#include <utility>
#include <variant>

#include "select/run/eval.hpp"

namespace tabrix::query {

namespace {

// One value per item in order, `eval(item)` each; the first error ends the walk.
template <class Items, class Eval>
std::expected<std::vector<FormulaValue>, QueryError> eval_each(const Items& items, Eval eval) {
  std::vector<FormulaValue> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto v = eval(item);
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

std::optional<std::vector<std::size_t>> column_order(std::span<const BoundExpr> items, std::size_t width) {
  if (items.size() != width) return std::nullopt;
  std::vector<std::size_t> order;
  std::vector<bool> named(width, false);
  for (const BoundExpr& item : items) {
    const auto* column = std::get_if<bound::Column>(&item.node);
    // With exactly width items, each in range and none repeated, every column must appear, so no
    // final check of named is needed. For width 3, columns 2, 0, 1 give {2, 0, 1}, while 2, 0, 2
    // stops at the second 2.
    if (column == nullptr || column->index >= width || named[column->index]) return std::nullopt;
    named[column->index] = true;
    order.push_back(column->index);
  }
  return order;
}

void reorder_columns(Row& row, std::span<const std::size_t> order, std::vector<FormulaValue>& held) {
  bool same = true;
  for (std::size_t i = 0; i < order.size() && same; ++i) same = order[i] == i;
  if (same) return;
  held.resize(order.size());
  // Goes through held because writing straight into row could overwrite a value still to be read:
  // with order {1, 0}, filling row[0] first would lose its old value.
  for (std::size_t i = 0; i < order.size(); ++i) held[i] = std::move(row[order[i]]);
  for (std::size_t i = 0; i < order.size(); ++i) row[i] = std::move(held[i]);
}

std::expected<std::vector<FormulaValue>, QueryError> eval_list_over_rows(const BoundExpr& expr,
                                                                         std::span<const Row> rows,
                                                                         const formula::EvalContext& context) {
  return eval_each(rows, [&](const Row& row) { return eval_query_expr(expr, row, context); });
}

}  // namespace tabrix::query
