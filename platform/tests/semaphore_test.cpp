// The FIFO semaphore on the manual clock: a large ask at the head holds back smaller ones behind
// it, a waiter that leaves (however it leaves) lets those behind it move up, and a deadline ends a
// wait only when it is reached first.
#include "platform/semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
namespace semaphore_test {

using namespace std::chrono_literals;
using tabrix::store::test::settle;

// One ask's outcome, as the test looks at it.
struct Ask {
  // Tells an ask that ended with nothing from one still waiting, since the permit is empty in both
  // cases.
  bool done = false;
  std::optional<SemaphorePermit> permit;
  // Gives 0 both for no permit and for a permit of zero, so a test that must tell them apart looks
  // at the permit itself.
  [[nodiscard]] std::size_t got() const { return permit ? permit->count() : 0; }
};

asio::awaitable<void> ask(Semaphore& semaphore, std::size_t count, Ask& out, ManualClock* clock = nullptr,
                          Clock::duration within = {}, std::stop_token stop = {}) {
  // The deadline is counted from when the coroutine first runs, not from when it is spawned, so a
  // test settles the context before it advances the clock.
  if (clock != nullptr)
    out.permit = co_await semaphore.acquire_until(count, *clock, clock->now() + within, stop);
  else
    out.permit = co_await semaphore.acquire(count, stop);
  // Reached only when the await returns; an ask whose frame is destroyed, or whose await throws,
  // leaves this false.
  out.done = true;
}

TEST(Semaphore, AManyPermitAskAtTheHeadHoldsBackALaterAskOfOne) {
  asio::io_context io;
  Semaphore pool(65'536);
  // One permit out of 65,536 is enough to make the ask for the whole pool wait.
  auto one = pool.try_acquire(1);
  ASSERT_TRUE(one);
  Ask whole, small;
  // The order of these two spawns is the order in the queue: the whole pool's ask first, the ask
  // of 1 behind it.
  asio::co_spawn(io, ask(pool, 65'536, whole), asio::detached);
  asio::co_spawn(io, ask(pool, 1, small), asio::detached);
  settle(io);
  EXPECT_FALSE(whole.done);
  EXPECT_FALSE(small.done) << "65,535 permits are free, yet the ask of 1 waits behind the whole pool's";
  EXPECT_FALSE(pool.try_acquire(1)) << "a newcomer overtook the queue";
  // 65,535 + 1 = 65,536, just what the head wants, so it takes the whole pool and the ask of 1
  // goes on waiting.
  one->release();
  settle(io);
  EXPECT_EQ(whole.got(), 65'536u);
  EXPECT_FALSE(small.done);
  whole.permit.reset();
  settle(io);
  EXPECT_EQ(small.got(), 1u);
  EXPECT_EQ(pool.available(), 65'535u);
}

TEST(Semaphore, AWaiterThatLeavesGivesItsPlaceBackAndThoseBehindMoveUp) {
  enum class Leave { Cancelled, DeadlinePassed, StopRequested, DestroyedAfterItsGrant };
  struct Case {
    const char* name;
    Leave how;
  };
  for (const Case& c : {Case{"cancelled", Leave::Cancelled}, Case{"deadline passed", Leave::DeadlinePassed},
                        Case{"stop requested", Leave::StopRequested},
                        Case{"destroyed after its grant", Leave::DestroyedAfterItsGrant}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ManualClock clock;
    Semaphore pool(2);
    // Taken as two permits of 1 so that they can be given back one at a time.
    auto first = pool.try_acquire(1);
    auto second = pool.try_acquire(1);
    asio::cancellation_signal cancel;
    std::stop_source stop;
    // The leaver of the last case runs on a context of its own, which can be destroyed with the
    // suspended coroutine in it while the other context goes on.
    auto doomed_io = std::make_unique<asio::io_context>();
    Ask leaver, behind;
    switch (c.how) {
      case Leave::Cancelled:
        // The slot carries the signal emitted below into whatever the coroutine is awaiting at
        // that time.
        asio::co_spawn(io, ask(pool, 2, leaver), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        break;
      case Leave::DeadlinePassed: asio::co_spawn(io, ask(pool, 2, leaver, &clock, 5s), asio::detached); break;
      case Leave::StopRequested:
        asio::co_spawn(io, ask(pool, 2, leaver, nullptr, {}, stop.get_token()), asio::detached);
        break;
      case Leave::DestroyedAfterItsGrant: asio::co_spawn(*doomed_io, ask(pool, 2, leaver), asio::detached); break;
    }
    settle(io);
    settle(*doomed_io);
    // Spawned only after the leaver has settled into the queue, so it stands second in all four
    // cases.
    asio::co_spawn(io, ask(pool, 1, behind), asio::detached);
    settle(io);
    ASSERT_EQ(pool.waiting(), 2u);
    if (c.how == Leave::DestroyedAfterItsGrant) {
      first.reset();
      second.reset();  // the leaver is handed both permits, but never runs to take them
      settle(io);
      EXPECT_FALSE(behind.done);
      // Destroying the context destroys the coroutine's frame with its grant untaken; both permits
      // must then return to the pool, or the ask behind would wait forever.
      doomed_io.reset();
    } else {
      first.reset();  // one permit free: the ask of 1 still waits behind the ask of 2
      settle(io);
      EXPECT_FALSE(behind.done);
      if (c.how == Leave::Cancelled) cancel.emit(asio::cancellation_type::terminal);
      if (c.how == Leave::DeadlinePassed) clock.advance(5s);
      if (c.how == Leave::StopRequested) stop.request_stop();
    }
    settle(io);
    EXPECT_EQ(behind.got(), 1u);
    EXPECT_EQ(leaver.got(), 0u);
    EXPECT_EQ(pool.waiting(), 0u);
    // After the destroyed grant 2 permits came back and 1 was taken, leaving 1. In the other cases
    // the second permit is still held and the free one went to the ask behind, leaving 0.
    EXPECT_EQ(pool.available(), c.how == Leave::DestroyedAfterItsGrant ? 1u : 0u);
  }
}

TEST(Semaphore, ADeadlineEndsTheWaitOnlyWhenItIsReachedFirst) {
  struct Case {
    const char* name;
    bool give_back_at_4_9s;
    std::size_t got;
  };
  for (const Case& c : {Case{"a permit comes back at 4.9 s", true, 1}, Case{"none comes back", false, 0}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ManualClock clock;
    Semaphore pool(1);
    auto held = pool.try_acquire(1);
    Ask waiter;
    asio::co_spawn(io, ask(pool, 1, waiter, &clock, 5s), asio::detached);
    settle(io);
    clock.advance(4900ms);
    settle(io);
    EXPECT_FALSE(waiter.done);
    if (c.give_back_at_4_9s) held.reset();
    settle(io);
    // 4.9 s + 0.1 s lands exactly on the 5 s deadline in both cases; where the permit came back,
    // the ask has already ended with it and the deadline must change nothing.
    clock.advance(100ms);
    settle(io);
    EXPECT_TRUE(waiter.done);
    EXPECT_EQ(waiter.got(), c.got);
    EXPECT_EQ(clock.waiting(), 0u) << "the deadline's wait outlived the ask";
  }
}

TEST(Semaphore, ClosingEndsEveryWaitAndAnAskBeyondThePoolEndsAtOnce) {
  asio::io_context io;
  Semaphore pool(4);
  Ask too_many, empty;
  // 5 of 4 can never be granted, so waiting would also block everyone queued behind it.
  asio::co_spawn(io, ask(pool, 5, too_many), asio::detached);
  asio::co_spawn(io, ask(pool, 0, empty), asio::detached);
  settle(io);
  EXPECT_TRUE(too_many.done);
  EXPECT_FALSE(too_many.permit);
  ASSERT_TRUE(empty.permit);
  EXPECT_EQ(empty.got(), 0u);

  // Leaves 1 of 4 free, one short of what the next ask wants, so that ask is waiting when the pool
  // closes.
  auto held = pool.try_acquire(3);
  Ask waiter, after;
  asio::co_spawn(io, ask(pool, 2, waiter), asio::detached);
  settle(io);
  pool.close();
  settle(io);
  EXPECT_TRUE(waiter.done);
  EXPECT_FALSE(waiter.permit);
  // One permit is free here, so it is the close and not a shortage that refuses this ask.
  asio::co_spawn(io, ask(pool, 1, after), asio::detached);
  settle(io);
  EXPECT_TRUE(after.done);
  EXPECT_FALSE(after.permit);
  EXPECT_EQ(held->count(), 3u) << "permits held before the close stay valid";
  // Permits return to a closed pool as well: 1 free + 3 given back = 4.
  held.reset();
  EXPECT_EQ(pool.available(), 4u);
}

}  // namespace semaphore_test
}  // namespace qvr::platform
