#pragma once
// Key texts: how the query engine decides that two rows or two join values are the same.
//
// Grouping, DISTINCT, UNION and EXCEPT treat two rows as the same exactly when their values'
// `typed_key_text`s are equal one by one, which `row_key_bytes` decides by byte equality; a hash join and a pushed join-key set match two values exactly
// when their `join_key_text`s are byte-equal. These texts are therefore the language's equality
// rules for those clauses: blank and the empty text group together, texts compare trimmed with
// their letter case kept, a number never equals a text, and a blank never joins.
//
// All functions are pure and safe to call from any thread. `KeyIds` is a plain value: build it
// on one thread, then look up from any number of threads while nobody adds to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/select/run/prefetch.hpp"

namespace tabrix::query {

/// Opens the key text of a join value that does not convert to the key's kind; such values
/// match each other by their texts and never match a converted value.
inline constexpr char kUnconvertedKey = '\x01';
/// A value's key for grouping and set operations: empty for blank and the empty text; "n" and
/// the number's `format_number`; "t" and the text trimmed (`trim_text`); "btrue" or "bfalse".
[[nodiscard]] std::string typed_key_text(const formula::FormulaValue& value);

/// Bytes that are equal for two lists of values exactly when the lists have the same length and
/// the same `typed_key_text`s position by position. A canonical form of those texts, built
/// without printing numbers: a tag per value, a number's eight bytes (both zeros alike, every
/// NaN alike; two numbers print alike exactly when they are the same double), a text's length
/// before its trimmed bytes. Because texts carry their length, a text holding U+001F never runs
/// into its neighbour. Only for comparing with other row keys: not a text to show.
[[nodiscard]] std::string row_key_bytes(std::span<const formula::FormulaValue> values);

/// The eight bytes that stand for the number `x` in `row_key_bytes` (both zeros alike, every NaN
/// alike), as one word: two numbers have the same key exactly when their words are equal.
[[nodiscard]] std::uint64_t number_key_word(double x) noexcept;

/// Appends the `row_key_bytes` of one more value to `out`.
void append_row_key(std::string& out, const formula::FormulaValue& value);

/// Sets `out` to the `row_key_bytes` of `values`, reusing its buffer: for a walk over many rows.
void assign_row_key(std::string& out, std::span<const formula::FormulaValue> values);

/// The join key of a value compared as `kind` (the planner picks one per key pair: text,
/// number, or date for every other kind), or none when the value can never match (blank
/// and the empty text).
/// - Text: numbers by `format_number`; texts and booleans ("TRUE", "FALSE") trimmed.
/// - Number: finite numbers, texts that `text_to_number` reads and booleans (as 1 and 0) by
///   `format_number` of the number; anything else `kUnconvertedKey` and its trimmed text.
/// - Date: texts that `to_date_text` reads by that date-time text; anything else
///   `kUnconvertedKey` and its trimmed text.
[[nodiscard]] std::optional<std::string> join_key_text(const formula::FormulaValue& value, ValueKind kind);

/// Appends to `out` bytes that are equal for two values joined as `kind` exactly when their
/// `join_key_text`s are: a tag and the eight bytes of the number (both zeros alike) where the key
/// text is a `format_number`, since two finite numbers print alike exactly when they are the
/// same double; otherwise a tag, the key text's length and the text. Each value's bytes end
/// where they say, so the bytes of several keys may follow one another. False, appending
/// nothing, where `join_key_text` has no text.
[[nodiscard]] bool append_join_key(std::string& out, const formula::FormulaValue& value, ValueKind kind);

/// A keyed 64-bit hash over lists of key texts: the count, then each text's bytes closed by the
/// byte 0xFF. Each default-made hash draws keys of its own, so that nobody can choose key texts
/// that collide in every map.
class KeyTextsHash {
 public:
  KeyTextsHash();
  KeyTextsHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
  [[nodiscard]] std::uint64_t operator()(std::span<const std::string> texts) const noexcept;
  /// The hash of the list holding only `text`.
  [[nodiscard]] std::uint64_t operator()(std::string_view text) const noexcept;
  /// A hash of one 64-bit word (not that of any list of texts). In line: the lookups of number
  /// keys and short texts hash once or twice a row, and the call cost as much as the hash.
  [[nodiscard]] std::uint64_t word(std::uint64_t w) const noexcept {
    return fold(fold(w ^ k0_ ^ kMixA, k1_ ^ kMixB) ^ k0_, kMixA ^ k1_);
  }

