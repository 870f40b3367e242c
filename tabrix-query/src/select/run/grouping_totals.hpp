#pragma once
// How a grouping keeps its groups' totals: the plan of which are summed as they go, counted as
// distinct words or collected, and the tables that tell a group's distinct values apart. The
// grouping's state (grouping_state.hpp) holds them per group.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tabrix-formula/across_rows.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-formula/value.hpp"
#include "select/bind/bind.hpp"
#include "tabrix-query/select/bind/grouped_bind.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/distinct_top.hpp"
#include "select/run/eval.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "select/run/row_eval.hpp"

namespace tabrix::query {

// Per-value memory of a collected total argument, as the budget counts it.
constexpr std::uint64_t kCollectedValueBytes = 24;

/// The distinct ones among a list of 64-bit words, told apart in a table kept from list to list:
/// a group's words are counted while they are still in cache, which sorting them took several
/// times as long for.
class DistinctWords {
 public:
  /// Leaves in `words` each of them once, in no particular order.
  void keep_distinct(std::vector<std::uint64_t>& words) {
    if (words.size() <= kMostHashed) {
      words.resize(keep_distinct_in(words));
      return;
    }
    // A table as large would hold twice the list again, and sorting it took most of a distinct
    // count of a million values: the words are dealt by their hashes' top bits into parts of
    // about half a table each, and each part told apart in its table.
    const std::size_t n = words.size();
    int bits = 1;
    while ((n >> bits) > kMostHashed / 2) ++bits;
    const std::size_t parts = std::size_t{1} << bits;
    const auto part_of = [&](std::uint64_t w) { return static_cast<std::size_t>(hash_.word(w) >> (64 - bits)); };
    std::vector<std::size_t> starts(parts + 1, 0);
    for (const std::uint64_t w : words) ++starts[part_of(w) + 1];
    for (std::size_t p = 0; p < parts; ++p) starts[p + 1] += starts[p];
    std::vector<std::uint64_t> dealt(n);
    {
      std::vector<std::size_t> at(starts.begin(), starts.end() - 1);
      for (const std::uint64_t w : words) dealt[at[part_of(w)]++] = w;
    }
    std::size_t kept = 0;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::span<std::uint64_t> part(dealt.data() + starts[p], starts[p + 1] - starts[p]);
      const std::size_t distinct = keep_distinct_in(part);
      std::copy_n(part.begin(), distinct, words.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += distinct;
    }
    words.resize(kept);
  }

 private:
  // Leaves each of `words` once at its front, in no particular order; how many.
  std::size_t keep_distinct_in(std::span<std::uint64_t> words) {
    std::size_t size = 16;
    while (size < 2 * words.size()) size *= 2;
    if (slots_.size() < size) slots_.resize(size);
    ++round_;
    const std::size_t mask = size - 1;
    std::size_t kept = 0;
    for (const std::uint64_t w : words) {
      for (std::size_t at = static_cast<std::size_t>(hash_.word(w)) & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.round != round_) {
          slot = Slot{w, round_};
          words[kept++] = w;
          break;
        }
        if (slot.word == w) break;
      }
    }
    return kept;
  }

  static constexpr std::size_t kMostHashed = std::size_t{1} << 16;
  struct Slot {
    std::uint64_t word = 0;
    std::uint64_t round = 0;  ///< the list it holds a word of; older ones are free
  };
  KeyTextsHash hash_;
  std::vector<Slot> slots_;
  std::uint64_t round_ = 0;
};

/// The words DISTINCTCOUNT tells values apart by, over a whole statement: two values count once
/// exactly when their words are equal, as when their `distinct_count_key`s are. A finite number
/// is the bits of its double (both zeros as 0: they print alike, and two other doubles print
/// alike only when they are the same). Any other value is the number of its key among all keys
/// met, tagged as a NaN's bits, which no finite number has; but a key that is the text of a finite
/// number stands for that number's bits, so that the number 2 and the text "2" count once.
/// Each distinct text is folded once: later rows with it find its word by its bytes.
class DistinctKeys {
 public:
  /// The word of `value`; none for an empty one, which DISTINCTCOUNT leaves out.
  [[nodiscard]] std::optional<std::uint64_t> word(const FormulaValue& value) {
    if (value.is_number() && std::isfinite(value.as_number())) return number_word(value.as_number());
    if (value.is_empty()) return std::nullopt;
    if (!value.is_text()) return key_word(formula::distinct_count_key(value));
    const std::string& t = value.as_text();
    const auto [id, added] = texts_.add(t);
    if (added) text_words_.push_back(key_word(formula::distinct_count_key(value)));
    return text_words_[id];
  }

