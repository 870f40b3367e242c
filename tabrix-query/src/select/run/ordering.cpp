#include "tabrix-query/select/run/ordering.hpp"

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
#include "tabrix-query/select/rows/rows.hpp"
#include "tabrix-query/select/run/batch_eval.hpp"
#include "tabrix-query/select/run/eval.hpp"
#include "tabrix-query/select/run/row_eval.hpp"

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
  short_texts = ShortTextIds(seen.hasher());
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

// Sorts `items` stably by the bytes of `word_of(item)` from byte `first` up, least significant
// first, passing over the bytes that every word shares (a rank below 65,536 takes two passes,
// not eight).
template <class Item, class WordOf>
void radix_by_word(std::vector<Item>& items, std::vector<Item>& scratch, int first, WordOf word_of) {
  constexpr int kDigits = 8;
  std::vector<std::array<std::size_t, 256>> counts(kDigits);
  for (const Item& item : items) {
    const std::uint64_t w = word_of(item);
    for (int d = first; d < kDigits; ++d) ++counts[d][(w >> (8 * d)) & 0xFF];
  }
  for (int d = first; d < kDigits; ++d) {
    std::array<std::size_t, 256>& at = counts[d];
    if (at[(word_of(items.front()) >> (8 * d)) & 0xFF] == items.size()) continue;
    std::size_t next = 0;
    for (std::size_t& c : at) next += std::exchange(c, next);
    for (const Item& item : items) scratch[at[(word_of(item) >> (8 * d)) & 0xFF]++] = item;
    items.swap(scratch);
  }
}

// A key's words cut to what tells the rows apart: less the least of them, less the low bits that
// no row sets then, `width` bits in all. The cut words order as the words do.
struct WordBits {
  std::uint64_t least = 0;
  int low = 0;
  int width = 0;  ///< 0: every row has the same word

  [[nodiscard]] std::uint64_t of(std::uint64_t w) const noexcept { return (w - least) >> low; }
};

template <class Word>
WordBits varying_bits(std::size_t n, Word word) {
  const std::uint64_t first = word(0);
  std::uint64_t least = first;
  std::uint64_t most = first;
  // The low bits that every difference from the first word leaves clear are clear in every
  // difference from the least too.
  std::uint64_t differ = 0;
  for (std::size_t r = 1; r < n; ++r) {
    const std::uint64_t w = word(r);
    least = std::min(least, w);
    most = std::max(most, w);
    differ |= w - first;
  }
  if (differ == 0) return {};
  const int low = std::countr_zero(differ);
  return {least, low, static_cast<int>(std::bit_width((most - least) >> low))};
}

