/*
 * Gives out due times one period apart, the first being the moment of construction, or nothing
 * when the clock's wait reports false.
 */
#include "platform/ticker.hpp"

#include <algorithm>
#include <utility>

namespace qvr::platform {

Ticker::Ticker(std::shared_ptr<Clock> clock, Clock::duration period)
    : clock_(std::move(clock)),
      period_(std::max<Clock::duration>(period, std::chrono::milliseconds(1))),
      next_(clock_->now()) {}

asio::awaitable<std::optional<Clock::time_point>> Ticker::tick(std::stop_token stop) {
  if (!co_await clock_->wait_until(next_, std::move(stop))) co_return std::nullopt;
  const Clock::time_point due = next_;
  // Counting from the due time rather than from now keeps a late tick from shifting those after
  // it.
  next_ += period_;
  co_return due;
}

}  // namespace qvr::platform
