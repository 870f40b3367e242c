#pragma once
// A FIFO asynchronous mutex: one holder at a time, waiters served in the order in which they
// asked. Unlocking hands the mutex straight to the first waiter, so a newcomer can never overtake
// the queue. A waiter whose coroutine is destroyed while it waits leaves the queue; if the mutex
// had already been handed to it, it passes it on at once, so an abandoned waiter never strands the
// mutex.
//
// Safe to share across threads and executors; a waiter wakes on its own coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace qvr::platform {

namespace asio = boost::asio;

namespace detail {
struct AsyncMutexState;
}

/// Holding the mutex; unlocks when dropped. Move-only.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> state) noexcept : state_(std::move(state)) {}
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  /// Gives the mutex up early; later calls do nothing.
  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();

  /// Waits until this caller holds the mutex, behind every caller that asked earlier.
  [[nodiscard]] asio::awaitable<AsyncMutexGuard> lock();
  /// The mutex when it is free and nobody waits; an empty guard otherwise.
  [[nodiscard]] AsyncMutexGuard try_lock();

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace qvr::platform
