#pragma once
// A FIFO counting semaphore: a pool of permits that waiters take one or many at a time, served
// strictly in the order in which they asked. A waiter that asks for many permits at the head of
// the queue holds back everyone behind it, even those whose smaller asks the pool could serve:
// a large ask is never starved by a stream of small ones.
//
// A wait may carry a deadline on the platform clock and a stop signal. A waiter that leaves the
// queue before it is served (its deadline passed, a stop was requested, its wait was cancelled
// through asio, or its coroutine was destroyed) gives its place back: the waiters behind it move
// up and are served at once if the pool now has room for them. Permits that were handed to a
// waiter which then went away return to the pool, so an abandoned waiter never strands them.
//
// Permits return when the `SemaphorePermit` holding them is dropped. Closing the semaphore ends
// every wait with nothing and refuses every later ask; permits already held stay valid.
//
// Safe to share across threads and executors; a waiter wakes on its own coroutine's executor.
// The state lives as long as the longest of the semaphore, its permits and its waits.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/clock.hpp"

namespace qvr::platform {

namespace detail {
struct SemaphoreState;
}

/// Holding some permits of a semaphore; gives them back when dropped. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
      : state_(std::move(state)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  /// Gives the permits back now; later calls do nothing.
  void release() noexcept;
  /// How many permits this holds (0 once released).
  [[nodiscard]] std::size_t count() const noexcept { return state_ ? count_ : 0; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  /// A pool of `permits` permits, all free.
  explicit Semaphore(std::size_t permits);

  /// Waits until this caller holds `count` permits at once, behind every caller that asked
  /// earlier. Nothing when a stop is requested or the semaphore is closed first, or at once when
  /// `count` exceeds the pool's size (no wait could end). A `count` of 0 is an empty permit at
  /// once. Throws nothing; an asio cancellation ends the wait with nothing.
  [[nodiscard]] asio::awaitable<std::optional<SemaphorePermit>> acquire(std::size_t count,
                                                                      std::stop_token stop = {});

  /// `acquire`, ending with nothing when `clock` reaches `deadline` first. `clock` must outlive
  /// the wait.
  [[nodiscard]] asio::awaitable<std::optional<SemaphorePermit>> acquire_until(std::size_t count, Clock& clock,
                                                                            Clock::time_point deadline,
                                                                            std::stop_token stop = {});

  /// `count` permits when they are free and nobody waits; nothing otherwise. Never waits.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire(std::size_t count);

  /// Ends every wait with nothing and refuses every later ask.
  void close();

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  /// Permits free right now.
  [[nodiscard]] std::size_t available() const;
  /// Callers queued for permits right now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  asio::awaitable<std::optional<SemaphorePermit>> wait(std::size_t count, Clock* clock, Clock::time_point deadline,
                                                       std::stop_token stop);

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t capacity_;
};

}  // namespace qvr::platform
