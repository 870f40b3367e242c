// The keyed mutex: FIFO within a key, independent across keys, and a key's entry gone once nobody
// holds or waits for it, whether its waiters were served or left.
#include "platform/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
namespace keyed_mutex_test {

using tabrix::store::test::settle;

// Notes `name` once the key is granted, so `order` records the order of grants. The guard moves
// into the caller's slot, which keeps the key held after this coroutine ends.
asio::awaitable<void> take_key(KeyedAsyncMutex& mutex, std::uint64_t key, std::string name,
                               std::vector<std::string>& order, std::optional<KeyedMutexGuard>& held) {
  auto guard = co_await mutex.lock(key);
  order.push_back(std::move(name));
  held.emplace(std::move(guard));
}

TEST(KeyedAsyncMutex, ServesEachKeyInArrivalOrderAndKeysApartIndependently) {
  asio::io_context io;
  KeyedAsyncMutex mutex;
  std::vector<std::string> order;
  // Sized up front because the coroutines keep references to the elements, which growth would
  // invalidate.
  std::vector<std::optional<KeyedMutexGuard>> held(5);
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, take_key(mutex, 7, "7/" + std::to_string(i), order, held[i]), asio::detached);
  asio::co_spawn(io, take_key(mutex, 8, "8/0", order, held[4]), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"7/0", "8/0"})) << "key 8 waited for key 7";
  // One entry per key, not per user: four coroutines share key 7's.
  EXPECT_EQ(mutex.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    held[i].reset();
    // The next waiter must resume and store its guard in held[i + 1] before the next round resets
    // that slot.
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"7/0", "8/0", "7/1", "7/2", "7/3"}));
  held[3].reset();
  held[4].reset();
  // No settle comes before this check: the entry goes within the release itself.
  EXPECT_EQ(mutex.size(), 0u);
}

TEST(KeyedAsyncMutex, AKeysEntryGoesOnceNobodyHoldsOrWaitsForIt) {
  asio::io_context io;
  KeyedAsyncMutex mutex;
  std::vector<std::string> order;
  std::vector<std::optional<KeyedMutexGuard>> held(3);
  asio::cancellation_signal cancel;
  asio::co_spawn(io, take_key(mutex, 1, "holder", order, held[0]), asio::detached);
  asio::co_spawn(io, take_key(mutex, 1, "leaver", order, held[1]),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Lets the leaver queue up behind the holder first, so that the cancellation reaches it while it
  // waits.
  settle(io);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(mutex.size(), 1u) << "the holder still has key 1";
  // Releases the key while held[0] still contains the guard object, so the entry's removal does
  // not depend on the guard's destruction.
  held[0]->unlock();
  EXPECT_EQ(mutex.size(), 0u) << "a waiter that left kept its key's entry";
  // A key used again gets a fresh entry, free at once.
  asio::co_spawn(io, take_key(mutex, 1, "again", order, held[2]), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "again"}));
  held[2].reset();
  EXPECT_EQ(mutex.size(), 0u);
}

}  // namespace keyed_mutex_test
}  // namespace qvr::platform
