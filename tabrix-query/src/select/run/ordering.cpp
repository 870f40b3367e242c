#include "tabrix-query/select/run/ordering.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <expected>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>

#include "order_key_forms.hpp"
#include "tabrix-formula/ordering.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/eval.hpp"
#include "select/run/query_workers.hpp"
#include "select/run/row_eval.hpp"


namespace tabrix::query {

namespace {

// Packed: twelve bytes, not sixteen, for each of the two lists of a million rows.
struct __attribute__((packed)) WordRow {
  std::uint64_t word;
  std::uint32_t row;
};

// Sorts `items` stably by the bytes of `word_of(item)` from byte `first` up, least significant
// first, passing over the bytes that every word shares (a rank below 65,536 takes two passes,
// not eight). `scratch` is as long as `items`; whether the sorted items end in `scratch`.
template <class Item, class WordOf>
bool radix_by_word(std::span<Item> items, std::span<Item> scratch, int first, WordOf word_of) {
  constexpr int kDigits = 8;
  if (items.empty()) return false;
  std::vector<std::array<std::size_t, 256>> counts(kDigits);
  for (const Item& item : items) {
    const std::uint64_t w = word_of(item);
    for (int d = first; d < kDigits; ++d) ++counts[d][(w >> (8 * d)) & 0xFF];
  }
  bool swapped = false;
  for (int d = first; d < kDigits; ++d) {
    std::array<std::size_t, 256>& at = counts[d];
    if (at[(word_of(items.front()) >> (8 * d)) & 0xFF] == items.size()) continue;
    std::size_t next = 0;
    for (std::size_t& c : at) next += std::exchange(c, next);
    for (const Item& item : items) scratch[at[(word_of(item) >> (8 * d)) & 0xFF]++] = item;
    std::swap(items, scratch);
    swapped = !swapped;
  }
  return swapped;
}

template <class Item, class WordOf>
void radix_by_word(std::vector<Item>& items, std::vector<Item>& scratch, int first, WordOf word_of) {
  if (radix_by_word(std::span<Item>(items), std::span<Item>(scratch), first, word_of)) items.swap(scratch);
}

// Rows sorted in parts on the workers: at least this many per part, so that a part's passes
// outweigh the three hand-overs to the threads (each about a millisecond on a loaded machine).
constexpr std::size_t kLeastPartRows = std::size_t{1} << 16;

// The parts rows 0 … n − 1 are cut into for up to `threads` workers: one unless each holds at
// least `kLeastPartRows`.
std::size_t parts_of(std::size_t n, std::size_t threads) {
  return std::max<std::size_t>(1, std::min({threads, kMostQueryWorkers, n / kLeastPartRows}));
}

// The items `make(r)` of rows 0 … n − 1, which are distinct and whose order is `less`, sorted on
// up to `threads` threads. The order is cut into buckets at items sampled evenly over the rows;
// each part's items are made and counted per bucket on a worker, then dealt, in row order, into
// their buckets, and each bucket, which then holds its items in row order, is sorted by `word_of`
// from byte `first_byte` up on a worker (a stable radix sort, which is `less` where ties in the
// word go by row). Distinct items have one order, so the answer is the one sort's whatever the
// threads.
template <class Item, class Make, class WordOf, class Less>
std::vector<Item> sort_distinct(std::size_t n, const Make& make, int first_byte, const WordOf& word_of,
                                const Less& less, std::size_t threads) {
  std::vector<Item> items(n);
  std::vector<Item> scratch(n);
  const std::size_t parts = parts_of(n, threads);
  if (parts == 1) {
    for (std::uint32_t r = 0; r < n; ++r) items[r] = make(r);
    if (radix_by_word(std::span<Item>(items), std::span<Item>(scratch), first_byte, word_of)) items.swap(scratch);
    return items;
  }
  const auto begin_of = [&](std::size_t p) { return n * p / parts; };
  // A few buckets per thread, so that one that the samples cut wider than the rest holds no
  // thread up for long.
  constexpr std::size_t kSamplesPerBucket = 16;
  const std::size_t buckets = 4 * parts;
  std::vector<Item> samples;
  for (std::size_t i = 0; i < buckets * kSamplesPerBucket; ++i) {
    samples.push_back(make(static_cast<std::uint32_t>(n * i / (buckets * kSamplesPerBucket))));
  }
  std::ranges::sort(samples, less);
  std::vector<Item> cuts;
  for (std::size_t b = 1; b < buckets; ++b) cuts.push_back(samples[b * kSamplesPerBucket]);
  // Per part and bucket, its items there; per item, its bucket. Each thread counts into an array
  // of its own: counts side by side that several threads write share cache lines.
  std::vector<std::size_t> counts(parts * buckets, 0);
  std::vector<std::uint8_t> bucket_of(n);
  run_parts(parts, parts, [&](std::size_t p) {
    std::vector<std::size_t> count(buckets, 0);
    for (std::size_t r = begin_of(p); r < begin_of(p + 1); ++r) {
      items[r] = make(static_cast<std::uint32_t>(r));
      // Counted without a branch: a binary search guesses wrong at most of its steps.
      std::size_t b = 0;
      for (const Item& cut : cuts) b += static_cast<std::size_t>(!less(items[r], cut));
      bucket_of[r] = static_cast<std::uint8_t>(b);
      ++count[b];
    }
    std::ranges::copy(count, counts.begin() + static_cast<std::ptrdiff_t>(p * buckets));
  });
  // Where each part's items of each bucket go: the bucket's place, then the parts before it.
  std::vector<std::size_t> starts(buckets + 1, 0);
  std::vector<std::size_t> at(parts * buckets);
  for (std::size_t b = 0, place = 0; b < buckets; ++b) {
    starts[b] = place;
    for (std::size_t p = 0; p < parts; ++p) {
      at[p * buckets + b] = place;
      place += counts[p * buckets + b];
    }
    starts[b + 1] = place;
  }
  run_parts(parts, parts, [&](std::size_t p) {
    std::vector<std::size_t> to(at.begin() + static_cast<std::ptrdiff_t>(p * buckets),
                                at.begin() + static_cast<std::ptrdiff_t>((p + 1) * buckets));
    for (std::size_t r = begin_of(p); r < begin_of(p + 1); ++r) scratch[to[bucket_of[r]]++] = items[r];
  });
  run_parts(parts, buckets, [&](std::size_t b) {
    const std::span<Item> bucket(scratch.data() + starts[b], starts[b + 1] - starts[b]);
    const std::span<Item> room(items.data() + starts[b], bucket.size());
    if (radix_by_word(bucket, room, first_byte, word_of)) std::ranges::copy(room, bucket.begin());
  });
  return scratch;
}

// A key's words cut to what tells the rows apart: less the least of them, less the low bits that
// no row sets then, `width` bits in all. The cut words order as the words do.
struct WordBits {
  std::uint64_t least = 0;
  int low = 0;
  int width = 0;  ///< 0: every row has the same word