  static constexpr std::uint64_t kMixA = 0xa0761d6478bd642fULL;
  static constexpr std::uint64_t kMixB = 0xe7037ed1a0b428dbULL;
  /// The two halves of the 128-bit product of `a` and `b`, folded into one word.
  [[nodiscard]] static std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
  }

  [[nodiscard]] bool operator==(const KeyTextsHash&) const noexcept = default;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

/// Dense numbers 0, 1, 2, … for distinct key byte strings (`row_key_bytes`, `append_join_key`
/// bytes), in the order they were first added. A flat table probed in place with a keyed hash
/// (`KeyTextsHash`): a lookup costs one hash of a few bytes and mostly one comparison, where a
/// node-based map of strings chased pointers and divided by a prime twice per row, and grouping
/// and join keys are looked up once for every row. At most 2^32 − 1 keys.
class KeyIds {
 public:
  KeyIds() = default;
  /// A table hashing as `hash`: two tables that one walk looks the same keys up in can share
  /// one hash of each key.
  explicit KeyIds(KeyTextsHash hash) : hash_(hash) {}

  /// The number of `bytes` and whether it is new (then numbered `size()` before the call).
  std::pair<std::uint32_t, bool> add(std::string_view bytes) { return add(bytes, hash(bytes)); }
  /// The number of `bytes`; none when it was never added.
  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view bytes) const { return find(bytes, hash(bytes)); }

  // A walk over many keys can hash a few keys ahead and `prefetch` their slots, so that the
  // table's memory is on its way while earlier keys are added: a table of a million keys is far
  // larger than any cache, and each lookup would otherwise wait for memory once.

  /// This table's hash of `bytes` (each default-made table hashes with keys of its own).
  [[nodiscard]] std::uint64_t hash(std::string_view bytes) const noexcept { return hash_(bytes); }
  [[nodiscard]] const KeyTextsHash& hasher() const noexcept { return hash_; }
  /// Asks for the memory where a lookup of a key with `hash` starts; changes nothing.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
  }
  /// Once that memory has come: asks for the bytes of the key its slot holds, which a lookup of
  /// a key met before compares next; changes nothing.
  void prefetch_key(std::uint64_t hash) const noexcept {
    if (slots_.empty()) return;
    const Slot s = slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)];
    if (s.id != 0 && s.tag == static_cast<std::uint32_t>(hash >> 32)) __builtin_prefetch(key(s.id - 1).data());
  }
  /// `add` and `find` of bytes whose `hash` is given.
  std::pair<std::uint32_t, bool> add(std::string_view bytes, std::uint64_t hash);
  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view bytes, std::uint64_t hash) const;
  [[nodiscard]] std::size_t size() const noexcept { return hashes_.size(); }
  /// The hash the bytes numbered `id` (< `size()`) were added with.
  [[nodiscard]] std::uint64_t hash_of(std::uint32_t id) const noexcept { return hashes_[id]; }
  /// The bytes numbered `id` (< `size()`), valid until the next `add` or `clear`.
  [[nodiscard]] std::string_view key(std::uint32_t id) const noexcept {
    if (width_ < kVaried) return std::string_view(bytes_).substr(static_cast<std::size_t>(id) * width_, width_);
    const std::size_t start = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(bytes_).substr(start, ends_[id] - start);
  }
  /// Forgets every key; numbering starts again at 0.
  void clear();

 private:
  /// A key's number + 1 (0: a free slot) and the high half of its hash, so that a probe reads
  /// the key's bytes only when the halves match.
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t tag = 0;
  };
  [[nodiscard]] std::size_t slot_of(std::string_view bytes, std::uint64_t hash) const;
  void grow();

  static constexpr std::size_t kVaried = SIZE_MAX;
  static constexpr std::size_t kNoKeys = SIZE_MAX - 1;

  KeyTextsHash hash_;
  std::string bytes_;                  ///< every key's bytes, one after the other, by number
  /// Per number, where its key's bytes end in `bytes_`; kept only once keys of two lengths came.
  std::vector<std::uint64_t> ends_;
  /// The length of every key while all have one (rows of numbers mostly do): a key is then
  /// found by its number alone. `kVaried` once two differ, `kNoKeys` before the first.
  std::size_t width_ = kNoKeys;
  std::vector<std::uint64_t> hashes_;  ///< per number, its key's hash
  std::vector<Slot> slots_;            ///< a power of two of them
};

