#pragma once
// Join keys by value, as their `append_join_key` bytes decide equality, without a string per row:
// the numbers a join gives its scope rows' distinct keys (`JoinKeyNumbers`), by which the joined
// table's rows find their chains, and the keys a join pushes into the table it reads
// (`JoinKeyFilter`), in the form a scan tests a row against. A row's key then costs no printing of
// its number and no walk through a node-based set of strings, and most number keys (small whole
// numbers) are one table entry or one bit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// Dense numbers 0, 1, 2, … for the distinct join keys of one kind, in the order first met,
/// looked up by value: two values have the same number exactly when their `append_join_key` bytes
/// (so their key texts) are equal. Number keys are numbered by the number alone, small whole ones
/// in a table indexed by the number and the others by their bits, so that a number is turned into
/// bytes only when it is new. At most 2^32 − 2 keys. A plain value: `find` is safe from any number
/// of threads while nobody adds.
class JoinKeyNumbers {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit JoinKeyNumbers(ValueKind kind) : kind_(kind) {}

  /// The number of `value`'s key, numbering it when new (then `added` is set and `last_bytes()`
  /// holds the key's bytes); `kNone` for a value without a key text.
  [[nodiscard]] std::uint32_t add(const formula::FormulaValue& value, bool& added);
  /// `add` of the finite number `x` (its zero the positive one) under the number kind, without
  /// making `last_bytes()`: the number of a new key is found without turning it into bytes.
  [[nodiscard]] std::uint32_t add_number(double x, bool& added) {
    // A whole number inside the small numbers' table so far, most new keys of a large table, is
    // numbered in place; the table grows, and other numbers are numbered, out of line.
    if (x >= 0 && x < static_cast<double>(small_.size())) {
      const auto n = static_cast<std::size_t>(x);
      if (static_cast<double>(n) == x) {
        added = small_[n] == kNone;
        if (added) small_[n] = count_++;
        return small_[n];
      }
    }
    return add_other_number(x, added);
  }
  /// `add` of the key whose `append_join_key` bytes (under this kind) are `bytes`, as `add` of a
  /// value with those bytes numbers it; `last_bytes()` holds them when new.
  [[nodiscard]] std::uint32_t add_bytes(std::string_view bytes, bool& added);
  /// From here on (before any key), keeps every new key's bytes, in order (`bytes_of`): the keys a
  /// morsel numbered are numbered again, in that order, among a whole read's. Not under the number
  /// kind, whose `add_number` numbers a key without its bytes.
  void keep_bytes() noexcept { keeps_bytes_ = true; }
  /// The bytes of the key numbered `id` since `keep_bytes`.
  [[nodiscard]] std::string_view bytes_of(std::uint32_t id) const noexcept {
    const std::size_t start = id == 0 ? 0 : kept_ends_[id - 1];
    return std::string_view(kept_bytes_).substr(start, kept_ends_[id] - start);
  }
  /// The number of `value`'s key when it was added; `kNone` otherwise.
  [[nodiscard]] std::uint32_t find(const formula::FormulaValue& value) const;
  /// `find` of the number `x`, a small whole number met before without a call.
  [[nodiscard]] std::uint32_t find_number(double x) const {
    if (const std::uint32_t seen = small_seen(x); seen != kNone) return seen;
    return find_other_number(x);
  }
  /// `find_number` of `x[r]` written to `ids[r]` for each of the `n` places whose `ids[r]` is
  /// `pending` (the others, and their `x`, left unread): the numbers of a large table's rows
  /// looked up among a grouping's few keys, most of which meet none, at a cost per row of a hash
  /// and a bit read where a call per row cost more than both.
  void find_pending_numbers(const double* x, std::uint32_t* ids, std::size_t n, std::uint32_t pending) const;
  /// The number of `x` when it is a small whole number added under the number kind (zeros
  /// alike); `kNone` otherwise, also for numbers that are keys but not small ones.
  [[nodiscard]] std::uint32_t small_seen(double x) const noexcept {
    // Checked in range first: converting anything else to an integer is undefined.
    if (kind_ != ValueKind::Number || !(x >= 0) || x >= static_cast<double>(small_.size())) return kNone;
    const auto at = static_cast<std::size_t>(x);
    return static_cast<double>(at) == x ? small_[at] : kNone;
  }
  /// `small_seen` of each of the `n` numbers at `x`, written to `ids`, without a branch per
  /// number: most of a large table's keys were met before, and a branch that guesses wrong on
  /// each new one cost more than the lookups. The places (0 to `n` − 1) whose number got `kNone`
  /// are written to `missed` in order; how many.
  std::size_t small_seen_run(const double* x, std::size_t n, std::uint32_t* ids, std::uint32_t* missed) const noexcept;
  /// Where `small_seen(x)` reads, or null where it reads nothing: for a prefetch, since a large
  /// table's keys come in no order and reads started a few rows ahead overlap their misses. (A
  /// member that prefetched itself would be dropped by the compiler as having no effect.)
  [[nodiscard]] const std::uint32_t* small_slot(double x) const noexcept {
    if (kind_ != ValueKind::Number || !(x >= 0) || x >= static_cast<double>(small_.size())) return nullptr;
    return small_.data() + static_cast<std::size_t>(x);
  }
  /// Numbers each whole number n below `top` whose bit is set in `bits` (bit n % 64 of word
  /// n / 64) as n itself, and leaves the numbers below `top` whose bit is clear for keys added
  /// later: `size()` is then `top`. Where keys are whole numbers filling much of a range, a
  /// key's number is the key, and nothing looks it up. Only while nothing is numbered; `top` at
  /// most `kSmallKeys`, under the number kind.
  void number_as_themselves(std::span<const std::uint64_t> bits, std::size_t top);
  /// The bytes of the key `add` numbered last.
  [[nodiscard]] const std::string& last_bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] ValueKind kind() const noexcept { return kind_; }

  /// Whole numbers below this are numbered in `small_`.
  static constexpr std::size_t kSmallKeys = std::size_t{1} << 20;

 private:
  [[nodiscard]] std::uint32_t add_other_number(double x, bool& added);
  /// The number of the key of bytes `bytes` that are no number's, numbering it when new.
  [[nodiscard]] std::uint32_t add_other_bytes(std::string_view bytes, bool& added);
  /// `find` of the number `x`, its key's bytes not made where they are the number's own.
  [[nodiscard]] std::uint32_t find_other_number(double x) const;
  enum class Form : std::uint8_t { None, Number, Bytes };
  /// How `value`'s key is looked up: by the number written to `number` (its zero the positive
  /// one), by the bytes written to `bytes`, or not at all (no key text).
  [[nodiscard]] Form form_of(const formula::FormulaValue& value, std::string& bytes, double& number) const;

  ValueKind kind_;
  std::uint32_t count_ = 0;
  bool keeps_bytes_ = false;
  std::string kept_bytes_;                ///< with `keep_bytes`, every key's bytes by number
  std::vector<std::size_t> kept_ends_;   ///< where each key's bytes end in `kept_bytes_`
  /// Keeps `bytes_`, the bytes of the key just numbered, where `keep_bytes` asked for them.
  void keep_new_bytes() {
    if (!keeps_bytes_) return;
    kept_bytes_ += bytes_;
    kept_ends_.push_back(kept_bytes_.size());
  }
  std::vector<std::uint32_t> small_;  ///< by whole number, its key's number or `kNone`
  WordIds words_;                     ///< the other number keys by their bits
  /// The words of `words_` in the order added, and a bit per hash of theirs (a power of two of
  /// bits, sixty-four per word up to `kMostDenseWordBits` of them, eight past) set where some word
  /// has that hash: most lookups of a fractional key, a row's value looked up among a grouping's
  /// few maxima, miss, and a miss was a walk through the slots with a branch at each that guessed
  /// wrong.
  std::vector<std::uint64_t> word_list_;
  std::vector<std::uint64_t> word_bits_;
  static constexpr std::size_t kMostDenseWordBits = std::size_t{1} << 21;
  /// `word_bits_`' bit of the hash `hash`.
  [[nodiscard]] bool word_bit(std::uint64_t hash) const noexcept {
    const std::uint64_t at = (hash >> 20) & (64 * word_bits_.size() - 1);
    return ((word_bits_[at / 64] >> (at % 64)) & 1) != 0;
  }
  void add_word_bit(std::uint64_t w);
  /// The number of the word `w` of a number key, `kNone` where it has none.
  [[nodiscard]] std::uint32_t find_word(std::uint64_t w) const noexcept {
    if (word_bits_.empty()) return kNone;
    const std::uint64_t hash = words_.hash(w);
    return word_bit(hash) ? words_.find(w, hash).value_or(kNone) : kNone;
  }
  KeyIds others_;                     ///< the keys that are not numbers by their bytes, numbered in `other_ids_`
  std::vector<std::uint32_t> other_ids_;
  std::string bytes_;
};

