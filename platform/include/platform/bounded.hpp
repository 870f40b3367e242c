#pragma once
// Bounded concurrency: runs a known number of tasks with at most N in flight at any moment and
// gathers their results in the order they finished. After the first failure no task starts; the
// wait ends once the tasks already in flight have finished (their results are dropped), so no task
// outlives the call: a caller may tear down the executor or what the tasks borrow once it returns.
//
// The tasks run on the awaiting coroutine's executor. A task that throws makes the awaiting
// coroutine throw the same exception, as if it had awaited the task itself.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qvr::platform {

namespace asio = boost::asio;

/// Awaits `make(0)`, ..., `make(count - 1)`, starting them in that order and never more than
/// `limit` (at least 1) at once: a task starts when one finishes. `make(i)` gives an
/// `asio::awaitable<std::expected<T, E>>`. Gives every value in completion order, or the first
/// error.
template <class T, class E, class Make>
[[nodiscard]] asio::awaitable<std::expected<std::vector<T>, E>> run_bounded(std::size_t count, std::size_t limit,
                                                                           Make make);

namespace detail {

template <class T, class E>
struct BoundedDone {
  std::optional<std::expected<T, E>> result;
  std::exception_ptr failure;
};

template <class T, class E>
using BoundedChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, BoundedDone<T, E>)>;

// One task, reporting to the channel. The channel holds room for every task that can be in flight,
// so the send never waits, even after the awaiting side has gone.
template <class T, class E>
asio::awaitable<void> report_bounded(std::shared_ptr<BoundedChannel<T, E>> channel,
                                     asio::awaitable<std::expected<T, E>> task) {
  BoundedDone<T, E> done;
  try {
    done.result.emplace(co_await std::move(task));
  } catch (...) {
    done.failure = std::current_exception();
  }
  channel->try_send(boost::system::error_code{}, std::move(done));
}

}  // namespace detail

template <class T, class E, class Make>
asio::awaitable<std::expected<std::vector<T>, E>> run_bounded(std::size_t count, std::size_t limit, Make make) {
  limit = std::max<std::size_t>(limit, 1);
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<detail::BoundedChannel<T, E>>(executor, std::min(limit, count) + 1);
  std::vector<T> out;
  out.reserve(count);
  std::size_t started = 0;
  std::size_t in_flight = 0;
  std::exception_ptr failure;
  std::optional<E> error;
  while (in_flight > 0 || (started < count && !failure && !error)) {
    while (!failure && !error && in_flight < limit && started < count) {
      asio::co_spawn(executor, detail::report_bounded<T, E>(channel, make(started)), asio::detached);
      ++started;
      ++in_flight;
    }
    detail::BoundedDone<T, E> done = co_await channel->async_receive(asio::use_awaitable);
    --in_flight;
    if (failure || error) continue;
    if (done.failure) {
      failure = done.failure;
    } else if (!*done.result) {
      error.emplace(std::move(done.result->error()));
    } else {
      out.push_back(std::move(**done.result));
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (error) co_return std::unexpected(std::move(*error));
  co_return out;
}

}  // namespace qvr::platform
