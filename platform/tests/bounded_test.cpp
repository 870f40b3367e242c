/*
 * Checks that run_bounded caps how many tasks are in flight, gives results in completion order,
 * starts nothing more after a failure and passes on a thrown exception. A gated task notes its
 * start in a shared Gates and then waits on a timer; cancelling that timer releases it, and the
 * next poll lets it finish. The end of the whole run lands in an Outcome, which stays empty until
 * then. Tasks and handler hold both by reference, so both must outlive the run.
 */
#include "platform/bounded.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <stdexcept>
#include <string>

namespace qvr::platform {
namespace {

using Result = std::expected<std::vector<int>, std::string>;

// Tasks that wait until the test opens their gate, so the test decides the order they finish in.
struct Gates {
  explicit Gates(asio::io_context& io, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // This expiry never comes, so a wait ends only when the test cancels it.
      timers.push_back(std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max()));
    }
  }
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  std::size_t in_flight = 0;
  std::size_t most = 0;
  std::vector<std::size_t> started;
};

asio::awaitable<std::expected<int, std::string>> gated(Gates& gates, std::size_t i, bool fail) {
  gates.started.push_back(i);
  // The count goes up before the comparison, so the peak includes this task: with three in flight,
  // the next one records 4.
  gates.most = std::max(gates.most, ++gates.in_flight);
  boost::system::error_code ec;
  // The cancel that opens the gate completes the wait with an error. Redirecting it into `ec`
  // keeps it from being thrown, so the task goes on to its own result.
  co_await gates.timers[i]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  --gates.in_flight;
  if (fail) co_return std::unexpected("task " + std::to_string(i) + " failed");
  co_return static_cast<int>(i);
}

struct Outcome {
  std::optional<Result> result;
  std::exception_ptr failure;
};

void spawn(asio::io_context& io, Outcome& run, std::size_t count, std::size_t limit, Gates& gates,
           std::optional<std::size_t> failing = std::nullopt) {
  // An empty `failing` equals no index, so by default no task fails.
  auto make = [&gates, failing](std::size_t i) { return gated(gates, i, failing == i); };
  // After an exception `r` is only a default-made value, an empty list that would pass for
  // success, so it is not stored.
  asio::co_spawn(io, run_bounded<int, std::string>(count, limit, make), [&run](std::exception_ptr e, Result r) {
    run.failure = e;
    if (!e) run.result.emplace(std::move(r));
  });
  // Runs what is ready without waiting, so the first tasks stand at their gates on return.
  io.poll();
}

TEST(RunBounded, KeepsAtMostLimitInFlightAndGivesCompletionOrder) {
  asio::io_context io;
  Gates gates(io, 10);
  Outcome run;
  spawn(io, run, 10, 4, gates);
  EXPECT_EQ(gates.started, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Finish in reverse of the start order, one at a time: each finish starts exactly one more.
  const std::size_t order[] = {3, 2, 1, 0, 7, 6, 5, 4, 9, 8};
  // Each index has started before its turn: finishing 3, 2, 1, 0 starts 4, 5, 6, 7, then 7 and 6
  // start 8 and 9. Cancelling a timer nobody waits on yet would release nothing.
  for (std::size_t i : order) {
    ASSERT_FALSE(run.result);
    gates.timers[i]->cancel();
    io.poll();
    EXPECT_LE(gates.in_flight, 4U);
  }
  EXPECT_EQ(gates.most, 4U);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, (Result{std::vector<int>{3, 2, 1, 0, 7, 6, 5, 4, 9, 8}}));
}

TEST(RunBounded, NothingToRunGivesAnEmptyList) {
  asio::io_context io;
  Gates gates(io, 0);
  Outcome run;
  spawn(io, run, 0, 32, gates);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, (Result{std::vector<int>{}}));
}

TEST(RunBounded, AfterTheFirstFailureNothingStartsAndTheWaitEndsWithTheTasksInFlight) {
  asio::io_context io;
  Gates gates(io, 6);
  Outcome run;
  // Tasks 0, 1 and 2 start; finishing 0 lets 3 in before task 1 fails.
  spawn(io, run, 6, 3, gates, /*failing=*/1);
  gates.timers[0]->cancel();
  io.poll();
  gates.timers[1]->cancel();
  io.poll();
  // The failure is in, but tasks 2 and 3 still run: the call does not end before them, so nothing
  // it started outlives it.
  EXPECT_FALSE(run.result);
  EXPECT_EQ(gates.started, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Tasks 4 and 5 have no wait to cancel, so this releases only 2 and 3.
  for (auto& t : gates.timers) t->cancel();
  io.poll();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, (Result{std::unexpected("task 1 failed")}));
  EXPECT_EQ(gates.started, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(gates.in_flight, 0U);
}

asio::awaitable<std::expected<int, std::string>> throwing() {
  // Suspends once, so the exception comes when the context resumes the task.
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(RunBounded, ATaskThatThrowsMakesTheAwaiterThrow) {
  asio::io_context io;
  Outcome run;
  auto make = [](std::size_t) { return throwing(); };
  asio::co_spawn(io, run_bounded<int, std::string>(2, 2, make), [&run](std::exception_ptr e, Result r) {
    run.failure = e;
    if (!e) run.result.emplace(std::move(r));
  });
  io.run();
  ASSERT_TRUE(run.failure);
  EXPECT_THROW(std::rethrow_exception(run.failure), std::runtime_error);
}

}  // namespace
}  // namespace qvr::platform
