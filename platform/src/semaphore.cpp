#include "platform/semaphore.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/deadline.hpp"

namespace qvr::platform {

namespace detail {

struct SemaphoreWaiter {
  std::size_t count = 0;
  std::shared_ptr<Waker> waker;
  bool granted = false;  // guarded by the state's mutex
};

struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  std::deque<std::shared_ptr<SemaphoreWaiter>> waiters;

  // Serves the queue from its head while the head fits; the caller holds `mutex` and signals the
  // returned wakers once it has let go of it.
  [[nodiscard]] std::vector<std::shared_ptr<Waker>> serve_head() {
    std::vector<std::shared_ptr<Waker>> woken;
    while (!waiters.empty() && waiters.front()->count <= available) {
      SemaphoreWaiter& head = *waiters.front();
      available -= head.count;
      head.granted = true;
      woken.push_back(head.waker);
      waiters.pop_front();
    }
    return woken;
  }

  void give_back(std::size_t count) {
    std::vector<std::shared_ptr<Waker>> woken;
    {
      std::lock_guard lock(mutex);
      available += count;
      woken = serve_head();
    }
    for (const auto& waker : woken) signal(*waker);
  }
};

namespace {

// Lives in the waiting coroutine's frame: however the wait ends without taking its permits, the
// waiter leaves the queue (letting those behind it move up) or returns permits granted meanwhile.
struct SemaphoreTicket {
  std::shared_ptr<SemaphoreState> state;
  std::shared_ptr<SemaphoreWaiter> waiter;
  bool taken = false;

  ~SemaphoreTicket() {
    if (taken || !waiter) return;
    std::vector<std::shared_ptr<Waker>> woken;
    {
      std::lock_guard lock(state->mutex);
      if (waiter->granted) {
        state->available += waiter->count;
      } else {
        std::erase(state->waiters, waiter);
      }
      woken = state->serve_head();
    }
    for (const auto& waker : woken) signal(*waker);
  }
};

}  // namespace
}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (!state_) return;
  auto state = std::move(state_);
  if (count_ > 0) state->give_back(count_);
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()), capacity_(permits) {
  state_->available = permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) {
  if (count > capacity_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->available < count) return std::nullopt;
  state_->available -= count;
  return SemaphorePermit(state_, count);
}

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire(std::size_t count, std::stop_token stop) {
  return wait(count, nullptr, {}, std::move(stop));
}

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire_until(std::size_t count, Clock& clock,
                                                                       Clock::time_point deadline,
                                                                       std::stop_token stop) {
  return wait(count, &clock, deadline, std::move(stop));
}

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::wait(std::size_t count, Clock* clock,
                                                                Clock::time_point deadline, std::stop_token stop) {
  auto state = state_;
  if (count > capacity_ || stop.stop_requested()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  detail::SemaphoreTicket ticket{state, nullptr};
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::nullopt;
    if (state->waiters.empty() && state->available >= count) {
      state->available -= count;
      co_return SemaphorePermit(state, count);
    }
    ticket.waiter = std::make_shared<detail::SemaphoreWaiter>(
        detail::SemaphoreWaiter{count, make_waker(executor), false});
    state->waiters.push_back(ticket.waiter);
  }
  const auto granted = [&] {
    std::lock_guard lock(state->mutex);
    return ticket.waiter->granted;
  };
  // Each wake-up is a grant, a close or a stop; the loop re-checks which, since a grant may land
  // just as the deadline passes (the permits are then taken: they are already this waiter's).
  while (!granted()) {
    bool woke = false;
    if (clock != nullptr) {
      woke = (co_await with_deadline(*clock, deadline, wait_for_signal(ticket.waiter->waker, stop))).value_or(false);
    } else {
      woke = co_await wait_for_signal(ticket.waiter->waker, stop);
    }
    if (granted()) break;
    bool closed = false;
    {
      std::lock_guard lock(state->mutex);
      closed = state->closed;
    }
    if (!woke || closed || stop.stop_requested()) co_return std::nullopt;
  }
  ticket.taken = true;
  co_return SemaphorePermit(state, count);
}

void Semaphore::close() {
  std::vector<std::shared_ptr<detail::SemaphoreWaiter>> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    left.assign(state_->waiters.begin(), state_->waiters.end());
  }
  // The waiters leave the queue themselves when they wake and see the close.
  for (const auto& waiter : left) signal(*waiter->waker);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace qvr::platform
