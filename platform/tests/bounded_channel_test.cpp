// The bounded queue: senders wait while it is full and go on as the receiver reads, values arrive
// in order, a gone receiver hands back the value of every send, also of one waiting for room, and
// the queue ends once every sender is gone.
#include "platform/bounded_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
namespace {

using tabrix::store::test::run_on;
using tabrix::store::test::settle;

TEST(BoundedChannel, ASenderWaitsWhileFullAndGoesOnAsTheReceiverReads) {
  asio::io_context io;
  auto [sender, receiver] = make_bounded<int>(io.get_executor(), 2);
  std::vector<int> sent;
  asio::co_spawn(io, [&, s = sender]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto done = co_await s.send(i);
      if (!done) co_return;
      sent.push_back(i);
    }
  }, asio::detached);
  { auto gone = std::move(sender); }
  settle(io);
  EXPECT_EQ(sent, (std::vector<int>{0, 1}));
  EXPECT_EQ(run_on(io, receiver.recv()), 0);
  settle(io);
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2}));
  std::vector<int> read;
  for (;;) {
    auto value = run_on(io, receiver.recv());
    if (!value) break;
    read.push_back(*value);
  }
  EXPECT_EQ(read, (std::vector<int>{1, 2, 3, 4}));
}

TEST(BoundedChannel, AGoneReceiverHandsBackEverySendAlsoAWaitingOne) {
  asio::io_context io;
  auto [sender, receiver] = make_bounded<std::string>(io.get_executor(), 1);
  ASSERT_TRUE(run_on(io, sender.send("a")));
  std::optional<std::string> handed_back;
  asio::co_spawn(io, [&, s = sender]() -> asio::awaitable<void> {
    auto done = co_await s.send("b");
    if (!done) handed_back = std::move(done.error().value);
  }, asio::detached);
  settle(io);
  EXPECT_FALSE(handed_back);
  { auto gone = std::move(receiver); }
  settle(io);
  EXPECT_EQ(handed_back, "b");
  EXPECT_TRUE(sender.is_closed());
  const auto later = run_on(io, sender.send("c"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().value, "c");
}

TEST(BoundedChannel, SendersOnOtherThreadsLoseNoWakeUp) {
  asio::io_context reading;
  asio::io_context sending;
  auto [sender, receiver] = make_bounded<int>(reading.get_executor(), 8);
  constexpr int kEach = 20000;
  for (int from = 0; from < 2; ++from) {
    asio::co_spawn(sending, [from, s = sender]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto done = co_await s.send(from * kEach + i);
        if (!done) co_return;
      }
    }, asio::detached);
  }
  { auto gone = std::move(sender); }
  std::thread producer([&] { sending.run(); });
  std::vector<int> last(2, -1);
  int count = 0;
  for (;;) {
    auto value = run_on(reading, receiver.recv());
    if (!value) break;
    const int from = *value / kEach;
    EXPECT_GT(*value, last[from]);
    last[from] = *value;
    ++count;
  }
  producer.join();
  EXPECT_EQ(count, 2 * kEach);
}

}  // namespace
}  // namespace qvr::platform
