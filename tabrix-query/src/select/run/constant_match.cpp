#include "constant_match.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>

#include "tabrix-formula/eval.hpp"
#include "tabrix-query/select/bind/value_list.hpp"

namespace tabrix::query {

using formula::FormulaSortKey;
using formula::FormulaValue;
using formula::ValueOrder;

// A hash of a text read eight bytes at a time.
std::uint64_t memo_text_hash(std::string_view text) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The last bytes are read as two overlapping halves, or three bytes, rather than copied a
  // byte count long: a copy of a length known only here is a call of its own. The length went
  // into the hash first, so texts of different lengths read alike hash apart.
  if (const std::size_t rest = text.size() - i; rest != 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
    std::uint64_t word = 0;
    if (rest >= 4) {
      std::uint32_t low = 0;
      std::uint32_t high = 0;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + rest - 4, 4);
      word = low | (std::uint64_t{high} << 32);
    } else {
      word = p[0] | (std::uint64_t{p[rest / 2]} << 8) | (std::uint64_t{p[rest - 1]} << 16);
    }
    h = (h ^ word) * 0xC4CEB9FE1A85EC53ull;
  }
  return h ^ (h >> 29);
}

const std::array<std::uint8_t, 128>& ascii_collation_weights() noexcept {
  static const std::array<std::uint8_t, 128> table = [] {
    std::array<std::uint8_t, 128> out{};
    for (char32_t c = 0; c < 128; ++c) out[c] = static_cast<std::uint8_t>(formula::collation_key(c).primary);
    return out;
  }();
  return table;
}

namespace {

bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Per ASCII character, what it stands as in an equality key: itself lower-cased, or 0 where the
// collation skips it.
const std::array<char, 128>& ascii_folds() noexcept {
  static const std::array<char, 128> table = [] {
    std::array<char, 128> out{};
    for (std::size_t c = 0; c < 128; ++c) {
      if (ascii_collation_weights()[c] != 0) out[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
  }();
  return table;
}

// Per ASCII character, whether a text made of such characters alone is its own equality key.
const std::array<bool, 128>& ascii_plain() noexcept {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> out{};
    for (std::size_t c = 0; c < 128; ++c) out[c] = ascii_folds()[c] == static_cast<char>(c) && !is_ascii_space(static_cast<char>(c));
    return out;
  }();
  return table;
}

}  // namespace

std::optional<std::size_t> ascii_equality_key(std::string_view text, char* out) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  const std::array<char, 128>& fold = ascii_folds();
  std::size_t n = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return std::nullopt;
    out[n] = fold[c];
    n += fold[c] != 0 ? 1 : 0;
  }
  return n;
}

void DistinctNumbers::finish() {
  make_distinct();
  xs_.shrink_to_fit();
}

bool DistinctNumbers::contains(double x) const { return std::binary_search(xs_.begin(), xs_.end(), x); }

void DistinctNumbers::make_distinct() {
  std::sort(xs_.begin(), xs_.end());
  xs_.erase(std::unique(xs_.begin(), xs_.end()), xs_.end());
  distinct_ = xs_.size();
}

namespace {

// No finite number has these bits: a free slot.
constexpr std::uint64_t kEmptySlot = 0x7FF8000000000001ull;

std::size_t number_slot(std::uint64_t bits, unsigned shift) noexcept {
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift);
}

// `found[i]` = whether `xs[i]` is one of `few`: eight entries at a time held in registers and
// compared with each number there, two to a vector, so that each entry is read once and each mark
// written once (the compiler leaves the plain loop of a comparison of doubles into bytes
// unwidened).
void mark_among(std::span<const double> few, const double* xs, std::size_t n, std::uint8_t* found) noexcept {
  using Pair = double __attribute__((vector_size(16)));
  using Mask = std::int64_t __attribute__((vector_size(16)));
  constexpr std::size_t kWide = 8;
  std::size_t i = 0;
  for (; i + kWide <= n; i += kWide) {
    Pair x[kWide / 2];
    std::memcpy(x, xs + i, sizeof(x));
    Mask hit[kWide / 2] = {};
    for (const double k : few) {
      const Pair kk = {k, k};
      for (std::size_t j = 0; j < kWide / 2; ++j) hit[j] |= x[j] == kk;
    }
    for (std::size_t j = 0; j < kWide; ++j) found[i + j] = static_cast<std::uint8_t>(hit[j / 2][j % 2] & 1);
  }
  for (; i < n; ++i) {
    std::uint8_t hit = 0;
    for (const double k : few) hit |= static_cast<std::uint8_t>(xs[i] == k);
    found[i] = hit;
  }
}

}  // namespace

