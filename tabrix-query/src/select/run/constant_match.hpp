#pragma once
// Equality with a set of constants, as `compare_formula_values` decides it: what an IN list of
// constants and an `=` / `<>` against a constant test on every row. Shared by the prepared
// conditions of a scan and by the batch evaluator, so that both answer alike.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tabrix-formula/sort_key.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::query {

class ValueList;

/// A hash of a text read eight bytes at a time.
[[nodiscard]] std::uint64_t memo_text_hash(std::string_view text) noexcept;

/// The collation's primary weight of each ASCII character (all below 256), 0 for those it skips.
/// On two ASCII texts, trimmed of white space, `compare_formula_values` of texts that do not read
/// as dates is the order of their weights taken in turn, the skipped ones left out: letters of
/// either case weigh alike and ASCII has no accents.
[[nodiscard]] const std::array<std::uint8_t, 128>& ascii_collation_weights() noexcept;

/// The key by which two ASCII texts that do not read as dates are equal or not under
/// `compare_formula_values`: trimmed of white space, letters lower-cased, the characters the
/// collation skips left out (every other ASCII character has a weight of its own). Written into
/// `out`, which must have room for one byte per byte of `text`; its length, or none where the text
/// holds a byte outside ASCII.
[[nodiscard]] std::optional<std::size_t> ascii_equality_key(std::string_view text, char* out) noexcept;

/// Numbers added one by one and then looked up, each held once: while they are added, the list is
/// made distinct whenever it has doubled, so a million numbers of which ten differ never take more
/// than a few.
class DistinctNumbers {
 public:
  void add(double x) {
    xs_.push_back(x);
    if (xs_.size() >= 2 * distinct_ + 64) make_distinct();
  }
  /// Done adding: sorted and distinct from now on.
  void finish();
  [[nodiscard]] bool contains(double x) const;
  [[nodiscard]] const std::vector<double>& sorted() const noexcept { return xs_; }

 private:
  void make_distinct();

  std::vector<double> xs_;
  std::size_t distinct_ = 0;
};

/// Finite numbers looked up many at a time: a few by comparing every one with each entry (a loop
/// the compiler widens), more in a flat hash table of their bits, and so many that a table would
/// add much to what they take by a search of the sorted numbers themselves. -0 and 0 are one number.
class NumberSet {
 public:
  NumberSet() = default;
  /// `sorted`: distinct finite numbers, no -0.
  explicit NumberSet(std::span<const double> sorted);
  /// `found[i]` = 1 where `xs[i]` is one of `sorted` (the numbers this set was made of, which
  /// its owner keeps), else 0; an entry that is not finite is never found.
  void find_each(std::span<const double> sorted, const double* xs, std::size_t n, std::uint8_t* found) const;

 private:
  static constexpr std::size_t kCompared = 16;        ///< up to this many, compared one by one
  static constexpr std::size_t kHashed = 4096;  ///< up to this many, hashed (at most 64 KiB)
  std::vector<double> few_;
  std::vector<std::uint64_t> slots_;  ///< bits of the numbers; free slots hold the bits of a NaN
  unsigned shift_ = 64;
};

/// The values an `=` / `<>` against a constant or an IN list of constants is equal to, by
/// `compare_formula_values`, from what the constants' sort keys decide it by, each distinct value
/// once: for numbers the numbers themselves and their texts' collation bytes, for booleans and
/// against booleans only truth, and the sort keys of the other constants (texts, NaN and the
/// infinities). A list of a million numbers then costs what its distinct numbers take. Read-only
/// once built: any number of threads may look values up at once.
class ConstantMatch {
 public:
  /// The constants, and those of `values` after them.
  explicit ConstantMatch(std::span<const formula::FormulaValue* const> constants, const ValueList* values = nullptr);

  /// Whether `v` is equal to one of the constants.
  [[nodiscard]] bool contains(const formula::FormulaValue& v) const;

  /// `found[i]` = `contains` of the number `xs[i]`, or of a blank where `blank` (may be null) is
  /// set at i, for `n` entries: the finite numbers all at once.
  void contains_numbers(const double* xs, const std::uint8_t* blank, std::size_t n, std::uint8_t* found) const;

  /// `contains` of the text `text` (not empty) worked out on its bytes, where every constant is
  /// an ASCII text that does not read as a date (a blank or empty one aside) and `text` is ASCII;
  /// none otherwise.
  [[nodiscard]] std::optional<bool> contains_ascii_text(std::string_view text) const noexcept;
  /// Whether `contains_ascii_text` decides every ASCII text.
  [[nodiscard]] bool ascii_texts_decide() const noexcept { return ascii_texts_decide_; }

 private:
  void add(const formula::FormulaValue& c, std::unordered_set<std::string_view>& texts);
  void add_ascii_key(std::string_view text);
  void add_text(std::string_view text, std::unordered_set<std::string_view>& texts);
  [[nodiscard]] bool has_number_plain(std::string_view plain) const;

  /// The sort keys of the texts and of NaN and the infinities, each once.
  std::vector<formula::FormulaSortKey> keys_;
  /// The numbers of the constants that have one (numbers and texts read as numbers).
  DistinctNumbers numbers_;
  NumberSet number_set_;  ///< `numbers_`, for many numbers at once
  /// The finite numbers among the constants, and each with the hash of its text's bytes.
  DistinctNumbers number_values_;
  std::vector<std::pair<std::uint64_t, double>> number_plains_;
  unsigned specials_ = 0;  ///< which of NaN, +Infinity and -Infinity `keys_` holds
  bool any_empty_ = false;
  bool any_truthy_ = false;  ///< a non-empty constant is truthy
  bool any_falsy_ = false;
  bool boolean_true_ = false;
  bool boolean_false_ = false;
  /// Every non-empty constant is a boolean or has a number: a finite number is settled by
  /// `numbers_` and the booleans alone.
  bool numbers_decide_ = true;
  /// The constants' keys (`ascii_equality_key`), each once, in an open table by their hash;
  /// used only while `ascii_texts_decide_`.
  std::vector<std::string> ascii_keys_;
  /// A slot of `ascii_slots_`: its key's hash beside it, so that a text passes over the keys
  /// of other hashes without reading them.
  /// The longest text that `contains_ascii_text` decides.
  static constexpr std::size_t kMostAsciiKey = 256;
  struct AsciiSlot {
    std::uint64_t hash = 0;
    std::uint32_t key = 0;  ///< index + 1 into `ascii_keys_`, 0 free
  };
  std::vector<AsciiSlot> ascii_slots_;
  /// Per length up to `kMostAsciiKey`, whether some key of `ascii_keys_` has it: a text whose key
  /// has none of these lengths matches nothing, told before it is hashed.
  std::bitset<kMostAsciiKey + 1> ascii_key_lengths_;
  bool ascii_texts_decide_ = true;
};

}  // namespace tabrix::query
