#pragma once
// The wake-up signal that the channels, clocks and queues of the platform park a waiting task on:
// a channel that holds at most one pending signal, so that a signal sent before the task waits is
// not lost and many signals sent meanwhile wake it once. Whoever waits re-checks its condition
// after waking; a wake-up says only that something may have changed.
//
// Stop signals are the standard `std::stop_token`: every long-running task takes one, and its
// waits end early once a stop is requested. `wait_for_signal` is where a stop meets a wait.
//
// A waker may be signalled from any thread; one task at a time waits on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <stop_token>
#include <vector>

namespace qvr::platform {

namespace asio = boost::asio;

using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

/// A new waker whose waiting task resumes on `executor`.
[[nodiscard]] std::shared_ptr<Waker> make_waker(const asio::any_io_executor& executor);

/// Leaves a signal on `waker` unless one is pending already. Never waits.
void signal(Waker& waker) noexcept;

/// The wakers of `receivers` that are still alive; those whose receivers are gone are forgotten.
/// For channels that keep a list of their receivers' wakers.
[[nodiscard]] std::vector<std::shared_ptr<Waker>> live_wakers(std::vector<std::weak_ptr<Waker>>& receivers);

/// Waits until `waker` is signalled or `stop` is requested (at once when a signal is pending or a
/// stop was requested before), then gives true; the caller re-checks what it waits for. False when
/// the wait was cancelled (asio cancellation): the caller gives up waiting.
[[nodiscard]] asio::awaitable<bool> wait_for_signal(std::shared_ptr<Waker> waker, std::stop_token stop = {});

}  // namespace qvr::platform
