#pragma once
// A periodic ticker on the platform clock: the first tick is due at once, each later one a period
// after the one before it (not after the moment its handler ended). A tick that falls due while
// its task is busy is not dropped: once the task asks again, the missed ticks fire one after
// another without waiting, and then the spacing returns to the period. Refresh loops use it, so
// that a slow reload neither skips nor drifts its schedule.
//
// A ticker belongs to one task.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stop_token>

#include "platform/clock.hpp"

namespace qvr::platform {

class Ticker {
 public:
  /// Ticks at now, now + period, now + 2 × period, … on `clock`. A period below one millisecond
  /// is taken as one millisecond, so that a ticker never spins.
  Ticker(std::shared_ptr<Clock> clock, Clock::duration period);

  /// Waits for the next tick and gives the instant it was due; nothing when `stop` was requested
  /// (or the wait cancelled) first.
  [[nodiscard]] asio::awaitable<std::optional<Clock::time_point>> tick(std::stop_token stop = {});

  [[nodiscard]] Clock::duration period() const noexcept { return period_; }

 private:
  std::shared_ptr<Clock> clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace qvr::platform
