// The bounded queue: senders wait while it is full and go on as the receiver reads, values arrive
// in order, a gone receiver hands back the value of every send, also of one waiting for room, and
// the queue ends once every sender is gone. A sender making values on demand waits until the
// receiver asks; one that cannot wait appends past the capacity.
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

// Each `wanted` ends only once the receiver has taken what was queued and waits for more, and
// ends false once the receiver is gone.
TEST(BoundedChannel, WantedWaitsForTheReceiverToAskAgain) {
  asio::io_context io;
  auto [sender, receiver] = make_bounded<int>(io.get_executor(), 8);
  std::vector<bool> wants;
  asio::co_spawn(io, [&, s = sender]() -> asio::awaitable<void> {
    for (int i = 1;; ++i) {
      const bool wanted = co_await s.wanted();
      wants.push_back(wanted);
      if (!wanted) co_return;
      auto done = co_await s.send(i);
      if (!done) co_return;
    }
  }, asio::detached);
  settle(io);
  EXPECT_TRUE(wants.empty()) << "nobody asked yet";
  EXPECT_EQ(run_on(io, receiver.recv()), 1);
  settle(io);
  EXPECT_EQ(wants.size(), 1u) << "taking a value is not asking for the next";
  EXPECT_EQ(run_on(io, receiver.recv()), 2);
  EXPECT_EQ(wants.size(), 2u);
  receiver.close();
  settle(io);
  EXPECT_EQ(wants, (std::vector<bool>{true, true, false}));
}

TEST(BoundedChannel, SendNowGoesPastTheCapacityUntilTheReceiverIsGone) {
  asio::io_context io;
  auto [sender, receiver] = make_bounded<int>(io.get_executor(), 2);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.send_now(i));
  std::vector<int> read;
  while (auto value = receiver.try_recv()) read.push_back(*value);
  EXPECT_EQ(read, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(receiver.ended());
  receiver.close();
  const auto refused = sender.send_now(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, 5);
  { auto gone = std::move(sender); }
  EXPECT_TRUE(receiver.ended());
}

}  // namespace
}  // namespace qvr::platform
