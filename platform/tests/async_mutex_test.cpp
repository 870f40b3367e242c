/*
 * Checks that the mutex passes from holder to waiter in asking order, and that a waiter which goes
 * away does not keep it. Each `take` coroutine stores its guard in a slot of `held`, so resetting
 * that slot is how a test releases the mutex. The test then runs the context with `settle`, which
 * lets the next waiter resume and add its number to `order`.
 */
#include "platform/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
namespace {

using tabrix::store::test::settle;

// Takes the mutex, notes its number and keeps the mutex in `held` until the test drops it.
asio::awaitable<void> take(AsyncMutex& mutex, int number, std::vector<int>& order,
                           std::optional<AsyncMutexGuard>& held) {
  auto guard = co_await mutex.lock();
  order.push_back(number);
  held.emplace(std::move(guard));
}

TEST(AsyncMutex, ServesWaitersInTheOrderTheyAskedAndNoNewcomerOvertakes) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  std::vector<std::optional<AsyncMutexGuard>> held(4);
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, take(mutex, i, order, held[i]), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0}));
  for (int i = 0; i < 3; ++i) {
    // Tried while slot i still owns the mutex and later waiters are queued. After the reset one
    // more waiter has run: for i = 0, `order` grows from {0} to two entries.
    EXPECT_FALSE(mutex.try_lock().owns_lock()) << "a newcomer overtook waiter " << i + 1;
    held[i].reset();
    settle(io);
    EXPECT_EQ(order.size(), static_cast<std::size_t>(i + 2));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  held[3].reset();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, AnAbandonedWaiterNeverStrandsTheMutex) {
  struct Case {
    const char* name;
    bool granted_before_abandoned;  // the holder let go before the waiter's frame went away
  };
  for (const Case& c : {Case{"cancelled while queued", false}, Case{"destroyed after being handed the mutex", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<int> order;
    std::vector<std::optional<AsyncMutexGuard>> held(3);
    asio::co_spawn(io, take(mutex, 0, order, held[0]), asio::detached);
    settle(io);
    asio::cancellation_signal cancel;
    // Waiter 1 gets a context of its own so that its frame can be destroyed without touching
    // waiters 0 and 2.
    auto doomed_io = std::make_unique<asio::io_context>();
    if (c.granted_before_abandoned) {
      asio::co_spawn(*doomed_io, take(mutex, 1, order, held[1]), asio::detached);
      settle(*doomed_io);
    } else {
      asio::co_spawn(io, take(mutex, 1, order, held[1]),
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      settle(io);
    }
    asio::co_spawn(io, take(mutex, 2, order, held[2]), asio::detached);
    settle(io);
    if (c.granted_before_abandoned) {
      // `doomed_io` is not run again after this release, so waiter 1 cannot resume and its number
      // stays out of `order`.
      held[0].reset();
      doomed_io.reset();  // waiter 1 is destroyed holding the grant it never saw
    } else {
      cancel.emit(asio::cancellation_type::terminal);
      // The cancellation is carried through before the holder lets go, so the release finds waiter
      // 1 already cancelled.
      settle(io);
      held[0].reset();
    }
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    held[2].reset();
    EXPECT_TRUE(mutex.try_lock().owns_lock());
  }
}

}  // namespace
}  // namespace qvr::platform