/// The key numbers of texts remembered by the texts' own characters: a text's key number
/// depends on them alone, and a column's texts repeat, so a text met before is looked up by its
/// bytes without its key text made again. Remembers every text it is given; a short text, as
/// most keys of words and codes are, is found by its two words before its bytes are hashed, and a
/// date's text by its day (`DayTextIds`).
class TextKeyMemo {
 public:
  /// The number `number()` gave `text` when it was first given; `number()` for a text not met.
  template <class Number>
  std::uint32_t of(const std::string& text, const Number& number) {
    return of(text, look(text), number);
  }

  /// `of` in steps, for a run of texts: `look` at each, `fetch` each a few texts ahead of its `of`
  /// with the look (a memo of ten thousand texts outgrows a core's own cache, and a run's lookups
  /// would wait on memory one after another). The same numbers as `of` alone.
  struct Look {
    ShortTextIds::Probe probe;
    bool short_text = false;
    std::uint32_t day = DayTextIds::kNoDay;
  };
  [[nodiscard]] Look look(const std::string& text) const noexcept {
    Look out;
    out.short_text = !text.empty() && text.size() <= ShortTextIds::kMaxSize && shorts_.active();
    if (out.short_text) {
      out.probe = shorts_.probe(text);
    } else {
      out.day = DayTextIds::day_of(text);
    }
    return out;
  }
  /// Starts fetching the place of a text looked at, a few texts before its `of`.
  void fetch(const Look& look) const noexcept {
    if (look.short_text) shorts_.prefetch(look.probe);
  }
  template <class Number>
  std::uint32_t of(const std::string& text, const Look& look, const Number& number) {
    if (look.day != DayTextIds::kNoDay) {
      if (const std::uint32_t id = days_.find(look.day); id != DayTextIds::kNone) return id;
      const std::uint32_t id = of_bytes(text, number);
      days_.keep(look.day, id);
      return id;
    }
    // The memo may have given up on short texts since the look (too few of them met again).
    if (!look.short_text || !shorts_.active()) return of_bytes(text, number);
    if (const std::optional<std::uint32_t> id = shorts_.find(look.probe)) return *id;
    const std::uint32_t id = of_bytes(text, number);
    shorts_.keep(look.probe, id);
    return id;
  }