// The stable order of rows 0 … n − 1 under keys that are all `total()`, and then by `extra(row)`
// when `with_extra`. Since every key is a strict weak order, this is the order of any stable sort
// by the same comparison. Each key's word is cut to the bits in which the rows differ and the
// keys' bits are laid side by side, the first key highest, in as few words as hold them: one word,
// most often, and then one radix sort. Where that word leaves room below it for the row number,
// the row travels in it and the sort moves eight bytes per row, not twelve. Several words are
// sorted by in turn, the last first.
template <class Extra, class Check>
std::expected<std::vector<std::size_t>, QueryError> positions_by_words(const std::vector<KeyForms>& keys,
                                                                       std::size_t n, bool with_extra, Extra extra,
                                                                       Check check) {
  const std::size_t sources = keys.size() + (with_extra ? 1 : 0);
  const auto word_of = [&](std::size_t source, std::uint32_t r) {
    return source < keys.size() ? keys[source].word(r) : extra(r);
  };
  // Whether the rows in row order are already in the order of the keys from `first` on: then a
  // stable sort by the keys before it alone gives the whole order. (ORDER BY a column and then
  // one that grows with the rows, as an id does, is common.) Stops at the first row out of order.
  const auto ordered_from = [&](std::size_t first) {
    for (std::uint32_t r = 1; r < n; ++r) {
      for (std::size_t k = first; k < sources; ++k) {
        const std::uint64_t a = word_of(k, r - 1);
        const std::uint64_t b = word_of(k, r);
        if (a < b) break;
        if (a > b) return false;
      }
    }
    return true;
  };
  std::size_t needed = sources;
  while (needed > 1 && ordered_from(needed - 1)) --needed;
  std::vector<WordBits> bits(needed);
  // Runs of keys whose bits share one word: [first, end) of the sources and their bits in all.
  struct Packed {
    std::size_t first = 0;
    std::size_t end = 0;
    int width = 0;
  };
  std::vector<Packed> packed;
  for (std::size_t k = 0; k < needed; ++k) {
    bits[k] = varying_bits(n, [&](std::size_t r) { return word_of(k, static_cast<std::uint32_t>(r)); });
    if (bits[k].width == 0) continue;
    if (packed.empty() || packed.back().width + bits[k].width > 64) packed.push_back(Packed{k, k, 0});
    packed.back().end = k + 1;
    packed.back().width += bits[k].width;
  }
  const auto packed_word = [&](const Packed& p, std::uint32_t r) {
    std::uint64_t w = 0;
    for (std::size_t k = p.first; k < p.end; ++k) {
      const WordBits& b = bits[k];
      if (b.width == 0) continue;
      const std::uint64_t part = b.of(word_of(k, r));
      w = b.width == 64 ? part : (w << b.width) | part;
    }
    return w;
  };
  std::vector<std::size_t> out(n);
  const int row_bits = 8 * ((std::bit_width(n - 1) + 7) / 8);
  if (packed.size() == 1 && packed[0].width <= 64 - row_bits) {
    if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<std::uint64_t> items(n);
    for (std::uint32_t r = 0; r < n; ++r) items[r] = packed_word(packed[0], r) << row_bits | r;
    std::vector<std::uint64_t> scratch(n);
    radix_by_word(items, scratch, row_bits / 8, [](std::uint64_t w) { return w; });
    const std::uint64_t row_mask = (std::uint64_t{1} << row_bits) - 1;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::size_t>(items[i] & row_mask);
    return out;
  }
  std::vector<WordRow> items(n);
  for (std::uint32_t r = 0; r < n; ++r) items[r] = WordRow{0, r};
  std::vector<WordRow> scratch(n);
  for (std::size_t p = packed.size(); p-- > 0;) {
    if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
    for (WordRow& item : items) item.word = packed_word(packed[p], item.row);
    radix_by_word(items, scratch, 0, [](const WordRow& item) { return item.word; });
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = items[i].row;
  return out;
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

namespace {

// The stable order of `n` rows by the values at the keys' columns; `value(r, c)` gives row r's
// value at column c.
template <class Value>
std::vector<std::size_t> positions_by_columns(std::size_t n, std::span<const OrderKey> keys, const Value& value) {
  const auto descending = std::make_unique<bool[]>(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) descending[i] = keys[i].desc;
  const auto forms = key_forms(n, keys.size(), std::span<const bool>(descending.get(), keys.size()),
                               [&](std::size_t r, std::size_t k) -> const FormulaValue& { return value(r, keys[k].column); });
  return *sorted_positions(
      forms, n, [&](std::size_t a, std::size_t b) { return compare_forms(forms, a, b) < 0; }, false, kNoExtra,
      no_check);
}

}  // namespace

void sort_rows_by_columns(std::vector<Row>& rows, std::span<const OrderKey> keys) {
  if (keys.empty() || rows.size() < 2) return;
  const auto order = positions_by_columns(
      rows.size(), keys, [&](std::size_t r, std::size_t c) -> const FormulaValue& { return rows[r][c]; });
  apply_order(rows, std::span<const std::size_t>(order));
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
  auto evaluated = evaluated_key_forms(rows.size(), [&](std::size_t i) -> const Row& { return rows[i]; }, items, env);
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
  auto evaluated = evaluated_key_forms(rows.size(), [&](std::size_t i) -> const Row& { return rows[i]; }, items, env);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  if (rows.size() < 2) return identity;
  return positions_by_forms(*evaluated, rows.size(), env);
}

std::expected<std::vector<std::size_t>, QueryError> order_table_by_keys(const ColumnTable& table,
                                                                        std::span<const BoundOrderItem> items,
                                                                        const QueryEnv& env) {
  std::vector<std::size_t> identity(table.count);
  std::iota(identity.begin(), identity.end(), std::size_t{0});
  if (items.empty()) return identity;
  Row row;
  const auto row_at = [&](std::size_t i) -> const Row& {
    table.row_into(i, row);
    return row;
  };
  auto evaluated = evaluated_key_forms(table.count, row_at, items, env);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  if (table.count < 2) return identity;
  return positions_by_forms(*evaluated, table.count, env);
}

std::vector<std::size_t> order_table_by_columns(const ColumnTable& table, std::span<const OrderKey> keys) {
  std::vector<std::size_t> identity(table.count);
  std::iota(identity.begin(), identity.end(), std::size_t{0});
  if (keys.empty() || table.count < 2) return identity;
  FormulaValue slot;
  return positions_by_columns(table.count, keys, [&](std::size_t r, std::size_t c) -> const FormulaValue& {
    table.value_into(r, c, slot);
    return slot;
  });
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

namespace {

/// An ORDER BY key or SELECT item that is neither a column nor a constant, compiled once, and its
/// values over the run being taken. Each has its own scratch: a column of texts stays valid until
/// its own expression is evaluated again.
struct ComputedColumn {
  const BoundExpr* expr = nullptr;
  BatchExpr compiled;
  std::unique_ptr<BatchScratch> scratch = std::make_unique<BatchScratch>();
  BatchColumn column;
  FormulaValue reading;  ///< the value of one entry, as a projection borrows it
  /// Per text of a column of texts, its number among a key's forms (`KeyForms::add_column`).
  std::vector<std::uint64_t> text_memo;

  /// Entry `i`'s value, borrowed until the next call.
  const FormulaValue& value(std::size_t i) {
    if (column.form == BatchColumn::Form::Values) return column.values[i];
    if (column.form == BatchColumn::Form::Numbers && column.blank[i] == 0 && reading.is_number()) {
      std::get<double>(reading.v) = column.numbers[i];
    } else {
      reading = column.value(i);
    }
    return reading;
  }
};

bool is_plain(const BoundExpr& e) {
  return std::holds_alternative<bound::Column>(e.node) || std::holds_alternative<bound::Const>(e.node);
}

// The word of a key value when the value orders totally among such values (empty or a finite
// number, `KeyForms::number_word`); none for any other.
std::optional<std::uint64_t> total_word(const FormulaValue& v) {
  if (v.is_empty()) return 0;
  if (v.is_number() && std::isfinite(v.as_number())) return KeyForms::number_word(v.as_number());
  return std::nullopt;
}

}  // namespace

// With a TOP, while every key value met is empty or a finite number (so that the keys order
// totally, and the first rows of any stable sort are the same rows in the same order), only the
// best rows so far are held, in a bounded heap: a row that comes after all of them is dropped
// unprojected. A value of another kind before any row was dropped turns the heap back into the
// full sort's forms; after, nothing more is taken and the caller reads the rows again without
// the TOP (`must_reread`).
struct OrderForming::State {
  const QueryEnv& env;
  std::span<const BoundOrderItem> order_by;
  std::span<const BoundExpr> items;
  formula::EvalContext context;
  std::vector<KeyForms> forms;
  FlatRows projected;
  EvalResult held;
  std::uint64_t rows = 0;
  std::optional<QueryError> failure;
  /// Every key and item a column or a constant: a run's values are read where they stand.
  bool plain = false;
  /// Every key and item a column, a constant or an expression with a batch form: each such
  /// expression is worked out over a whole run first.
  bool by_columns = false;
  std::vector<ComputedColumn> computed;
  /// Per key and per item, its place in `computed`, or `kPlain`.
  std::vector<std::size_t> key_computed;
  std::vector<std::size_t> item_computed;
  static constexpr std::size_t kPlain = SIZE_MAX;
  std::vector<std::uint32_t> selection;  ///< the rows of the run being taken

  struct Top {
    std::size_t first = 0;
    /// Per held row (slot), its keys' words, directed: the smaller word comes first.
    std::vector<std::uint64_t> words;
    std::vector<std::uint64_t> positions;  ///< per slot, the row's place among the rows taken
    std::vector<Row> rows;                 ///< per slot, the row projected
    std::vector<std::uint32_t> heap;       ///< the slots, the last of the best rows in front
    std::uint64_t dropped = 0;
    bool spoiled = false;  ///< a key value that does not order totally came after a row was dropped
    std::vector<std::uint64_t> run_words;  ///< per key, the words of the run being taken
  };
  std::optional<Top> top;
  /// With a TOP, how many of the sorted rows are kept: those past it are never projected.
  std::uint64_t kept = UINT64_MAX;

  State(const QueryEnv& e, std::span<const BoundOrderItem> o, std::span<const BoundExpr> i,
        std::optional<std::uint64_t> first)
      : env(e), order_by(o), items(i), context(e.eval_context()) {
    const auto descending = std::make_unique<bool[]>(o.size());
    for (std::size_t k = 0; k < o.size(); ++k) descending[k] = o[k].desc;
    forms = empty_key_forms(0, std::span<const bool>(descending.get(), o.size()));
    projected.width = i.size();
    const auto compile = [&](const BoundExpr& x) {
      if (is_plain(x)) return kPlain;
      ComputedColumn& c = computed.emplace_back();
      c.expr = &x;
      c.compiled = BatchExpr::compile(x);
      return computed.size() - 1;
    };
    for (const BoundOrderItem& item : o) key_computed.push_back(compile(item.expr));
    for (const BoundExpr& item : i) item_computed.push_back(compile(item));
    plain = computed.empty();
    by_columns = std::ranges::all_of(computed, [](const ComputedColumn& c) { return c.compiled.fully_batched(); });
    if (first) kept = *first;
    if (first && !o.empty()) {
      top.emplace();
      top->first = static_cast<std::size_t>(std::min<std::uint64_t>(*first, std::uint64_t{1} << 20));
      if (top->first != *first) top.reset();
    }
  }

  // Whether the row about to be taken may be: the host is asked as `evaluated_key_forms` asks it.
  std::expected<void, QueryError> next_row() {
    if (rows++ % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) return env.host.check_running();
    return {};
  }
  // `next_row` for each of `n` rows in turn, the host asked at the same rows.
  std::expected<void, QueryError> next_rows(std::uint64_t n) {
    while (n != 0) {
      const std::uint64_t unchecked = kRowsPerRunningCheck - 1 - rows % kRowsPerRunningCheck;
      if (unchecked >= n) {
        rows += n;
        return {};
      }
      rows += unchecked;
      n -= unchecked + 1;
      if (auto ok = next_row(); !ok) return ok;
    }
    return {};
  }

  void fail(QueryError error) {
    failure = std::move(error);
    forms.clear();
    projected = FlatRows{};
    top.reset();
  }

  // Whether slot `a`'s keys come strictly before the keys `words` (one per key).
  [[nodiscard]] bool words_before(const std::uint64_t* a, const std::uint64_t* words) const noexcept {
    for (std::size_t k = 0; k < order_by.size(); ++k) {
      if (a[k] != words[k]) return a[k] < words[k];
    }
    return false;
  }

  // The heap's order of two slots: by their words, then by their places.
  [[nodiscard]] bool slot_before(std::uint32_t a, std::uint32_t b) const noexcept {
    const std::size_t width = order_by.size();
    const std::uint64_t* x = top->words.data() + std::size_t{a} * width;
    const std::uint64_t* y = top->words.data() + std::size_t{b} * width;
    for (std::size_t k = 0; k < width; ++k) {
      if (x[k] != y[k]) return x[k] < y[k];
    }
    return top->positions[a] < top->positions[b];
  }

  // Offers the row at `position` whose keys' words are `words` (one per key, a stride `stride`
  // apart) to the best rows; `item_at(p)` is its item p, asked for only when it is held.
  template <class ItemAt>
  void offer(std::uint64_t position, const std::uint64_t* words, std::size_t stride, const ItemAt& item_at) {
    Top& t = *top;
    const std::size_t width = order_by.size();
    const auto before = [&](std::uint32_t a, std::uint32_t b) { return slot_before(a, b); };
    std::uint32_t slot = 0;
    if (t.heap.size() < t.first) {
      slot = static_cast<std::uint32_t>(t.heap.size());
      t.words.resize(t.words.size() + width);
      t.positions.push_back(0);
      t.rows.emplace_back();
    } else {
      ++t.dropped;
      if (t.heap.empty()) return;
      const std::uint64_t* worst = t.words.data() + std::size_t{t.heap.front()} * width;
      bool better = false;
      for (std::size_t k = 0; k < width; ++k) {
        if (words[k * stride] != worst[k]) {
          better = words[k * stride] < worst[k];
          break;
        }
      }
      if (!better) return;
      std::pop_heap(t.heap.begin(), t.heap.end(), before);
      slot = t.heap.back();
      t.heap.pop_back();
    }
    for (std::size_t k = 0; k < width; ++k) t.words[std::size_t{slot} * width + k] = words[k * stride];
    t.positions[slot] = position;
    Row& row = t.rows[slot];
    row.resize(items.size());
    for (std::size_t p = 0; p < items.size(); ++p) row[p] = item_at(p);
    t.heap.push_back(slot);
    std::push_heap(t.heap.begin(), t.heap.end(), before);
  }

  // A key value that does not order totally came. Before any row was dropped, every row taken is
  // held: they go into the full sort's forms, in the order they came, and the heap is given up.
  // Returns whether rows are still taken.
  bool leave_top() {
    Top& t = *top;
    if (t.dropped != 0) {
      t.spoiled = true;
      return false;
    }
    const std::size_t width = order_by.size();
    std::vector<std::uint32_t> slots(t.heap.size());
    std::iota(slots.begin(), slots.end(), std::uint32_t{0});
    std::ranges::sort(slots, [&](std::uint32_t a, std::uint32_t b) { return t.positions[a] < t.positions[b]; });
    for (const std::uint32_t s : slots) {
      for (std::size_t k = 0; k < width; ++k) {
        std::uint64_t w = t.words[std::size_t{s} * width + k];
        if (forms[k].descending) w = ~w;
        const double x = KeyForms::number_of_word(w);
        if (std::isnan(x)) {
          forms[k].add(FormulaValue{});
        } else {
          forms[k].add_number(x);
        }
      }
      Row& row = t.rows[s];
      projected.append([&](std::size_t p) -> const FormulaValue& { return row[p]; });
    }
    top.reset();
    return true;
  }

  std::expected<void, QueryError> add(std::span<const FormulaValue> row) {
    if (failure || (top && top->spoiled)) return {};
    if (auto ok = next_row(); !ok) return ok;
    if (top) {
      std::vector<std::uint64_t>& words = top->run_words;
      words.resize(order_by.size());
      bool total = true;
      for (std::size_t k = 0; k < order_by.size(); ++k) {
        const FormulaValue* v = eval_borrowed(order_by[k].expr, row, context, held);
        if (v == nullptr) {
          fail(std::move(held.error()));
          return {};
        }
        const std::optional<std::uint64_t> w = total ? total_word(*v) : std::nullopt;
        total = total && w.has_value();
        words[k] = w ? (order_by[k].desc ? ~*w : *w) : 0;
      }
      if (total) {
        bool failed = false;
        offer(rows - 1, words.data(), 1, [&](std::size_t p) {
          const FormulaValue* v = failed ? nullptr : eval_borrowed(items[p], row, context, held);
          if (v != nullptr) return *v;
          failed = true;
          return FormulaValue{};
        });
        if (failed) fail(std::move(held.error()));
        return {};
      }
      // The keys are evaluated again below: they cannot fail the second time either.
      if (!leave_top()) return {};
    }
    for (std::size_t k = 0; k < order_by.size(); ++k) {
      const FormulaValue* v = eval_borrowed(order_by[k].expr, row, context, held);
      if (v == nullptr) {
        fail(std::move(held.error()));
        return {};
      }
      forms[k].add(*v);
    }
    bool failed = false;
    projected.append([&](std::size_t p) -> const FormulaValue& {
      const FormulaValue* v = failed ? nullptr : eval_borrowed(items[p], row, context, held);
      if (v != nullptr) return *v;
      failed = true;
      return kBlank;
    });
    if (failed) fail(std::move(held.error()));
    return {};
  }

  // Whether the run can be taken by column: every computed key and item worked out over it. A
  // run on which one fails is declined: row by row, its rows before the failing one are taken
  // and the failure is met where the row evaluator meets it.
  bool takes_columns(const ColumnRun& run) {
    if (plain) return true;
    if (!by_columns) return false;
    if (failure || (top && top->spoiled)) return true;  // nothing more is taken
    selection.resize(run.end - run.begin);
    std::iota(selection.begin(), selection.end(), static_cast<std::uint32_t>(run.begin));
    for (ComputedColumn& c : computed) {
      c.compiled.evaluate(run, selection, context, *c.scratch, c.column);
      if (c.column.first_error) return false;
    }
    return true;
  }

  std::expected<void, QueryError> add_columns(const ColumnRun& run) {
    if (failure || (top && top->spoiled)) return next_rows(run.end - run.begin);
    // Per row position, the run's column there, if any (the last one placed there wins).
    const auto column_of = [&](const BoundExpr& e) -> std::optional<std::size_t> {
      const auto* column = std::get_if<bound::Column>(&e.node);
      return column == nullptr ? std::nullopt : run_column_at(run, column->index);
    };
    // What `eval_borrowed` finds at row `r` of the run built as a row; a number is written into
    // `slot`. `at` is the expression's place in `computed` (or `kPlain`).
    const auto value_at = [&](const BoundExpr& e, std::size_t at, std::optional<std::size_t> c, std::size_t r,
                              FormulaValue& slot) -> const FormulaValue& {
      if (at != kPlain) return computed[at].value(r - run.begin);
      if (const auto* constant = std::get_if<bound::Const>(&e.node)) return constant->value;
      if (!c) return kBlank;
      if (const double* x = run.numbers_of(*c)) {
        slot = FormulaValue::number(x[r]);
        return slot;
      }
      return run.columns[*c][r];
    };
    std::vector<std::optional<std::size_t>> key_columns;
    for (const BoundOrderItem& item : order_by) key_columns.push_back(column_of(item.expr));
    std::vector<std::optional<std::size_t>> item_columns;
    for (const BoundExpr& item : items) item_columns.push_back(column_of(item));
    // Nothing here can fail but the host's check, so the keys go in a column at a time.
    const std::uint64_t first_position = rows;
    if (auto ok = next_rows(run.end - run.begin); !ok) return ok;
    FormulaValue slot;
    if (top && !offer_run(run, first_position, key_columns, item_columns, value_at)) return {};
    if (top) return {};
    for (std::size_t k = 0; k < order_by.size(); ++k) {
      const std::optional<std::size_t> c = key_columns[k];
      KeyForms& form = forms[k];
      if (const std::size_t at = key_computed[k]; at != kPlain) {
        form.add_column(computed[at].column, computed[at].text_memo);
      } else if (const double* x = c ? run.numbers_of(*c) : nullptr) {
        for (std::size_t r = run.begin; r < run.end; ++r) form.add_number(x[r]);
      } else if (c) {
        form.add_all(run.columns[*c].subspan(run.begin, run.end - run.begin));
      } else {
        for (std::size_t r = run.begin; r < run.end; ++r) form.add(value_at(order_by[k].expr, kPlain, c, r, slot));
      }
    }
    std::vector<const double*> number_columns;
    for (std::size_t p = 0; p < items.size(); ++p) {
      const double* x = item_columns[p] && item_computed[p] == kPlain ? run.numbers_of(*item_columns[p]) : nullptr;
      if (x == nullptr) break;
      number_columns.push_back(x);
    }
    if (number_columns.size() == items.size()) {
      projected.append_numbers(number_columns, run.begin, run.end);
      return {};
    }
    for (std::size_t r = run.begin; r < run.end; ++r) {
      projected.append([&](std::size_t p) -> const FormulaValue& {
        return value_at(items[p], item_computed[p], item_columns[p], r, slot);
      });
    }
    return {};
  }

  // The run's rows offered to the best rows, their keys' words worked out a key at a time.
  // Returns false when a key value that does not order totally spoiled the heap; true when the
  // rows were offered, or when the heap was given up and the rows are still to be taken (`top`
  // is then gone).
  template <class ValueAt>
  bool offer_run(const ColumnRun& run, std::uint64_t first_position,
                 std::span<const std::optional<std::size_t>> key_columns,
                 std::span<const std::optional<std::size_t>> item_columns, const ValueAt& value_at) {
    const std::size_t n = run.end - run.begin;
    const std::size_t width = order_by.size();
    std::vector<std::uint64_t>& words = top->run_words;
    words.resize(width * n);
    FormulaValue slot;
    bool total = true;
    for (std::size_t k = 0; k < width && total; ++k) {
      std::uint64_t* out = words.data() + k * n;
      const std::optional<std::size_t> c = key_columns[k];
      const std::size_t at = key_computed[k];
      const BatchColumn* b = at != kPlain ? &computed[at].column : nullptr;
      // The words of a run of numbers are all made, with no stop at the first that is none: a
      // loop without a branch, and the run is given up in a few runs of a statement at most.
      if (b != nullptr && b->form == BatchColumn::Form::Numbers) {
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) {
          finite &= b->blank[i] != 0 || std::isfinite(b->numbers[i]);
          out[i] = b->blank[i] != 0 ? 0 : KeyForms::number_word(b->numbers[i]);
        }
        total = finite;
      } else if (const double* x = b == nullptr && c ? run.numbers_of(*c) : nullptr) {
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) {
          finite &= std::isfinite(x[run.begin + i]);
          out[i] = KeyForms::number_word(x[run.begin + i]);
        }
        total = finite;
      } else {
        for (std::size_t i = 0; i < n && total; ++i) {
          const std::optional<std::uint64_t> w = total_word(value_at(order_by[k].expr, at, c, run.begin + i, slot));
          total = w.has_value();
          out[i] = w.value_or(0);
        }
      }
      if (order_by[k].desc) {
        for (std::size_t i = 0; i < n; ++i) out[i] = ~out[i];
      }
    }
    if (!total) return leave_top();
    // Once the heap is full, most rows come after its last row by their first key alone: the
    // rows are passed over against that key's word, read again only when a row was offered.
    Top& t = *top;
    const auto bar = [&] {
      return t.heap.size() == t.first && !t.heap.empty() ? t.words[std::size_t{t.heap.front()} * width]
                                                         : std::numeric_limits<std::uint64_t>::max();
    };
    std::uint64_t above = bar();
    std::uint64_t passed_over = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (words[i] > above) {
        ++passed_over;
        continue;
      }
      offer(first_position + i, words.data() + i, n, [&](std::size_t p) {
        return value_at(items[p], item_computed[p], item_columns[p], run.begin + i, slot);
      });
      above = bar();
    }
    t.dropped += passed_over;
    return true;
  }

  static inline const FormulaValue kBlank{};
};

