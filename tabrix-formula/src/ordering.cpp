#include "tabrix-formula/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tabrix::formula {
namespace {

// Whether position `right` (from the right run) goes before position `left` (from the left run).
bool ordering_right_first(std::size_t left, std::size_t right, std::span<const FormulaValue> values) {
  static const FormulaValue kBlank;
  const FormulaValue& a = left < values.size() ? values[left] : kBlank;
  const FormulaValue& b = right < values.size() ? values[right] : kBlank;
  switch (compare_formula_values(b, a)) {
    case ValueOrder::Less: return true;
    case ValueOrder::Greater: return false;
    case ValueOrder::NotComparable:
      // Empty values go after all others; two of the same emptiness keep their positions.
      if (a.is_empty() != b.is_empty()) return a.is_empty();
      break;
    case ValueOrder::Equal: break;
  }
  return right < left;
}

// Sorts `positions` (using `scratch`, of the same size) by splitting in halves, the left half
// the smaller when the count is odd.
void ordering_merge_sort(std::span<std::size_t> positions, std::span<std::size_t> scratch,
                         std::span<const FormulaValue> values) {
  const std::size_t n = positions.size();
  if (n < 2) return;
  const std::size_t half = n / 2;
  ordering_merge_sort(positions.first(half), scratch.first(half), values);
  ordering_merge_sort(positions.subspan(half), scratch.subspan(half), values);
  std::copy(positions.begin(), positions.end(), scratch.begin());
  std::size_t l = 0;
  std::size_t r = half;
  std::size_t out = 0;
  while (l < half && r < n) {
    if (ordering_right_first(scratch[l], scratch[r], values)) {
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
  std::vector<std::size_t> scratch(n);
  ordering_merge_sort(positions, scratch, values);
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
