/*
 * Gives coroutines a clock to wait on, in a real form built on the system's clocks and asio
 * timers, and in a manual form whose time moves only when told to. A wait parks on a waker and
 * yields true once the deadline is reached, or false when the stop comes first. Sleeping on or
 * advancing the manual clock moves both of its times under one mutex and then signals the wakers
 * whose deadline has come.
 */
#include "platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <thread>
#include <utility>

namespace qvr::platform {
namespace {

class RealClock final : public Clock {
 public:
  [[nodiscard]] wall_time_point wall_now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }

  asio::awaitable<bool> wait_until(time_point deadline, std::stop_token stop) const override {
    if (stop.stop_requested()) co_return false;
    if (now() >= deadline) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    auto waker = make_waker(executor);
    // The timer leaves its signal on the waker; when the stop comes first, the timer goes with
    // this frame and its cancelled wait signals a waker nobody reads any more.
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([waker](const boost::system::error_code&) { signal(*waker); });
    // The stop is asked for once more after the signal, so a timer and a stop that arrive together
    // count as stopped.
    co_return co_await wait_for_signal(waker, stop) && !stop.stop_requested();
  }
};

}  // namespace

Clock::~Clock() = default;

asio::awaitable<bool> Clock::wait_for(duration d, std::stop_token stop) const {
  co_return co_await wait_until(now() + d, std::move(stop));
}

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::uint64_t unix_millis(Clock::wall_time_point t) noexcept {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before 1970 gives 0, since a negative count cast to unsigned would become a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ManualClock::ManualClock(wall_time_point wall) : wall_(wall) {}

ManualClock::wall_time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<bool> ManualClock::wait_until(time_point deadline, std::stop_token stop) const {
  if (stop.stop_requested()) co_return false;
  if (now() >= deadline) co_return true;
  auto waker = make_waker(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    // Time may move between the check above and this line, when nobody is listed to be signalled.
    // The loop below reads now() again before it parks, and so catches that.
    waiters_.push_back({deadline, waker});
  }
  // Leaves the list however the wait ends, so that `waiting` counts only parked waits.
  struct Leave {
    const ManualClock& clock;
    const std::shared_ptr<Waker>& waker;
    ~Leave() {
      std::lock_guard lock(clock.mutex_);
      std::erase_if(clock.waiters_, [&](const Waiter& w) { return w.waker == waker; });
    }
  } leave{*this, waker};
  while (now() < deadline) {
    if (stop.stop_requested() || !co_await wait_for_signal(waker, stop)) co_return false;
  }
  co_return true;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) const { move_on(d, true); }

void ManualClock::advance(duration d) { move_on(d, false); }

void ManualClock::set_wall(wall_time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::move_on(std::chrono::nanoseconds d, bool sleep) const {
  // The due wakers are copied out and signalled after the lock is released, because a woken wait
  // needs the same mutex for now() and Leave. The shared pointers keep each waker alive even if
  // its wait has left the list by then.
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(mutex_);
    if (sleep) sleeps_.push_back(d);
    wall_ += std::chrono::duration_cast<wall_time_point::duration>(d);
    now_ += std::chrono::duration_cast<duration>(d);
    for (const Waiter& w : waiters_)
      if (w.deadline <= now_) due.push_back(w.waker);
  }
  for (const auto& waker : due) signal(*waker);
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace qvr::platform
