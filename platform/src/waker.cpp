#include "platform/waker.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace qvr::platform {

std::shared_ptr<Waker> make_waker(const asio::any_io_executor& executor) {
  return std::make_shared<Waker>(executor, 1);
}

void signal(Waker& waker) noexcept { (void)waker.try_send(boost::system::error_code{}); }

std::vector<std::shared_ptr<Waker>> live_wakers(std::vector<std::weak_ptr<Waker>>& receivers) {
  std::vector<std::shared_ptr<Waker>> live;
  live.reserve(receivers.size());
  std::erase_if(receivers, [&live](const std::weak_ptr<Waker>& receiver) {
    auto waker = receiver.lock();
    if (!waker) return true;
    live.push_back(std::move(waker));
    return false;
  });
  return live;
}

asio::awaitable<bool> wait_for_signal(std::shared_ptr<Waker> waker, std::stop_token stop) {
  // Runs at once when the stop was requested already, leaving the signal that ends the wait.
  std::stop_callback on_stop(stop, [waker] { signal(*waker); });
  boost::system::error_code ec;
  co_await waker->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return true;
  // Wakers are never closed, so an error is a cancellation. A cancelled receive leaves the channel
  // refusing every signal until the next receive waits (it forgets its buffer of one), so a signal
  // sent before this task waits again would be lost. The channel is put back, and a signal takes
  // the place of any refused meanwhile: at worst one wake-up too many, which waiters allow for.
  waker->reset();
  signal(*waker);
  co_return false;
}

}  // namespace qvr::platform
