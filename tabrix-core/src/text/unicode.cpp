#include "tabrix-core/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <limits>

namespace tabrix::core {

std::string lower_case(std::string_view text) {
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
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, error);
    if (U_SUCCESS(error)) return out;
    out.clear();
  }
  // Also the fallback for a text beyond ICU's 31-bit lengths: such a text is no name anyone typed.
  out.assign(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    const std::uint8_t b0 = s[i];
    std::size_t len = 1;
    if (b0 >= 0x80) {
      // Well-formed per the Unicode standard: no overlongs, no surrogates, nothing past U+10FFFF.
      const std::size_t want = b0 >= 0xC2 && b0 <= 0xDF   ? 2
                               : b0 >= 0xE0 && b0 <= 0xEF ? 3
                               : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                          : 0;
      if (want != 0 && i + want <= n) {
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
        bool ok = s[i + 1] >= lo && s[i + 1] <= hi;
        for (std::size_t k = 2; ok && k < want; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok) len = want;
      }
    }
    i += len;
    ++count;
  }
  return count;
}

}  // namespace tabrix::core
