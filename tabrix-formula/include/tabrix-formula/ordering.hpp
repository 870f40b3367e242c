#pragma once
// Orderings and shares of lists of formula values that the summary and across-rows functions share
// with the query language: the interpolated percentile (MEDIAN, PERCENTILE), the stable merge sort
// that orders values which do not order totally (the stable order of positions by their values for
// RUNNINGTOTAL and PREVIOUS, and a query's ORDER BY over such values) and each value's percentage of
// a total (PERCENTOFTOTAL).
//
// All functions are pure and safe to call from any thread.

#include <algorithm>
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

/// Sorts `positions` stably by `before(a, b)` ("position a goes strictly before position b"), with
/// `scratch` as large: split in halves (the left one the smaller for an odd count), sort each,
/// merge taking the right-hand position only when it goes strictly before the left-hand one. The
/// comparison need not be transitive, nor a strict weak ordering: every step ends and keeps every
/// position, and the result is then fixed by this very split and merge rule, which the front
/// end's sort shares. This is the one stable sort of formula and query values that do not order
/// totally. `go_on()` is asked before each merge of at least `kMergeCheckedCount` positions; once
/// it answers false the sort stops (the positions are left permuted in no order) and returns false.
inline constexpr std::size_t kMergeCheckedCount = std::size_t{1} << 16;

template <class Before, class GoOn>
bool stable_merge_sort(std::span<std::size_t> positions, std::span<std::size_t> scratch, const Before& before,
                       const GoOn& go_on) {
  const std::size_t n = positions.size();
  if (n < 2) return true;
  const std::size_t half = n / 2;
  if (!stable_merge_sort(positions.first(half), scratch.first(half), before, go_on) ||
      !stable_merge_sort(positions.subspan(half), scratch.subspan(half), before, go_on)) {
    return false;
  }
  if (n >= kMergeCheckedCount && !go_on()) return false;
  std::copy(positions.begin(), positions.end(), scratch.begin());
  std::size_t l = 0;
  std::size_t r = half;
  std::size_t out = 0;
  while (l < half && r < n) positions[out++] = before(scratch[r], scratch[l]) ? scratch[r++] : scratch[l++];
  while (l < half) positions[out++] = scratch[l++];
  while (r < n) positions[out++] = scratch[r++];
  return true;
}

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
