#include "tabrix-query/select/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <expected>
#include <memory>
#include <numeric>
#include <unordered_map>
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

// The comparison forms of one sort key's values, one per row, added in row order. While every
// value is a finite number or empty the key compares as plain doubles (NaN standing for empty):
// between two finite numbers the value order is numeric, so nothing else needs to be kept for
// them. The first other value turns the doubles into full sort keys.
struct KeyForms {
  bool descending = false;
  bool numeric = true;
  std::vector<double> numbers;
  std::vector<FormulaSortKey> forms;

  void add(const FormulaValue& v) {
    if (numeric) {
      if (v.is_empty() || (v.is_number() && std::isfinite(v.as_number()))) {
        numbers.push_back(v.is_number() ? v.as_number() : std::numeric_limits<double>::quiet_NaN());
        return;
      }
      numeric = false;
      forms.reserve(numbers.capacity());
      // An empty value's key compares by its emptiness alone, so blank stands for the empty text too.
      for (const double x : numbers) {
        forms.push_back(std::isnan(x) ? FormulaSortKey{} : formula::formula_sort_key(FormulaValue::number(x)));
      }
      numbers = {};
    }
    forms.push_back(formula::formula_sort_key(v));
  }

  [[nodiscard]] std::weak_ordering compare(std::size_t a, std::size_t b) const noexcept {
    if (!numeric) return compare_for_order(forms[a], forms[b]);
    return compare_order_numbers(numbers[a], numbers[b]);
  }
};

std::vector<KeyForms> empty_key_forms(std::size_t n, std::span<const bool> descending) {
  std::vector<KeyForms> keys(descending.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    keys[k].descending = descending[k];
    keys[k].numbers.reserve(n);
  }
  return keys;
}

// The forms of `n` rows under `count` keys; `value(row, key)` gives a row's value for a key.
template <class Value>
std::vector<KeyForms> key_forms(std::size_t n, std::size_t count, std::span<const bool> descending, Value value) {
  std::vector<KeyForms> keys = empty_key_forms(n, descending.first(count));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = 0; k < count; ++k) keys[k].add(value(r, k));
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

std::weak_ordering compare_order_numbers(double x, double y) noexcept {
  const bool ex = std::isnan(x);
  const bool ey = std::isnan(y);
  if (ex || ey) return ey <=> ex;
  return x < y ? std::weak_ordering::less : y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent;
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

std::expected<void, QueryError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const BoundOrderItem> items,
                                                  const QueryEnv& env) {
  return sort_first_rows_by_keys(rows, items, rows.size(), env);
}

namespace {

// Each row's keys, evaluated once, in row and item order, straight into their comparison forms:
// the values themselves are never held; the first error ends it.
std::expected<std::vector<KeyForms>, QueryError> evaluated_key_forms(const std::vector<Row>& rows,
                                                                     std::span<const BoundOrderItem> items,
                                                                     const QueryEnv& env) {
  const formula::EvalContext context = env.eval_context();
  const auto descending = std::make_unique<bool[]>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) descending[i] = items[i].desc;
  std::vector<KeyForms> forms = empty_key_forms(rows.size(), std::span<const bool>(descending.get(), items.size()));
  EvalResult held;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) {
      if (auto ok = env.host.check_running(); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
      const FormulaValue* v = eval_borrowed(items[k].expr, rows[i], context, held);
      if (v == nullptr) return std::unexpected(std::move(held.error()));
      forms[k].add(*v);
    }
  }
  return forms;
}

// The `first` rows that come first under the strict total order `before`, in that order, at the
// front of `rows`; the others stay behind them. A bounded heap keeps the best rows seen so far,
// so choosing them costs one comparison for most rows, and only the rows chosen and the rows
// they displace move.
template <class Before>
void move_first_rows_to_front(std::vector<Row>& rows, std::size_t first, Before before) {
  std::vector<std::size_t> best;
  best.reserve(first);
  for (std::size_t r = 0; r < rows.size() && first > 0; ++r) {
    if (best.size() < first) {
      best.push_back(r);
      std::push_heap(best.begin(), best.end(), before);
    } else if (before(r, best.front())) {
      std::pop_heap(best.begin(), best.end(), before);
      best.back() = r;
      std::push_heap(best.begin(), best.end(), before);
    }
  }
  std::sort_heap(best.begin(), best.end(), before);
  // Where each displaced row went, and which row each changed place holds.
  std::unordered_map<std::size_t, std::size_t> now_at;
  std::unordered_map<std::size_t, std::size_t> holds;
  for (std::size_t i = 0; i < best.size(); ++i) {
    const std::size_t chosen = best[i];
    const auto moved = now_at.find(chosen);
    const std::size_t from = moved == now_at.end() ? chosen : moved->second;
    if (from == i) continue;
    const auto held_here = holds.find(i);
    const std::size_t here = held_here == holds.end() ? i : held_here->second;
    std::swap(rows[i], rows[from]);
    now_at[here] = from;
    holds[from] = here;
  }
}

}  // namespace

std::expected<void, QueryError> sort_first_rows_by_keys(std::vector<Row>& rows, std::span<const BoundOrderItem> items,
                                                        std::size_t first, const QueryEnv& env) {
  if (items.empty()) return {};
  auto evaluated = evaluated_key_forms(rows, items, env);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  if (rows.size() < 2) return {};
  const std::vector<KeyForms>& forms = *evaluated;
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::weak_ordering c = compare_forms(forms, a, b);
    return c != 0 ? c < 0 : a < b;
  };
  // Keys that are all blanks or finite numbers order totally (blanks first, then by value), so a
  // choice of the first rows gives exactly the rows and order of the full stable sort.
  if (first < rows.size() && std::ranges::all_of(forms, &KeyForms::numeric)) {
    move_first_rows_to_front(rows, first, before);
    return {};
  }
  const auto order = stable_positions(rows.size(), before, [&] { return env.host.check_running(); });
  if (!order) return std::unexpected(order.error());
  apply_order(rows, *order);
  return {};
}

}  // namespace tabrix::query
