#pragma once
// The across-rows functions RANK, RUNNINGTOTAL, PREVIOUS and PERCENTOFTOTAL: each takes the values
// of one expression at every position of a list (a visual's axis, the rows of a result) and gives
// one value per position.
//
// The evaluator computes them for window nodes over the positions of the context's
// `AcrossRowsScope` (compiled.hpp), once per scope and node; the query planner calls
// `across_rows_values` directly with the values it computed for a result's rows. Pure functions:
// safe from any thread.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

/// One value per position of `values`, by the function `name` (any ASCII letter case):
/// - RUNNINGTOTAL: the sum of the number readings up to and including the position, taking the
///   positions in the order of `order` (a stable ascending order by `compare_formula_values`,
///   empty values last; list order without `order`).
/// - PREVIOUS: the value of the position just before in that order; blank for the first.
/// - RANK: a dense rank of the number readings, largest first unless `direction` is a text whose
///   lower case is "asc"; blank for a value without a reading.
/// - PERCENTOFTOTAL: the reading as a percentage of the sum of all readings; blank without a
///   reading or when the sum is 0.
/// Any other name gives blank at every position. An order list shorter than `values` counts its
/// missing positions as blank.
[[nodiscard]] std::vector<FormulaValue> across_rows_values(std::string_view name, std::span<const FormulaValue> values,
                                                           std::optional<std::span<const FormulaValue>> order,
                                                           const std::optional<FormulaValue>& direction);

/// `across_rows_values` with one more element at the end, the total element that a position at or
/// past the end reads: for "RUNNINGTOTAL" (exactly so written) the sum of all number readings,
/// blank for every other name.
[[nodiscard]] std::vector<FormulaValue> across_rows_results(std::string_view name, std::span<const FormulaValue> values,
                                                            const std::optional<FormulaValue>& direction,
                                                            std::optional<std::span<const FormulaValue>> order);

}  // namespace tabrix::formula
