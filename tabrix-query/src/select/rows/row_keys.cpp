/*
 * Turns cell values into keys and gives distinct keys 32-bit ids. A row goes through
 * `append_row_key` into one byte string, which `KeyTextsHash` hashes and `KeyIds` numbers;
 * `RowKeyBatch` prepares a batch of such keys ahead of their lookups. `KeyValueIds` numbers single
 * values without building that string, its texts and numbers drawing ids from one shared counter.
 * Both ways take a blank and an empty text as one, and compare texts trimmed. The hash tables
 * probe linearly over a power-of-two size and grow before passing half full, so a search ends at a
 * free slot.
 */
#include "tabrix-query/select/rows/row_keys.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/random.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-query/select/run/prefetch.hpp"

namespace tabrix::query {

using formula::FormulaValue;

namespace {

std::string unconverted_key(const FormulaValue& value) {
  return kUnconvertedKey + core::trim_text(formula::formula_value_text(value));
}

std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept { return KeyTextsHash::fold(a, b); }

constexpr std::uint64_t kMixA = KeyTextsHash::kMixA;
constexpr std::uint64_t kMixB = KeyTextsHash::kMixB;

// Keys for each new hash: one draw from the machine's entropy per process, then a counter, so
// that two maps of one run do not share keys either.
std::uint64_t next_hash_seed() {
  static const std::uint64_t base = qvr::platform::entropy_random()->bits();
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: only the uniqueness of the counter's value matters, and no other data
  // is published through it.
  return fold_multiply(base ^ kMixA, counter.fetch_add(1, std::memory_order_relaxed) + kMixB);
}

}  // namespace

// The leading letter keeps kinds apart, so the text "btrue" becomes "tbtrue" and cannot meet the
// boolean's key. A blank and an empty text both give the empty string; emptiness is tested before
// trimming, so a text that trims to nothing gives "t" instead.
std::string typed_key_text(const FormulaValue& value) {
  switch (value.kind()) {
    case formula::ValueKind::Blank:
      break;
    case formula::ValueKind::Number:
      return "n" + core::format_number(value.as_number());
    case formula::ValueKind::Text:
      if (!value.as_text().empty()) return "t" + core::trim_text(value.as_text());
      break;
    case formula::ValueKind::Boolean:
      return value.as_boolean() ? "btrue" : "bfalse";
  }
  return {};
}

// Makes numbers that should share a key share their bits. Every NaN becomes the same quiet NaN, so
// NaN finds itself in a table that compares words, though NaN == NaN is false.
std::uint64_t number_key_word(double x) noexcept {
  if (x == 0) x = 0;  // -0 prints as 0
  if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<std::uint64_t>(x);
}

// Each value's bytes show where they stop: a number is its tag and 8 bytes, a text its tag, an
// 8-byte length and its bytes. Values can therefore be appended one after another without ("a",
// "bc") meeting ("ab", "c"). The row (1, "ab") takes 9 + 11 = 20 bytes. Words are in the machine's
// byte order, so the keys serve equality and not sorting.
void append_row_key(std::string& out, const FormulaValue& value) {
  switch (value.kind()) {
    case formula::ValueKind::Blank:
      out += 'e';
      return;
    case formula::ValueKind::Number: {
      const std::uint64_t x = number_key_word(value.as_number());
      char bytes[1 + sizeof x] = {'n'};
      std::memcpy(bytes + 1, &x, sizeof x);
      out.append(bytes, sizeof bytes);
      return;
    }
    case formula::ValueKind::Text: {
      const std::string& t = value.as_text();
      if (t.empty()) {
        out += 'e';
        return;
      }
      // Trimming only changes a text that starts or ends with something else than a visible
      // ASCII character; the rest skip the copy.
      const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
      // Owns the trimmed copy when one is made, because `body` is only a view and must not outlive
      // what it looks at. Bytes from 0x80 up fail `visible` whether char is signed or not, so a
      // text with a multibyte character at either end goes through `trim_text`.
      const std::string trimmed = visible(t.front()) && visible(t.back()) ? std::string() : core::trim_text(t);
      const std::string_view body = visible(t.front()) && visible(t.back()) ? std::string_view(t) : trimmed;
      const auto length = static_cast<std::uint64_t>(body.size());
      char size_bytes[sizeof length];
      std::memcpy(size_bytes, &length, sizeof length);
      out += 't';
      out.append(size_bytes, sizeof size_bytes);
      out += body;
      return;
    }
    case formula::ValueKind::Boolean:
      out += value.as_boolean() ? "b1" : "b0";
      return;
  }
}

std::string row_key_bytes(std::span<const FormulaValue> values) {
  std::string out;
  assign_row_key(out, values);
  return out;
}

// Clears `out` first, so one string can be reused from row to row. A row without values gives an
// empty key.
void assign_row_key(std::string& out, std::span<const FormulaValue> values) {
  out.clear();
  for (const FormulaValue& v : values) append_row_key(out, v);
}

// An empty value has no key text and gives nullopt. Otherwise `kind` decides the conversion that
// lets values of different kinds meet, and a value that does not convert gets a key marked with
// `kUnconvertedKey`.
std::optional<std::string> join_key_text(const FormulaValue& value, ValueKind kind) {
  if (value.is_empty()) return std::nullopt;
  switch (kind) {
    case ValueKind::Text:
      // Written as a number is printed, so that a number can match a text spelling it the same
      // way.
      if (value.is_number()) return core::format_number(value.as_number());
      return core::trim_text(formula::formula_value_text(value));
    case ValueKind::Number:
      if (value.is_number()) {
        // An infinity or NaN fails this test and leaves the whole chain for `unconverted_key`
        // below.
        if (std::isfinite(value.as_number())) return core::format_number(value.as_number());
      } else if (value.is_boolean()) {
        return std::string(value.as_boolean() ? "1" : "0");
      } else if (auto n = formula::text_to_number(value.as_text())) {
        // The text is reprinted from the number it reads as, so two spellings of one number give
        // one key.
        return core::format_number(*n);
      }
      return unconverted_key(value);
    case ValueKind::Date:
    case ValueKind::Boolean:
    case ValueKind::Mixed:
      break;
  }
  if (value.is_text()) {
    // These three kinds share one attempt: a text that reads as a date takes the date's text,
    // anything else counts as unconverted.
    if (auto d = formula::to_date_text(value.as_text())) return std::move(*d);
  }
  return unconverted_key(value);
}

namespace {

// The same layout as a text in `append_row_key`: the length ahead of the bytes keeps neighbouring
// key parts from running together.
void append_sized(std::string& out, char tag, std::string_view text) {
  const auto length = static_cast<std::uint64_t>(text.size());
  char bytes[sizeof length];
  std::memcpy(bytes, &length, sizeof length);
  out += tag;
  out.append(bytes, sizeof bytes);
  out += text;
}

// The number whose `format_number` is the key text of `value` under the number kind, if any.
std::optional<double> number_key(const FormulaValue& value) {
  if (value.is_number()) {
    if (std::isfinite(value.as_number())) return value.as_number();
    return std::nullopt;
  }
  if (value.is_boolean()) return value.as_boolean() ? 1.0 : 0.0;
  return formula::text_to_number(value.as_text());
}

}  // namespace

// Appends one value's part of a join key, or returns false and leaves `out` as it was when the
// value has no key. Under the number kind the 8 bytes of the double stand in for its printed text,
// which saves formatting: the number 1 and the boolean true both append 'n' and the bits of 1.0.
// What does not convert falls back to the sized text of `join_key_text`.
bool append_join_key(std::string& out, const FormulaValue& value, ValueKind kind) {
  if (value.is_empty()) return false;
  if (kind == ValueKind::Number) {
    // Tests whether there is a number, not whether it is nonzero; 0 is a valid key.
    if (const std::optional<double> n = number_key(value)) {
      // -0 == 0 holds, so both take the bits of 0.0 here.
      const double x = *n == 0 ? 0.0 : *n;
      char bytes[sizeof x];
      std::memcpy(bytes, &x, sizeof x);
      out += 'n';
      out.append(bytes, sizeof bytes);
      return true;
    }
  }
  const std::optional<std::string> text = join_key_text(value, kind);
  if (!text) return false;
  append_sized(out, 't', *text);
  return true;
}

// Each hash built this way draws two new keys, so hashes from two such objects must not be mixed.
// Tables that are to share hashes need copies of one hasher.
KeyTextsHash::KeyTextsHash() : k0_(next_hash_seed()), k1_(next_hash_seed()) {}

namespace {

// Folds the text into `h` eight bytes at a time, then the remaining 0 to 7 bytes in one closing
// word.
std::uint64_t fold_text(std::uint64_t h, std::string_view t, std::uint64_t k1) noexcept {
  const char* p = t.data();
  std::size_t left = t.size();
  while (left >= 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, as the text may start at an address not
    // aligned for a word.
    std::memcpy(&word, p, 8);
    h = fold_multiply(word ^ k1 ^ kMixA, h ^ kMixB);
    p += 8;
    left -= 8;
  }
  // The closing 0xFF sits in the last word, so that ("a", "b") and ("ab") differ.
  std::uint64_t tail = 0xFF;
  for (std::size_t i = 0; i < left; ++i) tail = (tail << 8) | static_cast<unsigned char>(p[i]);
  // The count of leftover bytes goes into the top byte: a remainder of "ab" gives 0xFF6162, then
  // 0x0200000000FF6162. A text of exactly 8 bytes still folds a closing word, made of 0xFF alone.
  return fold_multiply(tail ^ (static_cast<std::uint64_t>(left) << 56) ^ k1 ^ kMixA, h ^ kMixB);
}

}  // namespace

std::uint64_t KeyTextsHash::operator()(std::span<const std::string> texts) const noexcept {
  std::uint64_t h = fold_multiply(k0_ ^ texts.size() ^ kMixB, k1_ ^ kMixA);
  for (const std::string& t : texts) h = fold_text(h, t, k1_);
  return fold_multiply(h ^ k0_, kMixA ^ k1_);
}

// Follows the steps of the overload above with 1 as the number of texts, so both give one text the
// same hash. The two must be changed together.
std::uint64_t KeyTextsHash::operator()(std::string_view text) const noexcept {
  const std::uint64_t h = fold_multiply(k0_ ^ std::uint64_t{1} ^ kMixB, k1_ ^ kMixA);
  return fold_multiply(fold_text(h, text, k1_) ^ k0_, kMixA ^ k1_);
}

// Takes at most `kRows` rows and leaves the rest, so longer input has to be passed a slice at a
// time.
void RowKeyBatch::make(std::span<const std::vector<FormulaValue>> rows, const KeyIds& first, const KeyIds* second) {
  clear();
  for (std::size_t b = 0; b < std::min(rows.size(), kRows); ++b) {
    assign_row_key(key_, rows[b]);
    push(key_, first, second);
  }
}

// Needs room in the batch: there is no check that `count_` is below `kRows`. The key's bytes are
// copied, so the caller may reuse its buffer, and the slot of each table is asked for now so that
// it can arrive before `prefetch_keys` and the lookup.
void RowKeyBatch::push(std::string_view key, const KeyIds& first, const KeyIds* second) {
  const std::size_t b = count_++;
  bytes_ += key;
  ends_[b + 1] = bytes_.size();
  first_[b] = first.hash(key);
  first.prefetch(first_[b]);
  if (second != nullptr) {
    // Equal hashers give equal hashes, so the key is hashed a second time only when the tables
    // differ.
    second_[b] = second->hasher() == first.hasher() ? first_[b] : second->hash(key);
    second->prefetch(second_[b]);
  }
}

// The second prefetch step, meant to run some time after `push`, once the slots asked for there
// have arrived.
void RowKeyBatch::prefetch_keys(const KeyIds& first, const KeyIds* second) const noexcept {
  for (std::size_t b = 0; b < count_; ++b) {
    first.prefetch_key(first_[b]);
    if (second != nullptr) second->prefetch_key(second_[b]);
  }
}

void WordIds::grow() {
  std::vector<Slot> slots(slots_.empty() ? 16 : slots_.size() * 2);
  const std::size_t mask = slots.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.id == kFree) continue;
    // The place is worked out again from the word, so the hash given to `add` and `find` must be
    // `hash_.word(w)`; with another one, entries would be lost to `find` after growing.
    std::size_t at = static_cast<std::size_t>(hash_.word(slot.word)) & mask;
    while (slots[at].id != kFree) at = (at + 1) & mask;
    slots[at] = slot;
  }
  slots_ = std::move(slots);
}