/// The `row_key_bytes` of a few rows at a time, hashed for one or two `KeyIds` whose slots for
/// them are asked for (`KeyIds::prefetch`) as the keys are made: a walk that then looks the keys
/// up in row order finds most of that memory arrived.
class RowKeyBatch {
 public:
  static constexpr std::size_t kRows = 16;

  /// Makes the keys of `rows` (at most `kRows`), hashed for `first` and, when given, `second`
  /// (hashed once where both hash alike). A table that grows before the keys are looked up
  /// only makes the prefetches wasted.
  void make(std::span<const std::vector<formula::FormulaValue>> rows, const KeyIds& first, const KeyIds* second);
  /// Empties the batch, for keys made elsewhere and added one by one (`push`).
  void clear() noexcept {
    bytes_.clear();
    count_ = 0;
  }
  /// Adds `key` (the batch holds fewer than `kRows`), hashed and asked for as `make` does.
  void push(std::string_view key, const KeyIds& first, const KeyIds* second);
  /// `KeyIds::prefetch_key` of every key made, in `first` and `second` as given to `make`.
  void prefetch_keys(const KeyIds& first, const KeyIds* second) const noexcept;

  [[nodiscard]] std::string_view key(std::size_t i) const noexcept {
    return std::string_view(bytes_).substr(ends_[i], ends_[i + 1] - ends_[i]);
  }
  [[nodiscard]] std::uint64_t first_hash(std::size_t i) const noexcept { return first_[i]; }
  [[nodiscard]] std::uint64_t second_hash(std::size_t i) const noexcept { return second_[i]; }

 private:
  std::string bytes_;
  std::string key_;
  std::size_t ends_[kRows + 1] = {};
  std::uint64_t first_[kRows] = {};
  std::uint64_t second_[kRows] = {};
  std::size_t count_ = 0;
};

/// The numbers given to distinct 64-bit words (the bits of a number key), as `KeyIds` numbers
/// byte strings but without a string per key: the caller chooses each new word's number.
class WordIds {
 public:
  /// The number of `w`, or `id` when `w` is new (then also whether it was).
  std::pair<std::uint32_t, bool> add(std::uint64_t w, std::uint32_t id) { return add(w, id, hash(w)); }
  /// The number of `w`; none when it was never added.
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t w) const noexcept { return find(w, hash(w)); }

  // As `KeyIds`, a walk over many words can hash a few ahead and `prefetch` their slots.

  /// This table's hash of `w` (each table hashes with keys of its own).
  [[nodiscard]] std::uint64_t hash(std::uint64_t w) const noexcept { return hash_.word(w); }
  /// Asks for the memory where a lookup of a word with `hash` starts; changes nothing.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) prefetch_line(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
  }
  /// `add` and `find` of a word whose `hash` is given.
  std::pair<std::uint32_t, bool> add(std::uint64_t w, std::uint32_t id, std::uint64_t hash);
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t w, std::uint64_t hash) const noexcept;
  /// Words added so far.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }

 private:
  static constexpr std::uint32_t kFree = UINT32_MAX;
  void grow();

  struct Slot {
    std::uint64_t word = 0;
    std::uint32_t id = kFree;  ///< `kFree` for a free slot
  };

  KeyTextsHash hash_;
  std::vector<Slot> slots_;  ///< a power of two of them
  std::size_t count_ = 0;
};

