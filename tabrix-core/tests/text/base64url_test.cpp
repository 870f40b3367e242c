/*
 * Checks the base64 and base64url encoders and decoders in two ways. One set of byte samples goes
 * to Node or Python, whose spelling must equal the encoder's and must decode back to the sample.
 * Fixed tables then pin down which texts decode and which are refused, and these run even where
 * the outside program is missing and the comparison is skipped.
 */
#include "tabrix-core/text/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace {

// The fixed samples reach the two digits in which the alphabets differ: FB EF BE is four groups of
// 62, FB FF gives 62, 63, 60. The zero byte needs the counted constructor, since a literal "\0"
// would become an empty string.
std::vector<std::string> byte_samples() {
  std::vector<std::string> out = {"", std::string(1, '\0'), "\xFF", "\xFB\xFF", "\xFB\xEF\xBE", "{}"};
  test::CaseRandom random;
  for (int i = 0; i < 500; ++i) {
    std::string bytes;
    for (auto n = random.below(20); n > 0; --n) bytes.push_back(static_cast<char>(random.below(256)));
    out.push_back(std::move(bytes));
  }
  return out;
}

TEST(Base64url, SpellsBytesAsNodeDoesAndReadsThemBack) {
  if (!test::has_program("node")) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> samples = byte_samples();
  // The script splits its input at newlines and drops the piece after the last one, so an empty
  // sample still gets its own empty line and answers stay aligned with samples by index.
  const auto answers = test::answers_per_sample(
      "node -e \"const l=require('fs').readFileSync(0,'utf8').split('\\n');l.pop();"
      "process.stdout.write(l.map(h=>Buffer.from(h,'hex').toString('base64url')+'\\n').join(''))\"",
      samples);
  ASSERT_TRUE(answers);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& expected = (*answers)[i];
    EXPECT_EQ(encode_base64url(samples[i]), expected);
    EXPECT_EQ(decode_base64url(expected), samples[i]) << expected;
  }
}

TEST(Base64url, RefusesWhatIsNotOneSpelling) {
  // Leftover bits must be zero: Y is 24 and Q is 16, which leaves 0000 after the byte 0x61, while
  // R is 17 and leaves 0001. Empty text yields an empty string, which is distinct from the nullopt
  // of a refusal.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_-_", "\xFB\xFF\xBF"},
      {"Y", std::nullopt},      // one character over
      {"YWJjZ", std::nullopt},  // one character over
      {"YR", std::nullopt},     // bits beyond the byte
      {"YWJ", std::nullopt},    // bits beyond the bytes
      {"YQ==", std::nullopt},   // padding
      {"+/+/", std::nullopt},   // the other alphabet
      {"YW I", std::nullopt},
      {"YW\n", std::nullopt},
      {"YW\xC3\xA9", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64url(text), bytes) << text;
}

TEST(Base64, SpellsBytesAsPythonDoesAndReadsThemBack) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> samples = byte_samples();
  const auto answers = test::answers_per_sample(
      "python3 -c \"import sys,base64;print(''.join(base64.b64encode(bytes.fromhex(l)).decode()+'\\n' "
      "for l in sys.stdin.read().split('\\n')[:-1]),end='')\"",
      samples);
  ASSERT_TRUE(answers);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& expected = (*answers)[i];
    EXPECT_EQ(encode_base64(samples[i]), expected);
    // Padding rounds the length up to whole groups of four, so 4 bytes take 8 characters.
    EXPECT_EQ(encode_base64(samples[i]).size(), base64_length(samples[i].size()));
    EXPECT_EQ(decode_base64(expected), samples[i]) << expected;
  }
}

TEST(Base64, RefusesWhatIsNotOneSpelling) {
  // Here padding is required and must complete the last group of four exactly, and nothing may
  // follow it.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"YQ", std::nullopt},      // no padding
      {"YWI", std::nullopt},     // no padding
      {"YQ=", std::nullopt},     // short padding
      {"YWI==", std::nullopt},   // a character over
      {"Y===", std::nullopt},    // one digit is no byte
      {"YWJj====", std::nullopt},
      {"====", std::nullopt},
      {"YR==", std::nullopt},    // bits beyond the byte
      {"YWJ=", std::nullopt},    // bits beyond the bytes
      {"YQ==YQ==", std::nullopt},
      {"-_-_", std::nullopt},    // the other alphabet
      {"YW I", std::nullopt},
      {"YWJj\n", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64(text), bytes) << text;
}

}  // namespace
}  // namespace tabrix::core
