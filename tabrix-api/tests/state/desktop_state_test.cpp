// The launch key: made fresh and random, matched byte for byte, and the principal it stands for.

#include "tabrix-api/state/desktop_state.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tabrix-core/text/base64url.hpp"

namespace tabrix::api {
namespace {

core::Principal person(std::uint64_t user, std::string name) {
  core::Principal p;
  p.user_id = user;
  p.name = std::move(name);
  return p;
}

TEST(DesktopState, LaunchKeysAre43UrlSafeCharactersOf32RandomBytes) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    const auto key = make_launch_key(*qvr::platform::secure_token_source());
    ASSERT_TRUE(key);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 42.67 characters, so 43 without
    // padding. The alphabet below has no '=', which rules padding out.
    EXPECT_EQ(key->size(), 43u);
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const auto bytes = core::decode_base64url(*key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    // A set drops duplicates, so eight entries at the end mean that no two keys were equal.
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 8u);
}

TEST(DesktopState, MatchesOnlyTheKeyByteForByte) {
  DesktopState state;
  const std::string key = *make_launch_key(*qvr::platform::secure_token_source());
  EXPECT_FALSE(state.has_launch_key());
  state.set_desktop_principal(person(1, "You"));
  EXPECT_FALSE(state.match_desktop_launch_key(key));
  // With a principal but no key set, even the empty string must fail; a missing key stored as an
  // empty text and simply compared would let it in.
  EXPECT_FALSE(state.match_desktop_launch_key(""));

  state.set_launch_key(key);
  EXPECT_TRUE(state.has_launch_key());
  // Changing the last character checks that the text is compared, not the decoded bytes. 43
  // characters carry 258 bits for 256, so for a key ending in 'A' the change to 'B' touches just
  // the two spare bits, and a lenient decoder would give the same 32 bytes.
  std::string last_differs = key;
  last_differs.back() = last_differs.back() == 'A' ? 'B' : 'A';
  std::string first_differs = key;
  first_differs.front() = first_differs.front() == 'A' ? 'B' : 'A';
  for (const std::string& other : {key + "x", key.substr(0, key.size() - 1), last_differs, first_differs,
                                   " " + key, key + " ", std::string("Bearer ") + key})
    EXPECT_FALSE(state.match_desktop_launch_key(other)) << other;
  ASSERT_TRUE(state.match_desktop_launch_key(key));
  EXPECT_EQ(state.match_desktop_launch_key(key)->name, "You");
}

TEST(DesktopState, ThePrincipalAndTheKeyCanBeReplaced) {
  DesktopState state;
  // Exactly 32 characters is the shortest key accepted; the death test below uses 31.
  const std::string key(32, 'k');
  state.set_launch_key(key);
  EXPECT_FALSE(state.match_desktop_launch_key(key)) << "no principal published yet";
  state.set_desktop_principal(person(1, "You"));
  const auto before = state.match_desktop_launch_key(key);
  state.set_desktop_principal(person(2, "Ada"));
  // The earlier result keeps user 1 after the principal was replaced, so a caller can go on using
  // what it was handed.
  EXPECT_EQ(before->user_id, 1u);
  EXPECT_EQ(state.match_desktop_launch_key(key)->user_id, 2u);

  const std::string next(40, 'n');
  state.set_launch_key(next);
  // The old key stops matching as soon as the new one is set, while the principal stays published.
  EXPECT_FALSE(state.match_desktop_launch_key(key));
  EXPECT_TRUE(state.match_desktop_launch_key(next));
}

TEST(DesktopStateDeathTest, AShortKeyStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DesktopState state;
  EXPECT_DEATH(state.set_launch_key(std::string(31, 'k')), "a launch key is at least 32 characters");
}

}  // namespace
}  // namespace tabrix::api
