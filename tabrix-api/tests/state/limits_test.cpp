// The request limits on the manual clock: the request pool's wait and its 429, the byte pool's
// first-come order, the commit bucket's refill and cap, the socket count, and tenants apart.
#include "tabrix-api/state/limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::api {
namespace limits_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::test::settle;

// The clock is declared before the limits because members are initialised in that order and
// new_limits is handed the clock. Time moves for the limits just when a test advances it.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>();
  std::shared_ptr<Limits> limits = new_limits(default_server_settings(), clock);
};

// The answer owns the permit, so resetting it gives the place back. It is optional because there
// is none until the coroutine has finished waiting.
struct RequestAsk {
  bool done = false;
  std::optional<std::expected<RequestPermit, ApiError>> answer;
};

// `out` is written after the wait, by reference, so the ask must stay at its address until then.
asio::awaitable<void> ask_request(const Limits& limits, std::uint64_t tenant, RequestAsk& out) {
  out.answer.emplace(co_await limits.take_tenant_request_permit(tenant));
  out.done = true;
}

struct ByteAsk {
  bool done = false;
  qvr::platform::SemaphorePermit permit;
};

// Unlike the request ask, this one gets a bare permit: a byte ask has no refusal to record.
asio::awaitable<void> ask_bytes(const Limits& limits, std::uint64_t tenant, std::uint64_t bytes, ByteAsk& out) {
  out.permit = co_await limits.take_byte_permits(tenant, bytes);
  out.done = true;
}

void expect_limit(const ApiError& error, std::string_view message) {
  EXPECT_EQ(error.status, 429);
  EXPECT_EQ(error.code, "limit");
  EXPECT_EQ(error.message, message);
}

