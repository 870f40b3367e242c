#pragma once
// An unbounded queue from many senders to one receiver. A send never waits: it appends the value,
// or, once the receiver is gone (dropped or closed), hands the value back to the sender, who then
// knows that nobody will read it. The receiver reads values in the order they were sent (the order
// in which sends took the queue's lock) and learns that the queue ended once every sender is gone
// and nothing is left to read.
//
// Unbounded on purpose: it serves senders that must never wait (request handlers handing work to a
// background task). A receiver that stops reading while senders go on grows memory without limit;
// a sender that makes its values on demand (a streamed body read page by page) waits instead until
// the receiver asks for the next one (`wanted`), so that the queue holds at most one value.
//
// Senders are copied freely and may send from any thread; the receiver belongs to one task at a
// time and wakes on the executor given when the queue was made.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/waker.hpp"

namespace qvr::platform {

/// A send that found the receiver gone: the value, back to its sender.
template <class T>
struct Undelivered {
  T value;
};

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
/// A new queue with one sender (copy it for more) whose receiver wakes on `executor`.
template <class T>
[[nodiscard]] std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded(const asio::any_io_executor& executor);

namespace detail {

template <class T>
struct UnboundedState {
  explicit UnboundedState(const asio::any_io_executor& executor) : waker(make_waker(executor)) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiving = true;  // false once the receiver is dropped or closed
  bool asking = false;    // the receiver found nothing queued and waits for a value
  std::shared_ptr<Waker> waker;
  std::shared_ptr<Waker> wanted;  // the waker of the sender waiting in `wanted`, once one has
};

/// Wakes the sender waiting in `wanted`, if one is. For the unbounded and the bounded queue's
/// states alike (as the helpers below).
template <class State>
void signal_wanted(State& state) {
  std::shared_ptr<Waker> wanted;
  {
    std::lock_guard lock(state.mutex);
    wanted = state.wanted;
  }
  if (wanted) signal(*wanted);
}

/// Appends `value` without waiting; the value back when the receiver is gone.
template <class State, class T>
std::expected<void, Undelivered<T>> append_now(State& state, T value) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.receiving) return std::unexpected(Undelivered<T>{std::move(value)});
    state.queue.push_back(std::move(value));
  }
  signal(*state.waker);
  return {};
}

/// A sender's `wanted`: true once the receiver waits on an empty queue, false once it is gone or
/// the wait was stopped.
template <class State>
asio::awaitable<bool> wait_until_wanted(std::shared_ptr<State> state, std::stop_token stop) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiving) co_return false;
      if (state->asking && state->queue.empty()) co_return true;
      if (!state->wanted) state->wanted = make_waker(executor);
      waker = state->wanted;
    }
    if (stop.stop_requested() || !co_await wait_for_signal(waker, stop)) co_return false;
  }
}

/// Wakes what the senders of an unbounded queue may wait for once the receiver goes: `wanted`.
template <class T>
void wake_senders(UnboundedState<T>& state) {
  signal_wanted(state);
}

/// What every sender of a queue is: copies count as senders, and the last to go ends the queue for
/// the receiver. `State` holds `mutex`, `senders`, `receiving` and `waker`.
template <class State>
class SenderHandle {
 public:
  SenderHandle(const SenderHandle& other) : state_(other.state_) { attach(); }
  SenderHandle(SenderHandle&& other) noexcept : state_(std::move(other.state_)) {}
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  /// The last sender to go ends the queue for the receiver.
  ~SenderHandle() { detach(); }

  /// Whether the receiver is gone, so that every send hands its value back.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiving;
  }

 protected:
  explicit SenderHandle(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

  std::shared_ptr<State> state_;

 private:
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() noexcept {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) signal(*state_->waker);
    state_.reset();
  }
};

/// What the one receiver of a queue is: it moves but is not copied, and closing it or dropping it
/// refuses every later send and wakes the senders' waits (`wake_senders` of its state).
template <class State>
class ReceiverHandle {
 public:
  ReceiverHandle(ReceiverHandle&& other) noexcept : state_(std::move(other.state_)) {}
  ReceiverHandle& operator=(ReceiverHandle&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReceiverHandle(const ReceiverHandle&) = delete;
  ReceiverHandle& operator=(const ReceiverHandle&) = delete;
  /// Closes the queue and drops what it still holds.
  ~ReceiverHandle() {
    if (!state_) return;
    decltype(state_->queue) dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiving = false;
      dropped.swap(state_->queue);
    }
    wake_senders(*state_);
  }

  /// Refuses every later send (they hand their values back, also those waiting for room); what was
  /// queued before stays to be read.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiving = false;
    }
    wake_senders(*state_);
  }

  /// Whether the queue has ended: every sender is gone and nothing is left to read.
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

 protected:
  explicit ReceiverHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderHandle<detail::UnboundedState<T>> {
  using Handle = detail::SenderHandle<detail::UnboundedState<T>>;
  using Handle::state_;

 public:
  /// Appends `value` for the receiver; the value back when the receiver is gone.
  std::expected<void, Undelivered<T>> send(T value) const { return detail::append_now(*state_, std::move(value)); }

  /// Waits until the receiver has taken every queued value and waits for another, then gives true;
  /// false once the receiver is gone, or when `stop` was requested or the wait cancelled first. One
  /// sender at a time waits here; it resumes on its own executor.
  [[nodiscard]] asio::awaitable<bool> wanted(std::stop_token stop = {}) const {
    return detail::wait_until_wanted(state_, std::move(stop));
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded<T>(const asio::any_io_executor&);
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state) : Handle(std::move(state)) {}
};

template <class T>
class UnboundedReceiver : public detail::ReceiverHandle<detail::UnboundedState<T>> {
  using Handle = detail::ReceiverHandle<detail::UnboundedState<T>>;
  using Handle::state_;

 public:
  /// Waits until a value is queued or the queue has ended and gives true, taking nothing; false
  /// when `stop` was requested or the wait cancelled first. For a task that waits on several
  /// sources at once and then reads whichever is ready: a cancelled `ready` loses nothing.
  [[nodiscard]] asio::awaitable<bool> ready(std::stop_token stop = {}) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty() || state_->senders == 0) co_return true;
      }
      ask();
      if (stop.stop_requested() || !co_await wait_for_signal(state_->waker, stop)) co_return false;
    }
  }

  /// The oldest queued value; nothing when none is queued.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->asking = false;
    return value;
  }

  /// The oldest queued value, waiting until one is sent. Nothing once every sender is gone and
  /// nothing is queued, or when `stop` is requested or the wait cancelled first (the caller tells
  /// these apart by the token).
  [[nodiscard]] asio::awaitable<std::optional<T>> recv(std::stop_token stop = {}) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          T value = std::move(state_->queue.front());
          state_->queue.pop_front();
          state_->asking = false;
          co_return value;
        }
        if (state_->senders == 0) co_return std::nullopt;
      }
      ask();
      if (stop.stop_requested() || !co_await wait_for_signal(state_->waker, stop)) co_return std::nullopt;
    }
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded<T>(const asio::any_io_executor&);
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state) : Handle(std::move(state)) {}

  /// Marks the receiver as waiting for a value and wakes a sender waiting in `wanted`.
  void ask() {
    {
      std::lock_guard lock(state_->mutex);
      state_->asking = true;
    }
    detail::signal_wanted(*state_);
  }
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::UnboundedState<T>>(executor);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace qvr::platform
