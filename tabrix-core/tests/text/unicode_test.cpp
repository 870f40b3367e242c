#include "tabrix-core/text/unicode.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace {

TEST(LowerCase, FullUnicodeMapping) {
  struct Case {
    std::string_view text, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Email", "email"},
      {" MiXeD 42 ", " mixed 42 "},
      {"\u00C4RGER", "\u00E4rger"},                   // Ä
      {"\u0130stanbul", "i\u0307stanbul"},            // İ grows by one character
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma: ΟΔΟΣ → οδος
      {"\u2C6F", "\u0250"},                           // outside the Latin-1 and Greek blocks
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},             // ill-formed bytes are kept
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.text), c.lower) << c.text;
}

TEST(UpperCase, FullUnicodeMapping) {
  struct Case {
    std::string_view text, upper;
  };
  const Case cases[] = {
      {"", ""},
      {"select", "SELECT"},
      {"stra\u00DFe", "STRASSE"},                   // ß grows into two letters
      {"\u00E4rger", "\u00C4RGER"},
      {"\u0131f", "IF"},                            // dotless ı upper-cases to ASCII I
      {"a\xFF" "b", "A\xFF" "B"},                    // ill-formed bytes are kept
  };
  for (const Case& c : cases) EXPECT_EQ(upper_case(c.text), c.upper) << c.text;
}

TEST(SimpleUpperCaseUtf16, OneCharacterMappingsOnly) {
  struct Case {
    std::string_view text;
    std::u16string_view units;
  };
  const Case cases[] = {
      {"", u""},
      {"abc xyz 09_", u"ABC XYZ 09_"},
      {"stra\u00DFe", u"STRA\u00DFE"},       // ß upper-cases to two letters: kept
      {"\u00E4rger", u"\u00C4RGER"},
      {"\u0131", u"I"},                      // dotless ı
      {"\u01C6", u"\u01C4"},                 // dž to DŽ, not the title-case Dž
      {"\u1F80", u"\u1F80"},                 // ᾀ: full upper case ἈΙ is two letters
      {"\uFB01", u"\uFB01"},                 // ﬁ ligature: kept
      {"\U00010428", u"\U00010400"},          // Deseret, outside the BMP: a surrogate pair
      {"\U0001F600", u"\U0001F600"},
      {"a\xFF" "b", u"A\uFFFDB"},             // an ill-formed byte
  };
  for (const Case& c : cases) EXPECT_EQ(simple_upper_case_utf16(c.text), c.units) << c.text;
}

// Python's upper case, kept only where it is one character, over every character its Unicode data
// assigns: the same mapping character for character.
TEST(SimpleUpperCaseUtf16, AgreesWithPythonOnEveryAssignedCharacter) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto oracle = test::python_output(R"(
import sys, unicodedata
for cp in range(0x110000):
    ch = chr(cp)
    if unicodedata.category(ch) in ("Cn", "Cs"):
        continue
    up = ch.upper()
    print(cp, ord(up) if len(up) == 1 else cp)
)",
                                          {});
  ASSERT_TRUE(oracle);
  std::istringstream lines(*oracle);
  std::size_t checked = 0, differing = 0;
  for (std::uint32_t cp = 0, expected = 0; lines >> cp >> expected; ++checked) {
    std::string text;
    if (cp < 0x80) {
      text.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      text = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      text = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      text = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    const std::u16string units = simple_upper_case_utf16(text);
    const std::uint32_t got = units.size() == 2 ? 0x10000 + ((units[0] - 0xD800u) << 10) + (units[1] - 0xDC00u)
                                                : static_cast<std::uint32_t>(units.at(0));
    if (got != expected && ++differing <= 5) ADD_FAILURE() << "U+" << std::hex << cp << ": " << got << " not " << expected;
  }
  EXPECT_GT(checked, 140000u);
  EXPECT_EQ(differing, 0u);
}

TEST(CharClasses, AlphabeticAndNumeric) {
  struct Case {
    char32_t c;
    bool alphabetic, numeric;
  };
  const Case cases[] = {
      {U'a', true, false},   {U'Z', true, false},   {U'_', false, false}, {U'7', false, true},
      {U'\u00DF', true, false},  // ß
      {U'\u00B2', false, true},  // ² (No)
      {U'\u2167', true, true},   // Ⅷ (Nl, and Alphabetic)
      {U'\u0663', false, true},  // Arabic-Indic three (Nd)
      {U'\u00A9', false, false}, // ©
      {U'\U0001F600', false, false},
      {U'\u4E2D', true, false},  // 中
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_numeric_char(c.c), c.numeric) << static_cast<unsigned>(c.c);
  }
}

TEST(CharCount, CountsCodePointsAndEachStrayByte) {
  struct Case {
    std::string_view text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u00E9t\u00E9", 3},
      {"\u20AC\U0001F600", 2},
      {"\xFF", 1},
      {"\xE2\x82", 2},           // a sequence cut short
      {"\xC0\x80", 2},           // overlong
      {"\xED\xA0\x80", 3},       // a surrogate
      {"\xF4\x90\x80\x80", 4},   // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(char_count(c.text), c.count) << c.text;
}

TEST(Utf16Length, CountsCodeUnitsAndEachStrayByte) {
  struct Case {
    std::string_view text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},                 // é
      {"\xE5\x90\x8D", 1},             // a BMP character of three bytes
      {"\xF0\x9F\x98\x80", 2},         // U+1F600, a surrogate pair
      {"a\xF0\x9F\x98\x80" "b", 4},
      {"\xFF", 1},                     // a stray byte reads as one U+FFFD
      {"\xF0\x9F\x98", 3},             // a cut sequence: one unit per byte
      {"\xED\xA0\x80", 3},             // an encoded surrogate is no character
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace tabrix::core
