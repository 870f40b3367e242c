#include "tds/codec/utf16.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesmark {
namespace {

using Utf16TestItems = std::vector<std::string>;

// Each item as "U+XXXX" or "!XXXX" for an unpaired surrogate.
Utf16TestItems utf16_test_items(const std::vector<std::uint8_t>& bytes) {
  Utf16TestItems out;
  Utf16LeDecoder decoder = decode_utf16_le(bytes);
  while (!decoder.done()) {
    const auto item = decoder.next();
    out.push_back(item ? fmt::format("U+{:04X}", static_cast<std::uint32_t>(*item))
                       : fmt::format("!{:04X}", static_cast<unsigned>(item.error())));
  }
  return out;
}

TEST(Utf16LeDecoder, PairsSurrogatesAndTakesUpTheUnitAfterABrokenPair) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    Utf16TestItems items;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20}, {"U+0041", "U+00E9", "U+20AC"}},
      {{0x3D, 0xD8, 0x00, 0xDE}, {"U+1F600"}},
      {{0xFF, 0xDB, 0xFF, 0xDF}, {"U+10FFFF"}},
      // A high surrogate before a plain unit: the unit starts the next character.
      {{0x3D, 0xD8, 0x41, 0x00}, {"!D83D", "U+0041"}},
      // Two high surrogates, then a low one: the second pairs.
      {{0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, {"!D83D", "U+1F600"}},
      {{0x00, 0xDE, 0x41, 0x00}, {"!DE00", "U+0041"}},
      {{0x3D, 0xD8}, {"!D83D"}},
      {{0xFF, 0xFF, 0xFF, 0xD7}, {"U+FFFF", "U+D7FF"}},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_test_items(c.bytes), c.items);
}

TEST(Utf16LeText, StrictStopsAtABrokenSurrogateAndLossyReplacesEachOne) {
  const std::vector<std::uint8_t> bytes{'a', 0, 0x3D, 0xD8, 'b', 0, 0x00, 0xDE, 0x3D, 0xD8, 0x00, 0xDE};
  std::string strict;
  EXPECT_FALSE(append_utf16le_as_utf8(bytes, strict));
  std::string lossy;
  EXPECT_TRUE(append_utf16le_as_utf8(bytes, lossy, true));
  EXPECT_EQ(lossy, "a\uFFFDb\uFFFD\U0001F600");
  EXPECT_EQ(bytes_to_utf16_units(bytes), (std::vector<char16_t>{'a', 0xD83D, 'b', 0xDE00, 0xD83D, 0xDE00}));
}

// ASCII units are copied straight through until the first that is not; the text around that
// point must come out as the decoder alone would write it, after what `out` already held.
TEST(Utf16LeText, AsciiRunsAndTheTextAfterThemComeOutWhole) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool lossy;
    bool whole;
    std::string text;
  };
  const Case cases[] = {
      {{'a', 0, 'b', 0, 0x7F, 0}, false, true, ">ab\x7F"},
      {{'a', 0, 0x80, 0}, false, true, ">a\u0080"},
      {{'a', 0, 0x41, 0x01, 'c', 0}, false, true, ">a\u0141c"},
      {{'x', 0, 0x3D, 0xD8, 0x00, 0xDE, 'y', 0}, false, true, ">x\U0001F600y"},
      {{'x', 0, 'y', 0, 0x00, 0xDE, 'z', 0}, false, false, ">xy"},
      {{'x', 0, 'y', 0, 0x00, 0xDE, 'z', 0}, true, true, ">xy\uFFFDz"},
      {{0xE9, 0x00, 'a', 0}, false, true, ">\u00E9a"},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    EXPECT_EQ(append_utf16le_as_utf8(c.bytes, out, c.lossy), c.whole);
    EXPECT_EQ(out, c.text);
  }
}

// The runs are found several units at a time: a unit that is no ASCII at any place in a text of
// any length must stop the run exactly there, as the character-by-character decoder says, whether
// the text is appended or written over an earlier one, shorter or with room for it; a text with
// no such unit (the empty one) is ASCII all through.
TEST(Utf16LeText, AUnitThatIsNoAsciiStopsTheRunWhereverItStands) {
  const std::vector<std::vector<std::uint8_t>> odd_ones = {{0xE9, 0x00}, {0x41, 0x01}, {0x80, 0x00}, {0x00, 0x7F},
                                                           {0x3D, 0xD8, 0x00, 0xDE}, {0x00, 0xDE}, {}};
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& odd : odd_ones) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < length; ++i) {
          if (i == at) bytes.insert(bytes.end(), odd.begin(), odd.end());
          bytes.insert(bytes.end(), {static_cast<std::uint8_t>('a' + i), 0});
        }
        if (at == length) bytes.insert(bytes.end(), odd.begin(), odd.end());
        std::string want = ">";
        bool want_whole = true;
        Utf16LeDecoder decoder = decode_utf16_le(bytes);
        while (!decoder.done()) {
          const auto item = decoder.next();
          if (!item) {
            want_whole = false;
            break;
          }
          append_utf8(want, *item);
        }
        std::string got = ">";
        SCOPED_TRACE(testing::Message() << "length " << length << ", odd unit at " << at);
        EXPECT_EQ(append_utf16le_as_utf8(bytes, got), want_whole);
        EXPECT_EQ(got, want);
        std::string over = "an earlier text of some length";
        EXPECT_EQ(assign_utf16le_as_utf8(bytes, over), want_whole);
        EXPECT_EQ(">" + over, want) << "written over an earlier text";
        std::string roomy(80, 'x');
        roomy.assign("earlier");
        EXPECT_EQ(assign_utf16le_as_utf8(bytes, roomy), want_whole);
        EXPECT_EQ(">" + roomy, want) << "written over an earlier text with room for it";
      }
    }
  }
}

}  // namespace
}  // namespace tesmark
