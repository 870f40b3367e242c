// The lossy broadcast channel: delivery to every receiver, dropping with none, reporting lag, and
// waking a waiting receiver.
#include "platform/broadcast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace qvr::platform {
namespace {

using Got = std::optional<std::expected<int, RecvError>>;

// A receiver counts only while it lives: leaving the inner scope takes the count from 1 back to 0.
// `late` starts at the next send, so neither 1 nor 2 reaches it.
TEST(Broadcast, WithoutReceiversAValueIsDroppedAndNeverSeenLater) {
  asio::io_context io;
  Broadcast<int> channel(4);
  EXPECT_EQ(channel.send(1), 0u);
  {
    auto gone = channel.subscribe(io.get_executor());
    EXPECT_EQ(channel.receiver_count(), 1u);
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
  EXPECT_EQ(channel.send(2), 0u);
  auto late = channel.subscribe(io.get_executor());
  // An empty Got means there is nothing to read now; a lag or a closed channel comes as a Got that
  // holds an error.
  EXPECT_EQ(late.try_recv(), Got{});
}

// Each receiver has its own place in the stream. `b` joins after "x" and begins with "y", and what
// `a` reads is not taken from `b`.
TEST(Broadcast, EveryReceiverSeesEveryLaterValueInOrder) {
  asio::io_context io;
  Broadcast<std::string> channel(8);
  auto a = channel.subscribe(io.get_executor());
  EXPECT_EQ(channel.send("x"), 1u);
  auto b = channel.subscribe(io.get_executor());
  EXPECT_EQ(channel.send("y"), 2u);
  EXPECT_EQ(a.try_recv()->value(), "x");
  EXPECT_EQ(a.try_recv()->value(), "y");
  EXPECT_FALSE(a.try_recv());
  EXPECT_EQ(b.try_recv()->value(), "y");
  EXPECT_FALSE(b.try_recv());
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedThenReadsTheOldestHeld) {
  asio::io_context io;
  Broadcast<int> channel(3);
  auto slow = channel.subscribe(io.get_executor());
  auto fast = channel.subscribe(io.get_executor());
  // `fast` reads after each send and so never falls behind, while `slow` reads nothing. Five sends
  // into room for three leave 3, 4 and 5 held, so `slow` has missed 1 and 2.
  for (int i = 1; i <= 5; ++i) {
    channel.send(i);
    EXPECT_EQ(fast.try_recv()->value(), i);
  }
  EXPECT_EQ(slow.try_recv(), Got(std::unexpected(RecvError(Lagged{2}))));
  // The lag report used up no value, so reading goes on at 3, the oldest one held.
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(slow.try_recv()->value(), i);
  EXPECT_FALSE(slow.try_recv());
}

TEST(Broadcast, WaitingReceiverWakesOnASendFromAnotherThread) {
  asio::io_context io;
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe(io.get_executor());
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) seen.push_back((co_await receiver.recv()).value());
      },
      asio::detached);
  // Takes the coroutine to its first wait, so the sends below meet a receiver that is already
  // waiting.
  io.poll();
  EXPECT_TRUE(seen.empty());
  // Both sends are over before the context runs again. No send follows the wake, so the second
  // `recv` must find 8 by itself.
  std::thread([&] {
    channel.send(7);
    channel.send(8);
  }).join();
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
}

TEST(Broadcast, AfterTheSenderGoesReceiversReadWhatIsHeldThenLearnItClosed) {
  asio::io_context io;
  auto channel = std::make_unique<Broadcast<int>>(4);
  auto reader = channel->subscribe(io.get_executor());
  auto waiter = channel->subscribe(io.get_executor());
  std::vector<std::expected<int, RecvError>> waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first round takes the value 1; the second is still waiting when the sender goes.
        for (int i = 0; i < 2; ++i) waited.push_back(co_await waiter.recv());
      },
      asio::detached);
  channel->send(1);
  io.poll();
  ASSERT_EQ(waited.size(), 1u);
  // The receivers outlive the channel here. Its end must wake the pending wait, and what it held
  // must stay readable.
  channel.reset();
  io.poll();
  ASSERT_EQ(waited.size(), 2u);
  EXPECT_EQ(Got(waited[1]), Got(std::unexpected(RecvError(Closed{}))));

  // `reader` has read nothing so far: the held value comes first, the end after it.
  EXPECT_EQ(reader.try_recv()->value(), 1);
  EXPECT_EQ(reader.try_recv(), Got(std::unexpected(RecvError(Closed{}))));
  // The end is a lasting state, not a message that one read uses up.
  EXPECT_EQ(reader.try_recv(), Got(std::unexpected(RecvError(Closed{}))));
}

TEST(Broadcast, ReadyWaitsForAValueALagOrTheEndAndTakesNone) {
  asio::io_context io;
  auto channel = std::make_unique<Broadcast<int>>(2);
  auto receiver = channel->subscribe(io.get_executor());
  std::vector<std::string> seen;
  std::stop_source stop;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // `ready` gives false only for a stop; a closed channel counts as ready, and the read
        // below then reports it.
        while (co_await receiver.ready(stop.get_token())) {
          // Read only after `ready`: it left whatever it woke for in place.
          const Got got = receiver.try_recv();
          if (!got) {
            seen.push_back("nothing");
          } else if (*got) {
            seen.push_back(std::to_string(**got));
          } else if (const auto* lagged = std::get_if<Lagged>(&got->error())) {
            seen.push_back("missed " + std::to_string(lagged->missed));
          } else {
            seen.push_back("closed");
            co_return;
          }
        }
        seen.push_back("stopped");
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  channel->send(1);
  // A context that has run out of work is stopped, and `poll` would return at once without this.
  io.restart();
  io.poll();
  // Three values into room for two push out 2, so the coroutine notes "missed 1" and then reads 3
  // and 4.
  for (int v : {2, 3, 4}) channel->send(v);
  io.restart();
  io.poll();
  channel.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "missed 1", "3", "4", "closed"}));

  // This channel stays open and gets no value, so only the stop can end the wait.
  Broadcast<int> open(2);
  auto waiting = open.subscribe(io.get_executor());
  // Empty while the wait lasts, then its answer. The first check below tests for empty, the last
  // one for false.
  std::optional<bool> ready;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ready = co_await waiting.ready(stop.get_token()); }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(ready);
  stop.request_stop();
  io.restart();
  io.poll();
  EXPECT_EQ(ready, false) << "a stop ends the wait with nothing sent";
}

}  // namespace
}  // namespace qvr::platform
