#pragma once
// A bounded queue from many senders to one receiver: a send waits while the queue holds its
// capacity of values, so that a producer goes at the pace of its reader and memory stays bounded.
// Once the receiver is gone (dropped or closed) every send, also one already waiting, hands its
// value back. The receiver reads values in the order the sends took the queue's lock and learns
// that the queue ended once every sender is gone and nothing is left to read.
//
// A sender that makes its values on demand (a body read page by page, checked before each page)
// waits instead until the receiver asks for the next one (`wanted`), so that nothing is made ahead
// of the reader. A sender that cannot wait (a synchronous producer whose output is capped
// elsewhere) appends at once with `send_now`, past the capacity if need be. A sender on a thread
// that may block (a driver's call on the blocking pool) waits in `send_blocking` on a condition
// variable instead of a waker, so that the pool thread sleeps until the receiver makes room.
//
// Senders are copied freely and may send from any thread; each waits on its own executor. The
// receiver belongs to one task at a time and wakes on the executor given when the queue was made.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/unbounded.hpp"
#include "platform/waker.hpp"

namespace qvr::platform {

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
/// A new queue of `capacity` values (at least 1) with one sender (copy it for more) whose receiver
/// wakes on `executor`.
template <class T>
[[nodiscard]] std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded(const asio::any_io_executor& executor,
                                                                           std::size_t capacity);

namespace detail {

template <class T>
struct BoundedState {
  BoundedState(const asio::any_io_executor& executor, std::size_t capacity)
      : capacity(std::max<std::size_t>(capacity, 1)), waker(make_waker(executor)) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiving = true;  // false once the receiver is dropped or closed
  bool asking = false;    // the receiver found nothing queued and waits for a value
  std::shared_ptr<Waker> waker;
  std::vector<std::weak_ptr<Waker>> waiting;  // senders waiting for room
  std::shared_ptr<Waker> wanted;              // the waker of the sender waiting in `wanted`
  std::vector<std::weak_ptr<Waker>> closing;  // senders waiting in `closed` for the receiver to go
  std::condition_variable room;               // where blocking senders wait for room
  std::size_t blocked = 0;                    // blocking senders waiting on `room`
};

/// Whether a take should wake the senders waiting for room: only when one waits. Each freed slot
/// wakes them, not half the room, since a channel's capacity is what a sender may run ahead by (a
/// download channel's sender goes on as soon as one of its eight items is taken). Called under
/// the lock.
template <class T>
bool room_worth_signalling(const BoundedState<T>& state) {
  return state.blocked > 0 || !state.waiting.empty();
}

/// Wakes every sender waiting for room, blocking ones included; each re-checks the queue.
template <class T>
void signal_room(BoundedState<T>& state) {
  std::vector<std::shared_ptr<Waker>> waiting;
  bool blocked = false;
  {
    std::lock_guard lock(state.mutex);
    waiting = live_wakers(state.waiting);
    state.waiting.clear();
    blocked = state.blocked > 0;
  }
  // The change a blocked sender waits for was made under the lock, so waking it after the lock is
  // released loses nothing.
  if (blocked) state.room.notify_all();
  for (const auto& waker : waiting) signal(*waker);
}

/// Room for senders, and the news to one waiting in `wanted` and to those waiting in `closed`.
template <class T>
void signal_senders(BoundedState<T>& state) {
  signal_room(state);
  signal_wanted(state);
  std::vector<std::shared_ptr<Waker>> closing;
  {
    std::lock_guard lock(state.mutex);
    closing = live_wakers(state.closing);
    state.closing.clear();
  }
  for (const auto& waker : closing) signal(*waker);
}

/// Wakes what the senders of a bounded queue may wait for once the receiver goes.
template <class T>
void wake_senders(BoundedState<T>& state) {
  signal_senders(state);
}

/// A sender's `closed`: true once the receiver is gone, false once the wait was stopped.
template <class T>
asio::awaitable<bool> wait_until_closed(std::shared_ptr<BoundedState<T>> state, std::stop_token stop) {
  const auto executor = co_await asio::this_coro::executor;
  const auto mine = make_waker(executor);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiving) co_return true;
      state->closing.push_back(mine);
    }
    if (stop.stop_requested() || !co_await wait_for_signal(mine, stop)) co_return false;
  }
}

}  // namespace detail

template <class T>
class BoundedSender : public detail::SenderHandle<detail::BoundedState<T>> {
  using Handle = detail::SenderHandle<detail::BoundedState<T>>;
  using Handle::state_;

