#include "tabrix-query/select/ordering.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <expected>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "tabrix-query/select/eval.hpp"
#include "tabrix-query/select/row_eval.hpp"
#include "tabrix-query/select/row_keys.hpp"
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

// The comparison forms of one sort key's values, one per row, added in row order, each in the
// cheapest form that still answers exactly as `compare_for_order`:
// - Numbers: while every value is a finite number or empty, plain doubles (NaN standing for
//   empty); between two finite numbers the value order is numeric, so nothing else is kept.
// - Distinct: from the first other value on, each row holds the number of its distinct value
//   (0 for empty) and each distinct value's sort key is made once: a million rows over ten
//   thousand words make ten thousand keys, not a million.
// - Ranks: `finish` turns the distinct numbers into ranks where the distinct values order
//   totally (see `total_order_of`); equal ranks are exactly the values that compare equal.
// Numbers and Ranks are strict weak orders, so a row's place under them is the same whatever
// stable sort finds it, and they reduce to one 64-bit word per row (`word`).
struct KeyForms {
  enum class Form : std::uint8_t { Numbers, Distinct, Ranks };

  bool descending = false;
  Form form = Form::Numbers;
  std::vector<double> numbers;
  /// Distinct: the number of each row's value in `keys`; Ranks: its rank (0 for empty).
  std::vector<std::uint32_t> ids;
  /// Distinct: the sort key of each distinct value; the first is the empty key.
  std::vector<FormulaSortKey> keys;
  /// The bytes that tell distinct values apart (`identity`), numbered as in `keys` less one.
  KeyIds seen;
  std::string scratch;

  void add(const FormulaValue& v) {
    if (form == Form::Numbers) {
      if (v.is_empty() || (v.is_number() && std::isfinite(v.as_number()))) {
        numbers.push_back(v.is_number() ? v.as_number() : std::numeric_limits<double>::quiet_NaN());
        return;
      }
      form = Form::Distinct;
      keys.emplace_back();
      ids.reserve(numbers.capacity());
      for (const double x : numbers) ids.push_back(std::isnan(x) ? 0 : distinct_id(FormulaValue::number(x)));
      numbers = {};
    }
    ids.push_back(distinct_id(v));
  }

  // Equal bytes for values that are the same value, so that they share one sort key.
  void identity(const FormulaValue& v) {
    scratch.clear();
    if (v.is_number()) {
      const double x = v.as_number();
      char bytes[sizeof x];
      std::memcpy(bytes, &x, sizeof x);
      scratch += 'n';
      scratch.append(bytes, sizeof bytes);
    } else if (v.is_boolean()) {
      scratch += v.as_boolean() ? "b1" : "b0";
    } else {
      scratch += 't';
      scratch += v.as_text();
    }
  }

  std::uint32_t distinct_id(const FormulaValue& v) {
    // An empty value's key compares by its emptiness alone, so blank stands for the empty text too.
    if (v.is_empty()) return 0;
    identity(v);
    const auto [id, added] = seen.add(scratch);
    if (added) keys.push_back(formula::formula_sort_key(v));
    return id + 1;
  }

  void finish();

  [[nodiscard]] bool total() const noexcept { return form != Form::Distinct; }

  [[nodiscard]] std::weak_ordering compare(std::size_t a, std::size_t b) const noexcept {
    switch (form) {
      case Form::Numbers:
        return compare_order_numbers(numbers[a], numbers[b]);
      case Form::Ranks:
        return ids[a] <=> ids[b];
      case Form::Distinct:
        break;
    }
    return compare_for_order(keys[ids[a]], keys[ids[b]]);
  }

  /// A word per row whose unsigned order is the directed order of the rows (`total()` only).
  [[nodiscard]] std::uint64_t word(std::size_t r) const noexcept {
    std::uint64_t w = 0;
    if (form == Form::Ranks) {
      w = ids[r];
    } else if (const double x = numbers[r]; !std::isnan(x)) {
      // The bits of a double ordered as unsigned words: negatives reversed below the positives,
      // both zeros alike, and every finite number above 0, which empty takes.
      const double y = x == 0 ? 0.0 : x;
      std::memcpy(&w, &y, sizeof w);
      w = (w >> 63) != 0 ? ~w : w | (std::uint64_t{1} << 63);
    }
    return descending ? ~w : w;
  }
};

// How the distinct values of a key order, where a single byte order (or truth) gives exactly
// `compare_sort_keys`: every value a text and none a date, or all dates, or the dates ordered
// alike by their dates and by their texts; every value a boolean. Empty is left out (it comes
// first anyway). Mixed kinds (numbers beside texts, booleans beside anything) are not transitive
// and stay Distinct.
enum class TotalOrder : std::uint8_t { None, Texts, Dates, Truth };