std::optional<std::uint32_t> WordIds::find(std::uint64_t w, std::uint64_t hash) const noexcept {
  // With no slots the mask below would wrap around and the loop would read outside the table.
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.id == kFree) return std::nullopt;
    if (slot.word == w) return slot.id;
  }
}

// The caller proposes `id`; it is used only if the word is new, otherwise the earlier id comes
// back with false. `kFree` itself cannot be an id, because its slot would still look free.
std::pair<std::uint32_t, bool> WordIds::add(std::uint64_t w, std::uint32_t id, std::uint64_t hash) {
  // At most half full, as `KeyIds`.
  if (2 * (count_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.id == kFree) {
      slot = Slot{w, id};
      ++count_;
      return {id, true};
    }
    if (slot.word == w) return {slot.id, false};
  }
}

// Starts with a grid indexed by the two numbers, which needs no hashing, and changes over to
// `words_` for good once the grid would grow too large.
std::pair<std::uint32_t, bool> PairIds::add(std::uint32_t a, std::uint32_t b, std::uint32_t id) {
  if (gridded_ && (a < rows_ && b < columns_ ? true : widen(a, b))) {
    std::uint32_t& cell = cells_[a * columns_ + b];
    if (cell != 0) return {cell - 1, false};
    // Stored one higher, so that 0 can mean a pair not met yet; `id` must therefore be below
    // UINT32_MAX.
    cell = id + 1;
    ++count_;
    return {id, true};
  }
  // Still gridded here means `widen` refused. The pairs have to move before the new one is added,
  // or those met earlier would be numbered again.
  if (gridded_) to_words();
  // `a` fills the upper half and `b` the lower, so the pair (1, 2) is the word 0x100000002.
  const auto found = words_.add((std::uint64_t{a} << 32) | b, id);
  count_ += found.second ? 1 : 0;
  return found;
}