 private:
  template <class Number>
  std::uint32_t of_bytes(const std::string& text, const Number& number) {
    const auto [seen, fresh] = texts_.add(text);
    if (fresh) ids_.push_back(number());
    return ids_[seen];
  }

  KeyIds texts_;
  ShortTextIds shorts_{texts_.hasher()};
  DayTextIds days_;
  std::vector<std::uint32_t> ids_;
};

/// The key numbers of the `n` values at `values` written to `ids`, through `memo` for each text
/// (`number(value)` for a text it does not hold, and for every value that is no text), as `of` of
/// each in order would give them. `looks` is room of the caller's, kept from run to run.
template <class Number>
void text_keys_over(TextKeyMemo& memo, const formula::FormulaValue* values, std::size_t n,
                    std::vector<TextKeyMemo::Look>& looks, std::uint32_t* ids, const Number& number) {
  constexpr std::size_t kAhead = 16;
  looks.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    looks[i] = values[i].is_text() ? memo.look(values[i].as_text()) : TextKeyMemo::Look{};
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) memo.fetch(looks[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) memo.fetch(looks[i + kAhead]);
    const formula::FormulaValue& value = values[i];
    ids[i] = value.is_text() ? memo.of(value.as_text(), looks[i], [&] { return number(value); }) : number(value);
  }
}

