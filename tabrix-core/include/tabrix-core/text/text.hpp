#pragma once
// White space as users type it: the Unicode White_Space property over UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {

/// U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F
/// and U+3000.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

/// `text` without leading and trailing White_Space characters, and also U+FEFF when `bom` is set.
/// Each byte that is not part of a well-formed UTF-8 character (utf8.hpp) counts as a character
/// that is not white space: an overlong form of a space is no space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text, bool bom = false) noexcept;

/// ECMAScript's white space (WhiteSpace and LineTerminator): U+0009–U+000D, U+0020, U+00A0,
/// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF. Unlike White_Space
/// it takes U+FEFF and leaves out U+0085, as the front end's scripting engine does.
[[nodiscard]] bool is_js_white_space(char32_t c) noexcept;

/// `text` without ECMAScript white space (`is_js_white_space`) at either end, as a view into
/// `text`; what `String.prototype.trim` keeps. Malformed bytes are never white space.
[[nodiscard]] std::string_view trim_js_space(std::string_view text) noexcept;

/// True when `text` holds no character other than White_Space (the empty text included).
[[nodiscard]] inline bool is_blank(std::string_view text) noexcept {
  return trim_white_space(text).empty();
}

/// A whole number written as one or more ASCII digits after an optional "+", nothing else; none
/// for anything else ("-", signs alone, spaces) and for values past 2^64 - 1.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

/// True when every byte of `text` is below 0x80. Read a word at a time, the last words
/// overlapping the ones before: a byte loop's exit, at a length that changes from text to text,
/// mispredicts on nearly every text of a column.
[[nodiscard]] inline bool is_ascii(std::string_view text) noexcept {
  const char* const p = text.data();
  const std::size_t n = text.size();
  const auto word = [p]<class W>(W, std::size_t at) {
    W w;
    std::memcpy(&w, p + at, sizeof w);
    return std::uint64_t{w};
  };
  std::uint64_t bits = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) bits |= word(std::uint64_t{}, i);
    bits |= word(std::uint64_t{}, n - 8);
  } else if (n >= 4) {
    bits = word(std::uint32_t{}, 0) | word(std::uint32_t{}, n - 4);
  } else if (n != 0) {
    bits = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) | static_cast<unsigned char>(p[n - 1]);
  }
  return (bits & 0x8080808080808080ull) == 0;
}

/// ASCII letters A–Z lowered; every other byte unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with ASCII letters a–z raised; every other byte, letters outside ASCII included,
/// unchanged. How the formula language reads function names.
[[nodiscard]] std::string ascii_upper(std::string_view text);

/// Equal byte for byte once ASCII letters are lowered: how names of parameters and connection
/// attributes are compared.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

/// Where a value that opens at `text[open]` ends: just past its closer ("}" for "{", the same
/// character for any other opener, such as "'"), a doubled closer standing for one closer inside the
/// value; `text.size()` when nothing closes it. How ODBC connection strings brace a value and SQL
/// quotes one, and so how a masked secret is skipped whole.
[[nodiscard]] std::size_t enclosed_value_end(std::string_view text, std::size_t open) noexcept;

/// `name` without its leading "@" characters, as query parameter names are compared.
[[nodiscard]] std::string_view skip_leading_ats(std::string_view name) noexcept;

/// `text` made safe as HTML element content: every "&" written "&amp;", then every "<" "&lt;" and
/// every ">" "&gt;"; an entity already there is escaped again ("&lt;" gives "&amp;lt;"). Quotes are
/// left as they are: the text must never be placed inside an attribute.
[[nodiscard]] std::string escape_html_text(std::string_view text);

}  // namespace tabrix::core
