#include "tabrix-query/select/join_key_filter.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "tabrix-core/cell/value.hpp"

namespace tabrix::query {

namespace {

// Where a number key's bytes say which number: the tag 'n' and its eight bytes.
constexpr std::size_t kNumberBytes = 1 + sizeof(double);

// The whole number `x` stands for when it is one below `limit`, or `limit`.
std::uint64_t small_of(double x, std::uint64_t limit) noexcept {
  // Checked in range first: converting anything else to an integer is undefined.
  if (!(x >= 0) || x >= static_cast<double>(limit)) return limit;
  const auto n = static_cast<std::uint64_t>(x);
  return static_cast<double>(n) == x ? n : limit;
}

}  // namespace

void JoinKeyFilter::add_bytes(std::string_view bytes) {
  if (bytes.size() == kNumberBytes && bytes[0] == 'n') {
    double x = 0;
    std::memcpy(&x, bytes.data() + 1, sizeof x);
    add_number(x);
    return;
  }
  if (others_.add(bytes).second) ++count_;
}

void JoinKeyFilter::add_number(double x) {
  if (const std::uint64_t n = small_of(x, kSmallNumbers); n < kSmallNumbers) {
    const std::size_t word = n / 64;
    if (word >= small_.size()) small_.resize(std::max(word + 1, 2 * small_.size()), 0);
    const std::uint64_t bit = std::uint64_t{1} << (n % 64);
    if ((small_[word] & bit) == 0) ++count_;
    small_[word] |= bit;
    return;
  }
  const std::uint64_t w = std::bit_cast<std::uint64_t>(x);
  // At most half full, so that a probe ends within a few slots.
  if (2 * (word_count_ + 1) > words_.size()) grow_words();
  const std::size_t mask = words_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(hash_.word(w)) & mask;; at = (at + 1) & mask) {
    if (words_[at] == w) return;
    if (words_[at] == 0) {
      words_[at] = w;
      ++word_count_;
      ++count_;
      return;
    }
  }
}

void JoinKeyFilter::grow_words() {
  std::vector<std::uint64_t> slots(words_.empty() ? 16 : 2 * words_.size(), 0);
  const std::size_t mask = slots.size() - 1;
  for (const std::uint64_t w : words_) {
    if (w == 0) continue;
    std::size_t at = static_cast<std::size_t>(hash_.word(w)) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = w;
  }
  words_ = std::move(slots);
}

bool JoinKeyFilter::contains_number(double x) const noexcept {
  if (const std::uint64_t n = small_of(x, kSmallNumbers); n < kSmallNumbers) {
    const std::size_t word = n / 64;
    return word < small_.size() && (small_[word] >> (n % 64) & 1) != 0;
  }
  if (words_.empty()) return false;
  const std::uint64_t w = std::bit_cast<std::uint64_t>(x);
  const std::size_t mask = words_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(hash_.word(w)) & mask;; at = (at + 1) & mask) {
    if (words_[at] == w) return true;
    if (words_[at] == 0) return false;
  }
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
  std::string bytes;
  if (!append_join_key(bytes, value, kind_)) return false;
  if (bytes.size() == kNumberBytes && bytes[0] == 'n') {
    double x = 0;
    std::memcpy(&x, bytes.data() + 1, sizeof x);
    return contains_number(x);
  }
  return others_.find(bytes).has_value();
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
  for (const std::uint64_t w : words_) {
    if (w != 0) out->insert(core::format_number(std::bit_cast<double>(w)));
  }
  for (std::uint32_t id = 0; id < others_.size(); ++id) {
    out->insert(others_.key(id).substr(1 + sizeof(std::uint64_t)));
  }
  return out;
}

}  // namespace tabrix::query
