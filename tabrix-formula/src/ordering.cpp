#include "tabrix-formula/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tabrix-formula/sort_key.hpp"

namespace tabrix::formula {
namespace {

// Whether position `right` (from the right run) goes before position `left` (from the left run).
// `keys` holds one sort key per position: the comparison's readings of a value (lower-cased
// texts, collation weights, dates) are worked out once instead of at every one of the n log n
// comparisons, with the same answers.
bool ordering_right_first(std::size_t left, std::size_t right, std::span<const FormulaSortKey> keys) {
  const FormulaSortKey& a = keys[left];
  const FormulaSortKey& b = keys[right];
  switch (compare_sort_keys(b, a)) {
    case ValueOrder::Less: return true;
    case ValueOrder::Greater: return false;
    case ValueOrder::NotComparable:
      // Empty values go after all others; two of the same emptiness keep their positions.
      if (a.empty != b.empty) return a.empty;
      break;
    case ValueOrder::Equal: break;
  }
  return right < left;
}

// Sorts `positions` (using `scratch`, of the same size) by splitting in halves, the left half
// the smaller when the count is odd. The comparison is not transitive, so the result depends on
// this very split, which the front end's sort shares.
void ordering_merge_sort(std::span<std::size_t> positions, std::span<std::size_t> scratch,
                         std::span<const FormulaSortKey> keys) {
  const std::size_t n = positions.size();
  if (n < 2) return;
  const std::size_t half = n / 2;
  ordering_merge_sort(positions.first(half), scratch.first(half), keys);
  ordering_merge_sort(positions.subspan(half), scratch.subspan(half), keys);
  std::copy(positions.begin(), positions.end(), scratch.begin());
  std::size_t l = 0;
  std::size_t r = half;
  std::size_t out = 0;
  while (l < half && r < n) {
    if (ordering_right_first(scratch[l], scratch[r], keys)) {
      positions[out++] = scratch[r++];
    } else {
      positions[out++] = scratch[l++];
    }
  }
  while (l < half) positions[out++] = scratch[l++];
  while (r < n) positions[out++] = scratch[r++];
}

}  // namespace

FormulaValue percentile_of(std::vector<double> numbers, double p) {
  if (numbers.empty()) return FormulaValue::blank();
  // NaN sorts last so that the order stays a strict weak one even if a caller breaks the contract.
  std::sort(numbers.begin(), numbers.end(),
            [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
  const double rank = (std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0)) * static_cast<double>(numbers.size() - 1);
  // 0 ≤ rank ≤ count − 1, so both conversions are in range.
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  if (lo == hi) return FormulaValue::number(numbers[lo]);
  return FormulaValue::number(numbers[lo] + (rank - static_cast<double>(lo)) * (numbers[hi] - numbers[lo]));
}

std::vector<std::size_t> order_rows_by_value(std::size_t n, std::span<const FormulaValue> values) {
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  if (values.empty()) return positions;
  // Positions beyond the values keep the default key, which is blank's.
  std::vector<FormulaSortKey> keys(n);
  for (std::size_t i = 0; i < std::min(n, values.size()); ++i) keys[i] = formula_sort_key(values[i]);
  std::vector<std::size_t> scratch(n);
  ordering_merge_sort(positions, scratch, keys);
  return positions;
}

std::vector<FormulaValue> percent_of_total_values(std::span<const FormulaValue> values, double total) {
  std::vector<FormulaValue> out;
  out.reserve(values.size());
  for (const FormulaValue& value : values) {
    const auto r = number_reading(value);
    const double share = r && total != 0 ? *r / total * 100 : std::numeric_limits<double>::quiet_NaN();
    out.push_back(std::isfinite(share) ? FormulaValue::number(share) : FormulaValue::blank());
  }
  return out;
}

}  // namespace tabrix::formula
