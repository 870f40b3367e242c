// The ticker on the manual clock: the first tick at once, a period between ticks, and ticks missed
// while the task was busy fired back to back before the period returns.
#include "platform/ticker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qvr::platform {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, FirstTickAtOnceAndMissedTicksBackToBack) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  constexpr auto kPeriod = 10s;
  std::vector<Clock::duration> handled;  // the clock's reading as each tick was handled
  std::vector<Clock::duration> due;      // each tick's due instant
  std::stop_source stop;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Ticker ticker(clock, kPeriod);
        while (auto tick = co_await ticker.tick(stop.get_token())) {
          handled.push_back(clock->now() - start);
          due.push_back(*tick - start);
          // The first handler takes three and a half periods.
          if (handled.size() == 1) clock->advance(35s);
        }
      },
      asio::detached);
  io.poll();
  // Ticks due at 10, 20 and 30 s fell in the first handler's work: handled at once, one after
  // another; the next waits for 40 s.
  EXPECT_EQ(handled, (std::vector<Clock::duration>{0s, 35s, 35s, 35s}));
  EXPECT_EQ(due, (std::vector<Clock::duration>{0s, 10s, 20s, 30s}));
  EXPECT_EQ(clock->waiting(), 1u);
  clock->advance(4s);
  io.restart();
  io.poll();
  EXPECT_EQ(handled.size(), 4u) << "a tick before its due time";
  clock->advance(1s);
  io.restart();
  io.poll();
  clock->advance(10s);
  io.restart();
  io.poll();
  EXPECT_EQ(handled, (std::vector<Clock::duration>{0s, 35s, 35s, 35s, 40s, 50s}));
  stop.request_stop();
  io.restart();
  io.poll();
  EXPECT_EQ(clock->waiting(), 0u) << "the stop ended the ticker's wait";
  EXPECT_EQ(handled.size(), 6u);
}

TEST(Ticker, APeriodBelowAMillisecondIsAMillisecond) {
  Ticker ticker(std::make_shared<ManualClock>(), 0s);
  EXPECT_EQ(ticker.period(), 1ms);
}

}  // namespace
}  // namespace qvr::platform