/// The numbers given to pairs of numbers (a row's first keys' number and its next key's), as a
/// `WordIds` of the words `(a << 32) | b` numbers them; the caller chooses each new pair's number.
/// While every pair of the numbers met has a cell in a grid of at most `kMostCells`, a pair is
/// found by its cell, four bytes that hold its number: a grouping by a few letters and a thousand
/// codes keeps 26,000 groups in a table that the cache holds, where each row's lookup in 16-byte
/// hashed slots kept half empty waited for memory; by two letters and a thousand codes, 500,000
/// groups in 3 MB where the slots took 16. Past the grid, the pairs go to a `WordIds`.
class PairIds {
 public:
  static constexpr std::size_t kMostCells = std::size_t{1} << 20;

  /// The number of the pair (a, b), or `id` when it is new (then also whether it was).
  std::pair<std::uint32_t, bool> add(std::uint32_t a, std::uint32_t b, std::uint32_t id);
  /// Pairs added so far.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  /// Asks for the memory where a lookup of (a, b) starts; changes nothing. A walk over many
  /// pairs asks a few ahead: past the grid, each lookup meets a slot beyond the cache.
  void prefetch(std::uint32_t a, std::uint32_t b) const noexcept {
    if (gridded_) {
      if (a < rows_ && b < columns_) __builtin_prefetch(&cells_[a * columns_ + b]);
    } else {
      words_.prefetch(words_.hash((std::uint64_t{a} << 32) | b));
    }
  }

 private:
  /// Makes room for the cell of (a, b) in the grid; false (the grid left as it is) where the
  /// grid would pass `kMostCells`.
  bool widen(std::uint32_t a, std::uint32_t b);
  /// Moves every pair of the grid into `words_`, which serves from then on.
  void to_words();

  std::vector<std::uint32_t> cells_;  ///< row a, column b at `a * columns_ + b`: the number + 1, 0 none
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;  ///< a power of two once there is a row
  bool gridded_ = true;
  WordIds words_;
  std::size_t count_ = 0;
};

/// The numbers given to distinct number keys, two keys the same when their `number_key_word`s
/// are, as a `WordIds` of those words numbers them; the caller chooses each new key's number.
/// Small whole numbers, most keys of a large grouping (ids, codes), are looked up by value in a
/// table of four bytes each: a grouping of 200,000 such keys read a table of 16-byte slots kept
/// half empty, far beyond the cache, at random for every row.
class NumberIds {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  /// The number of `x`, or `id` when `x` is new (then also whether it was).
  std::pair<std::uint32_t, bool> add(double x, std::uint32_t id);
  /// As `add` of each of `xs` in turn into `ids`, a new one numbered `next` (then `next` counted
  /// on), when every one is a whole number looked up by value; otherwise false, nothing added and
  /// `ids` left holding anything. A column of such keys, the common case, is then looked up
  /// without testing each value's kind at every row.
  bool add_small_run(std::span<const double> xs, std::span<std::uint32_t> ids, std::uint32_t& next);
  /// The number of `x`; `kNone` when it was never added.
  [[nodiscard]] std::uint32_t find(double x) const noexcept {
    if (const std::uint32_t* slot = small_slot(x)) return *slot;
    return small_whole(x) ? kNone : words_.find(number_key_word(x)).value_or(kNone);
  }
  /// Asks for the memory where a lookup of `x` starts; changes nothing.
  void prefetch(double x) const noexcept {
    if (const std::uint32_t* slot = small_slot(x)) {
      __builtin_prefetch(slot);
    } else if (!small_whole(x)) {
      words_.prefetch(words_.hash(number_key_word(x)));
    }
  }

