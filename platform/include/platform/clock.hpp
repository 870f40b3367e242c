#pragma once
// The one clock of the program: wall time (stamps, the age of a lock or lease), monotonic time
// (deadlines, timers, tickers), asynchronous waits and blocking sleeps. Everything that reads the
// time or waits is handed a clock rather than asking the machine, so that tests run hours of
// timers, lock ages and retry pauses in no time on a `ManualClock` they move themselves.
//
// Every asynchronous wait takes a stop signal and ends early when a stop is requested, so a task
// that waits can always be shut down.
//
// Both clocks are safe to share between threads and tasks; a wait resumes on its own coroutine's
// executor.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock();

  /// The wall clock: what stamps and ages are written in. It may be stepped, so never a deadline.
  [[nodiscard]] virtual wall_time_point wall_now() const = 0;
  /// The monotonic clock: what deadlines and waits are measured by.
  [[nodiscard]] virtual time_point now() const = 0;

  /// Blocks the calling thread for `d` (a manual clock moves on instead): for blocking code such
  /// as file operations on the blocking pool; a coroutine waits instead.
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;

  /// Waits until the clock reads `deadline` or later and gives true; at once, without suspending,
  /// when it does already. False when `stop` was requested or the wait was cancelled (asio
  /// cancellation) first.
  [[nodiscard]] virtual asio::awaitable<bool> wait_until(time_point deadline, std::stop_token stop = {}) const = 0;

  /// `wait_until(now() + d, stop)`.
  [[nodiscard]] asio::awaitable<bool> wait_for(duration d, std::stop_token stop = {}) const;
};

/// The machine's clocks, with Asio timers; one for the whole program.
[[nodiscard]] std::shared_ptr<Clock> real_clock();

/// Milliseconds since 1970-01-01 00:00 UTC; 0 for an instant before 1970.
[[nodiscard]] std::uint64_t unix_millis(Clock::wall_time_point t) noexcept;

/// A clock for tests: time stands still until `advance` or a sleep moves it; both move the wall
/// and the monotonic clock together and wake every wait whose deadline they reach. Every sleep is
/// recorded. The monotonic clock starts at the steady clock's epoch.
class ManualClock final : public Clock {
 public:
  /// Starts at the system clock's epoch on the wall clock.
  ManualClock() = default;
  /// Starts at `wall` on the wall clock.
  explicit ManualClock(wall_time_point wall);

  [[nodiscard]] wall_time_point wall_now() const override;
  [[nodiscard]] time_point now() const override;
  /// Moves both clocks forward by `d` at once, as `advance` does, and records the sleep.
  void sleep_for(std::chrono::nanoseconds d) const override;
  [[nodiscard]] asio::awaitable<bool> wait_until(time_point deadline, std::stop_token stop = {}) const override;

  /// Moves both clocks forward by `d` and wakes the waits it makes due. They resume when their
  /// executors next run.
  void advance(duration d);
  /// Sets the wall clock alone (a clock that is stepped, as a machine's can be); wakes nothing.
  void set_wall(wall_time_point wall);
  /// How many waits are parked on the clock: what a test looks at to know that a task has reached
  /// its wait before it advances the time.
  [[nodiscard]] std::size_t waiting() const;
  /// The durations of every sleep so far, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  struct Waiter {
    time_point deadline;
    std::shared_ptr<Waker> waker;
  };
  void move_on(std::chrono::nanoseconds d, bool sleep) const;

  mutable std::mutex mutex_;
  mutable wall_time_point wall_{};
  mutable time_point now_{};
  mutable std::vector<Waiter> waiters_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace qvr::platform
