#include "tabrix-core/text/utf8.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tabrix::core::utf8 {
namespace {

// What a lead byte allows: the sequence's size (0: it starts none) and the range of its second
// byte, which is where overlong forms, surrogates and values past U+10FFFF are told apart. Every
// later byte is a plain continuation byte, 0x80–0xBF.
struct Lead {
  std::uint8_t size;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr std::array<Lead, 256> kLeads = [] {
  // Every entry is assigned whole: g++ 12 at -O1 and above emits zeros for the members of a
  // constexpr array's elements that only default member initializers set.
  std::array<Lead, 256> t{};
  for (Lead& lead : t) lead = Lead{0, 0x80, 0xBF};
  for (int b = 0xC2; b <= 0xDF; ++b) t[b].size = 2;
  for (int b = 0xE0; b <= 0xEF; ++b) t[b].size = 3;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b].size = 4;
  t[0xE0].low = 0xA0;   // below: overlong
  t[0xED].high = 0x9F;  // above: surrogates
  t[0xF0].low = 0x90;   // below: overlong
  t[0xF4].high = 0x8F;  // above: past U+10FFFF
  return t;
}();

constexpr Unit malformed(unsigned char byte, std::uint8_t fault, bool truncated) noexcept {
  return Unit{byte, 1, fault, false, truncated};
}

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

// Written out byte by byte rather than as a loop: the JSON scanner comes here for every non-ASCII
// character of every string it reads.
Unit decode_multibyte(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[0];
  const Lead lead = kLeads[b0];
  if (lead.size == 0) return malformed(b0, 0, false);
  if (n < 2) return malformed(b0, 1, true);
  const unsigned char b1 = s[1];
  if (b1 < lead.low || b1 > lead.high) return malformed(b0, 1, false);
  if (lead.size == 2) return Unit{char32_t(b0 & 0x1F) << 6 | char32_t(b1 & 0x3F), 2};
  if (n < 3) return malformed(b0, 2, true);
  const unsigned char b2 = s[2];
  if (!is_continuation(b2)) return malformed(b0, 2, false);
  const char32_t three = char32_t(b1 & 0x3F) << 6 | char32_t(b2 & 0x3F);
  if (lead.size == 3) return Unit{char32_t(b0 & 0x0F) << 12 | three, 3};
  if (n < 4) return malformed(b0, 3, true);
  const unsigned char b3 = s[3];
  if (!is_continuation(b3)) return malformed(b0, 3, false);
  return Unit{char32_t(b0 & 0x07) << 18 | three << 6 | char32_t(b3 & 0x3F), 4};
}

Unit decode_before(std::string_view text, std::size_t end) noexcept {
  // A character is a lead byte and up to three continuation bytes, and no continuation byte starts
  // one, so the only candidate is the nearest byte before `end` that is not a continuation byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
    --start;
  const std::string_view last = text.substr(start, end - start);
  const Unit unit = decode(last);
  if (unit.well_formed && unit.size == last.size()) return unit;
  return malformed(static_cast<unsigned char>(text[end - 1]), 0, false);
}

std::optional<std::string> malformed_text(std::string_view text) {
  const std::size_t at = well_formed_prefix(text);
  if (at == text.size()) return std::nullopt;
  const Unit unit = decode(text.substr(at));
  if (unit.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", std::max<unsigned>(unit.fault, 1), at);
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

std::string replace_malformed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    const Unit unit = decode(text.substr(p));
    if (unit.well_formed) {
      out.append(text.substr(p, unit.size));
      p += unit.size;
    } else {
      out += "\xEF\xBF\xBD";
      p += std::max<std::size_t>(unit.fault, 1);
    }
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace tabrix::core::utf8
