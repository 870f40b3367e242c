/*
 * Checks that a call awaited through `pool.run` executes on a pool thread while the awaiting
 * coroutine resumes on its own executor, and that an exception comes back as an error value. Each
 * test runs one coroutine to its end with `run_sync` and inspects the collected results
 * afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/blocking_pool.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
namespace {

using tabrix::store::test::run_sync;

// The three flags start at the opposite of what the test expects, so a step that did not run makes
// it fail. The `unique_ptr` shows that a result which can only be moved gets through.
struct Seen {
  std::expected<std::unique_ptr<std::string>, BlockingJobError> value;
  bool called_on_pool = false;
  bool resumed_on_pool = true;
  bool resumed_on_io = false;
  std::expected<void, BlockingJobError> nothing;
  int side = 0;
};

TEST(BlockingPool, GivesTheResultAndResumesOnTheAwaitingExecutor) {
  BlockingPool pool(2);
  // The coroutine reaches its captures through the lambda object, which lives until this statement
  // ends, so it has to finish inside `run_sync`.
  auto seen = run_sync([&]() -> asio::awaitable<std::shared_ptr<Seen>> {
    auto s = std::make_shared<Seen>();
    auto io_executor = co_await asio::this_coro::executor;
    s->value = co_await pool.run([&] {
      s->called_on_pool = pool.executor().running_in_this_thread();
      return std::make_unique<std::string>("from the pool");
    });
    s->resumed_on_pool = pool.executor().running_in_this_thread();
    // `target` gives null for an executor of another type, so this relies on the coroutine running
    // on an `io_context`.
    s->resumed_on_io = io_executor.target<asio::io_context::executor_type>()->running_in_this_thread();
    s->nothing = co_await pool.run([&] { s->side = 7; });
    co_return s;
  }());
  EXPECT_TRUE(seen->called_on_pool);
  EXPECT_FALSE(seen->resumed_on_pool);
  EXPECT_TRUE(seen->resumed_on_io);
  ASSERT_TRUE(seen->value.has_value());
  EXPECT_EQ(**seen->value, "from the pool");
  EXPECT_TRUE(seen->nothing.has_value());
  EXPECT_EQ(seen->side, 7);
}

TEST(BlockingPool, AThrowingCallReachesTheAwaiterAsAnError) {
  // With a single thread, losing it to either throw would leave the third call nowhere to run.
  BlockingPool pool(1);
  using Results = std::vector<std::expected<int, BlockingJobError>>;
  auto results = run_sync([&]() -> asio::awaitable<Results> {
    Results r;
    r.push_back(co_await pool.run([]() -> int { throw std::runtime_error("disk on fire"); }));
    r.push_back(co_await pool.run([]() -> int { throw 42; }));
    // The pool survives its failed calls.
    r.push_back(co_await pool.run([] { return 5; }));
    co_return r;
  }());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], std::unexpected(BlockingJobError{"the blocking call failed: disk on fire"}));
  // A thrown int has no `what()` to quote, so the message ends in a fixed text.
  EXPECT_EQ(results[1], std::unexpected(BlockingJobError{"the blocking call failed: unknown exception"}));
  EXPECT_EQ(results[2], 5);
}

}  // namespace
}  // namespace qvr::platform
