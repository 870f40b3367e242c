#pragma once
// Bounding an asynchronous operation by a deadline on the platform clock: whichever ends first,
// the operation or the wait, wins, and the other is cancelled (asio's terminal cancellation) and
// awaited before the result is given. An operation used here must therefore end promptly when it
// is cancelled: the platform's channels, queues, sockets and timers all do.

#include <boost/asio/awaitable.hpp>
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
  std::variant<T, bool> first = co_await (std::move(op) || clock.wait_until(deadline));
  if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
  co_return std::nullopt;
}

}  // namespace qvr::platform