 private:
  /// Whole numbers from 0 up to this are looked up by value.
  static constexpr std::size_t kSmall = std::size_t{1} << 20;
  /// Whether `x` is a whole number looked up by value (in the table or past its end).
  [[nodiscard]] static bool small_whole(double x) noexcept {
    // Checked in range first: converting anything else to an integer is undefined.
    return x >= 0 && x < static_cast<double>(kSmall) && static_cast<double>(static_cast<std::size_t>(x)) == x;
  }
  /// Where `x`'s number is kept when it is a small whole number the table reaches.
  [[nodiscard]] const std::uint32_t* small_slot(double x) const noexcept {
    if (!(x >= 0) || x >= static_cast<double>(small_.size())) return nullptr;
    const auto n = static_cast<std::size_t>(x);
    return static_cast<double>(n) == x ? small_.data() + n : nullptr;
  }

  std::vector<std::uint32_t> small_;  ///< by whole number, its key's number or `kNone`
  WordIds words_;                     ///< the other numbers by their key words
};

/// Dense numbers 0, 1, 2, … for distinct texts, by their bytes, in the order they were first
/// added. A short text is held in its slot, so that a lookup of one met before reads one slot:
/// the texts of a grouping key are looked up once for every row.
class TextIds {
 public:
  /// The number of `text` and whether it is new (then numbered `size()` before the call).
  std::pair<std::uint32_t, bool> add(std::string_view text) { return add(text, hash(text)); }
  /// `add` of a text whose `hash` is given.
  std::pair<std::uint32_t, bool> add(std::string_view text, std::uint64_t hash);
  /// This table's hash of `text` (each table hashes with keys of its own).
  [[nodiscard]] std::uint64_t hash(std::string_view text) const noexcept { return hash_(text); }
  /// Asks for the memory where a lookup of a text with `hash` starts; changes nothing.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) prefetch_line(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
  }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }

 private:
  static constexpr std::size_t kInline = 15;
  static constexpr std::uint8_t kLong = 0xFF;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = 0;     ///< the text's number + 1; 0: a free slot
    std::uint32_t entry = 0;  ///< with a long text, its place in `long_texts_`
    std::uint8_t size = 0;    ///< the text's size, or kLong
    char head[kInline] = {};  ///< a short text
  };
  [[nodiscard]] std::size_t slot_of(std::string_view text, std::uint64_t hash) const noexcept;
  void grow();

  KeyTextsHash hash_;
  std::vector<Slot> slots_;  ///< a power of two of them, at most half in use
  std::vector<std::string> long_texts_;
  std::size_t count_ = 0;
};

/// Numbers kept for texts of the form "YYYY-MM-DDT00:00:00" (a date at midnight: how a date
/// field's values travel), found by the day alone in a direct table over the days met: a key of
/// dates, each text longer than the two words a short text is found by, is then looked up without
/// its nineteen bytes hashed and compared. It stands in front of a table that numbers every text,
/// which is asked for a text of another form, a day not kept, and a day that would make the table
/// span more than `kMostDays`. Two texts of the form have the same day exactly when they are the
/// same text. Not safe across threads.
class DayTextIds {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  /// `day_of` of a text of another form.
  static constexpr std::uint32_t kNoDay = UINT32_MAX;
  /// The most days from the first kept to the last (a megabyte of table).
  static constexpr std::size_t kMostDays = std::size_t{1} << 18;

