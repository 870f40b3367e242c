#include "tabrix-core/text/utf8.hpp"

#include <array>

namespace tabrix::core::utf8 {
namespace {

// What a lead byte allows: the sequence's size (0: it starts none) and the range of its second
// byte, which is where overlong forms, surrogates and values past U+10FFFF are told apart. Every
// later byte is a plain continuation byte, 0x80–0xBF.
struct Lead {
  std::uint8_t size = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> t{};
  for (int b = 0xC2; b <= 0xDF; ++b) t[b].size = 2;
  for (int b = 0xE0; b <= 0xEF; ++b) t[b].size = 3;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b].size = 4;
  t[0xE0].low = 0xA0;   // below: overlong
  t[0xED].high = 0x9F;  // above: surrogates
  t[0xF0].low = 0x90;   // below: overlong
  t[0xF4].high = 0x8F;  // above: past U+10FFFF
  return t;
}();

}  // namespace

Unit decode_multibyte(std::string_view text) noexcept {
  const auto b0 = static_cast<unsigned char>(text[0]);
  Unit malformed{b0, 1, 0, false, false};
  const Lead lead = kLeads[b0];
  if (lead.size == 0) return malformed;
  char32_t value = b0 & (0x7F >> lead.size);
  unsigned low = lead.low;
  unsigned high = lead.high;
  for (std::uint8_t k = 1; k < lead.size; ++k) {
    malformed.fault = k;
    if (k == text.size()) {
      malformed.truncated = true;
      return malformed;
    }
    const auto b = static_cast<unsigned char>(text[k]);
    if (b < low || b > high) return malformed;
    value = (value << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return Unit{value, lead.size};
}

Unit decode_before(std::string_view text, std::size_t end) noexcept {
  // A character is a lead byte and up to three continuation bytes, and no continuation byte starts
  // one, so the only candidate is the nearest byte before `end` that is not a continuation byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const std::string_view last = text.substr(start, end - start);
  const Unit unit = decode(last);
  if (unit.well_formed && unit.size == last.size()) return unit;
  return Unit{static_cast<unsigned char>(text[end - 1]), 1, 0, false, false};
}

std::size_t well_formed_prefix(std::string_view text) noexcept {
  std::size_t p = 0;
  while (p < text.size()) {
    const Unit unit = decode(text.substr(p));
    if (!unit.well_formed) break;
    p += unit.size;
  }
  return p;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t p = 0;
  for (; n > 0 && p < text.size(); --n) p += decode(text.substr(p)).size;
  return text.substr(0, p);
}

}  // namespace tabrix::core::utf8
