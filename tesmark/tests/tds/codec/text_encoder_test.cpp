/*
 * Checks encode_text, which turns UTF-8 text into the bytes of a code page, in two ways. Fixed
 * cases pin exact bytes and the texts that must be refused. A round trip then writes the encoded
 * form of each kRepresentable text to a file, lets one run of a Node script decode them all, and
 * compares the answers with the original texts. The table serves both tests, and its order ties
 * Node's output lines to their cases.
 */
#include "tds/codec/text_encoder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tesmark {
namespace text_encoder_test {

using tabrix::core::test::has_program;
using tabrix::core::test::run_program;
using tabrix::core::test::TempFolder;

// The text is UTF-8, spelled as escaped bytes in the tables so that the source file's own encoding
// plays no part.
struct EncoderCase {
  TextEncoding encoding;
  std::string text;
};

// Texts each code page holds: letters of its own script beside ASCII.
const EncoderCase kRepresentable[] = {
    {TextEncoding::Windows874, "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2 thai"},
    {TextEncoding::Windows1250, "\xC5\x81\xC3\xB3\x64\xC5\xBA"},
    {TextEncoding::Windows1251, "\xD0\x96\xD1\x83\xD0\xBA"},
    // Node reads windows-1252 as ISO-8859-1, so the euro sign (0x80) is checked by its byte alone.
    {TextEncoding::Windows1252, "caf\xC3\xA9 5"},
    {TextEncoding::Windows1253, "\xCE\xB1\xCE\xB2\xCE\xB3"},
    {TextEncoding::Windows1254, "\xC4\x9F\xC4\xB1\xC5\x9F"},
    {TextEncoding::Windows1255, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
    {TextEncoding::Windows1256, "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
    {TextEncoding::Windows1257, "\xC4\x85\xC4\x8D\xC4\x99"},
    {TextEncoding::Windows1258, "\xC4\x91\xC6\xB0"},
    {TextEncoding::ShiftJis, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xEF\xBD\xB1"},
    {TextEncoding::Gb18030, "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
    {TextEncoding::EucKr, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
    {TextEncoding::Big5, "\xE4\xB8\xAD\xE6\x96\x87"},
};

TEST(EncodeText, KnownBytesAndRefusals) {
  // C3 A9 is U+00E9, a single byte E9 in windows-1252; the next line's E2 82 AC is the euro sign,
  // byte 80.
  EXPECT_EQ(encode_text(TextEncoding::Windows1252, "\xC3\xA9").value(), std::vector<std::uint8_t>{0xE9});
  EXPECT_EQ(encode_text(TextEncoding::Windows1252, "\xE2\x82\xAC").value(), std::vector<std::uint8_t>{0x80});
  // Empty text is a success with no bytes, not a refusal.
  EXPECT_EQ(encode_text(TextEncoding::Windows1252, "").value(), std::vector<std::uint8_t>{});
  // Unicode collations take the text's UTF-8 bytes.
  EXPECT_EQ(encode_text(TextEncoding::Utf16Le, "\xC3\xA9").value(), (std::vector<std::uint8_t>{0xC3, 0xA9}));
  // Most of these are valid characters that the code page lacks, such as Cyrillic U+0416 in
  // windows-1252. They must fail as a whole rather than come back with a substitute character.
  const EncoderCase refused[] = {
      {TextEncoding::Windows1252, "\xD0\x96"},
      {TextEncoding::Windows1251, "\xC3\xA9"},
      {TextEncoding::ShiftJis, "\xF0\x9F\x98\x80"},
      {TextEncoding::Windows1258, "\xE1\xBB\x87"},  // precomposed; the code page has only the marks
      {TextEncoding::Windows1252, "a\xFF"},          // no UTF-8
      {TextEncoding::EucKr, "\xEE\x80\x80"},         // private use, which ICU's table gives bytes the standard lacks
  };
  for (const EncoderCase& c : refused)
    EXPECT_FALSE(encode_text(c.encoding, c.text).has_value()) << text_encoding_name(c.encoding) << " " << c.text;
  for (const EncoderCase& c : kRepresentable)
    EXPECT_TRUE(encode_text(c.encoding, c.text).has_value()) << text_encoding_name(c.encoding);
}

// Node's TextDecoder (fatal) reads each encoded text back as the text itself.
TEST(EncodeText, NodeDecodesWhatWeEncode) {
  if (!has_program("node")) GTEST_SKIP() << "node is not installed (package nodejs): skipped";
  std::ostringstream cases;
  for (const EncoderCase& c : kRepresentable) {
    // No text in the table may be empty: the script's match would give null for the missing hex
    // digits and the run would end outside its try block.
    const auto bytes = encode_text(c.encoding, c.text).value();
    // Two digits for each byte, since the script cuts the hex into pairs: 0x05 has to be written
    // 05.
    cases << text_encoding_name(c.encoding) << ' ' << fmt::format("{:02x}", fmt::join(bytes, "")) << '\n';
  }
  TempFolder folder;
  const auto input = folder.write("cases.txt", cases.str());
  // A text that cannot be decoded still yields one line, ERR, so later lines stay level with their
  // cases. The filter drops the empty piece after the last newline.
  const auto script = folder.write("decode.js", R"(
const fs = require('fs');
const out = [];
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean)) {
  const [name, hex] = line.split(' ');
  const bytes = new Uint8Array(hex.match(/../g).map(h => parseInt(h, 16)));
  try { out.push(new TextDecoder(name, {fatal: true}).decode(bytes)); } catch (e) { out.push('ERR'); }
}
process.stdout.write(out.join('\n') + '\n');
)");
  // The script sees the input path as argv[2], after node and the script itself. The single quotes
  // keep a path with spaces in one piece.
  const auto decoded = run_program("node '" + script.string() + "' '" + input.string() + "'");
  ASSERT_TRUE(decoded.has_value());
  std::istringstream lines(*decoded);
  for (const EncoderCase& c : kRepresentable) {
    // A fresh string for each case: if the output ends early, it stays empty and the comparison
    // fails.
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, c.text) << text_encoding_name(c.encoding);
  }
}

}  // namespace text_encoder_test
}  // namespace tesmark
