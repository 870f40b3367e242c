#include "tabrix-core/text/utf8.hpp"
#include "tabrix-testing/outside_program.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tabrix::core::utf8 {
namespace {

TEST(Utf8Decode, CharactersAtTheEdgesOfEachRangeAndWhereEachFails) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::uint8_t size;
    bool well_formed;
    std::uint8_t fault = 0;
    bool truncated = false;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {std::string_view("\0", 1), 0, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBFz", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Bytes that start no sequence: continuation bytes, the leads of overlong two-byte forms and
      // leads past U+10FFFF.
      {"\x80", 0x80, 1, false, 0},
      {"\xBF\xBF", 0xBF, 1, false, 0},
      {"\xC0\xA0", 0xC0, 1, false, 0},
      {"\xC1\xBF", 0xC1, 1, false, 0},
      {"\xF5\x80\x80\x80", 0xF5, 1, false, 0},
      {"\xFF", 0xFF, 1, false, 0},
      // The second byte out of the lead's range: overlong, surrogate, past U+10FFFF.
      {"\xE0\x9F\xBF", 0xE0, 1, false, 1},
      {"\xED\xA0\x80", 0xED, 1, false, 1},
      {"\xF0\x8F\xBF\xBF", 0xF0, 1, false, 1},
      {"\xF4\x90\x80\x80", 0xF4, 1, false, 1},
      {"\xC2\x41", 0xC2, 1, false, 1},
      // A later byte that is no continuation byte, and the text ending inside a sequence.
      {"\xE2\x82\x41", 0xE2, 1, false, 2},
      {"\xF0\x9F\x98\xC0", 0xF0, 1, false, 3},
      {"\xE2", 0xE2, 1, false, 1, true},
      {"\xE2\x82", 0xE2, 1, false, 2, true},
      {"\xF0\x9F\x98", 0xF0, 1, false, 3, true},
  };
  for (const Case& c : cases) {
    const Unit unit = decode(c.text);
    EXPECT_EQ(unit.value, c.value) << c.text;
    EXPECT_EQ(unit.size, c.size) << c.text;
    EXPECT_EQ(unit.well_formed, c.well_formed) << c.text;
    EXPECT_EQ(unit.fault, c.fault) << c.text;
    EXPECT_EQ(unit.truncated, c.truncated) << c.text;
  }
}

TEST(Utf8Append, WritesTheFormThatDecodeReadsBack) {
  struct Case {
    char32_t c;
    std::string_view bytes;
  };
  const Case edges[] = {
      {0, std::string_view("\0", 1)}, {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},           {0x800, "\xE0\xA0\x80"},     {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, "\xED\xA0\x80"},
  };
  for (const Case& c : edges) {
    std::string out = "x";
    append(out, c.c);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << static_cast<std::uint32_t>(c.c);
  }
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string out;
    append(out, c);
    const Unit unit = decode(out);
    ASSERT_TRUE(unit.well_formed && unit.value == c && unit.size == out.size())
        << static_cast<std::uint32_t>(c);
  }
}

TEST(Utf8FirstChars, CutsBetweenUnits) {
  const std::string_view text = "a\xC3\xA9\xFF\xF0\x9F\x98\x80\xE2\x82";
  const std::size_t ends[] = {0, 1, 3, 4, 8, 9, 10, 10};
  for (std::size_t n = 0; n < std::size(ends); ++n) EXPECT_EQ(first_chars(text, n).size(), ends[n]) << n;
}