bool PairIds::widen(std::uint32_t a, std::uint32_t b) {
  // Rows are appended where they stand; wider rows lay the grid out again, at twice the width.
  const std::size_t columns = b < columns_ ? columns_ : std::bit_ceil(std::max<std::size_t>({std::size_t{b} + 1, 2 * columns_, 16}));
  const std::size_t rows = std::max<std::size_t>(rows_, std::size_t{a} + 1);
  // Dividing avoids an overflow in rows * columns. Nothing has changed yet, so after a refusal
  // `to_words` still finds the grid whole.
  if (rows > kMostCells / columns) return false;
  if (columns != columns_) {
    std::vector<std::uint32_t> cells(rows * columns, 0);
    for (std::size_t r = 0; r < rows_; ++r) {
      std::copy_n(cells_.begin() + static_cast<std::ptrdiff_t>(r * columns_), columns_,
                  cells.begin() + static_cast<std::ptrdiff_t>(r * columns));
    }
    cells_ = std::move(cells);
    columns_ = columns;
  } else {
    cells_.resize(rows * columns, 0);
  }
  rows_ = rows;
  return true;
}

void PairIds::to_words() {
  for (std::size_t r = 0; r < rows_; ++r) {
    for (std::size_t c = 0; c < columns_; ++c) {
      // Ids stay as they were given, and `count_` is left alone because these pairs are counted
      // already.
      if (const std::uint32_t cell = cells_[r * columns_ + c]; cell != 0) (void)words_.add((std::uint64_t{r} << 32) | c, cell - 1);
    }
  }
  cells_ = {};
  rows_ = 0;
  columns_ = 0;
  gridded_ = false;
}

