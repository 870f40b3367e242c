/*
 * Decodes UTF-8 one character at a time and cuts a text after a number of characters by repeating
 * that step.
 */
#include "text/utf8_chars.hpp"

namespace tabrix::core::utf8 {

std::size_t next_char(std::string_view text, char32_t& c) noexcept {
  const auto b0 = static_cast<unsigned char>(text[0]);
  c = b0;
  if (b0 < 0x80) return 1;
  const std::size_t len = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || len > text.size()) return 1;
  // For a three-byte sequence the mask is 0x7F >> 3 = 0x0F, which keeps the four value bits of the
  // lead byte.
  char32_t v = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // `c` still holds the lead byte here, so a refused sequence advances by one byte.
  if (v < kMin[len] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 1;
  c = v;
  return len;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t p = 0;
  char32_t c = 0;
  for (; n > 0 && p < text.size(); --n) p += next_char(text.substr(p), c);
  return text.substr(0, p);
}

}  // namespace tabrix::core::utf8
