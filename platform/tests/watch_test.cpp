// The watch channel: receivers see the latest value only, wake on a change, and learn when the
// sender is gone.
#include "platform/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvr::platform {
namespace {

TEST(Watch, AReceiverSeesTheLatestValueNotTheHistory) {
  asio::io_context io;
  WatchSender<std::string> sender("start");
  auto receiver = sender.subscribe(io.get_executor());
  EXPECT_FALSE(receiver.has_changed()) << "the value at subscription counts as seen";
  EXPECT_EQ(receiver.value(), "start");
  sender.send("one");
  sender.send("two");
  auto copy = receiver;  // has seen what the original has
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(receiver.value(), "two");
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "each receiver keeps its own mark";
}

TEST(Watch, ChangedWakesOnASendAndEndsWhenTheSenderGoes) {
  asio::io_context io;
  auto sender = std::make_unique<WatchSender<bool>>(false);
  auto receiver = sender->subscribe(io.get_executor());
  std::vector<std::pair<bool, bool>> seen;  // (what changed() gave, the value then)
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          const bool changed = co_await receiver.changed();
          seen.emplace_back(changed, receiver.value());
        }
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  std::thread([&] { sender->send(true); }).join();
  io.restart();
  io.poll();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(true, true));
  sender.reset();
  io.restart();
  io.poll();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(false, true)) << "the last value stays readable";
}

TEST(Watch, ASenderAssignedOverEndsTheWaitsOnItsOldChannel) {
  asio::io_context io;
  WatchSender<int> sender(0);
  auto receiver = sender.subscribe(io.get_executor());
  std::optional<bool> changed;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { changed = co_await receiver.changed(); }, asio::detached);
  io.poll();
  EXPECT_FALSE(changed);
  sender = WatchSender<int>(5);
  io.restart();
  io.poll();
  EXPECT_EQ(changed, false) << "the old channel is closed";
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(sender.subscribe(io.get_executor()).closed());
  EXPECT_EQ(sender.value(), 5);
}

TEST(Watch, AStopEndsAWaitWithoutAChange) {
  asio::io_context io;
  WatchSender<int> sender(0);
  auto receiver = sender.subscribe(io.get_executor());
  std::stop_source stop;
  std::optional<bool> changed;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { changed = co_await receiver.changed(stop.get_token()); },
      asio::detached);
  io.poll();
  EXPECT_FALSE(changed);
  stop.request_stop();
  io.restart();
  io.poll();
  EXPECT_EQ(changed, false);
}

}  // namespace
}  // namespace qvr::platform
