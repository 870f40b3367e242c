// The one-thread context: every step it is given runs on its one thread, and the object may go
// from that thread (its owner's last holder being a step there) as well as from another.

#include "platform/serial_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace qvr::platform {
namespace {

TEST(SerialContextTest, RunsEveryStepOnItsOneThreadAndMayBeDroppedThereOrElsewhere) {
  auto context = std::make_shared<SerialContext>();
  std::set<std::thread::id> threads;
  std::promise<void> ran;
  constexpr int kSteps = 200;
  for (int i = 0; i < kSteps; ++i) {
    boost::asio::post(context->executor(), [&, i] {
      threads.insert(std::this_thread::get_id());
      if (i == kSteps - 1) ran.set_value();
    });
  }
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());

  // Its last holder goes on its own thread: the step returns and the thread ends by itself.
  std::promise<void> dropped;
  auto* raw = context.get();
  boost::asio::post(raw->executor(), [held = std::move(context), &dropped]() mutable {
    held.reset();
    dropped.set_value();
  });
  EXPECT_EQ(dropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Dropped from another thread while a step runs and another waits: it stops, joins once the
  // running step returns, and leaves the waiting one unrun.
  std::atomic<bool> late_ran{false};
  std::promise<void> busy;
  std::promise<void> release;
  std::thread releaser;
  {
    SerialContext other;
    boost::asio::post(other.executor(), [&] {
      busy.set_value();
      release.get_future().wait();
    });
    busy.get_future().wait();
    boost::asio::post(other.executor(), [&] { late_ran = true; });
    releaser = std::thread([&] { release.set_value(); });
  }
  releaser.join();
  EXPECT_FALSE(late_ran.load());
}

}  // namespace
}  // namespace qvr::platform
