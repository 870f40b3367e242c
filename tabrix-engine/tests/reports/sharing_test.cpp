// Public link tokens and tags, the test of a token, and the link view. Tokens are checked through
// a source whose bytes the test fixes (how a byte becomes a character) and through an engine's
// own secure source (what a server hands out, and that the engine's `Random` never sees a draw).
#include "tabrix-engine/reports/sharing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <unordered_set>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {
namespace {

// Gives the bytes 0, 1, 2, ... (mod 256) in turn.
class CountingTokenSource final : public qvr::platform::TokenSource {
 public:
  // The sequence runs on from one call to the next, and the 8-bit `next` wraps from 255 to 0, so
  // what a call yields depends on the bytes drawn before it.
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) byte = next++;
  }
  // Public so that a test can choose the byte the next draw starts at.
  std::uint8_t next = 0;
};

// Counts its draws; what a token must never touch.
class DrawCountingRandom final : public qvr::platform::Random {
 public:
  std::uint64_t bits() override {
    ++draws;
    return 0;
  }
  // Atomic, so the count also holds if a draw comes from a thread other than the test's.
  std::atomic<std::uint64_t> draws = 0;
};

TEST(RandomUrlSafeId, EachByteWithItsTopTwoBitsClearedPicksTheCharacterAtThatPlace) {
  CountingTokenSource source;
  const std::string alphabet(kUrlSafeAlphabet);
  // Bytes 0 to 255 cleared to six bits run through 0 to 63 four times, hence four alphabets in a
  // row. Exactly 256 bytes bring `next` back to 0, which is why the next call starts at "A" again;
  // drawing more or fewer would shift it.
  EXPECT_EQ(random_url_safe_id(source, 256), alphabet + alphabet + alphabet + alphabet);
  EXPECT_EQ(random_url_safe_id(source, 3), "ABC");
  EXPECT_EQ(random_url_safe_id(source, 0), "");
  // 0xBF is 191, and 191 - 128 = 63 picks the last character, "_". The byte after it, 0xC0, has
  // only its top two bits set, so it becomes 0 and picks "A".
  source.next = 0xBF;  // 10111111: index 63
  EXPECT_EQ(random_url_safe_id(source, 2), "_A");
}

