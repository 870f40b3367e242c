#pragma once
// Helpers of asynchronous tests: run coroutines to their end, run what is ready, and wait until
// the tasks have come to rest on a manual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace tabrix::store::test {

namespace asio = boost::asio;

/// Runs `a` on `io` until it ends (and whatever else `io` has to do until then).
inline void run_on(asio::io_context& io, asio::awaitable<void> a) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one() == 0) throw std::logic_error("the coroutine never ended");
  }
  if (failure) std::rethrow_exception(failure);
}

namespace detail {
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}
}  // namespace detail

/// As above, giving the coroutine's result. Spawned as a coroutine without a result, so that a
/// test batch holds one instance of the spawning machinery rather than one per result type: those
/// instances were a tenth of the code of a batch of the engine's tests.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  run_on(io, detail::keep_result(std::move(a), out));
  return std::move(*out);
}

/// Runs `a` on an io_context of its own until it ends and gives its result.
template <class T>
T run_sync(asio::awaitable<T> a) {
  asio::io_context io;
  return run_on(io, std::move(a));
}

/// Runs what is ready on `io` without waiting; a context that ran out of work once must be
/// restarted to run again.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

/// Runs `io` until `clock` has `waiters` waits parked on it: the tasks on `io` have come to their
/// next wait on the manual clock (or, with none, all woke). Fails when `io` has nothing to run
/// for ten seconds before that.
template <class ManualClock>
void settle(asio::io_context& io, const ManualClock& clock, std::size_t waiters) {
  io.restart();
  while (clock.waiting() != waiters) ASSERT_GT(io.run_one_for(std::chrono::seconds(10)), 0u);
}

/// Whether `holds` comes true within a few real seconds: for what runs on other threads (a
/// server's).
template <class F>
bool eventually(F holds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!holds() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return holds();
}

/// As `settle` above for tasks on other threads: waits in real time, briefly, until `clock` has
/// `waiters` waits parked on it.
template <class ManualClock>
void settle(const ManualClock& clock, std::size_t waiters) {
  (void)eventually([&] { return clock.waiting() == waiters; });
  EXPECT_EQ(clock.waiting(), waiters);
}

}  // namespace tabrix::store::test
