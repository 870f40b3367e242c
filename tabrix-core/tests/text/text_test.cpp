#include "tabrix-core/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {
namespace {

TEST(TrimWhiteSpace, StripsWhiteSpaceCharactersAndNothingElse) {
  struct Case {
    std::string_view text, trimmed;
    bool bom = false;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\u00A0\u3000x\u2028\u205F", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // a zero-width space is no White_Space
      {"\uFEFF x \uFEFF", "\uFEFF x \uFEFF"},
      {"\uFEFF x \uFEFF", "x", true},
      // Malformed bytes are characters that are not white space, wherever they stand.
      {" \xFF ", "\xFF"},
      {" x \xE2\x80", "x \xE2\x80"},       // U+2028 cut short
      {"\x80\x80\xA8 ", "\x80\x80\xA8"},   // its continuation bytes alone
      // Overlong forms of white space, and a five-byte form, are malformed bytes too.
      {" \xC0\xA0x\xC0\xA0 ", "\xC0\xA0x\xC0\xA0"},
      {"\xE0\x80\xA0x\xE0\x82\x85", "\xE0\x80\xA0x\xE0\x82\x85"},
      {"\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x"},
      {"x\xF8\x80\x80\xA0", "x\xF8\x80\x80\xA0"},
  };
  for (const Case& c : cases) {
    const std::string_view trimmed = trim_white_space(c.text, c.bom);
    EXPECT_EQ(trimmed, c.trimmed) << c.text;
    // The cuts fall between characters as char_count splits the text.
    const auto begin = static_cast<std::size_t>(trimmed.data() - c.text.data());
    EXPECT_EQ(char_count(c.text.substr(0, begin)) + char_count(trimmed) +
                  char_count(c.text.substr(begin + trimmed.size())),
              char_count(c.text))
        << c.text;
  }
}

TEST(TrimJsSpace, StripsTheScriptEnginesWhiteSpaceSet) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\uFEFF 12 \uFEFF", "12"},                 // a byte-order mark is script white space
      {"\u0085x\u0085", "\u0085x\u0085"},          // NEL is not
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x y\u3000", "x y"},
      {"\u200Bx", "\u200Bx"},                      // nor a zero-width space
      {"\u180Ex\u180E", "\u180Ex\u180E"},          // nor the Mongolian vowel separator
      {" \xC0\xA0x ", "\xC0\xA0x"},               // an overlong space is a malformed byte
  };
  for (const Case& c : cases) EXPECT_EQ(trim_js_space(c.text), c.trimmed) << c.text;
  EXPECT_TRUE(is_js_white_space(0xFEFF));
  EXPECT_FALSE(is_js_white_space(0x85));
}

TEST(IsBlank, OnlyWellFormedWhiteSpaceIsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u00A0\u3000"));
  EXPECT_FALSE(is_blank("\xC0\xA0"));      // an overlong space
  EXPECT_FALSE(is_blank("\xE0\x80\x89"));  // an overlong tab
  EXPECT_FALSE(is_blank("\xC2"));          // the start of U+00A0 alone
}

TEST(IsAscii, FindsAByteAboveAsciiWhereverItStands) {
  // Lengths around each word size, the high byte at every place: the overlapping words must
  // leave no byte unread.
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string plain(n, 'a');
    EXPECT_TRUE(is_ascii(plain)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string text = plain;
      text[at] = static_cast<char>(0x80);
      EXPECT_FALSE(is_ascii(text)) << n << " " << at;
    }
  }
  EXPECT_TRUE(is_ascii(std::string_view("a\x7f\0b", 4)));
  EXPECT_FALSE(is_ascii("K\xe2\x84\xaa"));  // a Kelvin sign
}

TEST(EnclosedValueEnd, EndsJustPastTheCloserThatIsNotDoubled) {
  struct Case {
    std::string_view text;
    std::size_t open;
    std::size_t end;
  };
  constexpr Case kCases[] = {
      {"{a}", 0, 3},   {"{a;b};c", 0, 5}, {"{a}}b};c", 0, 6}, {"{}", 0, 2},      {"{}}", 0, 3},
      {"{abc", 0, 4},  {"x={v}y", 2, 5},  {"'it''s' x", 0, 7}, {"''", 0, 2},      {"'''", 0, 3},
      {"'a}b'", 0, 5}, {"{a'b}", 0, 5},   {"{}}}x", 0, 4},     {"{é}}名}", 0, 9},
  };
  for (const Case& c : kCases) EXPECT_EQ(enclosed_value_end(c.text, c.open), c.end) << c.text;
}

}  // namespace
}  // namespace tabrix::core
