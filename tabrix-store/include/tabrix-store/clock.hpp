#pragma once
// The clocks of the store: the wall clock (stamps in lock files, the age of a lock), the monotonic
// clock (deadlines of waits) and sleeping. Passed in, so that the lock, lease and stale-time rules are
// tested without waiting.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tabrix::store {

class Clock {
 public:
  virtual ~Clock();
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  /// Blocks the calling thread for `d` (a manual clock advances instead).
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

/// The machine's clocks; shared, lives for the whole program.
[[nodiscard]] std::shared_ptr<const Clock> real_clock();

/// Milliseconds since 1970-01-01 00:00 UTC; 0 for an instant before 1970.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point t) noexcept;

/// A clock for tests: time stands still until advanced, and every sleep advances both clocks by
/// its duration at once (and is recorded). Safe across threads.
class ManualClock final : public Clock {
 public:
  /// Starts at `wall` on the wall clock.
  explicit ManualClock(std::chrono::system_clock::time_point wall);

  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;

  /// Moves both clocks forward by `d`.
  void advance(std::chrono::nanoseconds d);
  /// Sets the wall clock alone (a clock that is stepped, as a machine's can be).
  void set_wall(std::chrono::system_clock::time_point wall);
  /// The durations of every sleep so far, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::chrono::steady_clock::time_point monotonic_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace tabrix::store
