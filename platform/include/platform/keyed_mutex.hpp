#pragma once
// One FIFO asynchronous mutex per key (a workspace id, say): callers of the same key are served
// one at a time in the order in which they asked, callers of different keys never wait for each
// other. A key's mutex is made on its first use and dropped as soon as nobody holds it or waits
// for it, so the map holds only the keys in use, however many keys pass through.
//
// Safe to share across threads and executors; a waiter wakes on its own coroutine's executor.
// Guards and waits keep the map's state alive, so the `KeyedAsyncMutex` may go first.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/async_mutex.hpp"

namespace qvr::platform {

namespace detail {
struct KeyedMutexState;
struct KeyedMutexEntry;

// One caller's interest in a key's entry: the entry lives while any caller has one.
class KeyedMutexUse {
 public:
  KeyedMutexUse(std::shared_ptr<KeyedMutexState> state, std::uint64_t key);
  KeyedMutexUse(KeyedMutexUse&& other) noexcept = default;
  KeyedMutexUse& operator=(KeyedMutexUse&& other) noexcept;
  KeyedMutexUse(const KeyedMutexUse&) = delete;
  KeyedMutexUse& operator=(const KeyedMutexUse&) = delete;
  ~KeyedMutexUse() { leave(); }

  void leave() noexcept;
  [[nodiscard]] AsyncMutex& mutex() const;

 private:
  std::shared_ptr<KeyedMutexState> state_;
  std::shared_ptr<KeyedMutexEntry> entry_;
  std::uint64_t key_ = 0;
};
}  // namespace detail

/// Holding one key's mutex; unlocks when dropped. Move-only.
class KeyedMutexGuard {
 public:
  KeyedMutexGuard(detail::KeyedMutexUse use, AsyncMutexGuard guard) noexcept
      : use_(std::move(use)), guard_(std::move(guard)) {}
  KeyedMutexGuard(KeyedMutexGuard&&) noexcept = default;
  KeyedMutexGuard& operator=(KeyedMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      use_ = std::move(other.use_);
      guard_ = std::move(other.guard_);
    }
    return *this;
  }
  KeyedMutexGuard(const KeyedMutexGuard&) = delete;
  KeyedMutexGuard& operator=(const KeyedMutexGuard&) = delete;

  /// Gives the key's mutex up early; later calls do nothing.
  void unlock() noexcept {
    guard_.unlock();
    use_.leave();
  }
  [[nodiscard]] bool owns_lock() const noexcept { return guard_.owns_lock(); }

 private:
  // Declared first so that it is dropped last: the mutex is unlocked before the entry may go.
  detail::KeyedMutexUse use_;
  AsyncMutexGuard guard_;
};

class KeyedAsyncMutex {
 public:
  KeyedAsyncMutex();

  /// Waits until this caller holds `key`'s mutex, behind every caller of that key that asked
  /// earlier. An asio cancellation while waiting throws (as `AsyncMutex::lock` does) and leaves
  /// the queue.
  [[nodiscard]] asio::awaitable<KeyedMutexGuard> lock(std::uint64_t key);

  /// How many keys have a mutex right now: those held or waited for.
  [[nodiscard]] std::size_t size() const;

 private:
  std::shared_ptr<detail::KeyedMutexState> state_;
};

}  // namespace qvr::platform