TEST(Limits, TheThirtyThirdRequestWaitsAndGoesOnOrIsRefusedAtFiveSeconds) {
  struct Case {
    const char* name;
    bool one_comes_back_at_4_9s;
  };
  for (const Case& c : {Case{"one comes back at 4.9 s", true}, Case{"none comes back", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Sized once and not grown afterwards, since the coroutines hold references to the elements.
    std::vector<RequestAsk> running(32);
    for (RequestAsk& ask : running) asio::co_spawn(f.io, ask_request(*f.limits, 1, ask), asio::detached);
    settle(f.io);
    for (const RequestAsk& ask : running) ASSERT_TRUE(ask.done && ask.answer->has_value());
    RequestAsk waiting, other_tenant;
    asio::co_spawn(f.io, ask_request(*f.limits, 1, waiting), asio::detached);
    asio::co_spawn(f.io, ask_request(*f.limits, 2, other_tenant), asio::detached);
    settle(f.io);
    EXPECT_TRUE(other_tenant.done && other_tenant.answer->has_value()) << "a full tenant held back another";
    // 4.9 s is just short of the 5 s wait, so the 33rd ask must be neither served nor refused yet.
    f.clock->advance(4900ms);
    settle(f.io);
    EXPECT_FALSE(waiting.done);
    // Dropping one of the 32 answers returns its permit, and the waiter can take it with 0.1 s
    // left. Without that, the next 100 ms bring the clock to exactly 5 s and the ask is refused.
    if (c.one_comes_back_at_4_9s) running[7].answer.reset();
    settle(f.io);
    f.clock->advance(100ms);
    settle(f.io);
    ASSERT_TRUE(waiting.done);
    if (c.one_comes_back_at_4_9s) {
      EXPECT_TRUE(waiting.answer->has_value());
    } else {
      ASSERT_FALSE(waiting.answer->has_value());
      expect_limit(waiting.answer->error(), "too many concurrent requests for this tenant");
    }
  }
}

TEST(Limits, ByteAsksTakeTheirKibAndAWholePoolAskAtTheHeadHoldsBackALaterOne) {
  struct Count {
    std::uint64_t bytes;
    std::uint64_t permits;
  };
  // Bytes are rounded up to whole KiB, with at least 1: 1,024 takes 1 and 1,025 takes 2. 100 MiB
  // would be 102,400 permits but is cut to the pool's 65,536, as an ask above the pool could not
  // be met at all. The largest 64-bit value checks that the rounding does not wrap to a small
  // number.
  for (const Count& c : {Count{0, 1}, Count{1, 1}, Count{1024, 1}, Count{1025, 2}, Count{64ull << 20, 65'536},
                         Count{100ull << 20, 65'536}, Count{UINT64_MAX, 65'536}})
    EXPECT_EQ(byte_permits_for(c.bytes, 65'536), c.permits) << c.bytes << " bytes";
  EXPECT_EQ(byte_permits_for(5000, 0), 1u) << "a pool of 0 counts as 1";

  Fixture f;
  ByteAsk first, whole, small, other_tenant;
  asio::co_spawn(f.io, ask_bytes(*f.limits, 1, 1024, first), asio::detached);
  // Settled on its own so that this ask holds its permit before the others queue. That leaves
  // 65,535 free: one too few for the whole pool's ask, yet plenty for the ask of 1 behind it.
  settle(f.io);
  asio::co_spawn(f.io, ask_bytes(*f.limits, 1, 100ull << 20, whole), asio::detached);
  asio::co_spawn(f.io, ask_bytes(*f.limits, 1, 1, small), asio::detached);
  asio::co_spawn(f.io, ask_bytes(*f.limits, 2, 1, other_tenant), asio::detached);
  settle(f.io);
  EXPECT_EQ(first.permit.count(), 1u);
  EXPECT_FALSE(whole.done);
  EXPECT_FALSE(small.done) << "the ask of 1 overtook the whole pool's ask at the head";
  EXPECT_EQ(other_tenant.permit.count(), 1u);
  // Now all 65,536 are free and the head takes every one, so the small ask has to wait for a
  // second release.
  first.permit.release();
  settle(f.io);
  EXPECT_EQ(whole.permit.count(), 65'536u);
  EXPECT_FALSE(small.done);
  whole.permit.release();
  settle(f.io);
  EXPECT_EQ(small.permit.count(), 1u);
}

TEST(Limits, CommitTokensRefillAtTheRateAndNeverPastTheBurst) {
  Fixture f;
  const auto commits = [&](std::uint64_t tenant) {
    // Takes tokens until the first refusal, so each call leaves the tenant with less than one
    // token.
    int passed = 0;
    while (f.limits->take_commit_token(tenant)) ++passed;
    return passed;
  };
  EXPECT_EQ(commits(1), 40) << "a new bucket starts full";
  auto refused = f.limits->take_commit_token(1);
  ASSERT_FALSE(refused);
  expect_limit(refused.error(), "commit rate exceeded for this tenant");
  EXPECT_EQ(commits(2), 40) << "an empty bucket of tenant 1 touched tenant 2";
  // Half a second at 20 tokens a second gives 10. The hour further down would give 72,000, of
  // which the bucket keeps 40.
  f.clock->advance(500ms);
  EXPECT_EQ(commits(1), 10);
  f.clock->advance(1h);
  EXPECT_EQ(commits(1), 40) << "an idle bucket holds at most the burst";
  // A part of a token is kept across a refusal: 0.625 of one, then 1.25.
  f.clock->advance(31250us);
  EXPECT_EQ(commits(1), 0);
  f.clock->advance(31250us);
  // Were the refused call to drop its 0.625, the second step would again reach just 0.625 and
  // nothing would pass. As it is, 1.25 pays for one commit and leaves 0.25.
  EXPECT_EQ(commits(1), 1);
}

TEST(Limits, AUserHasTwoHundredSocketsApartFromTheTenantOfTheSameId) {
  Fixture f;
  // A permit gives its place back when destroyed, so they are kept here to hold the sockets open.
  std::vector<SocketPermit> open;
  for (int i = 0; i < 200; ++i) {
    auto permit = f.limits->take_socket_permit(5);
    ASSERT_TRUE(permit) << "socket " << i + 1;
    open.push_back(std::move(*permit));
  }
  auto refused = f.limits->take_socket_permit(5);
  ASSERT_FALSE(refused);
  expect_limit(refused.error(), "too many open sockets for this user");
  EXPECT_TRUE(f.limits->take_socket_permit(6)) << "another user is not held back";
  EXPECT_TRUE(f.limits->take_commit_token(5)) << "tenant 5's bucket is not user 5's sockets";
  open.pop_back();
  EXPECT_TRUE(f.limits->take_socket_permit(5)) << "closing one lets the next one in";
  // 200 opened less the one popped is 199. The permit granted just above was a temporary and went
  // back at the end of its statement, and the refused ask must have undone whatever it added.
  EXPECT_EQ(f.limits->limit_entry(5)->open_sockets.load(), 199u) << "the refused ask left its count behind";
}

TEST(Limits, SocketsRacingForTheLastPlacesGetExactlyThem) {
  Fixture f;
  // Each thread fills a vector of its own, so the pushes need no lock. The permits stay held until
  // after the count, so no place is freed and granted twice during the race.
  std::vector<std::vector<SocketPermit>> kept(8);
  std::vector<std::thread> threads;
  for (auto& mine : kept)
    threads.emplace_back([&f, &mine] {
      // Eight threads with 50 tries each make 400 asks for 200 places; a check and an increment
      // done as separate steps could let more than 200 through.
      for (int i = 0; i < 50; ++i)
        if (auto permit = f.limits->take_socket_permit(9)) mine.push_back(std::move(*permit));
    });
  for (auto& thread : threads) thread.join();
  std::size_t granted = 0;
  for (const auto& mine : kept) granted += mine.size();
  EXPECT_EQ(granted, 200u);
}

TEST(Limits, AWaitThatDoesNotFitTheClockEndsThirtyYearsOn) {
  const auto now = qvr::platform::Clock::time_point{} + 1h;
  EXPECT_EQ(permit_deadline(now, 5s), now + 5s);
  // 946,080,000 s is 30 years of 365 days. Adding the largest count of seconds to a time point
  // would overflow, so the deadline is set at that fixed distance instead.
  EXPECT_EQ(permit_deadline(now, std::chrono::seconds::max()), now + 946'080'000s);

  Fixture f;
  ServerSettings settings = default_server_settings();
  // With a single permit the second ask has to wait, which puts the long deadline to use.
  settings.tenant_request_permits = 1;
  settings.tenant_permit_wait = std::chrono::seconds::max();
  auto limits = new_limits(settings, f.clock);
  RequestAsk held, waiting;
  asio::co_spawn(f.io, ask_request(*limits, 1, held), asio::detached);
  asio::co_spawn(f.io, ask_request(*limits, 1, waiting), asio::detached);
  settle(f.io);
  // One second short of the deadline the ask still waits; the next second reaches it, and the ask
  // is refused like any other that ran out of time.
  f.clock->advance(946'079'999s);
  settle(f.io);
  EXPECT_FALSE(waiting.done);
  f.clock->advance(1s);
  settle(f.io);
  ASSERT_TRUE(waiting.done);
  EXPECT_FALSE(waiting.answer->has_value());
}

}  // namespace limits_test
}  // namespace tabrix::api
