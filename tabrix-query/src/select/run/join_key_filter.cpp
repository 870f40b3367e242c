#include "tabrix-query/select/run/join_key_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>

#include "tabrix-core/cell/value.hpp"

namespace tabrix::query {

namespace {

// Where a number key's bytes say which number: the tag 'n' and its eight bytes.
constexpr std::size_t kNumberBytes = 1 + sizeof(double);

bool is_number_bytes(std::string_view bytes) noexcept { return bytes.size() == kNumberBytes && bytes[0] == 'n'; }

double number_of_bytes(std::string_view bytes) noexcept {
  double x = 0;
  std::memcpy(&x, bytes.data() + 1, sizeof x);
  return x;
}

// The whole number `x` stands for when it is one below `limit`, or `limit`.
std::uint64_t small_of(double x, std::uint64_t limit) noexcept {
  // Checked in range first: converting anything else to an integer is undefined.
  if (!(x >= 0) || x >= static_cast<double>(limit)) return limit;
  const auto n = static_cast<std::uint64_t>(x);
  return static_cast<double>(n) == x ? n : limit;
}

// `of` of the `append_join_key` bytes of `text` under `kind` where its key text is the text itself,
// made on the stack where it is short: a scan tests a pushed key on every row, and the key made as
// a string cost two allocations. A text key is the text itself where it starts and ends with a
// visible ASCII character (trimming keeps it whole); a date key (every kind but the text and the
// number kinds) where the text is a date at midnight in the key's own form (`DayTextIds`).
// `otherwise()` for any other text.
template <class Of, class Otherwise>
bool with_text_key_bytes(std::string_view text, ValueKind kind, const Of& of, const Otherwise& otherwise) {
  const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  constexpr std::size_t kHead = 1 + sizeof(std::uint64_t);
  char bytes[kHead + 48];
  const bool itself = kind == ValueKind::Text
                          ? !text.empty() && visible(text.front()) && visible(text.back())
                          : kind != ValueKind::Number && DayTextIds::day_of(text) != DayTextIds::kNoDay;
  if (!itself || text.size() > sizeof bytes - kHead) return otherwise();
  const auto length = static_cast<std::uint64_t>(text.size());
  bytes[0] = 't';
  std::memcpy(bytes + 1, &length, sizeof length);
  std::memcpy(bytes + kHead, text.data(), text.size());
  return of(std::string_view(bytes, kHead + text.size()));
}

}  // namespace

void JoinKeyFilter::add_bytes(std::string_view bytes) {
  if (is_number_bytes(bytes)) {
    add_number(number_of_bytes(bytes));
    return;
  }
  if (others_.add(bytes).second) ++count_;
}

void JoinKeyFilter::add_other_number(double x) {
  if (const std::uint64_t n = small_of(x, kSmallNumbers); n < kSmallNumbers) {
    const std::size_t word = n / 64;
    if (word >= small_.size()) small_.resize(std::max(word + 1, 2 * small_.size()), 0);
    const std::uint64_t bit = std::uint64_t{1} << (n % 64);
    if ((small_[word] & bit) == 0) ++count_;
    small_[word] |= bit;
    return;
  }
  const std::uint64_t w = std::bit_cast<std::uint64_t>(x);
  if (!words_.add(w, 0).second) return;
  ++count_;
  word_list_.push_back(w);
}

void JoinKeyFilter::add_small_numbers(const std::uint32_t* keys, std::size_t n, std::uint32_t top) {
  const std::size_t words = top / 64 + 1;
  if (words > small_.size()) small_.resize(std::max(words, 2 * small_.size()), 0);
  std::uint64_t* const bits = small_.data();
  // Counted aside: the count beside the bits would be read and written again for each number.
  std::size_t added = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t& word = bits[keys[i] / 64];
    const std::uint64_t bit = std::uint64_t{1} << (keys[i] % 64);
    added += (word & bit) == 0 ? 1 : 0;
    word |= bit;
  }
  count_ += added;
}

void JoinKeyFilter::add_small_bits(std::span<const std::uint64_t> bits) {
  if (bits.size() > small_.size()) small_.resize(bits.size(), 0);
  std::size_t added = 0;
  for (std::size_t w = 0; w < bits.size(); ++w) {
    added += static_cast<std::size_t>(std::popcount(bits[w] & ~small_[w]));
    small_[w] |= bits[w];
  }
  count_ += added;
}

bool JoinKeyFilter::contains_number(double x) const noexcept {
  if (const std::uint64_t n = small_of(x, kSmallNumbers); n < kSmallNumbers) {
    const std::size_t word = n / 64;
    return word < small_.size() && (small_[word] >> (n % 64) & 1) != 0;
  }
  return words_.find(std::bit_cast<std::uint64_t>(x)).has_value();
}

