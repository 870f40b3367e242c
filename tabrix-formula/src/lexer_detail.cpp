/*
 * Converts between UTF-8 and UTF-16 and trims white space for the lexer and the parser. Malformed
 * input does not make a conversion fail in either direction: a replacement character takes its
 * place and the rest is still converted.
 */
#include "lexer_detail.hpp"

#include <algorithm>
#include <cstdint>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::formula::lexer_detail {

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // UTF-16 needs no more units than UTF-8 needs bytes, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(p));
    const char32_t c = unit.well_formed ? unit.value : U'\uFFFD';
    if (c >= 0x10000) {
      // For U+1F600 the offset is 0xF600: its upper part 0x3D gives 0xD83D, and its low ten bits
      // 0x200 give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    p += unit.size;
  }
  return out;
}

namespace {

bool is_high_surrogate(char16_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      core::utf8::append(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      core::utf8::append(out, U'\uFFFD');
    } else {
      core::utf8::append(out, u);
    }
  }
  return out;
}

// The result is a view into the caller's units and must not outlive them.
std::u16string_view trim_script_space(std::u16string_view units) noexcept {
  while (!units.empty() && core::is_js_white_space(units.front())) units.remove_prefix(1);
  while (!units.empty() && core::is_js_white_space(units.back())) units.remove_suffix(1);
  return units;
}

}  // namespace tabrix::formula::lexer_detail