std::pair<std::uint32_t, bool> NumberIds::add(double x, std::uint32_t id) {
  if (!small_whole(x)) return words_.add(number_key_word(x), id);
  const auto n = static_cast<std::size_t>(x);  // -0 is 0, as its key word
  // At least doubles, up to `kSmall`: with 100 entries, n = 150 gives max(151, 200) = 200.
  if (n >= small_.size()) small_.resize(std::min(kSmall, std::max(n + 1, 2 * small_.size())), kNone);
  if (small_[n] != kNone) return {small_[n], false};
  small_[n] = id;
  return {id, true};
}

// Numbers the whole run or none of it. On false no id has been given and `next` is unchanged, but
// `ids` has been overwritten. For 5, 3, 5 with `next` at 10 the ids are 10, 11, 10.
bool NumberIds::add_small_run(std::span<const double> xs, std::span<std::uint32_t> ids, std::uint32_t& next) {
  const std::size_t n = std::min(xs.size(), ids.size());
  // A first pass without branches (so vectorised) tells whether the run qualifies and writes each
  // value's slot; -0 passes as 0, as its key word is 0's.
  bool whole = true;
  std::uint32_t most = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = xs[i];
    // NaN fails both comparisons, so it disqualifies the run as well.
    const bool in = x >= 0 && x < static_cast<double>(kSmall);
    const auto slot = static_cast<std::uint32_t>(in ? x : 0.0);  // converting one out of range is undefined
    // A fraction does not survive the conversion: 2.5 gives slot 2, which differs. The single &
    // keeps the loop free of branches.
    whole &= in & (static_cast<double>(slot) == x);
    most = std::max(most, slot);
    ids[i] = slot;
  }
  if (!whole) return false;
  if (n == 0) return true;
  if (most >= small_.size()) small_.resize(std::min(kSmall, std::max<std::size_t>(most + 1, 2 * small_.size())), kNone);
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    // The entries ahead of `i` still hold slots from the first pass; those behind it already hold
    // ids.
    if (i + kAhead < n) __builtin_prefetch(small_.data() + ids[i + kAhead]);
    std::uint32_t& id = small_[ids[i]];
    if (id == kNone) id = next++;
    ids[i] = id;
  }
  return true;
}

