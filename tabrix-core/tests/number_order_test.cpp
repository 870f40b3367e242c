// The formula language's number order: stable, both directions, and NaN kept out of the way of a
// library sort that would otherwise leave numbers unsorted.
#include "number_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tabrix::core {
namespace {

// A quiet NaN told apart from others by its payload, so that tests can see where each one went.
double nan_with(std::uint64_t payload) { return std::bit_cast<double>(0x7FF8'0000'0000'0000ULL | payload); }

// Every number written out so that -0 and each NaN's payload show.
std::string shown(std::span<const double> numbers) {
  std::string out;
  for (const double x : numbers) {
    if (!out.empty()) out += ' ';
    if (std::isnan(x)) {
      out += "NaN" + std::to_string(std::bit_cast<std::uint64_t>(x) & 0xFFFF);
    } else {
      out += (std::signbit(x) && x == 0 ? "-0" : std::to_string(static_cast<long long>(x)));
    }
  }
  return out;
}

TEST(NumberOrder, SortsStablyInEitherDirection) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> numbers;
    NumberOrder order;
    std::string sorted;
    std::vector<std::size_t> positions;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2, 1}, NumberOrder::Ascending, "1 1 2 3", {1, 3, 2, 0}},
      {{3, 1, 2, 1}, NumberOrder::Descending, "3 2 1 1", {0, 2, 1, 3}},
      {{2, -0.0, 0, 1}, NumberOrder::Ascending, "-0 0 1 2", {1, 2, 3, 0}},
      {{0, 2, -0.0}, NumberOrder::Descending, "2 0 -0", {1, 0, 2}},
      {{}, NumberOrder::Ascending, "", {}},
      // NaN is no number: the numbers sort around it as if it were not there, and every NaN goes
      // last in the order it came. A stable sort handed the bare comparison leaves 3 before 1 here.
      {{3, nan_with(1), 1, -0.0, nan_with(2), 0, 2}, NumberOrder::Ascending, "-0 0 1 2 3 NaN1 NaN2",
       {3, 5, 2, 6, 0, 1, 4}},
      {{3, nan_with(1), 1, -0.0, nan_with(2), 0, 2}, NumberOrder::Descending, "3 2 1 -0 0 NaN1 NaN2",
       {0, 6, 2, 3, 5, 1, 4}},
      {{nan_with(5), nan_with(4), nan_with(3)}, NumberOrder::Descending, "NaN5 NaN4 NaN3", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<double> numbers = c.numbers;
    sort_numbers(numbers, c.order);
    EXPECT_EQ(shown(numbers), c.sorted) << shown(c.numbers);
    EXPECT_EQ(order_numbers(c.numbers, c.order), c.positions) << shown(c.numbers);
  }
  std::vector<double> with_infinities = {inf, 1, -inf, nan_with(7), 0};
  sort_numbers(with_infinities);  // ascending unless asked otherwise
  EXPECT_EQ(with_infinities[0], -inf);
  EXPECT_EQ(with_infinities[3], inf);
  EXPECT_TRUE(std::isnan(with_infinities[4]));
}

// A long list with NaNs scattered through it, against the same numbers sorted without them: the
// library sort's larger paths (merging, not only insertion) see the NaN-free part only.
TEST(NumberOrder, ALongListWithNaNsSortsItsNumbersAsIfTheNaNsWereNotThere) {
  std::vector<double> numbers;
  std::vector<double> without_nan;
  std::uint64_t state = 12345;
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    if (state >> 60 == 0) {
      numbers.push_back(nan_with(static_cast<std::uint64_t>(i)));
      continue;
    }
    const double x = static_cast<double>(static_cast<std::int64_t>(state >> 40) % 1000) - 500;
    numbers.push_back(x);
    without_nan.push_back(x);
  }
  std::vector<double> sorted = numbers;
  sort_numbers(sorted, NumberOrder::Descending);
  std::sort(without_nan.begin(), without_nan.end(), std::greater<>());
  ASSERT_LT(without_nan.size(), numbers.size());
  EXPECT_TRUE(std::equal(without_nan.begin(), without_nan.end(), sorted.begin()));
  std::uint64_t last_payload = 0;
  for (std::size_t i = without_nan.size(); i < sorted.size(); ++i) {
    ASSERT_TRUE(std::isnan(sorted[i]));
    const std::uint64_t payload = std::bit_cast<std::uint64_t>(sorted[i]) & 0xFFFF;
    EXPECT_TRUE(i == without_nan.size() || payload > last_payload);
    last_payload = payload;
  }
}

}  // namespace
}  // namespace tabrix::core