  /// The day of `text` as one number (its year, its month up to 12 and its day up to 31 each in
  /// places of their own), or `kNoDay` when the text is not of the form.
  [[nodiscard]] static std::uint32_t day_of(std::string_view text) noexcept {
    if (text.size() != 19) return kNoDay;
    const char* t = text.data();
    if (t[4] != '-' || t[7] != '-' || std::memcmp(t + 10, "T00:00:00", 9) != 0) return kNoDay;
    const auto digit = [t](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(t[i])) - std::uint32_t{'0'};
    };
    // A byte below '0' wraps round to a large number, refused as a byte above '9' is.
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
      if (digit(i) > 9) return kNoDay;
    }
    const std::uint32_t year = ((digit(0) * 10 + digit(1)) * 10 + digit(2)) * 10 + digit(3);
    const std::uint32_t month = digit(5) * 10 + digit(6);
    const std::uint32_t day = digit(8) * 10 + digit(9);
    if (month > 12 || day > 31) return kNoDay;
    return (year * 13 + month) * 32 + day;
  }

  /// The number kept for `day` (not `kNoDay`), or `kNone`.
  [[nodiscard]] std::uint32_t find(std::uint32_t day) const noexcept {
    const std::uint32_t at = day - first_;
    return at < ids_.size() ? ids_[at] : kNone;
  }
  /// Keeps `id` for `day` (not `kNoDay`), unless the table would then span more than `kMostDays`.
  void keep(std::uint32_t day, std::uint32_t id);

 private:
  std::uint32_t first_ = 0;         ///< the day of `ids_[0]`
  std::vector<std::uint32_t> ids_;  ///< per day from `first_` on, its number or `kNone`
};

/// The values of a column numbered by identity, as a reader that holds a column's repeated texts
/// may number them: `of_row[r]` (below `count`) is row r's number, and two rows of the column have
/// the same number exactly when their values are the same value (same kind, same bytes). Whatever
/// a value's key is, it is then made once per number rather than once per row, without each row's
/// text read. Null `of_row`: the column comes without numbers. `source` names the numbering
/// (`new_codes_source`), which runs of one chunk's column share, so that what a walk found for a
/// number holds in the chunk's next run too; no two numberings share one.
struct ValueCodes {
  const std::uint32_t* of_row = nullptr;
  std::uint32_t count = 0;
  std::uint64_t source = 0;

  [[nodiscard]] bool present() const noexcept { return of_row != nullptr; }
};

/// Numbers a column's values by identity (`ValueCodes`), as a reader that holds the column may:
/// into `of_row`, one per value, returning how many numbers there are; none (`of_row` left as it
/// may be) unless every value is a text or a blank and they repeat, at most one distinct value
/// for every `kMostCodedShare` rows, since a walk by the numbers then reads one text in that many.
inline constexpr std::size_t kMostCodedShare = 4;
[[nodiscard]] std::optional<std::uint32_t> number_repeated_texts(std::span<const formula::FormulaValue> values,
                                                                 std::vector<std::uint32_t>& of_row);

/// A name for a numbering of values (`ValueCodes::source`) that no other numbering has had in this
/// process: a memo keyed by a numbering's address could meet a freed numbering's successor there.
[[nodiscard]] std::uint64_t new_codes_source() noexcept;

/// What a walk over rows whose values are numbered by identity (`ValueCodes`) found for each
/// number: kept from run to run of one numbering (a chunk's column comes in runs of a few hundred
/// rows, fewer than its distinct texts), forgotten at another's without touching the table, so
/// that many short runs of columns numbered many ways cost no clearing each. One memo serves one
/// key: what it found is that key's.
class CodeMemo {
 public:
  /// Forgets what was found unless it was found for `codes`' numbering.
  void start(const ValueCodes& codes) { start(codes.count, codes.source); }
  /// As above, for values numbered below `count` by the numbering `source` (0: none kept).
  void start(std::uint32_t count, std::uint64_t source) {
    if (source != 0 && source == source_ && count <= seen_.size()) return;
    source_ = source;
    if (seen_.size() < count) seen_.resize(count, 0);
    if (++stamp_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      stamp_ = 1;
    }
  }
  /// Forgets what was found, whatever the next numbering.
  void forget() noexcept { source_ = 0; }
  /// What `make()` gave for `code` when first asked since `start`; `make()` then.
  template <class Make>
  std::uint32_t of(std::uint32_t code, const Make& make) {
    std::uint64_t& entry = seen_[code];
    if (static_cast<std::uint32_t>(entry >> 32) == stamp_) return static_cast<std::uint32_t>(entry);
    const std::uint32_t made = make();
    entry = std::uint64_t{stamp_} << 32 | made;
    return made;
  }

