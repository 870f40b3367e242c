/*
 * Checks decode_text, which turns bytes of a code page into UTF-8 text or gives no value when they
 * are not text in that encoding. One table pins single answers and refusals for each listed
 * encoding. A second test runs successful and failing Shift_JIS decodes on eight threads at once
 * and counts wrong answers. Neither needs an outside program.
 */
#include "tesmark/tds/codec/text_encoding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tesmark {
namespace {

struct TextEncodingCase {
  TextEncoding encoding;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> text;  ///< none: not text in the encoding
};

// The standard's answers on bytes where ICU's own tables say otherwise, in running text, and
// strictness: a cut or unknown sequence fails the whole text, and nothing is taken off the front.
TEST(DecodeText, FollowsTheStandardWhereIcuTablesDifferAndRefusesWhatIsNoText) {
  using E = TextEncoding;
  // The edges sit side by side. In EUC-KR, C6 52 is the last extension syllable, U+D7A3, and C6 53
  // already fails. In gb18030, 90 30 81 30 is U+10000 and E3 32 9A 35 is U+10FFFF, the last code
  // point, while 84 31 A5 30 falls in the unassigned gap between the two four-byte ranges.
  const TextEncodingCase cases[] = {
      {E::Windows1252, {}, ""},
      {E::Windows1252, {'a', 0x80, 0x81, 0x9F, 0xE9}, "a\u20ac\u0081\u0178\u00e9"},
      {E::Windows874, {0xA1, 0xDA}, "\u0e01\u0e3a"},
      {E::Windows874, {0xA1, 0xDB}, std::nullopt},
      {E::Windows874, {0xFF}, std::nullopt},
      {E::Windows1253, {0xAA}, std::nullopt},
      {E::Windows1255, {0xCA}, "\u05ba"},
      {E::Windows1258, {0xD2, 0xDE}, "\u0309\u0303"},
      {E::ShiftJis, {0x1A, 0x1C, 0x7F, 0x80, 0x5C, 0x7E}, "\x1a\x1c\x7f\u0080\\~"},
      {E::ShiftJis, {0x82, 0xA0, 0xB1, 0xF0, 0x40}, "\u3042\uff71\ue000"},
      {E::ShiftJis, {0x82}, std::nullopt},
      {E::ShiftJis, {0xA0}, std::nullopt},
      {E::ShiftJis, {0x81, 0x30}, std::nullopt},
      {E::Gb18030, {0x80, 0xA3, 0xA0, 0xA6, 0xD9, 0xFE, 0x59}, "\u20ac\u3000\ufe10\u9fb4"},
      {E::Gb18030, {0x81, 0x30, 0x81, 0x30, 0x90, 0x30, 0x81, 0x30, 0xE3, 0x32, 0x9A, 0x35},
       "\u0080\U00010000\U0010FFFF"},
      {E::Gb18030, {0x84, 0x31, 0xA5, 0x30}, std::nullopt},
      {E::Gb18030, {0x81, 0x30, 0x81}, std::nullopt},
      {E::Gb18030, {0xFF}, std::nullopt},
      {E::EucKr, {0x81, 0x41, 0xC6, 0x52, 0xB0, 0xA1}, "\uac02\ud7a3\uac00"},
      {E::EucKr, {0xC6, 0x53}, std::nullopt},
      {E::EucKr, {0xC9, 0xA1}, std::nullopt},
      {E::EucKr, {0x80}, std::nullopt},
      {E::Big5, {0x88, 0x62, 0x87, 0x40, 0xF9, 0xFE, 0xA4, 0x40}, "\u00ca\u0304\u43f0\uffed\u4e00"},
      {E::Big5, {0x81, 0x40}, std::nullopt},
      {E::Big5, {0x80}, std::nullopt},
      {E::Big5, {0xA4}, std::nullopt},
      {E::Utf16Le, {0xFF, 0xFE, 0x41, 0x00}, "\ufeffA"},
      {E::Utf16Le, {0x41, 0x00, 0x42}, std::nullopt},
      {E::Utf16Le, {0x00, 0xDC}, std::nullopt},
  };
  for (const TextEncodingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << text_encoding_name(c.encoding) << " " << testing::PrintToString(c.bytes));
    const auto text = decode_text(c.encoding, c.bytes);
    if (c.text) {
      // Guards the dereference below; a failure here ends the whole test, so later cases are not
      // run.
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, *c.text);
    } else {
      EXPECT_FALSE(text.has_value());
    }
  }
}

TEST(DecodeText, ManyThreadsDecodeAtOnceWithTheirOwnConverters) {
  std::vector<std::uint8_t> bytes;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    bytes.insert(bytes.end(), {0x93, 0xFA, 'a'});
    // The escape takes exactly four hex digits, so the last a is a letter of its own, matching the
    // third byte above.
    expected += "\u65e5a";
  }
  std::vector<std::thread> threads;
  // Shared by all threads, hence atomic; bytes and expected are only read while the threads run.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each round decodes 6000 bytes and then a lead byte with no trail, which must fail. A 0x93
      // kept from that failure would spoil the start of the next round's text.
      for (int i = 0; i < 50; ++i) {
        const auto text = decode_text(TextEncoding::ShiftJis, bytes);
        if (!text || *text != expected) ++wrong;
        // A failed decode leaves nothing behind for the next.
        if (decode_text(TextEncoding::ShiftJis, std::vector<std::uint8_t>{0x93})) ++wrong;
      }
    });
  }
  // Joining first makes the count final and keeps the captured locals alive until no thread uses
  // them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tesmark
