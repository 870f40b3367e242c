/*
 * Checks the pre-login message in both directions. Encoding is compared with exact bytes: a list
 * of options, each a token with a big-endian offset and length, then a 0xFF terminator, then the
 * data those offsets point to. Decoding is tested with small hand-made answers, good and
 * malformed, which are turned into one line of text for comparison. The last test covers how a
 * dotted version string is packed into the number that the message carries.
 */
#include "tesmark/tds/codec/prelogin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesmark {
namespace {

using PreloginBytes = std::vector<std::uint8_t>;

TEST(PreloginMessageBytes, TheClientsMessageWithEncryptionOffIsFiveOptionsAndThirteenBytes) {
  PreloginMessage m;
  m.encryption = EncryptionMode::Off;
  PreloginBytes out;
  ASSERT_TRUE(m.encode(out));
  // Five entries of five bytes and the terminator make 26, so the first data offset is 0x1A. The
  // data is six bytes of version, one of encryption, one for the empty instance name's NUL, four
  // of thread id and one for mars, 13 in all.
  EXPECT_EQ(out, (PreloginBytes{0x00, 0x00, 0x1A, 0x00, 0x06, 0x01, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00, 0x21,
                                0x00, 0x01, 0x03, 0x00, 0x22, 0x00, 0x04, 0x04, 0x00, 0x26, 0x00, 0x01, 0xFF,
                                0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(PreloginMessageBytes, OptionalOptionsStrictAndTheInstanceRoundTrip) {
  PreloginMessage m;
  m.encryption = EncryptionMode::Strict;
  m.instance_name = "SQL1";
  m.thread_id = 0x01020304;
  m.mars = true;
  m.fed_auth_required = true;
  m.activity_id = ActivityId{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0x0A0B0C0D};
  PreloginBytes out;
  ASSERT_TRUE(m.encode(out));
  // The first offset shows how many options were written: seven entries and the terminator put the
  // data at 36.
  EXPECT_EQ(out[1] * 256 + out[2], 7 * 5 + 1);
  EXPECT_EQ(out[36 + 6], 0x03);  // Strict goes out as Required
  // TRACEID data: GUID in Microsoft order, then the sequence little-endian.
  const std::size_t trace = 36 + 6 + 1 + 5 + 4 + 1;
  // The first three GUID groups are byte-reversed (0 1 2 3 becomes 3 2 1 0) and the last eight
  // bytes keep their order. The start, 53, is 36 plus the version, the encryption byte, "SQL1"
  // with its NUL, the thread id and mars.
  EXPECT_EQ(PreloginBytes(out.begin() + trace, out.begin() + trace + 20),
            (PreloginBytes{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15, 0x0D, 0x0C, 0x0B, 0x0A}));
  // Since Strict was written as Required, the byte is set to 4 by hand. Without this the decoded
  // message would differ from m in its encryption.
  out[36 + 6] = 0x04;
  auto back = PreloginMessage::decode(out);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);
}

// An answer of one option (token, data) and the terminator, the data right after it.
PreloginBytes prelogin_test_answer(std::uint8_t token, PreloginBytes data, std::uint16_t length) {
  // One five-byte entry and the terminator put the data at offset 6. The length comes from the
  // caller, so a case can declare a length that differs from the data it supplies.
  PreloginBytes p{token, 0x00, 0x06, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0xFF};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Shows an error as its debug text and a message as its main fields, so one table can hold both
// outcomes. The nonce and activity id are not shown.
std::string prelogin_test_read(const PreloginBytes& payload) {
  auto m = PreloginMessage::decode(payload);
  if (!m) return m.error().debug_text();
  return fmt::format("version {:x}.{} {} instance {} thread {} mars {} fed {}", m->version, m->subbuild,
                     encryption_mode_name(m->encryption), m->instance_name ? "\"" + *m->instance_name + "\"" : "none",
                     m->thread_id, m->mars, m->fed_auth_required);
}

TEST(PreloginAnswer, ReadsEachOptionAndRefusesWhatIsMalformed) {
  const std::string eof = R"(Io { kind: UnexpectedEof, message: "failed to fill whole buffer" })";
  const std::string base = "version d00.0 ";
  struct Case {
    PreloginBytes payload;
    std::string expected;
  };
  // Some options go by their content and not by the declared length. A version declared as 2 bytes
  // still reads all six, giving f000102 and 3. An instance name ends at its NUL, and without one
  // the read runs out of bytes; an invalid UTF-8 byte in it becomes U+FFFD. The thread id does
  // check its length: 0 leaves it at zero, 4 reads big-endian (0 0 1 2 is 258) and 2 is refused.
  const std::vector<Case> cases = {
      {{0xFF}, base + "NotSupported instance none thread 0 mars false fed false"},
      {prelogin_test_answer(0x01, {0x04}, 1), base + "Strict instance none thread 0 mars false fed false"},
      {prelogin_test_answer(0x01, {0x81}, 1), R"(Protocol("invalid encryption value: 129"))"},
      {prelogin_test_answer(0x02, {0x00}, 1), base + "NotSupported instance none thread 0 mars false fed false"},
      {prelogin_test_answer(0x02, {0x01, 0x00}, 2), base + "NotSupported instance \"\x01\" thread 0 mars false fed false"},
      {prelogin_test_answer(0x02, {'a', 0xFF, 'b', 0x00}, 4),
       base + "NotSupported instance \"a\xEF\xBF\xBD" "b\" thread 0 mars false fed false"},
      {prelogin_test_answer(0x02, {'a', 'b'}, 2), eof},
      {prelogin_test_answer(0x03, {}, 0), base + "NotSupported instance none thread 0 mars false fed false"},
      {prelogin_test_answer(0x03, {0, 0, 1, 2}, 4), base + "NotSupported instance none thread 258 mars false fed false"},
      {prelogin_test_answer(0x03, {0, 0}, 2), R"(Protocol("prelogin: invalid threadid length: 2"))"},
      {prelogin_test_answer(0x00, {0x0F, 0x00, 0x01, 0x02, 0x00, 0x03}, 2),
       "version f000102.3 NotSupported instance none thread 0 mars false fed false"},
      {prelogin_test_answer(0x00, {0x0F, 0x00}, 6), eof},
      {prelogin_test_answer(0x04, {0x02}, 1), base + "NotSupported instance none thread 0 mars true fed false"},
      {prelogin_test_answer(0x06, {0x01}, 1), base + "NotSupported instance none thread 0 mars false fed true"},
      {prelogin_test_answer(0x07, PreloginBytes(31, 1), 32), eof},
      {prelogin_test_answer(0x08, {}, 0), R"(Protocol("unsupported prelogin token: 8"))"},
      {{0x08, 0x00, 0x06, 0x00}, eof},
      {{0x01, 0x00, 0x05, 0x00, 0x01}, eof},
      {{}, eof},
  };
  for (const auto& c : cases) EXPECT_EQ(prelogin_test_read(c.payload), c.expected);
}

TEST(PreloginAnswer, TheLaterOfTwoOptionsWinsAndTheNonceIsKept) {
  // Both entries are for encryption. The data starts at 11, after two entries and the terminator:
  // 0x00 (Off) for the first and 0x03 (Required) for the second.
  PreloginBytes p{0x01, 0x00, 0x0B, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x00, 0x01, 0xFF, 0x00, 0x03};
  auto m = PreloginMessage::decode(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->encryption, EncryptionMode::Required);
  PreloginBytes nonce(32);
  for (std::size_t i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
  auto n = PreloginMessage::decode(prelogin_test_answer(0x07, nonce, 32));
  ASSERT_TRUE(n && n->nonce);
  EXPECT_EQ(PreloginBytes(n->nonce->begin(), n->nonce->end()), nonce);
}

TEST(DriverVersion, ReadsDotSeparatedPartsIntoByteSteps) {
  EXPECT_EQ(driver_version(), 0x0D00u);
  // Each part goes one byte higher than the one before, so 1.2.3 gives 0x030201. A part that is no
  // number counts as zero but keeps its place, and a seventh part is dropped.
  EXPECT_EQ(driver_version("1.2.3"), 0x030201u);
  EXPECT_EQ(driver_version("1.x.3"), 0x030001u);
  EXPECT_EQ(driver_version("1.2.3.4.5.6.7"), 0x060504030201u);
}

}  // namespace
}  // namespace tesmark