TotalOrder total_order_of(std::span<const FormulaSortKey> keys) {
  if (keys.empty()) return TotalOrder::Texts;
  const formula::ValueKind kind = keys.front().kind;
  if (std::ranges::any_of(keys, [&](const FormulaSortKey& k) { return k.kind != kind; })) return TotalOrder::None;
  if (kind == formula::ValueKind::Boolean) return TotalOrder::Truth;
  if (kind != formula::ValueKind::Text) return TotalOrder::None;
  std::vector<const FormulaSortKey*> dates;
  for (const FormulaSortKey& k : keys) {
    if (k.has_date) dates.push_back(&k);
  }
  if (dates.size() == keys.size()) return TotalOrder::Dates;
  // Two dates compare by their dates, a date and any other text by their texts: one order only
  // when the dates' two orders agree, which adjacent pairs of the text order show.
  std::ranges::sort(dates, [](const FormulaSortKey* a, const FormulaSortKey* b) { return a->text_bytes < b->text_bytes; });
  for (std::size_t i = 1; i < dates.size(); ++i) {
    const auto by_text = dates[i - 1]->text_bytes <=> dates[i]->text_bytes;
    const auto by_date = dates[i - 1]->date_bytes <=> dates[i]->date_bytes;
    if (by_text != by_date) return TotalOrder::None;
  }
  return TotalOrder::Texts;
}

void KeyForms::finish() {
  if (form != Form::Distinct) return;
  const std::span<const FormulaSortKey> values = std::span<const FormulaSortKey>(keys).subspan(1);
  const TotalOrder order = total_order_of(values);
  if (order == TotalOrder::None) return;
  const auto bytes = [&](const FormulaSortKey& k) -> std::string_view {
    return order == TotalOrder::Dates ? k.date_bytes : k.text_bytes;
  };
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (order == TotalOrder::Truth) return keys[a].truth < keys[b].truth;
    return bytes(keys[a]) < bytes(keys[b]);
  };
  std::vector<std::uint32_t> sorted(values.size());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i + 1;
  std::ranges::sort(sorted, less);
  std::vector<std::uint32_t> rank(keys.size(), 0);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || less(sorted[i - 1], sorted[i])) ++next;
    rank[sorted[i]] = next;
  }
  for (std::uint32_t& id : ids) id = rank[id];
  form = Form::Ranks;
  keys = {};
  seen = {};
}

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
  for (KeyForms& k : keys) k.finish();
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

bool all_total(const std::vector<KeyForms>& keys) { return std::ranges::all_of(keys, &KeyForms::total); }

// Packed: twelve bytes, not sixteen, for each of the two lists of a million rows.
struct __attribute__((packed)) WordRow {
  std::uint64_t word;
  std::uint32_t row;
};

// Sorts `items` stably by their words, least significant byte first, passing over the bytes that
// every word shares (a rank below 65,536 takes two passes, not eight).
void radix_by_word(std::vector<WordRow>& items, std::vector<WordRow>& scratch) {
  constexpr int kDigits = 8;
  std::vector<std::array<std::size_t, 256>> counts(kDigits);
  for (const WordRow& item : items) {
    for (int d = 0; d < kDigits; ++d) ++counts[d][(item.word >> (8 * d)) & 0xFF];
  }
  for (int d = 0; d < kDigits; ++d) {
    std::array<std::size_t, 256>& at = counts[d];
    if (at[(items.front().word >> (8 * d)) & 0xFF] == items.size()) continue;
    std::size_t next = 0;
    for (std::size_t& c : at) next += std::exchange(c, next);
    for (const WordRow& item : items) scratch[at[(item.word >> (8 * d)) & 0xFF]++] = item;
    items.swap(scratch);
  }
}

// The stable order of rows 0 … n − 1 under keys that are all `total()`, and then by `extra(row)`
// when `with_extra`: a radix sort by each key's words in turn, the last key first. Since every
// key is a strict weak order, this is the order of any stable sort by the same comparison.
template <class Extra, class Check>
std::expected<std::vector<std::size_t>, QueryError> positions_by_words(const std::vector<KeyForms>& keys,
                                                                       std::size_t n, bool with_extra, Extra extra,
                                                                       Check check) {
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::vector<WordRow> items(n);
  std::vector<WordRow> scratch(n);
  const auto pass = [&](auto word) {
    for (std::size_t i = 0; i < n; ++i) items[i] = WordRow{word(order[i]), order[i]};
    radix_by_word(items, scratch);
    for (std::size_t i = 0; i < n; ++i) order[i] = items[i].row;
  };
  if (with_extra) pass(extra);
  for (std::size_t k = keys.size(); k-- > 0;) {
    if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
    pass([&](std::uint32_t r) { return keys[k].word(r); });
  }
  return std::vector<std::size_t>(order.begin(), order.end());
}

