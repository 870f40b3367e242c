// The platform clock: the manual clock wakes exactly the waits its advances make due, every wait
// ends on a stop, sleeps and advances move the wall and the monotonic clock together, and a deadline
// bounds an operation in both directions. The machine's clock is checked once, with a wait of a
// millisecond.
#include "platform/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/oneshot.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
namespace {

using namespace std::chrono_literals;
using tabrix::store::test::run_on;

// The steps add up to 1s, 2s and 12s. The first makes nothing due, the second meets the 2s
// deadline exactly, and the third goes well past 5s, so a wait need not be hit on the dot.
TEST(ManualClock, AnAdvanceWakesTheWaitsItMakesDueAndNoOthers) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  std::vector<std::string> woke;
  // Name and duration are taken by value, so each coroutine keeps its own copy. The captures live
  // in `waiter` itself, which must outlast the coroutines.
  auto waiter = [&](std::string name, Clock::duration after) -> asio::awaitable<void> {
    const bool reached = co_await clock->wait_for(after);
    woke.push_back(name + (reached ? "" : " (ended early)"));
  };
  asio::co_spawn(io, waiter("at 5s", 5s), asio::detached);
  asio::co_spawn(io, waiter("at 2s", 2s), asio::detached);
  asio::co_spawn(io, waiter("now", 0s), asio::detached);
  io.poll();
  EXPECT_EQ(woke, std::vector<std::string>{"now"}) << "a deadline already reached gives true at once";
  EXPECT_EQ(clock->waiting(), 2u);
  clock->advance(1s);
  io.restart();
  io.poll();
  EXPECT_EQ(woke.size(), 1u);
  clock->advance(1s);
  io.restart();
  io.poll();
  EXPECT_EQ(woke, (std::vector<std::string>{"now", "at 2s"}));
  clock->advance(10s);
  io.restart();
  io.poll();
  EXPECT_EQ(woke, (std::vector<std::string>{"now", "at 2s", "at 5s"}));
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_EQ(clock->now() - start, 12s);
}

TEST(Clocks, AStopEndsAWaitWithFalseBeforeOrDuringIt) {
  // The same rules are checked on both clocks. Nobody advances the manual one here, so only the
  // stop can end its wait of an hour.
  for (const std::shared_ptr<Clock>& clock : {std::shared_ptr<Clock>(std::make_shared<ManualClock>()), real_clock()}) {
    asio::io_context io;
    const auto start = clock->now();
    std::stop_source stop;
    std::optional<bool> during;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { during = co_await clock->wait_for(1h, stop.get_token()); },
        asio::detached);
    io.poll();
    EXPECT_FALSE(during);
    stop.request_stop();
    // The context ends as soon as the stopped wait has: no timer is left behind.
    io.restart();
    io.run();
    EXPECT_EQ(during, false);
    // Shows that the real clock did not sit out the hour.
    EXPECT_LT(clock->now() - start, 1min);
    // A wait of 0s would otherwise give true at once, so this shows that the stop comes before a
    // deadline already reached.
    EXPECT_FALSE(run_on(io, clock->wait_for(0s, stop.get_token()))) << "a stop requested before the wait";
  }
}

TEST(WithDeadline, TheOperationOrTheDeadlineWinsAndTheOtherIsCancelled) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  {
    auto [sender, receiver] = make_oneshot<int>(io.get_executor());
    // The value is there before the receive starts, so the receive wins without the clock moving.
    EXPECT_TRUE(sender.send(3));
    const auto got = run_on(io, with_deadline(*clock, clock->now() + 1s, receiver.receive()));
    // The outer optional is empty when the deadline wins; the inner one is what the receive itself
    // gave.
    EXPECT_EQ(got, std::optional<std::optional<int>>(3));
    EXPECT_EQ(clock->waiting(), 0u) << "the deadline's wait was cancelled";
  }
  {
    auto [sender, receiver] = make_oneshot<int>(io.get_executor());
    // One more layer than above: the outermost is empty until `with_deadline` has returned at all.
    std::optional<std::optional<std::optional<int>>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await with_deadline(*clock, clock->now() + 1s, receiver.receive());
        },
        asio::detached);
    io.restart();
    io.poll();
    // Nothing was sent, the sender still lives and the clock has not moved, so neither side can
    // have ended.
    ASSERT_FALSE(got);
    clock->advance(1s);
    io.restart();
    io.poll();
    ASSERT_TRUE(got);
    // This tests the middle layer. A receive that ended without a value would leave it filled,
    // with only the innermost empty.
    EXPECT_EQ(*got, std::nullopt) << "the receive was cancelled, not answered";
  }
}

TEST(ManualClock, SleepsAndAdvancesMoveBothClocksAndSettingTheWallMovesItAlone) {
  asio::io_context io;
  const auto wall = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 14h;
  auto clock = std::make_shared<ManualClock>(wall);
  const auto start = clock->now();
  std::optional<bool> reached;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { reached = co_await clock->wait_for(3s); }, asio::detached);
  io.poll();
  // The three steps, 2s, 500ms and 500ms, add up to exactly the 3s the wait needs; only the two
  // sleeps are recorded.
  clock->sleep_for(2s);
  clock->advance(500ms);
  clock->sleep_for(500ms);
  EXPECT_EQ(clock->wall_now(), wall + 3s);
  EXPECT_EQ(clock->now() - start, 3s);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 500ms})) << "advances are not sleeps";
  // The steps only make the wait due; its coroutine goes on when the context runs.
  io.restart();
  io.poll();
  EXPECT_EQ(reached, true) << "a sleep wakes the waits it makes due";
  // Moves the wall clock back an hour while `now` stays at 3s, so deadlines taken from `now` are
  // not disturbed.
  clock->set_wall(wall - 1h);
  EXPECT_EQ(clock->wall_now(), wall - 1h);
  EXPECT_EQ(clock->now() - start, 3s);
  EXPECT_EQ(ManualClock().wall_now(), Clock::wall_time_point{});
}

TEST(UnixMillis, CountsWholeMillisecondsAndNothingBefore1970) {
  const Clock::wall_time_point epoch{};
  // The 999us are cut off, not rounded up to 43.
  EXPECT_EQ(unix_millis(epoch + 42ms + 999us), 42u);
  // A time before the epoch gives 0, not a negative count.
  EXPECT_EQ(unix_millis(epoch - 1ms), 0u);
}

TEST(RealClock, WaitsOnTheMachinesClock) {
  asio::io_context io;
  auto clock = real_clock();
  const auto start = clock->now();
  EXPECT_TRUE(run_on(io, clock->wait_for(1ms)));
  // Only a lower bound: a busy machine may wake the wait late.
  EXPECT_GE(clock->now() - start, 1ms);
}

}  // namespace
}  // namespace qvr::platform
