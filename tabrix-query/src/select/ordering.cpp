#include "tabrix-query/select/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <expected>
#include <memory>
#include <numeric>
#include <utility>

#include "tabrix-query/select/eval.hpp"
#include "tabrix-query/select/rows.hpp"

namespace tabrix::query {

using formula::FormulaSortKey;
using formula::FormulaValue;
using formula::ValueOrder;

namespace {

std::weak_ordering order_of(ValueOrder c) {
  switch (c) {
    case ValueOrder::Less:
      return std::weak_ordering::less;
    case ValueOrder::Greater:
      return std::weak_ordering::greater;
    case ValueOrder::Equal:
    case ValueOrder::NotComparable:
      break;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering directed(std::weak_ordering c, bool descending) { return descending ? 0 <=> c : c; }

// Runs this short are sorted by insertion before merging; both passes take the right-hand
// element only when it is strictly before, which keeps equal elements in input order whatever
// the comparison does elsewhere.
constexpr std::size_t kInsertionRun = 20;

// A stable sort of 0 … n − 1 by `before(a, b)` ("a strictly before b"). Needs no transitivity:
// every step only moves an element past ones it is strictly before, and each pass ends.
// `between_passes` is asked before each merge pass; its error ends the sort.
template <class Before, class Check>
std::expected<std::vector<std::size_t>, QueryError> stable_positions(std::size_t n, Before before,
                                                                     Check between_passes) {
  std::vector<std::size_t> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = i;
  for (std::size_t start = 0; start < n; start += kInsertionRun) {
    const std::size_t end = std::min(n, start + kInsertionRun);
    for (std::size_t i = start + 1; i < end; ++i) {
      const std::size_t moving = pos[i];
      std::size_t j = i;
      while (j > start && before(moving, pos[j - 1])) {
        pos[j] = pos[j - 1];
        --j;
      }
      pos[j] = moving;
    }
  }
  std::vector<std::size_t> scratch(n);
  for (std::size_t width = kInsertionRun; width < n; width *= 2) {
    if (auto ok = between_passes(); !ok) return std::unexpected(std::move(ok.error()));
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t l = lo;
      std::size_t r = mid;
      std::size_t out = lo;
      while (l < mid && r < hi) scratch[out++] = before(pos[r], pos[l]) ? pos[r++] : pos[l++];
      while (l < mid) scratch[out++] = pos[l++];
      while (r < hi) scratch[out++] = pos[r++];
    }
    pos.swap(scratch);
  }
  return pos;
}

// The comparison forms of one sort key's values, one per row. A key whose values are all finite
// numbers or empty compares as plain doubles (NaN standing for empty): between two finite
// numbers the value order is numeric, so nothing else needs to be kept for them.
struct KeyForms {
  bool descending = false;
  bool numeric = true;
  std::vector<double> numbers;
  std::vector<FormulaSortKey> forms;

  [[nodiscard]] std::weak_ordering compare(std::size_t a, std::size_t b) const noexcept {
    if (!numeric) return compare_for_order(forms[a], forms[b]);
    const double x = numbers[a];
    const double y = numbers[b];
    const bool ex = std::isnan(x);
    const bool ey = std::isnan(y);
    if (ex || ey) return ey <=> ex;
    return x < y ? std::weak_ordering::less : y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
};

// The forms of `n` rows under `count` keys; `value(row, key)` gives a row's value for a key.
template <class Value>
std::vector<KeyForms> key_forms(std::size_t n, std::size_t count, std::span<const bool> descending, Value value) {
  std::vector<KeyForms> keys(count);
  for (std::size_t k = 0; k < count; ++k) {
    KeyForms& f = keys[k];
    f.descending = descending[k];
    for (std::size_t r = 0; r < n && f.numeric; ++r) {
      const FormulaValue& v = value(r, k);
      f.numeric = v.is_empty() || (v.is_number() && std::isfinite(v.as_number()));
    }
    if (f.numeric) {
      f.numbers.reserve(n);
      for (std::size_t r = 0; r < n; ++r) {
        const FormulaValue& v = value(r, k);
        f.numbers.push_back(v.is_number() ? v.as_number() : std::numeric_limits<double>::quiet_NaN());
      }
    } else {
      f.forms.reserve(n);
      for (std::size_t r = 0; r < n; ++r) f.forms.push_back(formula::formula_sort_key(value(r, k)));
    }
  }
  return keys;
}

// Rows a and b under the directed keys.
std::weak_ordering compare_forms(const std::vector<KeyForms>& keys, std::size_t a, std::size_t b) {
  for (const KeyForms& f : keys) {
    const std::weak_ordering c = directed(f.compare(a, b), f.descending);
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

std::expected<void, QueryError> no_check() { return {}; }

template <class T, class P>
void apply_order(std::vector<T>& items, const std::vector<P>& order) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const P p : order) sorted.push_back(std::move(items[static_cast<std::size_t>(p)]));
  items.swap(sorted);
}

}  // namespace

std::weak_ordering compare_for_order(const FormulaValue& a, const FormulaValue& b) {
  const bool ea = a.is_empty();
  const bool eb = b.is_empty();
  if (ea || eb) return eb <=> ea;
  return order_of(formula::compare_formula_values(a, b));
}

std::weak_ordering compare_for_order(const FormulaSortKey& a, const FormulaSortKey& b) noexcept {
  if (a.empty || b.empty) return b.empty <=> a.empty;
  return order_of(formula::compare_sort_keys(a, b));
}

void sort_rows_by_columns(std::vector<Row>& rows, std::span<const OrderKey> keys) {
  if (keys.empty() || rows.size() < 2) return;
  const auto descending = std::make_unique<bool[]>(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) descending[i] = keys[i].desc;
  const auto forms = key_forms(rows.size(), keys.size(), std::span<const bool>(descending.get(), keys.size()),
                               [&](std::size_t r, std::size_t k) -> const FormulaValue& { return rows[r][keys[k].column]; });
  const auto order = stable_positions(
      rows.size(), [&](std::size_t a, std::size_t b) { return compare_forms(forms, a, b) < 0; }, no_check);
  apply_order(rows, *order);
}

std::weak_ordering compare_order_keys(const KeyedRow& a, const KeyedRow& b, std::span<const bool> descending) {
  const std::size_t n = std::min({a.keys.size(), b.keys.size(), descending.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::weak_ordering c = directed(compare_for_order(a.keys[i], b.keys[i]), descending[i]);
    if (c != 0) return c;
  }
  return a.position <=> b.position;
}

namespace {

// The keyed rows' positions in `compare_order_keys` order; `check` runs between merge passes.
template <class Check>
std::expected<std::vector<std::uint64_t>, QueryError> order_keyed(std::span<const KeyedRow> rows,
                                                                   std::span<const bool> descending, Check check) {
  std::size_t width = descending.size();
  for (const KeyedRow& r : rows) width = std::min(width, r.keys.size());
  const auto forms = key_forms(rows.size(), width, descending,
                               [&](std::size_t r, std::size_t k) -> const FormulaValue& { return rows[r].keys[k]; });
  const auto order = stable_positions(
      rows.size(),
      [&](std::size_t a, std::size_t b) {
        const std::weak_ordering c = compare_forms(forms, a, b);
        return c != 0 ? c < 0 : rows[a].position < rows[b].position;
      },
      check);
  if (!order) return std::unexpected(order.error());
  std::vector<std::uint64_t> out;
  out.reserve(order->size());
  for (const std::size_t p : *order) out.push_back(rows[p].position);
  return out;
}

}  // namespace

std::vector<std::uint64_t> order_keyed_rows(std::span<const KeyedRow> rows, std::span<const bool> descending) {
  return *order_keyed(rows, descending, no_check);
}

namespace {

// Each row's keys, evaluated once, in row and item order, held flat (row r's keys start at
// r × items) so that a million rows cost one allocation rather than one each; the first error
// ends it.
std::expected<std::vector<FormulaValue>, QueryError> key_values(const std::vector<Row>& rows,
                                                                std::span<const BoundOrderItem> items,
                                                                const QueryEnv& env) {
  const formula::EvalContext context = env.eval_context();
  std::vector<FormulaValue> keys;
  keys.reserve(rows.size() * items.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) {
      if (auto ok = env.host.check_running(); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (const BoundOrderItem& item : items) {
      auto v = eval_query_expr(item.expr, rows[i], context);
      if (!v) return std::unexpected(std::move(v.error()));
      keys.push_back(std::move(*v));
    }
  }
  return keys;
}

}  // namespace

std::expected<void, QueryError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const BoundOrderItem> items,
                                                  const QueryEnv& env) {
  return sort_first_rows_by_keys(rows, items, rows.size(), env);
}

std::expected<void, QueryError> sort_first_rows_by_keys(std::vector<Row>& rows, std::span<const BoundOrderItem> items,
                                                        std::size_t first, const QueryEnv& env) {
  if (items.empty()) return {};
  auto values = key_values(rows, items, env);
  if (!values) return std::unexpected(std::move(values.error()));
  if (rows.size() < 2) return {};
  const auto descending = std::make_unique<bool[]>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) descending[i] = items[i].desc;
  const std::size_t count = items.size();
  const auto forms = key_forms(rows.size(), count, std::span<const bool>(descending.get(), count),
                               [&](std::size_t r, std::size_t k) -> const FormulaValue& { return (*values)[r * count + k]; });
  values->clear();
  values->shrink_to_fit();
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::weak_ordering c = compare_forms(forms, a, b);
    return c != 0 ? c < 0 : a < b;
  };
  // Keys that are all blanks or finite numbers order totally (blanks first, then by value), so a
  // partial selection of the first rows gives exactly the rows and order of the full stable sort.
  if (first < rows.size() && std::ranges::all_of(forms, &KeyForms::numeric)) {
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(first), order.end(), before);
    apply_order(rows, order);
    return {};
  }
  const auto order = stable_positions(rows.size(), before, [&] { return env.host.check_running(); });
  if (!order) return std::unexpected(order.error());
  apply_order(rows, *order);
  return {};
}

}  // namespace tabrix::query
