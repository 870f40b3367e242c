#pragma once
// A watch channel: one value that a single sender replaces and any number of receivers observe.
// A receiver sees the latest value, never a history: values replaced before it looked are skipped,
// and it is told only that something newer than what it saw last is there. Made for signals whose
// current state is all that matters (the serving task's shutdown flag, a setting that changes).
//
// Once the sender is gone, receivers still read the last value and are told that no newer one
// will come. The sender and receivers may live on any threads; each receiver belongs to one task
// at a time and wakes on its own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/waker.hpp"

namespace qvr::platform {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;  // advances with every send
  bool closed = false;        // the sender is gone
  std::vector<std::weak_ptr<Waker>> receivers;

  // Wakes every live receiver, outside the lock.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    const std::vector<std::shared_ptr<Waker>> live = live_wakers(receivers);
    lock.unlock();
    for (const auto& waker : live) signal(*waker);
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  /// A channel holding `initial`, with no receiver yet.
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  /// The channel this sender held is closed, as if the sender had gone: its receivers would
  /// otherwise wait for a value that can never come.
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  /// Tells every receiver that no newer value will come.
  ~WatchSender() { close(); }

  /// Replaces the value and wakes every receiver.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(lock);
  }

  /// A copy of the current value.
  [[nodiscard]] T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A receiver that counts the current value as seen, waking its task on `executor`.
  [[nodiscard]] WatchReceiver<T> subscribe(const asio::any_io_executor& executor) const {
    return WatchReceiver<T>(state_, executor);
  }

 private:
  void close() noexcept {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->wake_all(lock);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  /// Another receiver of the same channel that has seen what this one has, waking on the same
  /// executor.
  WatchReceiver(const WatchReceiver& other)
      : state_(other.state_), waker_(make_waker(other.waker_->get_executor())), seen_(other.seen_) {
    (void)enroll();
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = delete;

  /// A copy of the current value; it counts as seen.
  [[nodiscard]] T value() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  /// Whether a value newer than the one last seen was sent.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  /// Whether the sender is gone (or was assigned over): no newer value can come.
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  /// Waits until a value newer than the one last seen was sent and gives true (read it with
  /// `value`). False when the sender is gone with nothing newer, or when `stop` was requested or
  /// the wait cancelled first.
  [[nodiscard]] asio::awaitable<bool> changed(std::stop_token stop = {}) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) co_return true;
        if (state_->closed) co_return false;
      }
      if (stop.stop_requested() || !co_await wait_for_signal(waker_, stop)) co_return false;
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, const asio::any_io_executor& executor)
      : state_(std::move(state)), waker_(make_waker(executor)) {
    seen_ = enroll();
  }
  // Registers the waker; gives the current version.
  std::uint64_t enroll() {
    std::lock_guard lock(state_->mutex);
    state_->receivers.push_back(waker_);
    return state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t seen_ = 0;
};

}  // namespace qvr::platform
