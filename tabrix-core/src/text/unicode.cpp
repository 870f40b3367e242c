#include "tabrix-core/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <limits>

#include "tabrix-core/text/utf8.hpp"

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
  for (std::size_t p = 0; p < text.size(); p += utf8::decode(text.substr(p)).size) ++count;
  return count;
}

}  // namespace tabrix::core
