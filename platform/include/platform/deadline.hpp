#pragma once
// Bounding an asynchronous operation by a deadline on the platform clock: whichever ends first,
// the operation or the wait, wins, and the other is cancelled (asio's terminal cancellation) and
// awaited before the result is given. An operation used here must therefore end promptly when it
// is cancelled: the platform's channels, queues, sockets and timers all do.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "platform/clock.hpp"

namespace qvr::platform {

/// `op`'s result, or nothing when `clock` reached `deadline` first (`op` was then cancelled).
/// `clock` must outlive the call.
template <class T>
[[nodiscard]] asio::awaitable<std::optional<T>> with_deadline(Clock& clock, Clock::time_point deadline,
                                                            asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  // The one that ends first cancels the other through its cancellation slot, and slots are not
  // safe across threads: on a runtime of several threads both would otherwise end at once, one
  // cancelling the other's slot as it goes (a call through a destroyed handler). A strand keeps
  // them apart.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::variant<T, bool> first =
      co_await asio::co_spawn(strand, std::move(op) || clock.wait_until(deadline), asio::use_awaitable);
  if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
  co_return std::nullopt;
}

}  // namespace qvr::platform
