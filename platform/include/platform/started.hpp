#pragma once
// A task started now and awaited later: the starter goes on with other work while it runs, and
// takes its result when it needs it, in whatever order it started several. Made for pipelines that
// keep a few steps in flight and consume their results in order.
//
// The task must own what it touches beyond what the starter guarantees to outlive it: a starter
// that stops waiting leaves it running. A starter that must not leave it running awaits it before
// going (as `run_bounded` does for its tasks).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "platform/oneshot.hpp"

namespace qvr::platform {

/// The result of a task started with `start_now`. Move-only; `wait` once.
template <class T>
class Started {
 public:
  using Outcome = std::variant<T, std::exception_ptr>;

  Started() = default;
  explicit Started(OneShotReceiver<Outcome> receiver) noexcept : receiver_(std::move(receiver)) {}

  /// The task's value once it ends; an exception it threw is thrown here, as if it had been
  /// awaited directly.
  [[nodiscard]] asio::awaitable<T> wait() {
    auto outcome = co_await receiver_.receive();
    if (!outcome) throw std::logic_error("a started task ended without an outcome");
    if (auto* failure = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*failure);
    co_return std::move(std::get<T>(*outcome));
  }

 private:
  OneShotReceiver<Outcome> receiver_;
};

namespace detail {

template <class T>
asio::awaitable<void> report_started(OneShotSender<typename Started<T>::Outcome> sender, asio::awaitable<T> task) {
  using Outcome = typename Started<T>::Outcome;
  std::exception_ptr failure;
  try {
    sender.send(Outcome(std::in_place_index<0>, co_await std::move(task)));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  sender.send(Outcome(std::in_place_index<1>, failure));
}

}  // namespace detail

/// Starts `task` on `executor` at once and gives the means to await its value later.
template <class T>
[[nodiscard]] Started<T> start_now(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto [sender, receiver] = make_oneshot<typename Started<T>::Outcome>(executor);
  asio::co_spawn(executor, detail::report_started<T>(std::move(sender), std::move(task)), asio::detached);
  return Started<T>(std::move(receiver));
}

}  // namespace qvr::platform
