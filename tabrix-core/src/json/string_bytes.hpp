#pragma once
// Eight string bytes tested at once, so that the scanner and the writer both pass over plain runs a
// word at a time, and land on the first byte that ends a run without looking at the bytes before it.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tabrix::core::json {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

constexpr std::uint64_t has_zero_byte(std::uint64_t v) noexcept { return (v - kOnes) & ~v & kHighBits; }

/// Nonzero when any of eight bytes is one that JSON text must escape: a quote, a backslash or a
/// control byte.
constexpr std::uint64_t escaped_bytes(std::uint64_t x) noexcept {
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighBits;
  return below_space | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\'));
}

/// The bytes of eight that leave the scanner's plain run: one the writer escapes, or a byte of a
/// multi-byte UTF-8 sequence, which the scanner checks.
constexpr std::uint64_t special_bytes(std::uint64_t x) noexcept { return escaped_bytes(x) | (x & kHighBits); }

/// Eight bytes from `p` with the first in the lowest bits, on any byte order.
inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

/// The offset of the first byte from `at` that `Marks` flags in a whole word of eight, or that
/// `marked` accepts among the last bytes that make no whole word; `size` when there is none. A
/// borrow only ever marks bytes after a true match, so a word's lowest marked byte is the one.
template <std::uint64_t (*Marks)(std::uint64_t), class Marked>
std::size_t first_marked(const char* data, std::size_t at, std::size_t size, Marked&& marked) noexcept {
  for (; at + 8 <= size; at += 8) {
    if (const std::uint64_t mask = Marks(load_word(data + at)); mask != 0)
      return at + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  }
  while (at < size && !marked(static_cast<unsigned char>(data[at]))) ++at;
  return at;
}

/// For each byte: 0 when JSON text holds it as it is, else the letter that follows the backslash
/// of its escape ('u' for \u00xx).
inline constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

/// The offset of the first byte from `at` that JSON text escapes, or `size` when there is none.
inline std::size_t plain_run(const char* data, std::size_t at, std::size_t size) noexcept {
  return first_marked<escaped_bytes>(data, at, size, [](unsigned char c) { return kEscape[c] != 0; });
}

}  // namespace tabrix::core::json