bool JoinKeyFilter::contains(const formula::FormulaValue& value) const {
  if (count_ == 0) return false;
  // A finite number under the number kind has the bytes of the number itself (its zeros alike).
  if (kind_ == ValueKind::Number) {
    if (value.is_number() && std::isfinite(value.as_number())) {
      const double x = value.as_number();
      return contains_number(x == 0 ? 0.0 : x);
    }
  }
  const auto by_bytes = [&] {
    std::string bytes;
    if (!append_join_key(bytes, value, kind_)) return false;
    if (is_number_bytes(bytes)) return contains_number(number_of_bytes(bytes));
    return others_.find(bytes).has_value();
  };
  if (value.is_text()) {
    return with_text_key_bytes(
        value.as_text(), kind_, [&](std::string_view bytes) { return others_.find(bytes).has_value(); }, by_bytes);
  }
  return by_bytes();
}

void JoinKeyFilter::keep_numbers(const double* x, std::size_t n, std::uint8_t* keep) const {
  if (count_ == 0) {
    std::fill(keep, keep + n, std::uint8_t{0});
    return;
  }
  // Past the bits, and under another kind, each number is tested as a value.
  const double limit =
      kind_ == ValueKind::Number ? static_cast<double>(std::min<std::uint64_t>(kSmallNumbers, 64 * small_.size())) : 0;
  const std::uint64_t* const bits = small_.data();
  for (std::size_t i = 0; i < n; ++i) {
    // As `small_of`, with each test a value rather than a branch: out of range (also NaN), the
    // number converted is 0, never one whose conversion is undefined. −0 is the whole number 0,
    // whose key it has.
    const double v = x[i];
    const bool in_range = (v >= 0) & (v < limit);
    const auto at = static_cast<std::uint64_t>(in_range ? v : 0.0);
    if (in_range & (static_cast<double>(at) == v)) [[likely]] {
      keep[i] &= static_cast<std::uint8_t>((bits[at / 64] >> (at % 64)) & 1);
    } else if (keep[i] != 0) {
      keep[i] = static_cast<std::uint8_t>(contains(formula::FormulaValue::number(v)));
    }
  }
}

JoinKeyNumbers::Form JoinKeyNumbers::form_of(const formula::FormulaValue& value, std::string& bytes,
                                             double& number) const {
  if (kind_ == ValueKind::Number && value.is_number() && std::isfinite(value.as_number())) {
    number = value.as_number() == 0 ? 0.0 : value.as_number();
    return Form::Number;
  }
  bytes.clear();
  if (!append_join_key(bytes, value, kind_)) return Form::None;
  if (!is_number_bytes(bytes)) return Form::Bytes;
  number = number_of_bytes(bytes);
  return Form::Number;
}

std::uint32_t JoinKeyNumbers::add(const formula::FormulaValue& value, bool& added) {
  added = false;
  if (value.is_number()) {
    if (const std::uint32_t seen = small_seen(value.as_number()); seen != kNone) return seen;
  }
  bytes_.clear();
  double x = 0;
  const Form form = form_of(value, bytes_, x);
  if (form == Form::None) return kNone;
  const std::uint32_t id = form == Form::Number ? add_number(x, added) : add_other_bytes(bytes_, added);
  if (!added) return id;
  if (bytes_.empty()) {
    bytes_ += 'n';
    bytes_.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  keep_new_bytes();
  return id;
}

std::uint32_t JoinKeyNumbers::add_other_bytes(std::string_view bytes, bool& added) {
  const auto [seen, fresh] = others_.add(bytes);
  if (fresh) other_ids_.push_back(count_++);
  added = fresh;
  return other_ids_[seen];
}

std::uint32_t JoinKeyNumbers::add_bytes(std::string_view bytes, bool& added) {
  added = false;
  const std::uint32_t id =
      is_number_bytes(bytes) ? add_number(number_of_bytes(bytes), added) : add_other_bytes(bytes, added);
  if (!added) return id;
  bytes_.assign(bytes);
  keep_new_bytes();
  return id;
}

std::uint32_t JoinKeyNumbers::add_other_number(double x, bool& added) {
  std::uint32_t id = kNone;
  if (const std::uint64_t n = small_of(x, kSmallKeys); n < kSmallKeys) {
    if (n >= small_.size()) small_.resize(std::min(kSmallKeys, std::max<std::size_t>(n + 1, 2 * small_.size())), kNone);
    added = small_[n] == kNone;
    if (added) small_[n] = count_;
    id = small_[n];
  } else {
    std::tie(id, added) = words_.add(std::bit_cast<std::uint64_t>(x), count_);
    if (added) add_word_bit(std::bit_cast<std::uint64_t>(x));
  }
  if (added) ++count_;
  return id;
}

void JoinKeyNumbers::add_word_bit(std::uint64_t w) {
  word_list_.push_back(w);
  // Sixty-four bits per word refuse all but one lookup in sixty-four that meets no word, where
  // eight let one in eight on to the slots; past a quarter megabyte of bits, eight per word, as a
  // larger table would itself wait on memory.
  const std::size_t per_word = 64 * word_bits_.size() >= kMostDenseWordBits ? 8 : 64;
  const bool grow = per_word * word_list_.size() > 64 * word_bits_.size();
  if (grow) word_bits_.assign(std::max<std::size_t>(8, 2 * word_bits_.size()), 0);
  for (const std::uint64_t each : grow ? std::span(word_list_) : std::span(word_list_).last(1)) {
    const std::uint64_t at = (words_.hash(each) >> 20) & (64 * word_bits_.size() - 1);
    word_bits_[at / 64] |= std::uint64_t{1} << (at % 64);
  }
}

void JoinKeyNumbers::number_as_themselves(std::span<const std::uint64_t> bits, std::size_t top) {
  small_.assign(top, kNone);
  for (std::size_t word = 0; word < bits.size() && word * 64 < top; ++word) {
    for (std::uint64_t b = bits[word]; b != 0; b &= b - 1) {
      const std::size_t n = word * 64 + static_cast<std::size_t>(std::countr_zero(b));
      if (n < top) small_[n] = static_cast<std::uint32_t>(n);
    }
  }
  count_ = static_cast<std::uint32_t>(top);
}

std::size_t JoinKeyNumbers::small_seen_run(const double* x, std::size_t n, std::uint32_t* ids,
                                           std::uint32_t* missed) const noexcept {
  static constexpr std::uint32_t kNoneSlot = kNone;
  const double limit = kind_ == ValueKind::Number ? static_cast<double>(small_.size()) : 0;
  const std::uint32_t* const table = small_.data();
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // As `small_seen`, with each test a value rather than a branch: out of range (also NaN), the
    // number converted is 0, never one whose conversion is undefined, and the slot read is
    // `kNoneSlot`.
    const double v = x[i];
    const bool in_range = (v >= 0) & (v < limit);
    const auto at = static_cast<std::int64_t>(in_range ? v : 0.0);
    const bool whole = in_range & (static_cast<double>(at) == v);
    const std::uint32_t id = *(whole ? table + at : &kNoneSlot);
    ids[i] = id;
    missed[m] = static_cast<std::uint32_t>(i);
    m += static_cast<std::size_t>(id == kNone);
  }
  return m;
}

