#pragma once
// Evaluating lists of bound expressions on rows, for projection, group keys and per-row
// expressions over grouped rows. Each walks its input in order and stops at the first error,
// which it returns unchanged (the values computed so far are released, nothing after it is
// evaluated); an empty input evaluates nothing.
//
// Evaluation only reads the expressions, rows and context: safe from any number of threads.

#include <expected>
#include <span>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "tabrix-query/select/records.hpp"

namespace tabrix::query {

/// Each of `exprs` on `row`, in order: one value per expression.
[[nodiscard]] std::expected<Row, QueryError> eval_list(std::span<const BoundExpr> exprs,
                                                       std::span<const FormulaValue> row,
                                                       const formula::EvalContext& context);

/// `expr` on each of `rows`, in order: one value per row.
[[nodiscard]] std::expected<std::vector<FormulaValue>, QueryError> eval_list_over_rows(
    const BoundExpr& expr, std::span<const Row> rows, const formula::EvalContext& context);

}  // namespace tabrix::query