NumberSet::NumberSet(std::span<const double> sorted) {
  if (sorted.size() <= kCompared) {
    few_.assign(sorted.begin(), sorted.end());
    return;
  }
  if (sorted.size() > kHashed) return;
  const std::size_t size = std::bit_ceil(sorted.size() * 2);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  slots_.assign(size, kEmptySlot);
  for (const double x : sorted) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    std::size_t at = number_slot(bits, shift_);
    while (slots_[at] != kEmptySlot) at = (at + 1) & (size - 1);
    slots_[at] = bits;
  }
}

void NumberSet::find_each(std::span<const double> sorted, const double* xs, std::size_t n, std::uint8_t* found) const {
  if (sorted.size() > kHashed) {
    for (std::size_t i = 0; i < n; ++i) {
      found[i] = static_cast<std::uint8_t>(std::isfinite(xs[i]) && std::binary_search(sorted.begin(), sorted.end(), xs[i] + 0.0));
    }
    return;
  }
  if (slots_.empty()) {
    mark_among(few_, xs, n, found);
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = xs[i] + 0.0;  // -0 is looked up as 0
    if (!std::isfinite(x)) {
      found[i] = 0;
      continue;
    }
    const auto bits = std::bit_cast<std::uint64_t>(x);
    std::size_t at = number_slot(bits, shift_);
    while (slots_[at] != bits && slots_[at] != kEmptySlot) at = (at + 1) & mask;
    found[i] = static_cast<std::uint8_t>(slots_[at] == bits);
  }
}

namespace {

std::string plain_bytes(double x) { return formula::formula_sort_key(FormulaValue::number(x)).plain_bytes; }

}  // namespace

ConstantMatch::ConstantMatch(std::span<const FormulaValue* const> constants, const ValueList* values) {
  std::unordered_set<std::string_view> texts;  // the texts taken, each once
  for (const FormulaValue* c : constants) add(*c, texts);
  FormulaValue v;
  for (std::size_t i = 0; values != nullptr && i < values->size(); ++i) {
    if (values->kind(i) == formula::ValueKind::Text) {
      add_text(values->text(i), texts);
      continue;
    }
    values->read(i, v);
    add(v, texts);
  }
  numbers_.finish();
  number_set_ = NumberSet(numbers_.sorted());
  if (!ascii_texts_decide_) {
    ascii_keys_.clear();
    ascii_keys_.shrink_to_fit();
  } else {
    ascii_slots_.assign(std::bit_ceil(2 * ascii_keys_.size() + 2), AsciiSlot{});
    for (std::size_t k = 0; k < ascii_keys_.size(); ++k) {
      const std::uint64_t h = memo_text_hash(ascii_keys_[k]);
      std::size_t at = h & (ascii_slots_.size() - 1);
      while (ascii_slots_[at].key != 0) at = (at + 1) & (ascii_slots_.size() - 1);
      ascii_slots_[at] = AsciiSlot{h, static_cast<std::uint32_t>(k + 1)};
      if (ascii_keys_[k].size() <= kMostAsciiKey) ascii_key_lengths_.set(ascii_keys_[k].size());
    }
  }
  number_values_.finish();
  number_plains_.reserve(number_values_.sorted().size());
  for (const double x : number_values_.sorted()) number_plains_.emplace_back(memo_text_hash(plain_bytes(x)), x);
  std::sort(number_plains_.begin(), number_plains_.end());
}

// Only a text is worth a memo: its key is the expensive one, and stored texts repeat.
bool ConstantMatch::contains(const FormulaValue& v) const {
  if (v.is_empty()) return any_empty_;
  if (const double* x = std::get_if<double>(&v.v); x != nullptr && std::isfinite(*x) && numbers_decide_) {
    // Against a number, a constant with a number compares as that number, a boolean by truth.
    if (numbers_.contains(*x + 0.0)) return true;
    return *x != 0 ? boolean_true_ : boolean_false_;
  }
  const FormulaSortKey key = formula::formula_sort_key(v);
  // A boolean on either side compares by truth alone.
  if (key.kind == formula::ValueKind::Boolean) return key.truth ? any_truthy_ : any_falsy_;
  if (key.truth ? boolean_true_ : boolean_false_) return true;
  // Against a finite number: its number when the value has one, else its text's bytes.
  if (key.has_number ? number_values_.contains(key.number + 0.0) : has_number_plain(key.plain())) return true;
  for (const FormulaSortKey& c : keys_) {
    if (formula::compare_sort_keys(key, c) == ValueOrder::Equal) return true;
  }
  return false;
}