  /// Whether `w` stands for a key numbered here rather than for a finite number.
  [[nodiscard]] static bool is_key_word(std::uint64_t w) noexcept { return (w & kKeyTagMask) == kKeyTag; }

  /// Numbers here every key `part` numbered and returns, per key of `part`, its word here: words
  /// given by another table (another thread's, another morsel's) count as these once put through
  /// `word_from`.
  [[nodiscard]] std::vector<std::uint64_t> take_keys(const DistinctKeys& part) {
    std::vector<std::uint64_t> words(part.keys_.size());
    for (std::uint32_t id = 0; id < words.size(); ++id) words[id] = key_word(part.keys_.key(id));
    return words;
  }

  /// The word here of `w`, given by a table whose keys `take_keys` numbered as `words`.
  [[nodiscard]] static std::uint64_t word_from(std::uint64_t w, std::span<const std::uint64_t> words) noexcept {
    return is_key_word(w) ? words[w & ~kKeyTagMask] : w;
  }

  /// The word of the finite number `x`.
  [[nodiscard]] static std::uint64_t number_word(double x) noexcept {
    return std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x);
  }

  void clear() {
    texts_.clear();
    text_words_ = {};
    keys_.clear();
    key_words_ = {};
  }

 private:
  static constexpr std::uint64_t kKeyTag = 0x7FF8'0000'0000'0000ULL;
  /// The bits a key's number leaves alone: a finite double never has them all as in `kKeyTag`.
  static constexpr std::uint64_t kKeyTagMask = 0xFFF8'0000'0000'0000ULL;

  // Once per distinct key.
  std::uint64_t key_word(std::string_view key) {
    const auto [id, added] = keys_.add(key);
    if (!added) return key_words_[id];
    std::uint64_t w = kKeyTag | id;
    // A finite number's text reads back as that number (it is the shortest that does), so the
    // one number a key can be the text of is the one it reads as.
    double x = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), x);
    if (error == std::errc() && end == key.data() + key.size() && std::isfinite(x) &&
        formula::js_number_to_text(x) == key) {
      w = number_word(x);
    }
    key_words_.push_back(w);
    return w;
  }

  KeyIds texts_;                          ///< the texts met, by their bytes as they stand
  std::vector<std::uint64_t> text_words_;  ///< per text of `texts_`, its word
  KeyIds keys_;                           ///< the keys met
  std::vector<std::uint64_t> key_words_;   ///< per key of `keys_`, its word
};

/// The values of a DISTINCTCOUNT in one group, as the words `DistinctKeys` gives them, told apart
/// at the end and, while the group's values repeat, whenever the list would grow past its room: a
/// group of repeats holds about twice its distinct values, not one word per row (a million rows of
/// ten thousand customers in eight regions held 8 MB of words, nearly all repeats). A pass that
/// finds most words distinct is the group's last before the end, so that a group of distinct
/// values is not passed over at every doubling.
struct DistinctValues {
  std::vector<std::uint64_t> words;
  bool repeats = true;  ///< whether the last pass over the list found it mostly repeats
  /// Whether each word is in the list once: a merge told them apart on its own thread, which
  /// `finish`, on the statement's thread for every group, then need not do again.
  bool told = false;

  void add(std::uint64_t w, DistinctWords& distinct) {
    told = false;
    if (repeats && words.size() == words.capacity() && words.size() >= kLeastTold) {
      const std::size_t before = words.size();
      distinct.keep_distinct(words);
      repeats = 2 * words.size() <= before;
      // Room for as many again as are distinct, so that the next pass comes no sooner.
      words.reserve(std::max(words.capacity(), 2 * words.size()));
    }
    words.push_back(w);
  }

  /// Adds the words of `part`, given by a table whose keys are numbered here as `keys`
  /// (`DistinctKeys::take_keys`); `part` is left empty. With `distinct`, the list is told apart
  /// where it outgrew its room and held mostly repeats: a group met in many morsels would
  /// otherwise hold its values once per morsel.
  void take(DistinctValues& part, std::span<const std::uint64_t> keys, DistinctWords* distinct) {
    const std::size_t from = words.size();
    const bool outgrew = from + part.words.size() > words.capacity();
    words.insert(words.end(), part.words.begin(), part.words.end());
    for (std::size_t i = from; i < words.size(); ++i) words[i] = DistinctKeys::word_from(words[i], keys);
    told = false;
    part = {};
    if (distinct != nullptr && outgrew && repeats && words.size() >= kLeastTold) {
      const std::size_t before = words.size();
      distinct->keep_distinct(words);
      repeats = 2 * words.size() <= before;
      told = true;
    }
  }

