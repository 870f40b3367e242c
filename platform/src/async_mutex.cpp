#include "platform/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace qvr::platform {

namespace detail {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AsyncWaiter {
  explicit AsyncWaiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  Wake wake;
  bool granted = false;  // guarded by the state's mutex
};

struct AsyncMutexState {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<AsyncWaiter>> waiters;

  // Passes the mutex to the first waiter, or frees it.
  void release() {
    std::shared_ptr<AsyncWaiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        held = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->granted = true;
    }
    next->wake.try_send(boost::system::error_code{});
  }
};

// Lives in the waiting coroutine's frame: if the frame goes away before the wait completed, the
// waiter leaves the queue, or passes on a mutex that was handed to it meanwhile.
struct WaitTicket {
  std::shared_ptr<AsyncMutexState> state;
  std::shared_ptr<AsyncWaiter> waiter;
  bool done = false;
  ~WaitTicket() {
    if (done) return;
    bool pass_on = false;
    {
      std::lock_guard lock(state->mutex);
      if (waiter->granted) {
        pass_on = true;
      } else {
        std::erase(state->waiters, waiter);
      }
    }
    if (pass_on) state->release();
  }
};

}  // namespace detail

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  if (!state_) return;
  auto state = std::move(state_);
  state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

AsyncMutexGuard AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->held) return {};
  state_->held = true;
  return AsyncMutexGuard(state_);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  detail::WaitTicket ticket{state_, nullptr};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->held) {
      state_->held = true;
      ticket.done = true;
    } else {
      ticket.waiter = std::make_shared<detail::AsyncWaiter>(executor);
      state_->waiters.push_back(ticket.waiter);
    }
  }
  if (ticket.done) co_return AsyncMutexGuard(state_);
  boost::system::error_code ec;
  co_await ticket.waiter->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled wait leaves through the ticket, which also passes on a mutex granted meanwhile.
  if (ec) throw boost::system::system_error(ec);
  ticket.done = true;
  co_return AsyncMutexGuard(state_);
}

}  // namespace qvr::platform
