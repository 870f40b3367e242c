#pragma once
// The one clock that asynchronous waits read: timers, deadlines and tickers ask it for the time and
// wait on it, never on the machine's clock directly, so that tests run hours of timers in no time
// on a `ManualClock` that they advance themselves.
//
// Time is monotonic (std::chrono::steady_clock's time points); wall-clock stamps are not this
// clock's business. Every wait takes a stop signal and ends early when a stop is requested, so a
// task that waits can always be shut down.
//
// Both clocks are safe to share between threads and tasks; a wait resumes on its own coroutine's
// executor.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/waker.hpp"

namespace qvr::platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock();

  [[nodiscard]] virtual time_point now() const = 0;

  /// Waits until the clock reads `deadline` or later and gives true; at once, without suspending,
  /// when it does already. False when `stop` was requested or the wait was cancelled (asio
  /// cancellation) first.
  [[nodiscard]] virtual asio::awaitable<bool> wait_until(time_point deadline, std::stop_token stop = {}) = 0;

  /// `wait_until(now() + d, stop)`.
  [[nodiscard]] asio::awaitable<bool> wait_for(duration d, std::stop_token stop = {});
};

/// The machine's monotonic clock, with Asio timers; one for the whole program.
[[nodiscard]] std::shared_ptr<Clock> real_clock();

/// A clock for tests: time stands still until `advance` moves it, which wakes every wait whose
/// deadline it reaches. Starts at the steady clock's epoch.
class ManualClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override;
  [[nodiscard]] asio::awaitable<bool> wait_until(time_point deadline, std::stop_token stop = {}) override;

  /// Moves the time forward by `d` and wakes the waits it makes due. They resume when their
  /// executors next run.
  void advance(duration d);
  /// How many waits are parked on the clock: what a test looks at to know that a task has reached
  /// its wait before it advances the time.
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct Waiter {
    time_point deadline;
    std::shared_ptr<Waker> waker;
  };
  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<Waiter> waiters_;
};

}  // namespace qvr::platform
