#include "lexer_detail.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::formula::lexer_detail {

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(p));
    const char32_t c = unit.well_formed ? unit.value : U'\uFFFD';
    if (c >= 0x10000) {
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

bool is_script_space(char16_t unit) noexcept {
  switch (unit) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return unit >= 0x2000 && unit <= 0x200A;
  }
}

std::u16string_view trim_script_space(std::u16string_view units) noexcept {
  while (!units.empty() && is_script_space(units.front())) units.remove_prefix(1);
  while (!units.empty() && is_script_space(units.back())) units.remove_suffix(1);
  return units;
}

double decimal_literal_value(std::string_view literal) noexcept {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc::result_out_of_range) return value;
  // Out of range is either past the largest double or below the smallest one; which, follows from
  // the decimal exponent of the first significant digit. The literal is not zero (zero is never out
  // of range), so it has a significant digit.
  std::int64_t magnitude = 0;  // the power of ten of the first significant digit, plus one
  bool significant = false;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    const char c = literal[i];
    if (c == '.') {
      after_point = true;
    } else if (!significant && c == '0') {
      if (after_point) --magnitude;
    } else {
      significant = true;
      if (!after_point) ++magnitude;
    }
  }
  std::int64_t exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;  // far past any double's exponent
    for (; i < literal.size(); ++i) exponent = std::min(kCap, exponent * 10 + (literal[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace tabrix::formula::lexer_detail
