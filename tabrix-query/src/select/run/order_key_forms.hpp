#pragma once
// The comparison forms of ORDER BY keys (`KeyForms`) and the orders they give, shared by the
// sorts of ordering.cpp and the ordering as rows come with its TOP filter (ordering_top.cpp).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <expected>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tabrix-formula/ordering.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/eval.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "select/run/row_eval.hpp"

namespace tabrix::query {

using formula::FormulaSortKey;
using formula::FormulaValue;
using formula::ValueOrder;

inline std::weak_ordering order_of(ValueOrder c) {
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

inline std::weak_ordering directed(std::weak_ordering c, bool descending) { return descending ? 0 <=> c : c; }

// A stable sort of 0 … n − 1 by `before(a, b)` ("a strictly before b"), the formula language's
// merge sort, which needs no transitivity. `check` is asked before each long merge; its error
// ends the sort.
template <class Before, class Check>
std::expected<std::vector<std::size_t>, QueryError> stable_positions(std::size_t n, Before before, Check check) {
  std::vector<std::size_t> pos(n);
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  std::vector<std::size_t> scratch(n);
  std::optional<QueryError> stopped;
  const bool sorted = formula::stable_merge_sort(std::span<std::size_t>(pos), std::span<std::size_t>(scratch), before, [&] {
    auto ok = check();
    if (!ok) stopped = std::move(ok.error());
    return ok.has_value();
  });
  if (!sorted) return std::unexpected(std::move(*stopped));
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
  /// The numbers of short texts as `seen` gave them, found without making their identity.
  ShortTextIds short_texts{seen.hasher()};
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

  /// `add` of the number `x`, whatever double it holds.
  void add_number(double x) {
    if (form == Form::Numbers && std::isfinite(x)) {
      numbers.push_back(x);
      return;
    }
    add(FormulaValue::number(x));
  }

  // Appends to `out` bytes that are equal for values that are the same value, so that they share
  // one sort key.
  static void identity(const FormulaValue& v, std::string& out) {
    if (v.is_number()) {
      const double x = v.as_number();
      char bytes[sizeof x];
      std::memcpy(bytes, &x, sizeof x);
      out += 'n';
      out.append(bytes, sizeof bytes);
    } else if (v.is_boolean()) {
      out += v.as_boolean() ? "b1" : "b0";
    } else {
      out += 't';
      out += v.as_text();
    }
  }

  std::uint32_t distinct_id(const FormulaValue& v) {
    // An empty value's key compares by its emptiness alone, so blank stands for the empty text too.
    if (v.is_empty()) return 0;
    if (v.is_text() && v.as_text().size() <= ShortTextIds::kMaxSize && short_texts.active()) {
      return short_text_id(v, short_texts.probe(v.as_text()));
    }
    return numbered(v);
  }

  // The number of a non-empty value, from `seen`.
  std::uint32_t numbered(const FormulaValue& v) {
    scratch.clear();
    identity(v, scratch);
    const auto [id, added] = seen.add(scratch);
    if (added) keys.push_back(formula::formula_sort_key(v));
    return id + 1;
  }

  // The number of the short text `v` probed as `p`.
  std::uint32_t short_text_id(const FormulaValue& v, const ShortTextIds::Probe& p) {
    if (const std::optional<std::uint32_t> id = short_texts.find(p)) return *id;
    const std::uint32_t id = numbered(v);
    short_texts.keep(p, id);
    return id;
  }

  /// `add` of each of `values` in turn. The values of a run stand side by side, so the short
  /// texts among a few of them are probed ahead and their slots asked for while earlier ones are
  /// looked up: most lookups then find that memory arrived.
  void add_all(std::span<const FormulaValue> values) {
    constexpr std::size_t kAhead = 16;
    std::size_t i = 0;
    while (i < values.size() && form == Form::Numbers) add(values[i++]);
    std::array<ShortTextIds::Probe, kAhead> probes{};
    while (i < values.size()) {
      const std::span<const FormulaValue> batch = values.subspan(i, std::min(kAhead, values.size() - i));
      i += batch.size();
      if (!short_texts.active()) {
        for (const FormulaValue& v : batch) ids.push_back(distinct_id(v));
        continue;
      }
      const auto is_short = [](const FormulaValue& v) {
        return v.is_text() && !v.as_text().empty() && v.as_text().size() <= ShortTextIds::kMaxSize;
      };
      for (std::size_t b = 0; b < batch.size(); ++b) {
        if (!is_short(batch[b])) continue;
        probes[b] = short_texts.probe(batch[b].as_text());
        short_texts.prefetch(probes[b]);
      }
      for (std::size_t b = 0; b < batch.size(); ++b) {
        const FormulaValue& v = batch[b];
        ids.push_back(is_short(v) && short_texts.active() ? short_text_id(v, probes[b]) : distinct_id(v));
      }
    }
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
    const std::uint64_t w = form == Form::Ranks ? ids[r] : number_word(numbers[r]);
    return descending ? ~w : w;
  }

  /// The word of a finite number or of empty (NaN) whose unsigned order is the value order: the
  /// bits of the double ordered as unsigned words, negatives reversed below the positives, both
  /// zeros alike, and every finite number above 0, which empty takes.
  [[nodiscard]] static std::uint64_t number_word(double x) noexcept {
    if (std::isnan(x)) return 0;
    const std::uint64_t w = std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x);
    return (w >> 63) != 0 ? ~w : w | (std::uint64_t{1} << 63);
  }

  /// The number whose `number_word` is `w` (NaN for empty).
  [[nodiscard]] static double number_of_word(std::uint64_t w) noexcept {
    if (w == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::bit_cast<double>((w >> 63) != 0 ? w & ~(std::uint64_t{1} << 63) : ~w);
  }

  /// `add` of each value of a column computed over a run, in turn; `memo` holds, per text of
  /// such a column, the number of its value here, under the texts' `RunTexts::epoch` (high
  /// half), so that each distinct text is numbered once while its id lasts (over many runs
  /// where the texts are kept) and no value is made of the others.
  void add_column(const BatchColumn& c, std::vector<std::uint64_t>& memo) {
    static const FormulaValue kEmpty;
    const std::size_t n = c.size();
    switch (c.form) {
      case BatchColumn::Form::Numbers:
        for (std::size_t i = 0; i < n; ++i) {
          if (c.blank[i] != 0) {
            add(kEmpty);
          } else {
            add_number(c.numbers[i]);
          }
        }
        return;
      case BatchColumn::Form::Truth:
        for (std::size_t i = 0; i < n; ++i) add(FormulaValue::boolean(c.truth[i] != 0));
        return;
      case BatchColumn::Form::Values:
        add_all(c.values);
        return;
      case BatchColumn::Form::Texts:
        if (memo.size() < c.texts->size()) memo.resize(c.texts->size(), 0);
        for (std::size_t i = 0, run = c.texts->epoch(); i < n; ++i) {
          const std::uint32_t t = c.text_ids[i];
          if (t == RunTexts::kNoText || form == Form::Numbers) {
            add(t == RunTexts::kNoText ? kEmpty : FormulaValue::text(*c.texts->texts[t]));
            continue;
          }
          std::uint64_t& known = memo[t];
          if (known >> 32 != run) {
            known = (std::uint64_t{run} << 32) | distinct_id(FormulaValue::text(*c.texts->texts[t]));
          }
          ids.push_back(static_cast<std::uint32_t>(known));
        }
        return;
    }
  }
};

std::vector<KeyForms> empty_key_forms(std::size_t n, std::span<const bool> descending);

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
inline std::weak_ordering compare_forms(const std::vector<KeyForms>& keys, std::size_t a, std::size_t b) {
  for (const KeyForms& f : keys) {
    const std::weak_ordering c = directed(f.compare(a, b), f.descending);
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

inline std::expected<void, QueryError> no_check() { return {}; }

inline bool all_total(const std::vector<KeyForms>& keys) { return std::ranges::all_of(keys, &KeyForms::total); }

// How far ahead `apply_order` asks for the item it will move: the order jumps all over the list.
constexpr std::size_t kMoveAhead = 16;

// Each row's keys, evaluated once, in row and item order, straight into their comparison forms:
// the values themselves are never held; the first error ends it.
// `row_at(i)` gives row i of `n`.
template <class RowAt>
std::expected<std::vector<KeyForms>, QueryError> evaluated_key_forms(std::size_t n, const RowAt& row_at,
                                                                     std::span<const BoundOrderItem> items,
                                                                     const QueryEnv& env) {
  const formula::EvalContext context = env.eval_context();
  const auto descending = std::make_unique<bool[]>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) descending[i] = items[i].desc;
  std::vector<KeyForms> forms = empty_key_forms(n, std::span<const bool>(descending.get(), items.size()));
  EvalResult held;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) {
      if (auto ok = env.host.check_running(); !ok) return std::unexpected(std::move(ok.error()));
    }
    const std::span<const FormulaValue> row = row_at(i);
    for (std::size_t k = 0; k < items.size(); ++k) {
      const FormulaValue* v = eval_borrowed(items[k].expr, row, context, held);
      if (v == nullptr) return std::unexpected(std::move(held.error()));
      forms[k].add(*v);
    }
  }
  for (KeyForms& f : forms) f.finish();
  return forms;
}

// Rows 0 … n − 1 in the order of `forms`, ties by position.
std::expected<std::vector<std::size_t>, QueryError> positions_by_forms(const std::vector<KeyForms>& forms,
                                                                       std::size_t n, const QueryEnv& env);

}  // namespace tabrix::query