// Gives the slot holding the key or, if it is absent, the free slot where it belongs. The table
// must not be empty. The hash's low bits choose the start and its high half is the tag.
std::size_t KeyIds::slot_of(std::string_view bytes, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    const Slot s = slots_[at];
    if (s.id == 0) return at;
    // The tag is half the hash: a key whose tag matches is almost always the one sought.
    if (s.tag == tag && key(s.id - 1) == bytes) return at;
  }
}

void KeyIds::grow() {
  std::vector<Slot> slots(slots_.empty() ? 16 : slots_.size() * 2);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t id = 0; id < hashes_.size(); ++id) {
    // Keys are distinct and their hashes are kept, so they are placed again without reading any
    // key bytes.
    std::size_t at = static_cast<std::size_t>(hashes_[id]) & mask;
    while (slots[at].id != 0) at = (at + 1) & mask;
    slots[at] = Slot{id + 1, static_cast<std::uint32_t>(hashes_[id] >> 32)};
  }
  slots_ = std::move(slots);
}

std::pair<std::uint32_t, bool> KeyIds::add(std::string_view bytes, std::uint64_t hash) {
  // At most half full, so that a probe ends within a few slots.
  if (2 * (hashes_.size() + 1) > slots_.size()) grow();
  // Must come after growing, which moves the slots; the same place then serves both a key found
  // and one to be inserted.
  const std::size_t at = slot_of(bytes, hash);
  if (slots_[at].id != 0) return {slots_[at].id - 1, false};
  const auto id = static_cast<std::uint32_t>(hashes_.size());
  if (width_ == kNoKeys) width_ = bytes.size();
  if (width_ != kVaried && width_ != bytes.size()) {
    // While all keys have one length, no ends are stored. The first key of another length fills
    // them in: after three keys of 9 bytes, 9, 18 and 27 are added, and a new key of 11 bytes then
    // ends at 38.
    for (std::size_t i = 1; i <= id; ++i) ends_.push_back(i * width_);
    width_ = kVaried;
  }
  bytes_ += bytes;
  if (width_ == kVaried) ends_.push_back(bytes_.size());
  hashes_.push_back(hash);
  slots_[at] = Slot{id + 1, static_cast<std::uint32_t>(hash >> 32)};
  return {id, true};
}

std::optional<std::uint32_t> KeyIds::find(std::string_view bytes, std::uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const Slot s = slots_[slot_of(bytes, hash)];
  if (s.id == 0) return std::nullopt;
  return s.id - 1;
}

void KeyIds::clear() {
  width_ = kNoKeys;
  bytes_.clear();
  ends_.clear();
  hashes_.clear();
  slots_.clear();
}

// Needs a table with slots. Short texts are compared inside the slot itself; only long ones,
// marked by `kLong`, lead to `long_texts_`.
std::size_t TextIds::slot_of(std::string_view text, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  const bool short_text = text.size() <= kInline;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.id == 0) return at;
    if (slot.hash != hash) continue;
    if (short_text ? slot.size == text.size() && std::memcmp(slot.head, text.data(), text.size()) == 0
                   : slot.size == kLong && long_texts_[slot.entry] == text) {
      return at;
    }
  }
}

