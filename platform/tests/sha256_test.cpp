/*
 * Checks SHA-256 against published digests and against itself: the hex form is compared with known
 * strings, then the raw digest is spelled out and compared with the hex form.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvr::platform {
namespace {

TEST(Sha256Hex, StandardTestVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes leave no room in a 64-byte block for the padding and length, so a second block is
  // needed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::uint8_t bytes[] = {0x00, 0xff};
  // The explicit length keeps the zero byte, which would otherwise end the string at once.
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), sha256_hex(std::string_view("\0\xff", 2)));
}

TEST(Sha256Digest, IsTheBytesTheHexFormSpells) {
  const auto abc = sha256_digest("abc");
  EXPECT_EQ(abc.front(), 0xbaU);
  EXPECT_EQ(abc.back(), 0xadU);
  for (const std::string_view text : {std::string_view(""), std::string_view("abc"), std::string_view("\0\xff", 2)}) {
    std::string spelled;
    // High half first: 0xba gives 'b', then 'a'.
    for (const std::uint8_t b : sha256_digest(text)) spelled += "0123456789abcdef"[b >> 4], spelled += "0123456789abcdef"[b & 15];
    EXPECT_EQ(spelled, sha256_hex(text));
  }
}


}  // namespace
}  // namespace qvr::platform
