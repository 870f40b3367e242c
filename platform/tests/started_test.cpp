/*
 * Checks that tasks handed to start_now run side by side while a starter coroutine awaits their
 * results in an order of its own. Each task sleeps on a timer, notes its value in a shared vector,
 * then returns it or throws; the starter takes handles from the front of a deque, and the two
 * orders are compared once the context has run dry.
 */
#include "platform/started.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvr::platform {
namespace {

// A task that ends after `delay`, noting when it ended.
asio::awaitable<int> after(std::chrono::milliseconds delay, int value, std::vector<int>& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  // Noted before the throw, so the failing task shows up in `ended` too.
  ended.push_back(value);
  if (value < 0) throw std::runtime_error("negative");
  co_return value;
}

TEST(Started, TasksRunMeanwhileAndAreTakenInTheOrderTheStarterChooses) {
  asio::io_context io;
  std::vector<int> ended;
  std::vector<int> taken;
  std::string thrown;
  auto starter = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::deque<Started<int>> started;
    // Started slowest first: they all run at once, so the later ones end first.
    for (int i = 0; i < 3; ++i)
      started.push_back(start_now(executor, after(std::chrono::milliseconds(30 - 10 * i), i + 1, ended)));
    // Ends first, after 1 ms against 30, 20 and 10, yet is awaited last: its exception has to keep
    // until that wait.
    started.push_back(start_now(executor, after(std::chrono::milliseconds(1), -1, ended)));
    for (int i = 0; i < 3; ++i) {
      taken.push_back(co_await started.front().wait());
      started.pop_front();
    }
    try {
      (void)co_await started.front().wait();
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  };
  // Rethrowing here carries an unexpected exception out of io.run(), which fails the test.
  asio::co_spawn(io, starter(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_EQ(ended, (std::vector<int>{-1, 3, 2, 1}));
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(thrown, "negative");
}

}  // namespace
}  // namespace qvr::platform
