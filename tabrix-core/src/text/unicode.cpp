#include "tabrix-core/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <limits>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::core {

namespace {

enum class CaseDirection { lower, upper };

std::string map_case(std::string_view text, CaseDirection direction) {
  // ASCII is by far the common case and needs no table.
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (!ascii && text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
    UErrorCode error = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
    if (direction == CaseDirection::lower)
      icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, error);
    else
      icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, error);
    if (U_SUCCESS(error)) return out;
    out.clear();
  }
  // Also the fallback for a text beyond ICU's 31-bit lengths: such a text is no name anyone typed.
  out.assign(text);
  for (char& c : out) {
    if (direction == CaseDirection::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (direction == CaseDirection::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) { return map_case(text, CaseDirection::lower); }

std::string upper_case(std::string_view text) { return map_case(text, CaseDirection::upper); }

bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric_char(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  const std::int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t p = 0; p < text.size(); p += utf8::decode(text.substr(p)).size) ++count;
  return count;
}

}  // namespace tabrix::core