/// As `text_keys_over` of the `n` values from `begin` on, where `codes` numbers them by identity
/// (a reader's `ValueCodes`, indexed as `values`): a value's key number is found once, at the
/// first row of its number, through `texts` for a text (`number(value)` where `texts` lacks it);
/// the other rows of that number take it unread. Each chunk of a column is numbered anew, and
/// making a text's key again at each (a date's printed, its bytes hashed) cost more than the rows
/// of the chunk that took it. `memo` and `texts` must serve this key alone.
template <class Number>
void coded_keys_over(CodeMemo& memo, TextKeyMemo& texts, const formula::FormulaValue* values, const ValueCodes& codes,
                     std::size_t begin, std::size_t n, std::uint32_t* ids, const Number& number) {
  memo.start(codes);
  values += begin;
  const std::uint32_t* const at = codes.of_row + begin;
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = memo.of(at[i], [&] {
      const formula::FormulaValue& value = values[i];
      return value.is_text() ? texts.of(value.as_text(), [&] { return number(value); }) : number(value);
    });
  }
}

/// A set of join keys of one kind, given by their `append_join_key` bytes. `contains(v)` is true
/// exactly when `v`'s `join_key_text` under that kind is the key text of one of the keys added:
/// bytes are equal exactly when key texts are. A plain value once built: safe to read from any
/// number of threads while nobody adds to it.
class JoinKeyFilter {
 public:
  explicit JoinKeyFilter(ValueKind kind) : kind_(kind) {}

  /// Adds the key whose `append_join_key` bytes (under this set's kind) are `bytes`.
  void add_bytes(std::string_view bytes);
  /// Adds the key of the finite number `x` (its zero the positive one), as `add_bytes` of its
  /// bytes does.
  void add_number(double x) {
    // A whole number inside the bits so far, most new keys of a large table, is set in place; the
    // bits grow, and other numbers are added, out of line.
    if (x >= 0 && x < static_cast<double>(std::min<std::uint64_t>(kSmallNumbers, 64 * small_.size()))) {
      const auto n = static_cast<std::uint64_t>(x);
      if (static_cast<double>(n) == x) {
        const std::uint64_t bit = std::uint64_t{1} << (n % 64);
        count_ += (small_[n / 64] & bit) == 0 ? 1 : 0;
        small_[n / 64] |= bit;
        return;
      }
    }
    add_other_number(x);
  }
  /// `add_number` of each of the `n` whole numbers at `keys`, each below `top`, which is at most
  /// `kSmallNumbers`: bits set in place, without a call or a test per number.
  void add_small_numbers(const std::uint32_t* keys, std::size_t n, std::uint32_t top);
  /// `add_small_numbers` of the whole numbers whose bits `bits` sets (as `small_bits` gives them).
  void add_small_bits(std::span<const std::uint64_t> bits);
  /// Whether `value` meets one of the keys.
  [[nodiscard]] bool contains(const formula::FormulaValue& value) const;
  /// Clears `keep[i]` where the number `x[i]` meets none of the keys, for each of `n` numbers, as
  /// `contains` of each: a small whole number is one bit read without a branch.
  void keep_numbers(const double* x, std::size_t n, std::uint8_t* keep) const;
  /// The number of distinct keys added.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] ValueKind kind() const noexcept { return kind_; }
  /// The whole numbers below `kSmallNumbers` among the keys, bit n % 64 of word n / 64 set for n
  /// (words past the span: none).
  [[nodiscard]] std::span<const std::uint64_t> small_bits() const noexcept { return small_; }
  /// The keys' `join_key_text`s, made from their bytes: what an index lookup reads.
  [[nodiscard]] std::shared_ptr<const std::unordered_set<std::string>> texts() const;

 private:
  /// Whole numbers below this are held as bits.
  static constexpr std::uint64_t kSmallNumbers = std::uint64_t{1} << 22;

  /// `x` is finite, its zero the positive one.
  [[nodiscard]] bool contains_number(double x) const noexcept;
  void add_other_number(double x);

  ValueKind kind_;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> small_;  ///< bit n: the whole number n is a key
  WordIds words_;  ///< the other number keys by their bits
  std::vector<std::uint64_t> word_list_;  ///< the same, in the order added
  KeyIds others_;       ///< the keys that are not numbers, by their bytes
};

}  // namespace tabrix::query
