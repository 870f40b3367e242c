#pragma once
// A lossy broadcast channel: every receiver sees every value sent after it subscribed, in order,
// as long as it keeps up. The channel holds the last `capacity` values; a receiver that falls
// further behind loses the oldest and is told how many it missed, once, before it reads on. A send
// never fails and never waits for receivers; with no receiver the value is dropped. Once the
// sending end is gone, a receiver reads what is still held and is then told the channel closed.
//
// Senders and receivers may run on any threads. Each receiver belongs to one task at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "platform/waker.hpp"

namespace qvr::platform {

namespace asio = boost::asio;

/// A receiver fell behind: this many values were dropped before the next it reads.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

/// The sending end is gone and everything sent has been read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

/// Why a receive gave no value.
using RecvError = std::variant<Lagged, Closed>;

namespace detail {

// Wakes a receiver's task; one pending signal is enough, as the receiver reads everything new.
using BroadcastWaker = Waker;

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> held;          // the last values, oldest first
  std::uint64_t first_seq = 0; // the number of held.front()
  std::uint64_t next_seq = 0;  // the number the next value gets
  bool closed = false;         // the sending end is gone
  std::vector<std::weak_ptr<BroadcastWaker>> receivers;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity);
  /// Closes the channel: waiting receivers wake and, once they have read what is held, are told.
  ~Broadcast();
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  /// Sends `value` to every live receiver and gives how many there were; with none it is dropped.
  std::size_t send(T value);
  /// A receiver of the values sent from now on, waking its task on `executor`.
  [[nodiscard]] BroadcastReceiver<T> subscribe(asio::any_io_executor executor);
  /// How many receivers are subscribed.
  [[nodiscard]] std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  /// The next value, or how many were missed, or that the channel closed; nothing when nothing
  /// new was sent and the channel is open.
  [[nodiscard]] std::optional<std::expected<T, RecvError>> try_recv();
  /// As `try_recv`, waiting until something new was sent or the channel closed.
  [[nodiscard]] asio::awaitable<std::expected<T, RecvError>> recv();
  /// Waits until `try_recv` has something to give (a value, a report of missed values or the
  /// channel's end) and gives true, taking nothing; false when `stop` was requested or the wait
  /// cancelled first. For a task that waits on several sources at once and then reads whichever is
  /// ready: a cancelled `ready` loses nothing.
  [[nodiscard]] asio::awaitable<bool> ready(std::stop_token stop = {});

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::shared_ptr<detail::BroadcastWaker> waker,
                    std::uint64_t next)
      : state_(std::move(state)), waker_(std::move(waker)), next_(next) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::BroadcastWaker> waker_;
  std::uint64_t next_ = 0;
};

template <class T>
Broadcast<T>::Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

template <class T>
Broadcast<T>::~Broadcast() {
  std::vector<std::shared_ptr<detail::BroadcastWaker>> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    wake = live_wakers(state_->receivers);
  }
  for (const auto& waker : wake) signal(*waker);
}

template <class T>
std::size_t Broadcast<T>::send(T value) {
  std::vector<std::shared_ptr<detail::BroadcastWaker>> wake;
  {
    std::lock_guard lock(state_->mutex);
    wake = live_wakers(state_->receivers);
    if (wake.empty()) return 0;
    state_->held.push_back(std::move(value));
    ++state_->next_seq;
    if (state_->held.size() > state_->capacity) {
      state_->held.pop_front();
      ++state_->first_seq;
    }
  }
  // Outside the lock: a full waker already has a signal pending, which is all it needs.
  for (const auto& waker : wake) signal(*waker);
  return wake.size();
}

template <class T>
BroadcastReceiver<T> Broadcast<T>::subscribe(asio::any_io_executor executor) {
  auto waker = make_waker(executor);
  std::lock_guard lock(state_->mutex);
  state_->receivers.push_back(waker);
  return BroadcastReceiver<T>(state_, std::move(waker), state_->next_seq);
}

template <class T>
std::size_t Broadcast<T>::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  std::size_t live = 0;
  for (const auto& r : state_->receivers) live += r.expired() ? 0 : 1;
  return live;
}

template <class T>
std::optional<std::expected<T, RecvError>> BroadcastReceiver<T>::try_recv() {
  std::lock_guard lock(state_->mutex);
  if (next_ < state_->first_seq) {
    const Lagged lagged{state_->first_seq - next_};
    next_ = state_->first_seq;
    return std::unexpected(RecvError(lagged));
  }
  if (next_ == state_->next_seq) {
    if (state_->closed) return std::unexpected(RecvError(Closed{}));
    return std::nullopt;
  }
  T value = state_->held[static_cast<std::size_t>(next_ - state_->first_seq)];
  ++next_;
  return std::expected<T, RecvError>(std::move(value));
}

template <class T>
asio::awaitable<std::expected<T, RecvError>> BroadcastReceiver<T>::recv() {
  for (;;) {
    if (auto got = try_recv()) co_return std::move(*got);
    // A value sent between the check and this wait left its signal in the waker.
    (void)co_await wait_for_signal(waker_);
  }
}

template <class T>
asio::awaitable<bool> BroadcastReceiver<T>::ready(std::stop_token stop) {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (next_ != state_->next_seq || state_->closed) co_return true;
    }
    if (stop.stop_requested() || !co_await wait_for_signal(waker_, stop)) co_return false;
  }
}

}  // namespace qvr::platform
