#pragma once
// One-shot channels: one value from one sender to one receiver, once. A sender dropped without
// sending reads at the receiver as closed; a receiver that is gone makes the send a no-op. Made
// for replies: the side that answers may be a task that outlives the one that asked, or the
// reverse, and neither has to know whether the other is still there.
//
// Sender and receiver may live on different threads; each belongs to one task at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace qvr::platform {

namespace asio = boost::asio;

namespace detail {
// Room for the one value (or the closing mark), so a send never waits.
template <class T>
using OneShotState = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
}  // namespace detail

/// The sending half. Move-only; dropping it unsent closes the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) noexcept : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  /// Hands `value` over and spends the sender. False when the receiver is gone (the value is
  /// dropped) or the sender was already spent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    return state->try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

 private:
  void close() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    state->try_send(boost::system::error_code{}, std::optional<T>());
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

/// The receiving half. Move-only; dropping it makes later sends no-ops.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) noexcept : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  /// Waits for the value; nothing when the sender was dropped unsent. Call it once.
  [[nodiscard]] asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    boost::system::error_code ec;
    std::optional<T> value =
        co_await state_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return value;
  }

 private:
  void close() noexcept {
    if (state_) state_->close();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

/// A new channel whose receiver wakes on `executor`.
template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(executor, 1);
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace qvr::platform