// Every byte alone and after every byte from 0x7F up, three-byte texts over the lead bytes whose
// second byte decides and a few third bytes, four-byte texts over the lead bytes that start four-byte
// sequences (and a few that look like them), and random texts made mostly of the bytes where the
// ranges change.
const std::vector<std::string>& samples() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    auto add = [&out](std::initializer_list<int> bytes) {
      std::string& s = out.emplace_back();
      for (const int b : bytes) s += static_cast<char>(b);
    };
    for (int b = 0; b < 256; ++b) {
      add({b});
      for (int a = 0x7F; a < 256; ++a) add({a, b});
    }
    for (const int a : {0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xE7, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF4,
                        0xF5, 0xFF})
      for (int b = 0; b < 256; ++b)
        for (const int c : {0x41, 0x80, 0xBF, 0xC0, 0xC2}) add({a, b, c});
    for (const int a : {0xE0, 0xED, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7})
      for (int b = 0; b < 256; ++b)
        for (const int c : {0x80, 0xBF, 0xC0})
          for (const int d : {0x41, 0x8F, 0xBF, 0xC0}) add({a, b, c, d});
    const unsigned char edges[] = {0x00, 0x20, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF,
                                   0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
    std::mt19937 random(20240501);
    for (int i = 0; i < 5000; ++i) {
      std::string& s = out.emplace_back();
      const std::size_t size = random() % 16;
      for (std::size_t k = 0; k < size; ++k)
        s += static_cast<char>(random() % 4 != 0 ? edges[random() % std::size(edges)] : random() % 256);
    }
    return out;
  }();
  return texts;
}

std::string hex(std::string_view text) {
  std::string out;
  for (const char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// One line a text: each unit (a malformed byte as Python's "surrogateescape" writes it, U+DC80 to
// U+DCFF), then where strict decoding first fails, how many bytes it rejects there and whether it
// failed for want of bytes; then the text shown with U+FFFD for what is malformed.
std::string described(std::string_view text) {
  std::string line;
  for (std::size_t p = 0; p < text.size();) {
    const Unit unit = decode(text.substr(p));
    if (p != 0) line += ' ';
    line += fmt::format("{:x}", static_cast<std::uint32_t>(unit.well_formed ? unit.value : 0xDC00 + unit.value));
    p += unit.size;
  }
  const std::size_t prefix = well_formed_prefix(text);
  const std::string shown = "|" + hex(replace_malformed(text));
  if (prefix == text.size()) return line + "|ok" + shown;
  const Unit fault = decode(text.substr(prefix));
  return line + fmt::format("|{} {} {:d}", prefix, std::max<unsigned>(fault.fault, 1), fault.truncated) + shown;
}

constexpr std::string_view kOracle = R"(import sys
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    units = ' '.join('%x' % ord(ch) for ch in b.decode('utf-8', 'surrogateescape'))
    try:
        b.decode('utf-8')
        fault = 'ok'
    except UnicodeDecodeError as e:
        fault = '%d %d %d' % (e.start, e.end - e.start, e.reason == 'unexpected end of data')
    print(units + '|' + fault + '|' + b.decode('utf-8', 'replace').encode('utf-8').hex())
)";

TEST(Utf8Decode, SplitsAndRefusesAsPythonDoes) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::string> cases;
  for (const std::string& text : samples()) cases.push_back(hex(text));
  const std::optional<std::string> answer = test::python_output(kOracle, cases);
  ASSERT_TRUE(answer) << "python3 failed";

  std::istringstream lines(*answer);
  std::string expected;
  std::size_t compared = 0, differing = 0;
  for (const std::string& text : samples()) {
    ASSERT_TRUE(std::getline(lines, expected)) << "python stopped after " << compared << " texts";
    ++compared;
    const std::string got = described(text);
    if (got == expected) continue;
    ADD_FAILURE() << "bytes " << hex(text) << ": " << got << " but python gives " << expected;
    if (++differing == 20) break;
  }
}

TEST(Utf8DecodeBefore, FindsTheUnitThatDecodingFromTheStartFinds) {
  for (const std::string& text : samples()) {
    for (std::size_t p = 0; p < text.size();) {
      const Unit forward = decode(text.substr(p));
      p += forward.size;
      const Unit backward = decode_before(text, p);
      ASSERT_EQ(backward.size, forward.size) << hex(text) << " at " << p;
      ASSERT_EQ(backward.value, forward.value) << hex(text) << " at " << p;
      ASSERT_EQ(backward.well_formed, forward.well_formed) << hex(text) << " at " << p;
    }
  }
}

}  // namespace
}  // namespace tabrix::core::utf8
