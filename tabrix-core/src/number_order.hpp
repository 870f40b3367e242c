#pragma once
// The order in which the formula language sorts numbers (its across-rows functions sort a
// column's numbers), as the front end's scripting engine does: ascending or descending by `<`,
// stable, with pairs that cannot be ordered left as they came.
//
// That comparison is no strict weak ordering once NaN is in the list: NaN is "equal" to every
// number while the numbers are not equal to each other, and a library sort handed it may leave
// numbers out of order (or worse). The sorts here take the NaNs out first, keeping their order,
// sort the numbers, and put the NaNs after them.
//
// Pure functions, safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tabrix::core {

enum class NumberOrder : std::uint8_t { Ascending, Descending };

/// Whether `a` sorts before `b`: a < b ascending, a > b descending. False both ways for equal
/// numbers, 0 and -0, and any pair with a NaN. Never hand it to a sort over numbers that may hold
/// NaN; `sort_numbers` and `order_numbers` do the sorting.
[[nodiscard]] constexpr bool number_sorts_before(double a, double b, NumberOrder order = NumberOrder::Ascending) noexcept {
  return order == NumberOrder::Ascending ? a < b : a > b;
}

/// Sorts `numbers` in place by `number_sorts_before`, stably (so -0 and 0 keep their order), with
/// every NaN after all other numbers, in the order the NaNs came.
void sort_numbers(std::span<double> numbers, NumberOrder order = NumberOrder::Ascending);

/// The positions 0 … n − 1 of `numbers` in the order `sort_numbers` puts their numbers: equal
/// numbers in ascending position, NaNs last in ascending position.
[[nodiscard]] std::vector<std::size_t> order_numbers(std::span<const double> numbers,
                                                     NumberOrder order = NumberOrder::Ascending);

}  // namespace tabrix::core
