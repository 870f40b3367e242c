/*
 * Changes case, classifies characters and measures length for UTF-8 text, with ICU supplying the
 * Unicode data and ASCII mostly answered without it. lower_case and upper_case use full mappings,
 * which may change the number of characters, whereas simple_upper_case_utf16 maps each character
 * to exactly one. Malformed bytes do not stop the counting functions or the UTF-16 conversion:
 * each counts as one character.
 */
#include "tabrix-core/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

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
    // The empty locale is ICU's root, so the result does not vary with the machine's language
    // settings, as "i" would under Turkish rules.
    if (direction == CaseDirection::lower)
      icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, error);
    else
      icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, error);
    if (U_SUCCESS(error)) return out;
    out.clear();
  }
  // Also the fallback for a text beyond ICU's 31-bit lengths: such a text is no name anyone typed.
  out.assign(text);
  // Only ASCII letters change here; bytes from 0x80 up pass through, so multibyte characters stay
  // whole.
  for (char& c : out) {
    if (direction == CaseDirection::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (direction == CaseDirection::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The one-character upper case of `c`, or `c` itself when its full upper case is several
// characters: ICU's simple mapping alone would turn "ᾀ" (whose upper case is "ἈΙ") into "ᾈ".
char32_t simple_upper(char32_t c) {
  const auto upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
  if (upper == c) return c;
  UChar source[2];
  std::int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
  UChar full[8];
  UErrorCode error = U_ZERO_ERROR;
  const std::int32_t full_length = u_strToUpper(full, 8, source, length, "", &error);
  // A length other than the simple mapping's already shows a different result. Equal lengths can
  // still mislead when that mapping takes two units, since two short characters fill them as well;
  // hence the count below.
  if (U_FAILURE(error) || full_length != U16_LENGTH(static_cast<UChar32>(upper))) return c;
  return u_countChar32(full, full_length) == 1 ? upper : c;
}

}  // namespace

std::string lower_case(std::string_view text) { return map_case(text, CaseDirection::lower); }

std::string upper_case(std::string_view text) { return map_case(text, CaseDirection::upper); }

std::u16string simple_upper_case_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    const utf8::Unit unit = utf8::decode(text.substr(p));
    p += unit.size;
    char32_t c = unit.well_formed ? unit.value : U'\uFFFD';
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    } else {
      c = simple_upper(c);
    }
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Splits the 20 bits above 0x10000 into a surrogate pair: U+1F600 leaves 0xF600, which gives
      // 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

bool is_alphabetic(char32_t c) noexcept {
  // Setting bit 0x20 folds "A" to "a", so one range test covers both cases.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric_char(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Wider than decimal digits: letter numbers such as "Ⅷ" and others such as "½" count too.
  const std::int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t p = 0; p < text.size(); p += utf8::decode(text.substr(p)).size) ++count;
  return count;
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    // ASCII must be handled here, because decode_multibyte has no lead entry for it and would
    // report it malformed.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const utf8::Unit unit = utf8::decode_multibyte(text.substr(i));
    // Characters past U+FFFF need a surrogate pair, so "a😀" measures 3. A malformed byte counts 1,
    // the width of the U+FFFD that simple_upper_case_utf16 writes for it.
    units += unit.well_formed && unit.value > 0xFFFF ? 2 : 1;
    i += unit.size;
  }
  return units;
}

}  // namespace tabrix::core
