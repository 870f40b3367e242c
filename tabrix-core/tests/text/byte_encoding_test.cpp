/*
 * Checks lower-case hex output and percent encoding in both directions. Small tables fix the edge
 * cases, Python's quote confirms the encoder over all 256 byte values, and a round trip ties the
 * decoder to the encoder.
 */
#include "tabrix-core/text/byte_encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace {

TEST(ByteEncoding, HexIsTwoLowerCaseDigitsPerByteAppended) {
  std::string out;
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0F, 0xA0, 0xFF};
  append_hex(out, bytes);
  EXPECT_EQ(out, "000fa0ff");
  // Appending no bytes must leave what is already there, just as the "sha:" prefix below must
  // survive.
  append_hex(out, std::string_view{});
  EXPECT_EQ(out, "000fa0ff");
  std::string digest = "sha:";
  append_hex(digest, std::string(32, '\x5a'));
  std::string expected = "sha:";
  for (int i = 0; i < 32; ++i) expected += "5a";
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(digest.size(), 4u + 64u);
}

TEST(ByteEncoding, PercentEncodingKeepsOnlyUnreservedBytes) {
  const struct {
    std::string_view text, encoded;
  } cases[] = {
      {"a-b_c.d~e-f", "a-b_c.d~e-f"}, {" ", "%20"}, {"/", "%2F"}, {"%", "%25"}, {"+", "%2B"},
      {"é", "%C3%A9"}, {"", ""}, {"AZaz09", "AZaz09"}, {"\x7f\x01", "%7F%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(ByteEncoding, PercentEncodingEqualsPythonsQuoteOverEveryByte) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::vector<std::string> lines = {test::hex_line(all)};
  // The bytes travel as hex because they include newline and zero. Passing safe='~' replaces
  // quote's default of '/', so the slash is escaped too.
  const auto printed = test::python_output(R"(
import sys, urllib.parse
for line in open(sys.argv[1]).read().split()[:1]:
    print(urllib.parse.quote(bytes.fromhex(line), safe='~'))
)",
                                           lines);
  ASSERT_TRUE(printed.has_value());
  // Python's print ends its line with a newline that the encoder does not write.
  EXPECT_EQ(percent_encode(all) + "\n", *printed);
}

// A percent sign without two hex digits after it stays as it is, and reading resumes at the next
// character: in "%%41" the first sign is kept and "%41" becomes "A". A plus sign is not turned
// into a space.
TEST(ByteEncoding, PercentDecodingUndoesOnlyWholeEscapes) {
  const struct {
    std::string_view text, decoded;
  } cases[] = {
      {"C%3A%5CDocs%5CSales%20Q1.qvrr", "C:\\Docs\\Sales Q1.qvrr"},
      {"%ZZ", "%ZZ"}, {"a%", "a%"}, {"a%4", "a%4"}, {"%41", "A"}, {"%4a%4A", "JJ"}, {"a+b", "a+b"},
      {"%c3%a9", "\xc3\xa9"}, {"%FF", "\xff"}, {"%%41", "%A"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

// This holds for the percent sign as well, because the encoder writes it as %25.
TEST(ByteEncoding, PercentDecodingUndoesEncodingOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace tabrix::core