  [[nodiscard]] std::uint64_t of(std::uint64_t w) const noexcept { return (w - least) >> low; }
};

// The least and most of a range of words, and the bits in which they differ from a given one.
struct WordSpread {
  std::uint64_t least = UINT64_MAX;
  std::uint64_t most = 0;
  std::uint64_t differ = 0;
};

// `parts` is how many ranges of rows the words are read in, on as many workers; the answer is the
// same however many.
template <class Word>
WordBits varying_bits(std::size_t n, Word word, std::size_t parts = 1) {
  const std::uint64_t first = word(0);
  // The low bits that every difference from the first word leaves clear are clear in every
  // difference from the least too.
  std::vector<WordSpread> spreads(parts);
  run_parts(parts, parts, [&](std::size_t p) {
    WordSpread s{first, first, 0};
    for (std::size_t r = n * p / parts; r < n * (p + 1) / parts; ++r) {
      const std::uint64_t w = word(r);
      s.least = std::min(s.least, w);
      s.most = std::max(s.most, w);
      s.differ |= w - first;
    }
    spreads[p] = s;
  });
  std::uint64_t least = first;
  std::uint64_t most = first;
  std::uint64_t differ = 0;
  for (const WordSpread& s : spreads) {
    least = std::min(least, s.least);
    most = std::max(most, s.most);
    differ |= s.differ;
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
                                                                       Check check, std::size_t threads) {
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
    bits[k] = varying_bits(n, [&](std::size_t r) { return word_of(k, static_cast<std::uint32_t>(r)); },
                           parts_of(n, threads));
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
    // The row in the low bits makes every word distinct: ties go by arrival.
    const auto word = [](std::uint64_t w) { return w; };
    const std::vector<std::uint64_t> items = sort_distinct<std::uint64_t>(
        n, [&](std::uint32_t r) { return packed_word(packed[0], r) << row_bits | r; }, row_bits / 8, word,
        std::less<>{}, threads);
    const std::uint64_t row_mask = (std::uint64_t{1} << row_bits) - 1;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::size_t>(items[i] & row_mask);
    return out;
  }
  const auto word_of_item = [](const WordRow& item) { return item.word; };
  if (packed.size() == 1) {
    if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
    // Ties in the word go by the row: the items are distinct.
    const auto less = [](const WordRow& a, const WordRow& b) {
      const std::uint64_t wa = a.word;
      const std::uint64_t wb = b.word;
      return wa != wb ? wa < wb : a.row < b.row;
    };
    const std::vector<WordRow> items = sort_distinct<WordRow>(
        n, [&](std::uint32_t r) { return WordRow{packed_word(packed[0], r), r}; }, 0, word_of_item, less, threads);
    for (std::size_t i = 0; i < n; ++i) out[i] = items[i].row;
    return out;
  }
  std::vector<WordRow> items(n);
  for (std::uint32_t r = 0; r < n; ++r) items[r] = WordRow{0, r};
  std::vector<WordRow> scratch(n);
  for (std::size_t p = packed.size(); p-- > 0;) {
    if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
    for (WordRow& item : items) item.word = packed_word(packed[p], item.row);
    radix_by_word(items, scratch, 0, word_of_item);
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
                                                                     Extra extra, Check check,
                                                                     std::size_t threads = 1) {
  if (n > 1 && n <= std::numeric_limits<std::uint32_t>::max() && all_total(keys)) {
    return positions_by_words(keys, n, with_extra, extra, check, threads);
  }
  return stable_positions(n, before, check);
}

constexpr auto kNoExtra = [](std::uint32_t) { return std::uint64_t{0}; };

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

std::expected<std::vector<std::size_t>, QueryError> positions_by_forms(const std::vector<KeyForms>& forms,
                                                                       std::size_t n, const QueryEnv& env) {
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::weak_ordering c = compare_forms(forms, a, b);
    return c != 0 ? c < 0 : a < b;
  };
  return sorted_positions(forms, n, before, false, kNoExtra, [&] { return env.host.check_running(); }, env.workers);
}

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

}  // namespace tabrix::query
