// The bounded queue: senders wait while it is full and go on as the receiver reads, values arrive
// in order, a gone receiver hands back the value of every send, also of one waiting for room, and
// the queue ends once every sender is gone. A sender making values on demand waits until the
// receiver asks; one that cannot wait appends past the capacity. A sender on a pool thread blocks
// while the queue is full and gives up once the receiver is gone.
#include "platform/bounded_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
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

TEST(BoundedChannel, ClosedWaitsForTheReceiverToGoNotForItsReads) {
  struct Case {
    const char* what;
    bool drop;  // the receiver goes; else the wait is stopped
    std::optional<bool> closed;
  };
  for (const Case c : {Case{"the receiver dropped", true, true}, Case{"the wait stopped", false, false}}) {
    asio::io_context io;
    auto [sender, receiver] = make_bounded<int>(io.get_executor(), 2);
    std::optional<BoundedReceiver<int>> held(std::move(receiver));
    std::stop_source stop;
    std::optional<bool> closed;
    asio::co_spawn(io, [&, s = sender]() -> asio::awaitable<void> { closed = co_await s.closed(stop.get_token()); },
                   asio::detached);
    settle(io);
    // Values sent and taken do not end the wait.
    EXPECT_TRUE(sender.send_now(1));
    EXPECT_EQ(held->try_recv(), 1);
    settle(io);
    EXPECT_EQ(closed, std::nullopt) << c.what;
    if (c.drop) held.reset();
    else stop.request_stop();
    settle(io);
    EXPECT_EQ(closed, c.closed) << c.what;
  }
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

TEST(BoundedChannel, TrySendSomeTakesWhatFitsWhileThereIsAReceiver) {
  asio::io_context io;
  auto [sender, receiver] = make_bounded<std::string>(io.get_executor(), 3);
  std::vector<std::string> values{"a", "b"};
  EXPECT_EQ(sender.try_send_some(values), 2u);
  values = {"c", "d", "e"};
  EXPECT_EQ(sender.try_send_some(values), 1u);
  EXPECT_EQ(values, (std::vector<std::string>{"", "d", "e"}));
  EXPECT_EQ(sender.try_send_some(std::span(values).subspan(1)), 0u);
  EXPECT_EQ(run_on(io, receiver.recv()), "a");
  EXPECT_EQ(run_on(io, receiver.recv()), "b");
  EXPECT_EQ(run_on(io, receiver.recv()), "c");
  // A receiver waiting on the empty queue wakes up as `send` would wake it.
  std::vector<std::string> woken;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i)
      if (auto value = co_await receiver.recv()) woken.push_back(std::move(*value));
  }, asio::detached);
  settle(io);
  EXPECT_EQ(sender.try_send_some(std::span(values).subspan(1)), 2u);
  settle(io);
  EXPECT_EQ(woken, (std::vector<std::string>{"d", "e"}));
  receiver.close();
  values = {"f"};
  EXPECT_EQ(sender.try_send_some(values), 0u);
  EXPECT_EQ(values, (std::vector<std::string>{"f"}));
}

// Values come out oldest first, at most the number asked for, appended behind what `out` held; the
// room they free lets a waiting sender go on.
TEST(BoundedChannel, TryRecvSomeTakesTheOldestUpToTheMostAndWakesAWaitingSender) {
  asio::io_context io;
  auto [sender, receiver] = make_bounded<int>(io.get_executor(), 3);
  std::vector<int> sent;
  asio::co_spawn(io, [&, s = std::move(sender)]() -> asio::awaitable<void> {
    for (int i = 0; i < 7; ++i) {
      if (!co_await s.send(i)) co_return;
      sent.push_back(i);
    }
  }, asio::detached);
  settle(io);
  EXPECT_EQ(sent.size(), 3u);
  std::vector<int> out{-1};
  EXPECT_EQ(receiver.try_recv_some(out, 2), 2u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1}));
  settle(io);
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(receiver.try_recv_some(out, 100), 3u);
  settle(io);
  EXPECT_EQ(receiver.try_recv_some(out, 0), 0u);
  EXPECT_EQ(receiver.try_recv_some(out, 100), 2u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6}));
  settle(io);
  EXPECT_EQ(receiver.try_recv_some(out, 100), 0u);
  EXPECT_TRUE(receiver.ended());
}

// The pool thread may run ahead of the reader by the capacity and no more: each value read finds
// the sender at most `capacity` values further on.
TEST(BoundedChannel, AFullQueueHoldsASenderOnAPoolThread) {
  asio::io_context io;
  BlockingPool pool(1);
  constexpr std::size_t kCapacity = 3;
  constexpr int kValues = 200;
  auto [sender, receiver] = make_bounded<int>(io.get_executor(), kCapacity);
  std::atomic<int> sent = 0;
  asio::co_spawn(io, pool.run([&, s = std::move(sender)] {
    for (int i = 0; i < kValues; ++i) {
      if (!s.send_blocking(i)) return;
      sent.fetch_add(1);
    }
  }), asio::detached);
  int read = 0;
  while (auto value = run_on(io, receiver.recv())) {
    EXPECT_EQ(*value, read);
    ++read;
    EXPECT_LE(sent.load(), read + static_cast<int>(kCapacity));
  }
  EXPECT_EQ(read, kValues);
}

// A blocked sender hands its value back when the receiver goes, and so does every later send.
TEST(BoundedChannel, ABlockingSendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  BlockingPool pool(1);
  auto [sender, receiver] = make_bounded<std::string>(io.get_executor(), 1);
  ASSERT_TRUE(sender.send_blocking("a"));
  std::optional<std::string> handed_back;
  bool done = false;
  asio::co_spawn(io, [&, s = sender]() -> asio::awaitable<void> {
    auto waited = co_await pool.run([&s] { return s.send_blocking("b"); });
    if (waited && !*waited) handed_back = std::move(waited->error().value);
    done = true;
  }, asio::detached);
  settle(io);
  { auto gone = std::move(receiver); }
  io.restart();
  while (!done) ASSERT_GT(io.run_one_for(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(handed_back, "b");
  const auto later = sender.send_blocking("c");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().value, "c");
}

TEST(BoundedChannel, DroppingTheLastBlockingSenderEndsTheReceiver) {
  asio::io_context io;
  BlockingPool pool(2);
  auto [sender, receiver] = make_bounded<int>(io.get_executor(), 1);
  for (int from = 0; from < 2; ++from) {
    asio::co_spawn(io, pool.run([from, s = sender] {
      for (int i = 0; i < 3; ++i) (void)s.send_blocking(from * 10 + i);
    }), asio::detached);
  }
  { auto gone = std::move(sender); }
  std::vector<int> read;
  while (auto value = run_on(io, receiver.recv())) read.push_back(*value);
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<int>{0, 1, 2, 10, 11, 12}));
  EXPECT_TRUE(receiver.ended());
}

}  // namespace
}  // namespace qvr::platform