OrderForming::OrderForming(const QueryEnv& env, std::span<const BoundOrderItem> order_by,
                           std::span<const BoundExpr> items, std::optional<std::uint64_t> first)
    : state_(std::make_unique<State>(env, order_by, items, first)) {}

OrderForming::~OrderForming() = default;

std::expected<void, QueryError> OrderForming::add(std::span<const FormulaValue> row) { return state_->add(row); }

std::expected<void, QueryError> OrderForming::add_columns(const ColumnRun& run) {
  if (!state_->takes_columns(run)) return RowSink::add_columns(run);
  return state_->add_columns(run);
}

std::uint64_t OrderForming::rows_in() const noexcept { return state_->rows; }

bool OrderForming::must_reread() const noexcept { return state_->top && state_->top->spoiled; }

std::expected<std::vector<Row>, QueryError> OrderForming::finish() {
  State& s = *state_;
  if (s.failure) return std::unexpected(std::move(*s.failure));
  if (s.top) {
    State::Top& t = *s.top;
    std::ranges::sort(t.heap, [&](std::uint32_t a, std::uint32_t b) { return s.slot_before(a, b); });
    std::vector<Row> out;
    out.reserve(t.heap.size());
    for (const std::uint32_t slot : t.heap) out.push_back(std::move(t.rows[slot]));
    s.top.reset();
    return out;
  }
  const std::size_t n = static_cast<std::size_t>(s.rows);
  std::vector<std::size_t> order;
  if (n < 2) {
    order.assign(n, 0);
    std::iota(order.begin(), order.end(), std::size_t{0});
  } else {
    for (KeyForms& f : s.forms) f.finish();
    auto sorted = positions_by_forms(s.forms, n, s.env);
    if (!sorted) return std::unexpected(std::move(sorted.error()));
    order = std::move(*sorted);
  }
  s.forms.clear();
  const FlatRows& projected = s.projected;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.kept));
  std::vector<Row> out;
  out.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i + kMoveAhead < shown) __builtin_prefetch(projected.row(order[i + kMoveAhead]));
    Row& row = out.emplace_back(projected.width);
    projected.load(order[i], row.data());
  }
  s.projected = FlatRows{};
  return out;
}

}  // namespace tabrix::query
