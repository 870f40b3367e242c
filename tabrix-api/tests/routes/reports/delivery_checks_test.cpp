// The delivery options of a saved version and the session check of a long download, against the
// manual clock: the source compared byte for byte and judged first, `expiresAt` at its edges to the
// nanosecond, and a session ended by its expiry at the current second (a fraction later counting
// as that second) or by a revocation whose `issuedBefore` lies after its issue time.
#include "routes/reports/delivery_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::api::delivery_checks_test {
namespace {

using namespace std::chrono_literals;

// A whole second since the Unix epoch, shared by the clocks and the expected instants so that the
// cases can be written as offsets from it.
constexpr std::int64_t kStart = 1'900'000'000;

/// The manual clock's wall time as an instant.
core::UtcDateTime delivery_checks_now(const qvr::platform::ManualClock& clock) {
  // The system clock's own tick may be coarser than a nanosecond, so the time is cast to the unit
  // that from_sys_time takes here.
  return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

// The offset may be negative: -1s gives an instant one second before the clock's start.
core::UtcDateTime delivery_checks_at(std::chrono::nanoseconds since_start) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(kStart) + since_start));
}

// Each edge is tried on the instant itself and one nanosecond to either side where that changes
// the answer.
TEST(CheckDeliveryOptions, TheSourceIsExactlyDeliveryAndExpiresAtLiesWithinFourHundredDays) {
  // A now with a fraction, so that the edges are told apart to the nanosecond.
  qvr::platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  // With now at kStart + 250ms, a check that cut times to whole seconds would take the instants
  // one nanosecond before and after now for the same second and give both one answer.
  clock.advance(250ms);
  const core::UtcDateTime now = delivery_checks_now(clock);
  // 400 * 86'400 = 34'560'000 seconds, counted from now with its fraction. An expiry at exactly
  // that distance is accepted, and one nanosecond more is refused.
  constexpr auto kLimit = std::chrono::seconds(400 * 86'400);
  const std::string passed = "expiresAt has already passed";
  const std::string too_far = "expiresAt can be at most 400 days ahead";
  // An empty source is not the same as an absent one: "" is refused with its quotes left empty,
  // while nullopt is accepted. The row with two faults expects the source's message, which fixes
  // the order of the checks.
  const struct {
    const char* what;
    std::optional<std::string> source;
    std::optional<core::UtcDateTime> expires_at;
    std::string refusal;  ///< empty: accepted
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, ""},
      {"delivery", "delivery", std::nullopt, ""},
      {"Delivery", "Delivery", std::nullopt, "source is \"delivery\" or absent, not 'Delivery'"},
      {"deliveries", "deliveries", std::nullopt, "source is \"delivery\" or absent, not 'deliveries'"},
      {"empty", "", std::nullopt, "source is \"delivery\" or absent, not ''"},
      {"now", std::nullopt, now, passed},
      {"a nanosecond later", std::nullopt, delivery_checks_at(250ms + 1ns), ""},
      {"a nanosecond earlier", std::nullopt, delivery_checks_at(250ms - 1ns), passed},
      {"400 days ahead", std::nullopt, delivery_checks_at(250ms + kLimit), ""},
      {"400 days and a nanosecond", std::nullopt, delivery_checks_at(250ms + kLimit + 1ns), too_far},
      {"400 days and a second", std::nullopt, delivery_checks_at(250ms + kLimit + 1s), too_far},
      {"a bad source and a past expiry", "Delivery", delivery_checks_at(-1s),
       "source is \"delivery\" or absent, not 'Delivery'"},
      {"delivery, expiring tomorrow", "delivery", delivery_checks_at(24h), ""},
  };
  for (const auto& c : cases) {
    const auto checked = check_delivery_options(c.source, c.expires_at, now);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked) << c.what << ": " << checked.error().message;
      // Accepted options come back as they were given, with an absent value still absent and
      // nothing filled in.
      EXPECT_EQ(*checked, (DeliveryOptions{c.source, c.expires_at})) << c.what;
      continue;
    }
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().status, 400) << c.what;
    EXPECT_EQ(checked.error().code, "invalid") << c.what;
    EXPECT_EQ(checked.error().message, c.refusal) << c.what;
  }
}

TEST(CheckDownloadSession, ItEndsAtItsExpirysSecondOrByARevocationAfterItsIssue) {
  // The trust store stands on an in-memory document store that needs a pool to run on; one thread
  // is enough for it.
  auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
  auth::TrustStore trust(store::DocumentStore::memory(pool));
  core::TrustBlob blob;
  const auto revoked_at = [](std::int64_t seconds) { return *core::UtcDateTime::from_unix_seconds(seconds, 0); };
  // The sessions of users 7 and 8 are both issued at kStart - 100. The first revocation lies on
  // that very second and leaves the session valid; the second lies one second after it and ends
  // the session.
  blob.revocations = {core::Revocation{7, revoked_at(kStart - 100)}, core::Revocation{8, revoked_at(kStart - 99)}};
  (void)auth::install_trust_blob(trust, blob, std::nullopt);

  // Expiry is compared in whole seconds: with exp at kStart the session has ended at +0ms and
  // still at +999ms, while with exp at kStart + 1 it holds at +999ms, a millisecond before its
  // end.
  const struct {
    const char* what;
    std::uint64_t user;
    std::int64_t iat;
    std::int64_t exp;
    std::chrono::milliseconds later;  ///< how far the clock has moved past the start
    bool holds;
  } cases[] = {
      {"expiring at the current second", 9, kStart - 10, kStart, 0ms, false},
      {"expiring at the current second, most of it gone", 9, kStart - 10, kStart, 999ms, false},
      {"expiring at the next second", 9, kStart - 10, kStart + 1, 999ms, true},
      {"expired a second ago", 9, kStart - 10, kStart - 1, 0ms, false},
      {"revoked as of its issue time", 7, kStart - 100, kStart + 60, 0ms, true},
      {"revoked a second after its issue time", 8, kStart - 100, kStart + 60, 0ms, false},
      {"another user's revocation", 9, kStart - 100, kStart + 60, 0ms, true},
  };
  for (const auto& c : cases) {
    // A fresh clock for each case, so that one case's offset doesn't add to the next.
    qvr::platform::ManualClock moved{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
    moved.advance(c.later);
    // Only the user, the issue time and the expiry are set; the rest of the principal keeps its
    // defaults.
    core::Principal session;
    session.user_id = c.user;
    session.iat = c.iat;
    session.exp = c.exp;
    const auto checked = check_download_session(trust, session, delivery_checks_now(moved));
    if (c.holds) {
      EXPECT_TRUE(checked) << c.what;
      continue;
    }
    ASSERT_FALSE(checked) << c.what;
    // Expiry and revocation give the same failure, so the caller isn't told which of them ended
    // the session.
    EXPECT_EQ(checked.error(), (DownloadFailure{std::errc::permission_denied, "the session ended during the download"}))
        << c.what;
  }
}

}  // namespace
}  // namespace tabrix::api::delivery_checks_test
