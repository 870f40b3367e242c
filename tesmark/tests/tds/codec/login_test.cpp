#include "tds/codec/login.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tabrix-testing/trace_capture.hpp"

namespace tesmark {
namespace {

using LoginBytes = std::vector<std::uint8_t>;

// Takes the message by value because encode() consumes it. The bytes are copied into a plain
// vector that the tests can index and compare.
LoginBytes login_test_bytes(LoginMessage m) {
  const qvr::platform::SecretBytes out = std::move(m).encode();
  return LoginBytes(out.view().begin(), out.view().end());
}

// Reads one table entry as two little-endian 16-bit numbers: where the data starts, then its
// length. There is no bounds check, so at + 3 must lie inside b.
std::pair<int, int> login_test_entry(const LoginBytes& b, std::size_t at) {
  return {b[at] | (b[at + 1] << 8), b[at + 2] | (b[at + 3] << 8)};
}

LoginMessage login_test_bare() {
  LoginMessage m;
  m.app_name = "abc";
  return m;
}

TEST(LoginMessageBytes, AMessageWithOnlyAThreeCharacterApplicationIsExactly100Bytes) {
  const LoginBytes b = login_test_bytes(login_test_bare());
  LoginBytes expected = {0x64, 0, 0, 0, 0x04, 0, 0, 0x74, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x60, 0x03, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  // Entries at 36, 40 and 44 are empty and point to 94, where the name will start. The name's own
  // entry at 48 says 94 and 3 units, and the later ones point past its six bytes, to 100.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {94, 0, 0, 0});
  expected.insert(expected.end(), {94, 0, 3, 0});
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {100, 0, 0, 0});
  expected.insert(expected.end(), {0, 0, 0, 0, 0x2A, 0});
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {100, 0, 0, 0});
  expected.insert(expected.end(), {0, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0});
  EXPECT_EQ(b, expected);
}

TEST(LoginMessageBytes, PasswordsAreScrambledAndCountedInUnits) {
  LoginMessage m = login_test_bare();
  m.set_password("ab");
  const LoginBytes b = login_test_bytes(std::move(m));
  EXPECT_EQ(login_test_entry(b, 44), (std::pair<int, int>{94, 2}));
  // 'a' = 0x61 swaps to 0x16, ^0xA5 = 0xB3; 0x00 swaps to 0x00, ^0xA5 = 0xA5; 'b' = 0x62 gives 0x83.
  EXPECT_EQ(LoginBytes(b.begin() + 94, b.begin() + 98), (LoginBytes{0xB3, 0xA5, 0x83, 0xA5}));
  EXPECT_EQ(b.size(), 104u);
}

TEST(LoginMessageBytes, UnitsCountSurrogatePairsAndSspiCountsBytes) {
  LoginMessage m = login_test_bare();
  m.db_name = "x\xF0\x90\x80\x80";
  m.set_integrated_security(LoginBytes(40, 0x4E));
  m.set_read_only(true);
  const LoginBytes b = login_test_bytes(std::move(m));
  // U+10000 takes two units, D800 and DC00, so with 'x' the length is 3 and the data is six bytes.
  // The next entry therefore starts at 106 and counts its 40 bytes as they are.
  EXPECT_EQ(login_test_entry(b, 68), (std::pair<int, int>{100, 3}));
  EXPECT_EQ(LoginBytes(b.begin() + 100, b.begin() + 106), (LoginBytes{'x', 0, 0x00, 0xD8, 0x00, 0xDC}));
  EXPECT_EQ(login_test_entry(b, 78), (std::pair<int, int>{106, 40}));
  // 0x83 is the default 0x03 with bit 0x80 added. Passing nullopt, as below, takes that bit away
  // again.
  EXPECT_EQ(b[25], 0x83);
  EXPECT_EQ(b[26], 0x20);
  EXPECT_EQ(LoginBytes(b.begin() + 90, b.begin() + 94), (LoginBytes{0, 0, 0, 0}));
  EXPECT_EQ(b.size(), 146u);
  LoginMessage cleared;
  cleared.set_integrated_security(LoginBytes(1));
  cleared.set_integrated_security(std::nullopt);
  EXPECT_EQ(cleared.option_flags_2, 0x03);
}

TEST(LoginMessageBytes, AFederatedTokenAddsItsFeatureExtension) {
  for (const bool echo : {false, true}) {
    LoginMessage m = login_test_bare();
    m.set_fed_auth_token("tok", echo, std::nullopt);
    const LoginBytes b = login_test_bytes(std::move(m));
    ASSERT_EQ(b.size(), 121u);
    EXPECT_EQ(b[27], 0x18);
    // The entry covers just a four-byte offset, 104, which points at the feature data behind it.
    // There, 11 is one option byte, four length bytes and six token bytes, and 0xFF ends the list.
    // The total is 100 + 4 + 17 = 121.
    EXPECT_EQ(login_test_entry(b, 56), (std::pair<int, int>{100, 4}));
    EXPECT_EQ(LoginBytes(b.begin() + 100, b.end()),
              (LoginBytes{104, 0, 0, 0, 0x02, 11, 0, 0, 0, static_cast<std::uint8_t>(echo ? 0x03 : 0x02), 6, 0, 0, 0,
                          't', 0, 'o', 0, 'k', 0, 0xFF}));
  }
}

int login_test_failing_host(char*, std::size_t) {
  errno = EINVAL;
  return -1;
}

int login_test_long_host(char* name, std::size_t size) {
  std::strncpy(name, "a-rather-long-machine-name.example.org", size);
  return 0;
}

TEST(ComputerName, TakesTheFirstLabelCutTo15AndIsEmptyWithOneErrorWhenTheNameFails) {
  EXPECT_EQ(computer_name(login_test_long_host), "a-rather-long-m");
  // Capturing starts after the successful call, so the one error counted belongs to the failing
  // host name.
  tabrix::core::trace::test::CaptureEvents events;
  EXPECT_EQ(computer_name(login_test_failing_host), "");
  std::size_t errors = 0;
  for (const auto& e : events.events()) {
    if (e.target == "tesmark::tds::codec::login" && e.level == tabrix::core::trace::Level::Error) ++errors;
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_LE(utf16_length(LoginMessage::create().hostname), 15u);
}

}  // namespace
}  // namespace tesmark
