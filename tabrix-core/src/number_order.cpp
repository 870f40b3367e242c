/*
 * Sorts numbers in place, or sorts their positions, with one shared routine that reads each
 * element's number through a callable. NaNs are split off first, so the comparison only ever meets
 * numbers it can order.
 */
#include "number_order.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tabrix::core {
namespace {

// `number` reads the number an element stands for.
template <class It, class Number>
void stable_sort_numbers(It first, It last, NumberOrder order, Number number) {
  // The partition must be stable too, or the NaNs would lose their order.
  const It numbers_end = std::stable_partition(first, last, [&](const auto& x) { return !std::isnan(number(x)); });
  std::stable_sort(first, numbers_end,
                   [&](const auto& a, const auto& b) { return number_sorts_before(number(a), number(b), order); });
}

}  // namespace

void sort_numbers(std::span<double> numbers, NumberOrder order) {
  stable_sort_numbers(numbers.begin(), numbers.end(), order, [](double x) { return x; });
}

std::vector<std::size_t> order_numbers(std::span<const double> numbers, NumberOrder order) {
  std::vector<std::size_t> positions(numbers.size());
  // Starting from ascending positions lets the stable sort settle ties by position: {3, NaN, 1}
  // ascending gives 2, 0, 1.
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  stable_sort_numbers(positions.begin(), positions.end(), order, [numbers](std::size_t i) { return numbers[i]; });
  return positions;
}

}  // namespace tabrix::core