void ConstantMatch::contains_numbers(const double* xs, const std::uint8_t* blank, std::size_t n,
                                     std::uint8_t* found) const {
  if (!numbers_decide_) {
    for (std::size_t i = 0; i < n; ++i) {
      found[i] = static_cast<std::uint8_t>(blank != nullptr && blank[i] != 0 ? any_empty_
                                                                             : contains(FormulaValue::number(xs[i])));
    }
    return;
  }
  number_set_.find_each(numbers_.sorted(), xs, n, found);
  // A finite number not among them may still equal a boolean by truth; a blank or a number that
  // is not finite is settled the general way.
  const bool by_truth = boolean_true_ || boolean_false_;
  bool others = false;
  for (std::size_t i = 0; i < n; ++i) {
    others |= !std::isfinite(xs[i]) | (blank != nullptr && blank[i] != 0);
    if (by_truth) found[i] |= static_cast<std::uint8_t>(xs[i] != 0 ? boolean_true_ : boolean_false_);
  }
  if (!others) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (blank != nullptr && blank[i] != 0) {
      found[i] = static_cast<std::uint8_t>(any_empty_);
    } else if (!std::isfinite(xs[i])) {
      found[i] = static_cast<std::uint8_t>(contains(FormulaValue::number(xs[i])));
    }
  }
}

std::optional<bool> ConstantMatch::contains_ascii_text(std::string_view text) const noexcept {
  // Longer texts are left to the general way rather than given room of their own.
  constexpr std::size_t kMost = kMostAsciiKey;
  if (!ascii_texts_decide_ || text.size() > kMost) return std::nullopt;
  // Most stored texts are their own key: only the others are made into one.
  const std::array<bool, 128>& plain = ascii_plain();
  bool own_key = true;
  for (const char c : text) own_key &= static_cast<unsigned char>(c) < 0x80 && plain[static_cast<unsigned char>(c)];
  char key[kMost];
  std::string_view k = text;
  if (!own_key) {
    const std::optional<std::size_t> n = ascii_equality_key(text, key);
    if (!n) return std::nullopt;
    k = std::string_view(key, *n);
  }
  if (!ascii_key_lengths_.test(k.size())) return false;
  const std::size_t mask = ascii_slots_.size() - 1;
  const std::uint64_t h = memo_text_hash(k);
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const AsciiSlot& slot = ascii_slots_[at];
    if (slot.key == 0) return false;
    if (slot.hash == h && ascii_keys_[slot.key - 1] == k) return true;
  }
}

void ConstantMatch::add_ascii_key(std::string_view text) {
  if (!ascii_texts_decide_) return;
  std::string key(text.size(), '\0');
  const std::optional<std::size_t> n = ascii_equality_key(text, key.data());
  // Two texts that read as dates compare by their normal forms.
  if (!n || formula::date_reading(FormulaValue::text(std::string(text)))) {
    ascii_texts_decide_ = false;
    return;
  }
  key.resize(*n);
  ascii_keys_.push_back(std::move(key));
}

void ConstantMatch::add(const FormulaValue& c, std::unordered_set<std::string_view>& texts) {
  if (c.is_text()) return add_text(c.as_text(), texts);
  if (c.is_empty()) {
    any_empty_ = true;
    return;
  }
  ascii_texts_decide_ = false;  // a text is compared with a number or a boolean otherwise
  const bool truth = formula::formula_truthy(c);
  (truth ? any_truthy_ : any_falsy_) = true;
  if (c.is_boolean()) {
    (truth ? boolean_true_ : boolean_false_) = true;
    return;
  }
  const double x = c.as_number();
  if (std::isfinite(x)) {
    numbers_.add(x + 0.0);  // -0 and 0 are one number
    number_values_.add(x + 0.0);
    return;
  }
  numbers_decide_ = false;  // a number's text would be compared with this one's
  const int special = std::isnan(x) ? 0 : x > 0 ? 1 : 2;
  if ((specials_ & (1u << special)) != 0) return;
  specials_ |= 1u << special;
  keys_.push_back(formula::formula_sort_key(c));
}

void ConstantMatch::add_text(std::string_view text, std::unordered_set<std::string_view>& texts) {
  if (text.empty()) {
    any_empty_ = true;
    return;
  }
  if (!texts.insert(text).second) return;
  add_ascii_key(text);
  FormulaSortKey key = formula::formula_sort_key(FormulaValue::text(std::string(text)));
  (key.truth ? any_truthy_ : any_falsy_) = true;
  if (key.has_number) {
    numbers_.add(key.number + 0.0);
  } else {
    numbers_decide_ = false;  // a number's text would be compared with this one's
  }
  keys_.push_back(std::move(key));
}

// Whether a finite number among the constants has `plain` as its text's bytes: looked up by hash,
// the bytes made again only for the numbers of that hash.
bool ConstantMatch::has_number_plain(std::string_view plain) const {
  const std::uint64_t h = memo_text_hash(plain);
  auto it = std::lower_bound(number_plains_.begin(), number_plains_.end(),
                             std::pair{h, -std::numeric_limits<double>::infinity()});
  for (; it != number_plains_.end() && it->first == h; ++it)
    if (plain_bytes(it->second) == plain) return true;
  return false;
}

}  // namespace tabrix::query