 public:
  /// Appends `value` once the queue has room, waiting until then; the value back when the receiver
  /// is gone, or when the wait was cancelled.
  [[nodiscard]] asio::awaitable<std::expected<void, Undelivered<T>>> send(T value) const {
    // Made only once the queue is found full: a send with room costs no waker.
    std::shared_ptr<Waker> mine;
    // A receiver still taking values looks at the queue again before it waits, so only one that
    // waits needs the signal: a receiver on another thread is not woken for every value.
    bool asking = false;
    for (;;) {
      {
        // Registered under the same lock as the look at the queue, so that no read is missed.
        std::lock_guard lock(state_->mutex);
        if (!state_->receiving) co_return std::unexpected(Undelivered<T>{std::move(value)});
        if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(value));
          asking = state_->asking;
          break;
        }
        if (mine) state_->waiting.push_back(mine);
      }
      if (!mine) {
        const auto executor = co_await asio::this_coro::executor;
        mine = make_waker(executor);
        continue;  // the queue is looked at again before the wait is registered
      }
      if (!co_await wait_for_signal(mine)) co_return std::unexpected(Undelivered<T>{std::move(value)});
    }
    if (asking) signal(*state_->waker);
    co_return std::expected<void, Undelivered<T>>{};
  }

  /// Appends as many of `values` as the queue has room for, from the front and moved from, while
  /// the receiver is there, and gives how many; the rest are left alone, for a `send` that waits or
  /// hands its value back. One lock and at most one wake-up for them all: for a producer of many
  /// small values, which then neither makes a task per value nor wakes a receiver on another
  /// thread for each.
  [[nodiscard]] std::size_t try_send_some(std::span<T> values) const {
    std::size_t taken = 0;
    bool asking = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiving) return 0;
      taken = std::min(values.size(), state_->capacity - std::min(state_->capacity, state_->queue.size()));
      for (std::size_t i = 0; i < taken; ++i) state_->queue.push_back(std::move(values[i]));
      asking = taken > 0 && state_->asking;
    }
    if (asking) signal(*state_->waker);
    return taken;
  }

  /// Appends `value` once the queue has room, blocking the calling thread until then; the value
  /// back when the receiver is gone, also when it goes while this waits. For threads that may block
  /// (the blocking pool's): never call it on a thread that runs the receiver's executor, which
  /// would then never make room.
  std::expected<void, Undelivered<T>> send_blocking(T value) const {
    bool asking = false;
    {
      std::unique_lock lock(state_->mutex);
      ++state_->blocked;
      state_->room.wait(lock, [&] { return !state_->receiving || state_->queue.size() < state_->capacity; });
      --state_->blocked;
      if (!state_->receiving) return std::unexpected(Undelivered<T>{std::move(value)});
      state_->queue.push_back(std::move(value));
      asking = state_->asking;
    }
    if (asking) signal(*state_->waker);
    return {};
  }

  /// Appends `value` at once, past the capacity if need be; the value back when the receiver is
  /// gone.
  std::expected<void, Undelivered<T>> send_now(T value) const {
    return detail::append_now(*state_, std::move(value));
  }

  /// Waits until the receiver is gone (dropped or closed), then gives true; false when `stop` was
  /// requested or the wait cancelled first. For a sender that waits on something else (a socket
  /// read) and must give up promptly once nobody reads: it waits here beside that. Values being
  /// taken do not wake it.
  [[nodiscard]] asio::awaitable<bool> closed(std::stop_token stop = {}) const {
    return detail::wait_until_closed(state_, std::move(stop));
  }

  /// Waits until the receiver has taken every queued value and waits for another, then gives true;
  /// false once the receiver is gone, or when `stop` was requested or the wait cancelled first. One
  /// sender at a time waits here; it resumes on its own executor.
  [[nodiscard]] asio::awaitable<bool> wanted(std::stop_token stop = {}) const {
    return detail::wait_until_wanted(state_, std::move(stop));
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded<T>(const asio::any_io_executor&, std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state) : Handle(std::move(state)) {}
};

template <class T>
class BoundedReceiver : public detail::ReceiverHandle<detail::BoundedState<T>> {
  using Handle = detail::ReceiverHandle<detail::BoundedState<T>>;
  using Handle::state_;

 public:
  /// How many values are queued now.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  /// The oldest queued value; nothing when none is queued.
  [[nodiscard]] std::optional<T> try_recv() {
    std::optional<T> value;
    take_queued(1, [&](T&& taken) { value.emplace(std::move(taken)); });
    return value;
  }

  /// Moves up to `most` of the oldest queued values onto the end of `out`, in order, and gives how
  /// many; none when none is queued. One lock and at most one wake-up of the waiting senders for
  /// them all: for a reader of many small values, whose sender then goes on once per batch rather
  /// than once per value.
  std::size_t try_recv_some(std::vector<T>& out, std::size_t most) {
    return take_queued(most, [&](T&& taken) { out.push_back(std::move(taken)); });
  }

  /// The oldest queued value, waiting until one is sent. Nothing once every sender is gone and
  /// nothing is queued, or when `stop` is requested or the wait cancelled first (the caller tells
  /// these apart by the token).
  [[nodiscard]] asio::awaitable<std::optional<T>> recv(std::stop_token stop = {}) {
    for (;;) {
      std::optional<T> value;
      bool room = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          value.emplace(std::move(state_->queue.front()));
          state_->queue.pop_front();
          state_->asking = false;
          room = detail::room_worth_signalling(*state_);
        } else if (state_->senders == 0) {
          co_return std::nullopt;
        } else {
          state_->asking = true;
        }
      }
      if (value) {
        if (room) detail::signal_room(*state_);
        co_return value;
      }
      detail::signal_wanted(*state_);
      if (stop.stop_requested() || !co_await wait_for_signal(state_->waker, stop)) co_return std::nullopt;
    }
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded<T>(const asio::any_io_executor&, std::size_t);
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state) : Handle(std::move(state)) {}

  // Hands up to `most` queued values, oldest first, to `put` under the lock; the senders waiting
  // for room are woken once, after it.
  template <class Put>
  std::size_t take_queued(std::size_t most, Put&& put) {
    std::size_t taken = 0;
    bool room = false;
    {
      std::lock_guard lock(state_->mutex);
      taken = std::min(most, state_->queue.size());
      if (taken == 0) return 0;
      for (std::size_t i = 0; i < taken; ++i) {
        put(std::move(state_->queue.front()));
        state_->queue.pop_front();
      }
      state_->asking = false;
      room = detail::room_worth_signalling(*state_);
    }
    if (room) detail::signal_room(*state_);
    return taken;
  }
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded(const asio::any_io_executor& executor,
                                                             std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(executor, capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace qvr::platform
