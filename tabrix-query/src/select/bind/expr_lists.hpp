#pragma once
// Small constructions over bound expressions that join planning, IN lists and index conditions
// share: the AND chain of an ON clause's leftover conditions, the index keys of an IN list of
// constants, and constants made from a list variable's values.
//
// All functions are pure and safe to call from any thread on data the caller owns.

#include <optional>
#include <span>
#include <vector>

#include "tabrix-query/select/bind/bound_expr.hpp"

namespace tabrix::query {

/// `first` AND-ed with each of `rest` in order, the chain so far always on the left:
/// (c1, [c2, c3]) gives ((c1 AND c2) AND c3); with no `rest`, `first` itself.
[[nodiscard]] BoundExpr join_with_and(BoundExpr first, std::vector<BoundExpr> rest);

/// One constant per value, in order.
[[nodiscard]] std::vector<BoundExpr> values_to_literals(std::vector<FormulaValue> values);

}  // namespace tabrix::query
