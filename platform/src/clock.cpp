#include "platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace qvr::platform {
namespace {

class RealClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<bool> wait_until(time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) co_return false;
    if (now() >= deadline) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    auto waker = make_waker(executor);
    // The timer leaves its signal on the waker; when the stop comes first, the timer goes with
    // this frame and its cancelled wait signals a waker nobody reads any more.
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([waker](const boost::system::error_code&) { signal(*waker); });
    co_return co_await wait_for_signal(waker, stop) && !stop.stop_requested();
  }
};

}  // namespace

Clock::~Clock() = default;

asio::awaitable<bool> Clock::wait_for(duration d, std::stop_token stop) {
  co_return co_await wait_until(now() + d, std::move(stop));
}

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<bool> ManualClock::wait_until(time_point deadline, std::stop_token stop) {
  if (stop.stop_requested()) co_return false;
  if (now() >= deadline) co_return true;
  auto waker = make_waker(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back({deadline, waker});
  }
  // Leaves the list however the wait ends, so that `waiting` counts only parked waits.
  struct Leave {
    ManualClock& clock;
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

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (const Waiter& w : waiters_)
      if (w.deadline <= now_) due.push_back(w.waker);
  }
  for (const auto& waker : due) signal(*waker);
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace qvr::platform
