#pragma once
// A join of two branches that feed each other (a producer and its consumer, such as the read of a
// source and the upload of what it reads): both run in the awaiting task, neither ends the other,
// and the join ends when both have ended, giving both outcomes. One deadline bounds the whole join:
// when it passes first, both branches still running are cancelled (asio's terminal cancellation)
// and awaited, so no branch outlives the call, and the outcome says which had finished.
//
// Fairness: the branches run on one strand, one at a time, each resuming in the order its wake-up
// came, so a branch that is always ready cannot keep the other from running between its own
// steps. A branch that never suspends does hold the strand until it does; the branches here wait
// on channels, sockets and timers.
//
// A branch must end promptly once cancelled, as the platform's channels, sockets and timers do:
// the join waits for it. A branch that throws cancels the other; once both have ended the join throws that exception, as
// if the branch had been awaited directly. A branch cancelled by the deadline may still give a
// value (one that catches its cancellation and reports it); only one that ends by throwing counts
// as unfinished.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/clock.hpp"

namespace qvr::platform {

/// What both branches of a join gave.
template <class A, class B>
struct JoinOutcome {
  /// The first branch's value; nothing when the deadline cancelled it before it gave one.
  std::optional<A> first;
  /// The second branch's value, likewise.
  std::optional<B> second;
  /// Whether the deadline passed while a branch was still running.
  bool deadline_passed = false;
};

/// Runs `first` and `second` together until both end, or until `clock` reaches `deadline`, when
/// the branches still running are cancelled and awaited. `clock` must outlive the call; the
/// branches run on a strand of the awaiting coroutine's executor.
template <class A, class B>
[[nodiscard]] asio::awaitable<JoinOutcome<A, B>> join_under_deadline(Clock& clock, Clock::time_point deadline,
                                                                    asio::awaitable<A> first,
                                                                    asio::awaitable<B> second);

namespace detail {

// What the branches report to the joining coroutine. Every member is touched only on the strand.
template <class A, class B>
struct JoinState {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  JoinState(const asio::any_io_executor& executor) : done(executor, 2) {}
  JoinOutcome<A, B> outcome;
  std::exception_ptr failure;
  asio::cancellation_signal cancel_first;
  asio::cancellation_signal cancel_second;
  bool first_running = true;
  bool second_running = true;
  Done done;
};

template <class A, class B, std::size_t I, class T>
asio::awaitable<void> run_join_branch(std::shared_ptr<JoinState<A, B>> state, asio::awaitable<T> branch) {
  std::exception_ptr thrown;
  try {
    T value = co_await std::move(branch);
    if constexpr (I == 0)
      state->outcome.first.emplace(std::move(value));
    else
      state->outcome.second.emplace(std::move(value));
  } catch (...) {
    thrown = std::current_exception();
  }
  (I == 0 ? state->first_running : state->second_running) = false;
  if (thrown && !state->outcome.deadline_passed) {
    if (!state->failure) state->failure = thrown;
    // The other branch may be waiting on what this one would have given it.
    (I == 0 ? state->cancel_second : state->cancel_first).emit(asio::cancellation_type::terminal);
  }
  state->done.try_send(boost::system::error_code{});
}

template <class A, class B>
asio::awaitable<JoinOutcome<A, B>> join_on_strand(Clock& clock, Clock::time_point deadline,
                                                  asio::awaitable<A> first, asio::awaitable<B> second) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<JoinState<A, B>>(executor);
  // A branch's own cancellation comes only from the join's signals: the slot handed to co_spawn.
  asio::co_spawn(executor, run_join_branch<A, B, 0>(state, std::move(first)),
                 asio::bind_cancellation_slot(state->cancel_first.slot(), [](std::exception_ptr) {}));
  asio::co_spawn(executor, run_join_branch<A, B, 1>(state, std::move(second)),
                 asio::bind_cancellation_slot(state->cancel_second.slot(), [](std::exception_ptr) {}));
  // The caller's own cancellation must not end this loop before the branches have ended: they
  // are cancelled and awaited like at the deadline.
  co_await asio::this_coro::throw_if_cancelled(false);
  bool cancelled = false;
  const auto cancel_running = [&state] {
    if (state->first_running) state->cancel_first.emit(asio::cancellation_type::terminal);
    if (state->second_running) state->cancel_second.emit(asio::cancellation_type::terminal);
  };
  // The channel only wakes this loop; the flags, set on the strand, say what has ended, so a
  // wake-up lost to a cancelled receive loses nothing.
  while (state->first_running || state->second_running) {
    boost::system::error_code ec;
    if (cancelled) {
      co_await state->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto receive = state->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    auto wait = clock.wait_until(deadline);
    auto either = std::move(receive) || std::move(wait);
    std::variant<std::monostate, bool> woke = co_await std::move(either);
    asio::cancellation_state outer_state = co_await asio::this_coro::cancellation_state;
    const auto outer = outer_state.cancelled();
    if (outer != asio::cancellation_type::none) {
      cancelled = true;
      cancel_running();
    } else if (woke.index() == 1 && std::get<1>(woke)) {
      cancelled = true;
      if (state->first_running || state->second_running) state->outcome.deadline_passed = true;
      cancel_running();
    }
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(state->outcome);
}

}  // namespace detail

template <class A, class B>
asio::awaitable<JoinOutcome<A, B>> join_under_deadline(Clock& clock, Clock::time_point deadline,
                                                      asio::awaitable<A> first, asio::awaitable<B> second) {
  // The strand keeps the branches, the signals that cancel them and the joining loop on one
  // thread at a time: cancellation slots are not safe across threads.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto joined = detail::join_on_strand<A, B>(clock, deadline, std::move(first), std::move(second));
  co_return co_await asio::co_spawn(strand, std::move(joined), asio::use_awaitable);
}

}  // namespace qvr::platform