std::uint32_t JoinKeyNumbers::find(const formula::FormulaValue& value) const {
  std::string bytes;
  double x = 0;
  const Form form = form_of(value, bytes, x);
  if (form == Form::None) return kNone;
  if (form == Form::Bytes) {
    const auto seen = others_.find(bytes);
    return seen ? other_ids_[*seen] : kNone;
  }
  if (const std::uint64_t n = small_of(x, kSmallKeys); n < kSmallKeys) return n < small_.size() ? small_[n] : kNone;
  return find_word(std::bit_cast<std::uint64_t>(x));
}

std::uint32_t JoinKeyNumbers::find_other_number(double x) const {
  if (kind_ != ValueKind::Number || !std::isfinite(x)) return find(formula::FormulaValue::number(x));
  const double key = x == 0 ? 0.0 : x;
  if (const std::uint64_t n = small_of(key, kSmallKeys); n < kSmallKeys) return n < small_.size() ? small_[n] : kNone;
  return find_word(std::bit_cast<std::uint64_t>(key));
}

void JoinKeyNumbers::find_pending_numbers(const double* x, std::uint32_t* ids, std::size_t n,
                                          std::uint32_t pending) const {
  const bool words = kind_ == ValueKind::Number && !word_bits_.empty();
  for (std::size_t r = 0; r < n; ++r) {
    if (ids[r] != pending) continue;
    const double v = x[r];
    // As `find_number`: a small whole number (zeros alike) in place; a finite number of the
    // number kind past the small ones by its bits, most of them refused by their hash's bit.
    if (const std::uint32_t seen = small_seen(v); seen != kNone || !words || !std::isfinite(v) ||
                                                  small_of(v, kSmallKeys) < kSmallKeys) {
      ids[r] = seen != kNone ? seen : find_other_number(v);
      continue;
    }
    const auto w = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t hash = words_.hash(w);
    ids[r] = word_bit(hash) ? words_.find(w, hash).value_or(kNone) : kNone;
  }
}

std::shared_ptr<const std::unordered_set<std::string>> JoinKeyFilter::texts() const {
  // A number key's text is its `format_number`, whatever value gave it; any other key's bytes
  // hold its text after the tag and the length.
  auto out = std::make_shared<std::unordered_set<std::string>>();
  out->reserve(count_);
  for (std::size_t word = 0; word < small_.size(); ++word) {
    for (std::uint64_t bits = small_[word]; bits != 0; bits &= bits - 1) {
      out->insert(core::format_number(static_cast<double>(64 * word + std::countr_zero(bits))));
    }
  }
  for (const std::uint64_t w : word_list_) out->insert(core::format_number(std::bit_cast<double>(w)));
  for (std::uint32_t id = 0; id < others_.size(); ++id) {
    out->emplace(others_.key(id).substr(1 + sizeof(std::uint64_t)));
  }
  return out;
}

}  // namespace tabrix::query
