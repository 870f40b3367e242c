// Secret bytes keep their content through growth and moves, leave nothing behind where they let
// go of bytes that are still theirs to read (a shrunk tail, a cleared buffer, a taken text, a
// moved-from value), and have no text form.
#include "platform/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>

namespace qvr::platform {
namespace {

// Every byte of the buffer from `from` to its end, its terminating byte included, is zero.
bool secret_buffer_zero_from(const SecretBytes& secret, std::size_t from) {
  for (std::size_t i = from; i <= secret.capacity(); ++i) {
    if (secret.c_str()[i] != '\0') return false;
  }
  return true;
}

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

TEST(SecretBytes, HasNoTextForm) {
  static_assert(!Streamable<SecretBytes>);
  static_assert(!std::is_convertible_v<SecretBytes, std::string_view>);
  static_assert(!std::is_convertible_v<SecretBytes, std::string>);
  static_assert(!std::is_copy_constructible_v<SecretBytes>);
}

TEST(SecretBytes, GrowsAndShrinksWithoutLeavingBytesPastItsEnd) {
  SecretBytes secret("pass");
  for (int i = 0; i < 40; ++i) secret.append("word}");
  std::string expected = "pass";
  for (int i = 0; i < 40; ++i) expected += "word}";
  EXPECT_EQ(secret.view(), expected);
  EXPECT_TRUE(secret_buffer_zero_from(secret, secret.size()));
  secret.resize(3);
  EXPECT_EQ(secret.view(), "pas");
  EXPECT_TRUE(secret_buffer_zero_from(secret, 3)) << "the shrunk tail is zeroed";
  secret.resize(5);
  EXPECT_EQ(secret.view(), std::string_view("pas\0\0", 5));
  secret.push_back('!');
  EXPECT_EQ(secret.view(), std::string_view("pas\0\0!", 6));
  EXPECT_STREQ(secret.c_str() + 6, "");
  secret.clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(secret_buffer_zero_from(secret, 0)) << "a cleared buffer is zeroed";
}

TEST(SecretBytes, MovesAndTakesLeaveNoCopyBehind) {
  std::string typed = "s3cret-typed";
  SecretBytes taken = SecretBytes::take(typed);
  EXPECT_EQ(taken.view(), "s3cret-typed");
  EXPECT_TRUE(typed.empty());
  EXPECT_EQ(std::string(typed.data(), typed.capacity()).find_first_not_of('\0'), std::string::npos)
      << "the taken text's buffer is zeroed";

  SecretBytes moved(std::move(taken));
  EXPECT_EQ(moved.view(), "s3cret-typed");
  EXPECT_TRUE(taken.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
  EXPECT_EQ(taken.capacity(), 0u) << "the source keeps no buffer";

  SecretBytes other("other");
  other = std::move(moved);
  EXPECT_EQ(other.view(), "s3cret-typed");
  EXPECT_EQ(moved.capacity(), 0u);

  SecretBytes copy = other.clone();
  other.clear();
  EXPECT_EQ(copy.view(), "s3cret-typed");
  EXPECT_EQ(SecretBytes().c_str(), std::string_view(""));
}

}  // namespace
}  // namespace qvr::platform