 private:
  std::vector<std::uint64_t> seen_;  ///< per number, the stamp it was found under and what
  std::uint32_t stamp_ = 0;
  std::uint64_t source_ = 0;
};

/// Dense numbers 0, 1, 2, … for the values of one grouping key, in the order they were first
/// added: two values have the same number exactly when their `typed_key_text`s are equal (blank
/// and the empty text alike, texts trimmed with their case kept, numbers by `number_key_word`,
/// a number never a text). Several keys' numbers then make a word that stands for the row's
/// whole key, where the key bytes of every row were made and compared.
class KeyValueIds {
 public:
  /// The number of `value`.
  [[nodiscard]] std::uint32_t add(const formula::FormulaValue& value);
  /// The number of the number `x`.
  [[nodiscard]] std::uint32_t add_number(double x) {
    const auto [id, added] = numbers_.add(x, next_);
    next_ += added ? 1 : 0;
    return id;
  }
  /// The number of the text `text`, as `add` numbers it: a column's distinct texts are numbered
  /// once each without a value made of them.
  [[nodiscard]] std::uint32_t add_text(std::string_view text);
  /// Sets `ids[i]` to the number of `values[i]`, in order; the lookups of a few values ahead are
  /// started early, as the values of a column meet the table at random.
  void add_values(std::span<const formula::FormulaValue> values, std::span<std::uint32_t> ids);
  /// As `add_values`, where `codes[i]` numbers `values[i]` by identity (a reader's `ValueCodes`
  /// of the column, each below `count`): each distinct value is numbered once, at its first row,
  /// and its other rows take that number without their texts read.
  void add_coded_values(std::span<const formula::FormulaValue> values, const std::uint32_t* codes, std::uint32_t count,
                        std::uint64_t source, std::span<std::uint32_t> ids);
  /// As `add_values`, for a column of numbers.
  void add_numbers(std::span<const double> numbers, std::span<std::uint32_t> ids);
  /// Values numbered so far.
  [[nodiscard]] std::uint32_t size() const noexcept { return next_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  [[nodiscard]] std::uint32_t add_text(std::string_view trimmed, std::uint64_t hash);
  [[nodiscard]] std::uint32_t add_other(std::uint32_t& id) {
    if (id == kNone) id = next_++;
    return id;
  }

  NumberIds numbers_;
  TextIds texts_;                      ///< non-empty texts, trimmed
  std::vector<std::uint32_t> text_ids_;  ///< per text of `texts_`, its number
  std::uint32_t blank_ = kNone;
  std::uint32_t true_ = kNone;
  std::uint32_t false_ = kNone;
  std::uint32_t next_ = 0;
  std::vector<std::uint64_t> hashes_;  ///< scratch of `add_values`
  DayTextIds days_;                    ///< the numbers of dates' texts, by their days
  std::vector<std::uint32_t> days_of_;  ///< scratch of `add_values`
  CodeMemo coded_;                      ///< scratch of `add_coded_values`
};

/// The numbers of texts of up to 16 bytes, found by their bytes alone: a slot holds the text as
/// two words, so that a lookup is one keyed hash of two words and one slot read, where making the
/// text's identity bytes, hashing them byte by byte and comparing them in `KeyIds` cost several
/// times that for every row. It stands in front of a table that numbers every text, asked only
/// for what this one does not find; once most lookups of a stretch miss (nearly every text new),
/// or it holds `kMaxTexts`, it keeps nothing more and finds nothing. Not safe across threads.
class ShortTextIds {
 public:
  static constexpr std::size_t kMaxSize = 16;

