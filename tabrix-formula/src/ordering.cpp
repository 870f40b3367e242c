#include "tabrix-formula/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tabrix-formula/sort_key.hpp"

namespace tabrix::formula {
namespace {

// Whether position `a` goes strictly before position `b` under the merge rule of
// `order_rows_by_value`. `keys` holds one sort key per position: the comparison's readings of a
// value (lower-cased texts, collation weights, dates) are worked out once instead of at every one
// of the n log n comparisons, with the same answers. The merge only asks it of a right-hand
// position against a left-hand one, always the greater position, so equal values keep their order.
bool ordering_before(std::size_t a, std::size_t b, std::span<const FormulaSortKey> keys) {
  const FormulaSortKey& x = keys[a];
  const FormulaSortKey& y = keys[b];
  switch (compare_sort_keys(x, y)) {
    case ValueOrder::Less: return true;
    case ValueOrder::NotComparable:
      // Empty values go after all others.
      return y.empty && !x.empty;
    case ValueOrder::Greater:
    case ValueOrder::Equal: break;
  }
  return false;
}

}  // namespace

FormulaValue percentile_of(std::vector<double> numbers, double p) {
  if (numbers.empty()) return FormulaValue::blank();
  // NaN sorts last so that the order stays a strict weak one even if a caller breaks the contract.
  const auto before = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
  const double rank = (std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0)) * static_cast<double>(numbers.size() - 1);
  // 0 ≤ rank ≤ count − 1, so both conversions are in range.
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  // The two numbers the sorted list would hold there, found without sorting it: the one at `lo`,
  // and the least of those after it.
  const auto at_lo = numbers.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(numbers.begin(), at_lo, numbers.end(), before);
  if (lo == hi) return FormulaValue::number(*at_lo);
  const double next = *std::min_element(at_lo + 1, numbers.end(), before);
  return FormulaValue::number(*at_lo + (rank - static_cast<double>(lo)) * (next - *at_lo));
}

std::vector<std::size_t> order_rows_by_value(std::size_t n, std::span<const FormulaValue> values) {
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  if (values.empty()) return positions;
  // Positions beyond the values keep the default key, which is blank's.
  std::vector<FormulaSortKey> keys(n);
  for (std::size_t i = 0; i < std::min(n, values.size()); ++i) keys[i] = formula_sort_key(values[i]);
  std::vector<std::size_t> scratch(n);
  const std::span<const FormulaSortKey> by = keys;
  (void)stable_merge_sort(
      std::span<std::size_t>(positions), std::span<std::size_t>(scratch),
      [&](std::size_t a, std::size_t b) { return ordering_before(a, b, by); }, [] { return true; });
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
