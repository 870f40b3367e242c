/*
 * Checks the text of UUIDs made from a token source, and that seeded generators repeat their
 * draws. A counting source makes the expected text exact, while the system's source can only be
 * checked for its form and for two results that differ.
 */
#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "tabrix-testing/counting_tokens.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::CountingTokens;

// Each call takes the next 16 bytes of the same source, so the order of the calls matters. Byte 6
// keeps its low four bits under version 4 (06 becomes 46), and byte 8 gets 10 as its top two bits
// (08 becomes 88, 18 becomes 98, 28 becomes a8).
TEST(SecureUuid, IsTheSourcesBytesInOrderWithTheVersionAndVariantBitsSet) {
  CountingTokens bytes;
  EXPECT_EQ(secure_uuid(bytes), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  EXPECT_EQ(secure_uuid(bytes), "10111213-1415-4617-9819-1a1b1c1d1e1f");
  EXPECT_EQ(secure_uuid_hex(bytes), "2021222324254627a8292a2b2c2d2e2f");
}

TEST(SecureUuid, FromTheSystemsGeneratorHasTheHyphenatedVersion4Form) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = secure_uuid(*secure_token_source());
  const std::string b = secure_uuid(*secure_token_source());
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(SeededRandom, TheSameSeedGivesTheSameDraws) {
  const auto first = seeded_random(42);
  const auto second = seeded_random(42);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(first->bits(), second->bits());
  EXPECT_EQ(random_uuid(*seeded_random(7)), random_uuid(*seeded_random(7)));
  EXPECT_EQ(random_uuid_hex(*seeded_random(7)).size(), 32u);
}

}  // namespace
}  // namespace qvr::platform
