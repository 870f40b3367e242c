// The unbounded queue: order across senders, the value handed back once the receiver is gone, the
// end once every sender is gone, and a waiting receiver woken by a send or a stop.
#include "platform/unbounded.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/broadcast.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
namespace {

using tabrix::store::test::run_on;

TEST(Unbounded, ValuesOfEverySenderArriveInSendOrderThenTheEnd) {
  asio::io_context io;
  auto [first, receiver] = make_unbounded<std::string>(io.get_executor());
  {
    UnboundedSender<std::string> second = first;
    ASSERT_TRUE(first.send("a"));
    ASSERT_TRUE(second.send("b"));
    ASSERT_TRUE(first.send("c"));
  }
  EXPECT_EQ(receiver.try_recv(), "a");
  EXPECT_EQ(run_on(io, receiver.recv()), "b");
  { auto last = std::move(first); }
  // The senders are gone: what is queued is still read, then the queue has ended.
  EXPECT_EQ(run_on(io, receiver.recv()), "c");
  EXPECT_EQ(run_on(io, receiver.recv()), std::nullopt);
}

TEST(Unbounded, ASendAfterTheReceiverIsGoneHandsTheValueBack) {
  asio::io_context io;
  auto [sender, receiver] = make_unbounded<std::unique_ptr<int>>(io.get_executor());
  ASSERT_TRUE(sender.send(std::make_unique<int>(1)));
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  auto sent = sender.send(std::make_unique<int>(7));
  ASSERT_FALSE(sent);
  ASSERT_NE(sent.error().value, nullptr);
  EXPECT_EQ(*sent.error().value, 7);
}

TEST(Unbounded, AClosedReceiverReadsWhatWasQueuedAndRefusesTheRest) {
  asio::io_context io;
  auto [sender, receiver] = make_unbounded<int>(io.get_executor());
  ASSERT_TRUE(sender.send(1));
  receiver.close();
  auto refused = sender.send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, 2);
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(Unbounded, AWaitingReceiverWakesOnASendFromAnotherThreadOrOnStop) {
  asio::io_context io;
  auto [sender, receiver] = make_unbounded<int>(io.get_executor());
  std::vector<std::optional<int>> got;
  std::stop_source stop;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await receiver.recv(stop.get_token()));
        got.push_back(co_await receiver.recv(stop.get_token()));
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(got.empty());
  std::thread([s = sender] { (void)s.send(5); }).join();
  io.restart();
  io.poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], 5);
  // A sender is still there: only the stop ends the second wait.
  stop.request_stop();
  io.restart();
  io.poll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_TRUE(sender.send(6)) << "a stopped wait does not close the queue";
}

// One task waiting on a queue and a broadcast channel at once, as the engine event forwarder does:
// the wait that loses the race is cancelled, and since `ready` takes nothing, no value is lost.
TEST(Unbounded, ReadyRacedAgainstABroadcastTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [sender, queue] = make_unbounded<int>(io.get_executor());
  Broadcast<int> channel(4);
  auto events = channel.subscribe(io.get_executor());
  std::vector<int> got;
  std::stop_source stop;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop.stop_requested()) {
          if (auto event = events.try_recv()) {
            got.push_back(**event);
          } else if (auto value = queue.try_recv()) {
            got.push_back(*value);
          } else if (queue.ended()) {
            ended = true;
            co_return;
          } else {
            (void)co_await (events.ready(stop.get_token()) || queue.ready(stop.get_token()));
          }
        }
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(sender.send(1));
  channel.send(10);
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{10, 1})) << "the broadcast is read first, then the queue";
  channel.send(11);
  io.restart();
  io.poll();
  ASSERT_TRUE(sender.send(2));
  ASSERT_TRUE(sender.send(3));
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{10, 1, 11, 2, 3}));
  { auto last = std::move(sender); }
  io.restart();
  io.poll();
  EXPECT_TRUE(ended) << "the queue's end wakes the wait";
}

TEST(Unbounded, ReadyEndsOnStopWithoutAValue) {
  asio::io_context io;
  auto [sender, queue] = make_unbounded<int>(io.get_executor());
  std::stop_source stop;
  std::optional<bool> ready;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ready = co_await queue.ready(stop.get_token()); }, asio::detached);
  io.poll();
  EXPECT_FALSE(ready);
  stop.request_stop();
  io.restart();
  io.poll();
  EXPECT_EQ(ready, false);
  EXPECT_TRUE(sender.send(4));
  EXPECT_EQ(run_on(io, queue.ready()), true);
  EXPECT_EQ(queue.try_recv(), 4);
}

// A sender making values on demand: each `wanted` ends only once the receiver has taken what was
// queued and waits for more, and ends false once the receiver is gone.
TEST(Unbounded, WantedWaitsForTheReceiverToAskAgain) {
  asio::io_context io;
  auto [sender, receiver] = make_unbounded<int>(io.get_executor());
  std::vector<bool> wants;
  asio::co_spawn(
      io,
      [&, s = sender]() -> asio::awaitable<void> {
        for (int i = 1;; ++i) {
          const bool wanted = co_await s.wanted();
          wants.push_back(wanted);
          if (!wanted) co_return;
          (void)s.send(i);
        }
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(wants.empty()) << "nobody asked yet";
  EXPECT_EQ(run_on(io, receiver.recv()), 1);
  io.restart();
  io.poll();
  EXPECT_EQ(wants.size(), 1u) << "taking a value is not asking for the next";
  EXPECT_EQ(run_on(io, receiver.recv()), 2);
  EXPECT_EQ(wants.size(), 2u);
  receiver.close();
  io.restart();
  io.poll();
  EXPECT_EQ(wants, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace qvr::platform
