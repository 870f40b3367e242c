/*
 * Computes functions whose result in one row depends on other rows: running sums, the preceding
 * value, dense ranks and shares of a total. Plain list functions do the arithmetic on values
 * already evaluated, and `evaluate_window` feeds them from a formula's window node. With a scope,
 * it evaluates the argument at every position, computes the whole list once, stores it in the
 * scope's cache under the window's id and picks the current position's entry. Without a scope, the
 * row at hand is treated as a list of one.
 */
#include "tabrix-formula/across_rows.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/ordering.hpp"
#include "window_eval.hpp"

namespace tabrix::formula {
namespace {

// Adds in list order and skips values with no number reading, so an empty list gives 0.
double across_rows_reading_sum(std::span<const FormulaValue> values) {
  double total = 0;
  for (const FormulaValue& v : values)
    if (auto x = number_reading(v)) total += *x;
  return total;
}

// A dense rank: equal readings share a rank and the next distinct reading takes the next one.
std::vector<FormulaValue> across_rows_rank(std::span<const FormulaValue> values,
                                           const std::optional<FormulaValue>& direction) {
  // An absent direction, or anything but the text "asc" in some letter case, ranks from the
  // largest down.
  const bool ascending = direction && direction->is_text() && core::lower_case(direction->as_text()) == "asc";
  std::vector<std::optional<double>> readings;
  readings.reserve(values.size());
  std::vector<double> distinct;
  for (const FormulaValue& v : values) {
    readings.push_back(number_reading(v));
    if (readings.back()) distinct.push_back(*readings.back());
  }
  // Readings are finite, so plain numeric order is a strict weak order; 0 and -0 are one.
  if (ascending) {
    std::sort(distinct.begin(), distinct.end());
  } else {
    std::sort(distinct.begin(), distinct.end(), std::greater<>());
  }
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<FormulaValue> out(values.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    // A value without a number reading stays blank and uses up no rank.
    if (!readings[i]) continue;
    // The search must use the same order as the sort above. Descending, 10, 30, 30, 20 leaves 30,
    // 20, 10 in `distinct` and gives the ranks 3, 1, 1, 2.
    auto at = ascending ? std::lower_bound(distinct.begin(), distinct.end(), *readings[i])
                        : std::lower_bound(distinct.begin(), distinct.end(), *readings[i], std::greater<>());
    out[i] = FormulaValue::number(static_cast<double>(at - distinct.begin() + 1));
  }
  return out;
}

}  // namespace

// Gives one value per input position, in input order; an unknown name gives blanks. `order`
// matters only to RUNNINGTOTAL and PREVIOUS, `direction` only to RANK.
std::vector<FormulaValue> across_rows_values(std::string_view name, std::span<const FormulaValue> values,
                                             std::optional<std::span<const FormulaValue>> order,
                                             const std::optional<FormulaValue>& direction) {
  const std::size_t n = values.size();
  if (core::equal_ignoring_ascii_case(name, "RUNNINGTOTAL")) {
    std::vector<FormulaValue> out(n);
    double sum = 0;
    // Sums in sorted order but writes back to the original position: values 5, 7, 2 with orders 3,
    // 1, 2 give 14, 7, 9. Without an order the list order stands.
    for (std::size_t position : order_rows_by_value(n, order.value_or(std::span<const FormulaValue>()))) {
      // A value with no number reading repeats the sum so far instead of going blank.
      if (auto x = number_reading(values[position])) sum += *x;
      out[position] = FormulaValue::number(sum);
    }
    return out;
  }
  if (core::equal_ignoring_ascii_case(name, "PREVIOUS")) {
    std::vector<FormulaValue> out(n);
    const std::vector<std::size_t> positions = order_rows_by_value(n, order.value_or(std::span<const FormulaValue>()));
    // Starts at 1 because the first position in sorted order has no predecessor and stays blank.
    // The value is copied as it is, not as its number reading.
    for (std::size_t j = 1; j < positions.size(); ++j) out[positions[j]] = values[positions[j - 1]];
    return out;
  }
  if (core::equal_ignoring_ascii_case(name, "RANK")) return across_rows_rank(values, direction);
  if (core::equal_ignoring_ascii_case(name, "PERCENTOFTOTAL")) {
    return percent_of_total_values(values, across_rows_reading_sum(values));
  }
  return std::vector<FormulaValue>(n);
}

// Appends one entry after the n positions: the full sum for RUNNINGTOTAL, otherwise blank. The
// result is therefore never empty, which `evaluate_window` relies on when it indexes. `direction`
// comes before `order` here, the reverse of `across_rows_values`.
std::vector<FormulaValue> across_rows_results(std::string_view name, std::span<const FormulaValue> values,
                                              const std::optional<FormulaValue>& direction,
                                              std::optional<std::span<const FormulaValue>> order) {
  std::vector<FormulaValue> out = across_rows_values(name, values, order, direction);
  out.push_back(name == "RUNNINGTOTAL" ? FormulaValue::number(across_rows_reading_sum(values))
                                       : FormulaValue::blank());
  return out;
}

namespace detail {

FormulaValue evaluate_window(const compiled::Window& window, const RowContext& context, const RowContext* enclosing,
                             const SubEvaluator& sub) {
  if (!window.argument) {
    std::fprintf(stderr, "formula evaluator: a window node without an argument\n");
    std::abort();
  }
  const std::optional<FormulaValue> direction = FormulaValue::text(window.descending ? "desc" : "asc");
  const AcrossRowsScope* scope = context.across_rows_scope();
  if (scope == nullptr) {
    const FormulaValue value = sub.evaluate(*window.argument, context, enclosing);
    // Entry 0 is the row itself, not the appended one: RUNNINGTOTAL gives the row's own number,
    // PREVIOUS blank.
    if (!window.order) return across_rows_results(window.function, {&value, 1}, direction, std::nullopt)[0];
    const FormulaValue order = sub.evaluate(*window.order, context, enclosing);
    return across_rows_results(window.function, {&value, 1}, direction, std::span<const FormulaValue>(&order, 1))[0];
  }

  AcrossRowsScope::ResultList list;
  if (auto cached = scope->result_cache().find(window.id); cached != scope->result_cache().end()) {
    list = cached->second;
  } else {
    // The cache is not held while the positions are evaluated: each position's context is the
    // scope's own, and the cache is asked for again to store the result.
    const std::uint64_t n = scope->position_count();
    std::vector<FormulaValue> values;
    std::vector<FormulaValue> orders;
    for (std::uint64_t i = 0; i < n; ++i) {
      // `values` and `orders` line up with the positions only if the callback runs exactly once
      // for each `i`, in ascending order.
      scope->evaluate_at(i, [&](const RowContext& position) {
        values.push_back(sub.evaluate(*window.argument, position, nullptr));
        if (window.order) orders.push_back(sub.evaluate(*window.order, position, nullptr));
      });
    }
    std::optional<std::span<const FormulaValue>> order;
    if (window.order) order = std::span<const FormulaValue>(orders);
    list = std::make_shared<const std::vector<FormulaValue>>(across_rows_results(window.function, values, direction, order));
    scope->result_cache().insert_or_assign(window.id, list);
  }
  const std::uint64_t k = scope->current_position();
  // With 3 positions the list has 4 entries: 0 to 2 read their own row, and a current position of
  // 3 or more reads the appended entry.
  return (*list)[std::min<std::uint64_t>(k, list->size() - 1)];
}

}  // namespace detail
}  // namespace tabrix::formula