void TextIds::grow() {
  // The new size is worked out before the exchange takes place, so it doubles the old table.
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 64 : 2 * slots_.size()));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.id == 0) continue;
    std::size_t at = static_cast<std::size_t>(slot.hash) & mask;
    while (slots_[at].id != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

std::pair<std::uint32_t, bool> TextIds::add(std::string_view text, std::uint64_t hash) {
  if (2 * (count_ + 1) > slots_.size()) grow();
  Slot& slot = slots_[slot_of(text, hash)];
  if (slot.id != 0) return {slot.id - 1, false};
  const auto id = static_cast<std::uint32_t>(count_++);
  // Filled in as a long text first; the branch for short ones then replaces the size.
  slot = Slot{hash, id + 1, 0, kLong, {}};
  if (text.size() <= kInline) {
    slot.size = static_cast<std::uint8_t>(text.size());
    std::memcpy(slot.head, text.data(), text.size());
  } else {
    slot.entry = static_cast<std::uint32_t>(long_texts_.size());
    long_texts_.emplace_back(text);
  }
  return {id, true};
}

namespace {

// Whether trimming leaves `t` as it is: it starts and ends with a visible ASCII character.
bool trimmed_already(std::string_view t) noexcept {
  const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  return !t.empty() && visible(t.front()) && visible(t.back());
}

}  // namespace

// Remembers a day's id in a table indexed from `first_`. Days that would stretch the table beyond
// `kMostDays` are dropped, which costs only time: `add_values` then gets the same id through the
// text.
void DayTextIds::keep(std::uint32_t day, std::uint32_t id) {
  if (ids_.empty()) {
    first_ = day;
    ids_.assign(1, kNone);
  } else if (day < first_) {
    // Days come in no order: the table is widened by as much again, within its span.
    const std::size_t last = first_ + ids_.size() - 1;
    if (last - day >= kMostDays) return;
    // Signed arithmetic, as the differences may fall below zero. With first_ = 100 and 10 entries,
    // day 95 gives 90 unless the `kMostDays` bound is higher, so later days just below need no
    // further insertion.
    const std::uint32_t from = static_cast<std::uint32_t>(
        std::max<std::int64_t>({std::int64_t{0}, std::int64_t{first_} - static_cast<std::int64_t>(ids_.size()),
                                static_cast<std::int64_t>(last) - static_cast<std::int64_t>(kMostDays) + 1}));
    const std::uint32_t start = std::min(day, from);
    ids_.insert(ids_.begin(), first_ - start, kNone);
    first_ = start;
  } else if (day - first_ >= ids_.size()) {
    if (day - first_ >= kMostDays) return;
    ids_.resize(std::min(kMostDays, std::max<std::size_t>(day - first_ + 1, 2 * ids_.size())), kNone);
  }
  ids_[day - first_] = id;
}

std::uint32_t KeyValueIds::add_text(std::string_view trimmed, std::uint64_t hash) {
  const auto [text, added] = texts_.add(trimmed, hash);
  // `texts_` numbers texts alone, while the result must be unique among values of other kinds too.
  // `text_ids_` translates: if a number took id 0, the first text is number 0 in `texts_` but id 1
  // here. This holds only while each new text pushes exactly one entry.
  if (added) text_ids_.push_back(next_++);
  return text_ids_[text];
}

std::uint32_t KeyValueIds::add_text(std::string_view text) {
  // An empty text shares the blank's id, matching the 'e' that `append_row_key` writes for both.
  if (text.empty()) return add_other(blank_);
  if (trimmed_already(text)) return add_text(text, texts_.hash(text));
  const std::string trimmed = core::trim_text(text);
  return add_text(trimmed, texts_.hash(trimmed));
}

std::uint32_t KeyValueIds::add(const FormulaValue& value) {
  switch (value.kind()) {
    case formula::ValueKind::Number:
      return add_number(value.as_number());
    case formula::ValueKind::Text:
      return add_text(value.as_text());
    case formula::ValueKind::Boolean:
      return add_other(value.as_boolean() ? true_ : false_);
    case formula::ValueKind::Blank:
      break;
  }
  return add_other(blank_);
}

// Gives the ids that calling `add` on each value in order would give, in two passes so that table
// slots can be prefetched.
void KeyValueIds::add_values(std::span<const FormulaValue> values, std::span<std::uint32_t> ids) {
  constexpr std::size_t kAhead = 8;
  const std::size_t n = std::min(values.size(), ids.size());
  // The hashes of texts that need no trimming first, their slots asked for a few rows ahead; a
  // date's text (never to be trimmed) is found by its day instead.
  hashes_.resize(n);
  days_of_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FormulaValue& v = values[i];
    const std::uint32_t day = v.is_text() ? DayTextIds::day_of(v.as_text()) : DayTextIds::kNoDay;
    days_of_[i] = day;
    // Zero stands for no hash at hand. A text whose hash really is 0 merely goes through `add`,
    // which hashes it again and finds the same id.
    hashes_[i] = day == DayTextIds::kNoDay && v.is_text() && trimmed_already(v.as_text()) ? texts_.hash(v.as_text()) : 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n && hashes_[i + kAhead] != 0) texts_.prefetch(hashes_[i + kAhead]);
    const FormulaValue& v = values[i];
    if (const std::uint32_t day = days_of_[i]; day != DayTextIds::kNoDay) {
      std::uint32_t id = days_.find(day);
      if (id == DayTextIds::kNone) {
        id = add_text(v.as_text(), texts_.hash(v.as_text()));
        days_.keep(day, id);
      }
      ids[i] = id;
      continue;
    }
    ids[i] = hashes_[i] != 0 ? add_text(v.as_text(), hashes_[i]) : add(v);
  }
}

