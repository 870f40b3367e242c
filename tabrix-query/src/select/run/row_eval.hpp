#pragma once
// Evaluating lists of bound expressions on rows, for projection, group keys and per-row
// expressions over grouped rows. Each walks its input in order and stops at the first error,
// which it returns unchanged (the values computed so far are released, nothing after it is
// evaluated); an empty input evaluates nothing.
//
// Evaluation only reads the expressions, rows and context: safe from any number of threads.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// Each of `exprs` on `row`, in order: one value per expression.
[[nodiscard]] std::expected<Row, QueryError> eval_list(std::span<const BoundExpr> exprs,
                                                       std::span<const FormulaValue> row,
                                                       const formula::EvalContext& context);

/// The columns of a SELECT list that names each of a row's `width` columns once, in its order;
/// none for any other list. Projecting a row through such a list only moves its values.
[[nodiscard]] std::optional<std::vector<std::size_t>> column_order(std::span<const BoundExpr> items, std::size_t width);

/// `row` projected in place through a `column_order`; `held` is scratch of the row's width.
void reorder_columns(Row& row, std::span<const std::size_t> order, std::vector<FormulaValue>& held);

/// `expr` on each of `rows`, in order: one value per row.
[[nodiscard]] std::expected<std::vector<FormulaValue>, QueryError> eval_list_over_rows(
    const BoundExpr& expr, std::span<const Row> rows, const formula::EvalContext& context);

}  // namespace tabrix::query
