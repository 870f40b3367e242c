#pragma once
// Orderings and shares of lists of formula values that the summary and across-rows functions share
// with the query language: the interpolated percentile (MEDIAN, PERCENTILE), the stable order of
// positions by their values (RUNNINGTOTAL, PREVIOUS) and each value's percentage of a total
// (PERCENTOFTOTAL).
//
// All functions are pure and safe to call from any thread.

#include <cstddef>
#include <span>
#include <vector>

#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

/// The percentile `p` (0 to 1) of `numbers` (finite; taken over and sorted in place), interpolated
/// linearly between the two neighbours of rank p × (count − 1): the median for p = 0.5, the
/// smallest for 0 and the largest for 1. Blank when there are no numbers. A `p` outside 0…1 is
/// taken as the nearer end, NaN as 0.
[[nodiscard]] FormulaValue percentile_of(std::vector<double> numbers, double p);

/// The positions 0 … n − 1 ordered by their values: the value of a position is `values[position]`,
/// blank beyond the list. Non-empty values come first in ascending order of
/// `compare_formula_values`, then the empty ones; equal values keep ascending position order.
/// That comparison is no strict weak ordering (a numeric text equals a number and sorts among
/// texts), so this is a stable merge sort whose result is fixed by its merge rule alone, as the
/// front end computes it, never a library sort. With no values the positions stay in order.
[[nodiscard]] std::vector<std::size_t> order_rows_by_value(std::size_t n, std::span<const FormulaValue> values);

/// Each value's number reading as a percentage of `total`: r / total × 100, position for
/// position; blank where a value has no number reading, where `total` is 0 and where the
/// percentage is not finite.
[[nodiscard]] std::vector<FormulaValue> percent_of_total_values(std::span<const FormulaValue> values, double total);

}  // namespace tabrix::formula
