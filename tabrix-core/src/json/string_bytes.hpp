#pragma once
// Eight string bytes tested at once, so that the scanner and the writer both pass over plain runs a
// word at a time. Each test answers only whether some byte matches (a borrow may also mark a byte
// after the first match), so a caller that finds a word marked looks at its bytes one by one. Byte
// order does not matter.

#include <array>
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

/// Whether any of eight bytes leaves the writer's plain run.
constexpr bool has_escaped_byte(std::uint64_t x) noexcept { return escaped_bytes(x) != 0; }

/// Whether any of eight bytes leaves the scanner's plain run: one the writer escapes, or a byte of
/// a multi-byte UTF-8 sequence, which the scanner checks.
constexpr bool has_special_byte(std::uint64_t x) noexcept { return (escaped_bytes(x) | (x & kHighBits)) != 0; }

/// The offset of the first whole word of eight bytes from `at` in which `marked` finds a byte, or
/// of the last bytes of `data[0, size)` that make no whole word.
template <bool (*Marked)(std::uint64_t)>
std::size_t skip_plain_words(const char* data, std::size_t at, std::size_t size) noexcept {
  while (at + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    if (Marked(word)) break;
    at += 8;
  }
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
  for (;;) {
    // Most texts escape nothing: whole words pass untouched until one holds a byte to escape.
    at = skip_plain_words<has_escaped_byte>(data, at, size);
    const std::size_t stop = at + 8 < size ? at + 8 : size;
    while (at < stop && kEscape[static_cast<unsigned char>(data[at])] == 0) ++at;
    if (at < stop || stop == size) return at;
  }
}

}  // namespace tabrix::core::json