  /// Leaves each word in the list once.
  void tell_apart(DistinctWords& distinct) {
    if (told) return;
    distinct.keep_distinct(words);
    told = true;
  }

  [[nodiscard]] FormulaValue finish(DistinctWords& distinct) {
    tell_apart(distinct);
    return FormulaValue::number(static_cast<double>(words.size()));
  }

 private:
  /// Shorter lists are only told apart at the end.
  static constexpr std::size_t kLeastTold = 64;
};

// A group's keys, its rows counted and its totals summed as they go are kept apart from it, for
// all groups in a row, so that a run of rows reaches them without going through the group; a
// group is made only where some total keeps a list.
struct Group {
  std::vector<std::vector<FormulaValue>> collected;  ///< per total that is not summed as it goes
  std::vector<DistinctValues> distinct;              ///< per total; used by DISTINCTCOUNT only
};

/// How each total is computed: summed as its values come (the same additions in the same order
/// as over the collected list, without holding the list), counted as distinct values come, or
/// collected and summed at the end.
///
/// A SUM's state is one double, kept in a list of doubles of its own (`sums`) rather than in a
/// `SummaryAccumulator`, eight times its size: a grouping of 200,000 groups reached 13 MB of
/// states at random for every row, where its sums take 1.6 MB.
struct TotalPlan {
  std::vector<std::optional<formula::SummaryAccumulator>> start;  ///< per total; none: collected
  std::vector<std::uint8_t> distinct;                              ///< per total: a DISTINCTCOUNT
  bool collects = false;                                           ///< some total collects its values
  bool counts_distinct = false;                                    ///< some total is a DISTINCTCOUNT
  /// Per total with a `start`, its place among a group's sums (a SUM) or among its other states.
  std::vector<std::size_t> place;
  std::vector<std::uint8_t> summed;  ///< per total: a SUM, kept among the sums
  std::size_t sum_width = 0;         ///< sums per group
  std::size_t state_width = 0;       ///< other states per group

  explicit TotalPlan(std::span<const TotalSpec> totals) {
    for (const TotalSpec& total : totals) {
      std::string name = total.name;
      for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      const bool is_distinct = !total.arguments.empty() && name == "DISTINCTCOUNT";
      distinct.push_back(is_distinct ? 1 : 0);
      counts_distinct = counts_distinct || is_distinct;
      if (total.arguments.empty() || is_distinct) {
        start.emplace_back();
      } else {
        start.push_back(formula::start_summary(name, true));
        if (!start.back()) collects = true;
      }
      const bool sum = start.back() && std::holds_alternative<formula::summary::Sum>(start.back()->state);
      summed.push_back(sum ? 1 : 0);
      place.push_back(!start.back() ? 0 : sum ? sum_width++ : state_width++);
    }
  }

  /// Whether some total keeps a list per group: only then are groups made.
  [[nodiscard]] bool lists() const noexcept {
    return collects || counts_distinct;
  }

  [[nodiscard]] Group new_group() const {
    Group g{std::vector<std::vector<FormulaValue>>(collects ? start.size() : 0), {}};
    if (counts_distinct) g.distinct.resize(start.size());
    return g;
  }

  /// Appends a new group's sums and other states of its totals to `sums` and `running`.
  void start_running(std::vector<double>& sums, std::vector<formula::SummaryAccumulator>& running) const {
    sums.resize(sums.size() + sum_width, 0.0);
    for (std::size_t t = 0; t < start.size(); ++t) {
      if (start[t] && summed[t] == 0) running.push_back(*start[t]);
    }
  }
};

/// Adds `value` to the SUM whose total is `total`, as `add_to_summary` adds it to a SUM's state.
inline void add_to_sum(double& total, const FormulaValue& value) {
  if (value.is_number() && std::isfinite(value.as_number())) {
    total += value.as_number();
    return;
  }
  formula::SummaryAccumulator state{formula::summary::Sum{total}};
  formula::add_to_summary(state, value);
  total = std::get<formula::summary::Sum>(state.state).total;
}

}  // namespace tabrix::query