// The stable order of rows 0 … n − 1 by `before`, which is the keys' order then `extra(row)` when
// `with_extra` (then the row number): by words where every key allows it, else by the merge sort
// that needs no transitivity.
template <class Before, class Extra, class Check>
std::expected<std::vector<std::size_t>, QueryError> sorted_positions(const std::vector<KeyForms>& keys,
                                                                     std::size_t n, Before before, bool with_extra,
                                                                     Extra extra, Check check) {
  if (n > 1 && n <= std::numeric_limits<std::uint32_t>::max() && all_total(keys)) {
    return positions_by_words(keys, n, with_extra, extra, check);
  }
  return stable_positions(n, before, check);
}

constexpr auto kNoExtra = [](std::uint32_t) { return std::uint64_t{0}; };

// How far ahead `apply_order` asks for the item it will move: the order jumps all over the list.
constexpr std::size_t kMoveAhead = 16;

template <class T, class P>
void apply_order(std::vector<T>& items, std::span<const P> order) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + kMoveAhead < order.size()) __builtin_prefetch(&items[static_cast<std::size_t>(order[i + kMoveAhead])]);
    sorted.push_back(std::move(items[static_cast<std::size_t>(order[i])]));
  }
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
  const auto order = sorted_positions(
      forms, rows.size(), [&](std::size_t a, std::size_t b) { return compare_forms(forms, a, b) < 0; }, false,
      kNoExtra, no_check);
  apply_order(rows, std::span<const std::size_t>(*order));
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
  const auto order = sorted_positions(
      forms, rows.size(),
      [&](std::size_t a, std::size_t b) {
        const std::weak_ordering c = compare_forms(forms, a, b);
        return c != 0 ? c < 0 : rows[a].position < rows[b].position;
      },
      true, [&](std::uint32_t r) { return rows[r].position; }, check);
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
  for (KeyForms& f : forms) f.finish();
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

namespace {

// Rows 0 … n − 1 in the order of `forms`, ties by position.
std::expected<std::vector<std::size_t>, QueryError> positions_by_forms(const std::vector<KeyForms>& forms,
                                                                       std::size_t n, const QueryEnv& env) {
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::weak_ordering c = compare_forms(forms, a, b);
    return c != 0 ? c < 0 : a < b;
  };
  return sorted_positions(forms, n, before, false, kNoExtra, [&] { return env.host.check_running(); });
}

}  // namespace

std::expected<void, QueryError> sort_first_rows_by_keys(std::vector<Row>& rows, std::span<const BoundOrderItem> items,
                                                        std::size_t first, const QueryEnv& env) {
  if (items.empty()) return {};
  auto evaluated = evaluated_key_forms(rows, items, env);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  if (rows.size() < 2) return {};
  const std::vector<KeyForms>& forms = *evaluated;
  // Keys that order totally (blanks first, then by value or rank) make a choice of the first rows
  // give exactly the rows and order of the full stable sort.
  if (first < rows.size() && all_total(forms)) {
    move_first_rows_to_front(rows, first, [&](std::size_t a, std::size_t b) {
      const std::weak_ordering c = compare_forms(forms, a, b);
      return c != 0 ? c < 0 : a < b;
    });
    return {};
  }
  const auto order = positions_by_forms(forms, rows.size(), env);
  if (!order) return std::unexpected(order.error());
  apply_order(rows, std::span<const std::size_t>(*order));
  return {};
}

std::expected<std::vector<std::size_t>, QueryError> order_rows_by_keys(const std::vector<Row>& rows,
                                                                       std::span<const BoundOrderItem> items,
                                                                       const QueryEnv& env) {
  std::vector<std::size_t> identity(rows.size());
  std::iota(identity.begin(), identity.end(), std::size_t{0});
  if (items.empty()) return identity;
  auto evaluated = evaluated_key_forms(rows, items, env);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  if (rows.size() < 2) return identity;
  return positions_by_forms(*evaluated, rows.size(), env);
}

std::expected<void, QueryError> project_rows_in_order(std::vector<Row>& rows, std::span<const std::size_t> order,
                                                      std::span<const BoundExpr> items,
                                                      const formula::EvalContext& context) {
  const std::size_t width = items.size();
  std::vector<FormulaValue> projected;
  projected.reserve(rows.size() * width);
  for (Row& row : rows) {
    auto values = eval_list(items, row, context);
    if (!values) return std::unexpected(std::move(values.error()));
    for (FormulaValue& v : *values) projected.push_back(std::move(v));
    Row().swap(row);
  }
  std::vector<Row> sorted;
  sorted.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + kMoveAhead < order.size()) __builtin_prefetch(projected.data() + order[i + kMoveAhead] * width);
    const auto first = projected.begin() + static_cast<std::ptrdiff_t>(order[i] * width);
    sorted.emplace_back(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(width)));
  }
  rows.swap(sorted);
  return {};
}

}  // namespace tabrix::query
