// Secret bytes keep their content through growth and moves, leave nothing behind where they let
// go of bytes that are still theirs to read (a shrunk tail, a cleared buffer, a taken text, a
// moved-from value), and have no text form.
#include "platform/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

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

bool release_all_zero(const SecretReleaseLog::Release& r) {
  return r.after.find_first_not_of('\0') == std::string::npos;
}

// "how:size:held:after-length", a line a release.
std::vector<std::string> release_lines(const SecretReleaseLog& log) {
  std::vector<std::string> lines;
  for (const auto& r : log.releases()) {
    const char* how = r.how == SecretRelease::Freed ? "freed" : r.how == SecretRelease::Cleared ? "cleared" : "cut";
    lines.push_back(std::string(how) + ":" + std::to_string(r.size) + ":" + (r.held_watched ? "held" : "-") + ":" +
                    std::to_string(r.after.size()) + (release_all_zero(r) ? "" : ":NOT ZERO"));
  }
  return lines;
}

TEST(SecretReleaseLog, RecordsEveryWayASecretLetsGoOfBytesAfterTheWipe) {
  struct Case {
    const char* name;
    void (*act)();
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"destroyed", [] { SecretBytes s("hunter2"); }, {"freed:7:held:8"}},
      {"assigned over", [] {
         SecretBytes s("hunter2");
         s = SecretBytes("x");
       }, {"freed:7:held:8", "freed:1:-:2"}},
      // Growing copies into a new buffer and frees the old one; the new one goes at the end.
      {"grown", [] {
         SecretBytes s("hunter2");
         s.append("-and-more");
       }, {"freed:7:held:8", "freed:16:held:17"}},
      {"cleared", [] {
         SecretBytes s("hunter2");
         s.clear();
       }, {"cleared:7:held:8", "freed:0:-:8"}},
      // The tail from the new end to the terminating byte is recorded; only the cut part was wiped.
      {"cut", [] {
         SecretBytes s("xxhunter2");
         s.resize(2);
       }, {"cut:7:held:8", "freed:2:-:10"}},
      {"moved, then destroyed", [] {
         SecretBytes s("hunter2");
         SecretBytes t(std::move(s));
       }, {"freed:7:held:8"}},
      {"not a watched text", [] { SecretBytes s("other"); }, {"freed:5:-:6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretReleaseLog log({"hunter2"});
    c.act();
    EXPECT_EQ(release_lines(log), c.lines);
  }
}

TEST(SecretReleaseLog, RecordsOnlyWhileInstalledAndTheLatestRecords) {
  SecretBytes before("hunter2");
  std::optional<SecretBytes> inner_secret;
  {
    SecretReleaseLog outer({"hunter2"});
    {
      SecretReleaseLog inner({"hunter2"});
      inner_secret.emplace("hunter2");
      inner_secret.reset();
      EXPECT_EQ(release_lines(inner), std::vector<std::string>{"freed:7:held:8"});
    }
    EXPECT_TRUE(outer.releases().empty()) << "the inner log took the release";
    before.clear();
    EXPECT_EQ(release_lines(outer), std::vector<std::string>{"cleared:7:held:8"});
  }
  // None installed: wiping goes on, nothing is recorded anywhere.
  SecretBytes after("hunter2");
  after.clear();
  EXPECT_TRUE(secret_buffer_zero_from(after, 0));
}

TEST(SecretReleaseLog, RecordsReleasesOnManyThreadsAtOnce) {
  SecretReleaseLog log({"hunter2"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        SecretBytes s("hunter2");
        s.append(std::string(static_cast<std::size_t>(i % 40), 'x'));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto releases = log.releases();
  std::size_t held = 0;
  for (const auto& r : releases) {
    held += r.held_watched ? 1 : 0;
    EXPECT_TRUE(release_all_zero(r));
  }
  // Each secret frees its first buffer when it grows (all but the 8 × 13 that append nothing),
  // then its last.
  EXPECT_EQ(held, 8u * 500u * 2u - 8u * 13u);
}

}  // namespace
}  // namespace qvr::platform