std::uint64_t new_codes_source() noexcept {
  static std::atomic<std::uint64_t> last{0};
  // The first number handed out is 1, and relaxed order suffices as only uniqueness counts.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// `codes` needs an entry for each row handled, and equal codes must stand for equal values.
// `coded_` receives a way to work out the id instead of the id itself.
void KeyValueIds::add_coded_values(std::span<const FormulaValue> values, const std::uint32_t* codes,
                                   std::uint32_t count, std::uint64_t source, std::span<std::uint32_t> ids) {
  const std::size_t n = std::min(values.size(), ids.size());
  coded_.start(count, source);
  for (std::size_t i = 0; i < n; ++i) ids[i] = coded_.of(codes[i], [&] { return add(values[i]); });
}

// Codes texts from 0 in order of first appearance and returns how many codes there are. Gives
// nullopt for too few rows, a value that is neither text nor blank, or too many distinct texts;
// `of_row` may then be partly written. Texts are not trimmed here, so variants in spacing get
// separate codes, which `KeyValueIds::add` can still bring to one id.
std::optional<std::uint32_t> number_repeated_texts(std::span<const FormulaValue> values,
                                                   std::vector<std::uint32_t>& of_row) {
  const std::size_t n = values.size();
  const std::size_t most = n / kMostCodedShare;
  if (most == 0) return std::nullopt;
  of_row.resize(n);
  TextIds texts;
  constexpr std::uint32_t kBlank = UINT32_MAX;
  bool blanks = false;
  for (std::size_t i = 0; i < n; ++i) {
    const FormulaValue& v = values[i];
    if (v.is_blank()) {
      of_row[i] = kBlank;
      blanks = true;
      continue;
    }
    if (!v.is_text()) return std::nullopt;
    of_row[i] = texts.add(v.as_text()).first;
    if (texts.size() + (blanks ? 1 : 0) > most) return std::nullopt;
  }
  const auto count = static_cast<std::uint32_t>(texts.size());
  if (!blanks) return count;
  // The blanks' code follows the last text's, known only now: "x", blank, "y", "x" becomes 0, 2,
  // 1, 0 and the result is 3.
  for (std::uint32_t& code : of_row) code = code == kBlank ? count : code;
  return count + 1;
}

void KeyValueIds::add_numbers(std::span<const double> numbers, std::span<std::uint32_t> ids) {
  constexpr std::size_t kAhead = 8;
  const std::size_t n = std::min(numbers.size(), ids.size());
  // A refused run has numbered nothing, so the loop below can start from the first value.
  if (numbers_.add_small_run(numbers.first(n), ids.first(n), next_)) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) numbers_.prefetch(numbers[i + kAhead]);
    ids[i] = add_number(numbers[i]);
  }
}

}  // namespace tabrix::query