  explicit ShortTextIds(KeyTextsHash hash) : hash_(hash) {}

  /// A text's place in the table: its words and hash. Only for texts of 1 to `kMaxSize` bytes.
  struct Probe {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint64_t hash = 0;
    std::uint32_t size = 0;
  };

  [[nodiscard]] bool active() const noexcept { return active_; }

  [[nodiscard]] Probe probe(std::string_view t) const noexcept {
    // Two words that hold every byte of the text, overlapping where it is shorter than both: with
    // the size, equal exactly for equal texts.
    Probe p;
    const char* b = t.data();
    const std::size_t n = t.size();
    if (n >= 8) {
      std::memcpy(&p.head, b, 8);
      std::memcpy(&p.tail, b + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t x = 0;
      std::uint32_t y = 0;
      std::memcpy(&x, b, 4);
      std::memcpy(&y, b + n - 4, 4);
      p.head = x;
      p.tail = y;
    } else {
      const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(b[i])}; };
      p.head = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    }
    p.size = static_cast<std::uint32_t>(n);
    p.hash = hash_of(p.head, p.tail, p.size);
    return p;
  }

  void prefetch(const Probe& p) const noexcept {
    if (!slots_.empty()) prefetch_line(&slots_[static_cast<std::size_t>(p.hash) & (slots_.size() - 1)]);
  }

  /// The number kept for the probed text, if any; counts the lookup.
  [[nodiscard]] std::optional<std::uint32_t> find(const Probe& p) {
    if (!active_) return std::nullopt;
    if (++lookups_ == kStretch) {
      if (2 * misses_ >= lookups_) {
        clear();
        return std::nullopt;
      }
      lookups_ = 0;
      misses_ = 0;
    }
    if (!slots_.empty()) {
      const Slot& slot = slots_[slot_of(p)];
      if (slot.size != 0) return slot.id;
    }
    ++misses_;
    return std::nullopt;
  }

  /// Keeps `id` as the number of the probed text, which `find` did not find.
  void keep(const Probe& p, std::uint32_t id) {
    if (!active_ || count_ >= kMaxTexts) return;
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& slot = slots_[slot_of(p)];
    if (slot.size != 0) return;
    slot = Slot{p.head, p.tail, p.size, id};
    ++count_;
  }

 private:
  // 24 bytes: the slots of ten thousand texts fit a core's own cache.
  struct Slot {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint32_t size = 0;  ///< 0: free
    std::uint32_t id = 0;
  };

  [[nodiscard]] std::uint64_t hash_of(std::uint64_t head, std::uint64_t tail, std::uint32_t size) const noexcept {
    return hash_.word(head ^ hash_.word(tail ^ (std::uint64_t{size} << 59)));
  }
  static constexpr std::uint64_t kStretch = 65536;
  static constexpr std::size_t kMaxTexts = std::size_t{1} << 16;

  [[nodiscard]] std::size_t slot_of(const Probe& p) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(p.hash) & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.size == 0 || (slot.head == p.head && slot.tail == p.tail && slot.size == p.size)) return at;
    }
  }

  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 64 : 2 * slots_.size()));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.size == 0) continue;
      std::size_t at = static_cast<std::size_t>(hash_of(slot.head, slot.tail, slot.size)) & mask;
      while (slots_[at].size != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  void clear() {
    slots_ = {};
    count_ = 0;
    active_ = false;
  }

  KeyTextsHash hash_;
  std::vector<Slot> slots_;  ///< a power of two of them, at most three quarters in use
  std::size_t count_ = 0;
  bool active_ = true;
  std::uint64_t lookups_ = 0;
  std::uint64_t misses_ = 0;
};

}  // namespace tabrix::query