TEST(RandomUrlSafeId, AnEnginesTokensAreDistinctAlphabetTextsThatNeverDrawFromItsRandom) {
  // The test keeps its own reference beside the one passed to the engine, so that the draws can be
  // read at the end.
  auto counting = std::make_shared<DrawCountingRandom>();
  const Engine engine(store::DocumentStore::memory(std::make_shared<qvr::platform::BlockingPool>(1)), EngineSettings{},
                      qvr::platform::real_clock(), counting);
  constexpr std::size_t kTokens = 100'000;
  std::unordered_set<std::string> tokens;
  tokens.reserve(kTokens);
  // One counter for each byte value. If even, 4,300,000 characters over 64 places give about
  // 67,187 each; the floor of 60,000 lies some 28 standard deviations below, so chance alone will
  // not fail the test, while a skewed mapping would.
  std::array<std::uint64_t, 256> seen{};
  for (std::size_t i = 0; i < kTokens; ++i) {
    std::string token = random_url_safe_id(engine, kPublicLinkTokenLength);
    ASSERT_TRUE(is_url_safe_token(token, kPublicLinkTokenLength)) << token;
    // The cast keeps the index within 0 to 255 where `char` is signed.
    for (char c : token) ++seen[static_cast<unsigned char>(c)];
    // Comes last, because the moved-from token can no longer be checked or counted.
    tokens.insert(std::move(token));
  }
  // The set drops duplicates, so a full count means that no two tokens were equal.
  EXPECT_EQ(tokens.size(), kTokens);
  EXPECT_EQ(counting->draws, 0u);
  // 4.3 million characters: each of the 64 turns up tens of thousands of times.
  for (char c : kUrlSafeAlphabet) EXPECT_GT(seen[static_cast<unsigned char>(c)], 60'000u) << c;
  const std::string tag = random_url_safe_id(engine, kTrackedLinkTagLength);
  // The literal 12 pins the tag length: changing the constant alone fails here.
  EXPECT_TRUE(is_url_safe_token(tag, 12)) << tag;
}

TEST(IsUrlSafeToken, TakesExactlyTheLengthAndOnlyAlphabetBytes) {
  const std::string token(43, 'A');
  // The refused four-byte texts have the right length, so only their bytes can be the reason. The
  // explicit count of 4 keeps the zero byte inside its text; without it the string would end at
  // "ab" and be refused for its length instead.
  struct Case {
    std::string text;
    std::size_t length;
    bool safe;
  } cases[] = {
      {"", 0, true},
      {token, 43, true},
      {token, 42, false},
      {token.substr(1), 43, false},
      {std::string(kUrlSafeAlphabet), 64, true},
      {"abc=", 4, false},
      {"a+bc", 4, false},
      {"a/bc", 4, false},
      {"a.bc", 4, false},
      {"a bc", 4, false},
      {"a%2F", 4, false},
      {"ab\xC3\xA9", 4, false},
      {std::string("ab\0c", 4), 4, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_url_safe_token(c.text, c.length), c.safe) << c.text << " " << c.length;
}

TEST(PublicLinkView, CopiesWhatManagersSeeAndIsExpiredFromItsExpiryInstantOn) {
  const core::UtcDateTime now = *core::UtcDateTime::from_unix_seconds(1'709'647'629, 500);
  core::PublicLink link;
  link.enabled = true;
  link.group_id = 12;
  // `set_by`, `set_at` and `recipients` are filled in although the expected view below names none
  // of them.
  link.set_by = 3;
  link.set_at = *core::UtcDateTime::from_unix_seconds(1'709'000'000);
  link.token = "tok";
  link.created_by = 4;
  link.created_at = *core::UtcDateTime::from_unix_seconds(1'708'000'000);
  link.opened_at = *core::UtcDateTime::from_unix_seconds(1'709'500'000);
  link.recipients.emplace("tag", core::LinkRecipient{});

  // Tenant 7 and report 21 come from the arguments, and `expired` is worked out against the `now`
  // passed in, so the test needs no clock.
  const PublicLinkView view = public_link_view(link, 7, 21, now);
  EXPECT_EQ(view, (PublicLinkView{.tenant_id = 7,
                                  .report_id = 21,
                                  .token = "tok",
                                  .enabled = true,
                                  .group_id = 12,
                                  .expires_at = std::nullopt,
                                  .expired = false,
                                  .created_by = 4,
                                  .created_at = link.created_at,
                                  .opened_at = link.opened_at}));

  // A link is expired once `expires_at` <= `now`, which lies 500 ns into its second: 501 is still
  // open, 499 is over. The last case has more nanoseconds but an earlier second, so comparing
  // nanoseconds alone would get it wrong.
  struct Case {
    std::optional<core::UtcDateTime> expires_at;
    bool expired;
  } cases[] = {
      {std::nullopt, false},
      {now, true},  // equal to the nanosecond
      {*core::UtcDateTime::from_unix_seconds(1'709'647'629, 501), false},
      {*core::UtcDateTime::from_unix_seconds(1'709'647'629, 499), true},
      {*core::UtcDateTime::from_unix_seconds(1'709'647'628, 999'999'999), true},
  };
  for (const Case& c : cases) {
    link.expires_at = c.expires_at;
    const PublicLinkView shown = public_link_view(link, 7, 21, now);
    EXPECT_EQ(shown.expired, c.expired);
    EXPECT_EQ(shown.expires_at, c.expires_at);
  }
  // A link without a token shows an empty text rather than failing.
  link.token.reset();
  EXPECT_EQ(public_link_view(link, 7, 21, now).token, "");
}

}  // namespace
}  // namespace tabrix::engine
