#include "platform/join.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/oneshot.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform::join_test {
namespace {

using tabrix::store::test::run_on;
using tabrix::store::test::settle;
using namespace std::chrono_literals;

// A branch of `steps` steps, each noting `tag` and letting the runtime run something else.
asio::awaitable<int> stepping_branch(char tag, int steps, std::string& order) {
  for (int i = 0; i < steps; ++i) {
    order += tag;
    const auto executor = co_await asio::this_coro::executor;
    // Posting puts the rest of the loop behind work already queued, so the other branch can run
    // between steps. Without it a branch would add all its letters in one go.
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return steps;
}

// Waits on a timer an hour away; a cancelled wait throws.
asio::awaitable<int> throwing_waiter() {
  // This timer follows the real steady clock, not the ManualClock, so advancing the test's clock
  // cannot end the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return 1;
}

// Waits for a value nobody sends; a cancelled wait reads as no value, and the branch says so.
asio::awaitable<std::string> reporting_waiter(OneShotReceiver<int> receiver) {
  // Unlike throwing_waiter this branch returns normally when cancelled, so the join has a value to
  // keep for it.
  auto value = co_await receiver.receive();
  co_return value ? std::string("value") : std::string("cancelled");
}

asio::awaitable<int> failing_branch() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  throw std::runtime_error("the branch failed");
}

TEST(Join, BothBranchesTakeTurnsAndTheFirstToEndDoesNotStopTheOther) {
  asio::io_context io;
  ManualClock clock;
  std::string order;
  auto joined = join_under_deadline(clock, clock.now() + 1h, stepping_branch('a', 2, order),
                                    stepping_branch('b', 6, order));
  const JoinOutcome<int, int> outcome = run_on(io, std::move(joined));
  // Two rounds of "ab" use up the first branch's 2 steps, then the second runs its remaining 4
  // alone.
  EXPECT_EQ(order, "ababbbbb");
  EXPECT_EQ(outcome.first, 2);
  EXPECT_EQ(outcome.second, 6);
  EXPECT_FALSE(outcome.deadline_passed);
}

TEST(Join, TurnsAlternateOnARuntimeOfSeveralThreads) {
  asio::thread_pool pool(4);
  ManualClock clock;
  std::string order;
  auto joined = join_under_deadline(clock, clock.now() + 1h, stepping_branch('a', 50, order),
                                    stepping_branch('b', 50, order));
  // The pool's threads run the join while this thread blocks in get(), so order is read only after
  // both branches have ended.
  auto done = asio::co_spawn(pool, std::move(joined), asio::use_future);
  const JoinOutcome<int, int> outcome = done.get();
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "ab";
  EXPECT_EQ(order, expected);
  EXPECT_EQ(outcome.first, 50);
  EXPECT_EQ(outcome.second, 50);
  pool.join();
}

TEST(Join, TheDeadlineCancelsWhatStillRunsAndKeepsWhatEnded) {
  asio::io_context io;
  ManualClock clock;
  // The sender has to live until the deadline: dropping it would also end the receive without a
  // value, and "cancelled" would appear too early.
  auto [sender, receiver] = make_oneshot<int>(io.get_executor());
  std::optional<JoinOutcome<int, std::string>> finished_one;
  std::optional<JoinOutcome<int, std::string>> both_running;
  // The lambda coroutines reach their captures through the closure object, so both closures are
  // named locals that outlive the run.
  auto first = [&]() -> asio::awaitable<void> {
    std::string unused;
    auto joined = join_under_deadline(clock, clock.now() + 5s, stepping_branch('a', 1, unused),
                                      reporting_waiter(std::move(receiver)));
    finished_one = co_await std::move(joined);
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto joined = join_under_deadline(clock, clock.now() + 5s, throwing_waiter(), throwing_waiter());
    auto outcome = co_await std::move(joined);
    // This join gives a JoinOutcome<int, int>, which does not fit the optional's type, so only the
    // fields checked below are copied.
    both_running.emplace();
    both_running->first = outcome.first;
    both_running->deadline_passed = outcome.deadline_passed;
  };
  asio::co_spawn(io, first(), asio::detached);
  asio::co_spawn(io, second(), asio::detached);
  // Both coroutines must start before the clock moves, since each works out its deadline from
  // clock.now() when it runs.
  settle(io, clock, 2);
  EXPECT_FALSE(finished_one);
  clock.advance(4s);
  settle(io, clock, 2);
  EXPECT_FALSE(finished_one);
  // 4s and 1s together reach the 5s deadline exactly.
  clock.advance(1s);
  // A context that ran out of work stays stopped, and run_one_for would then return 0 at once and
  // fail the loop below.
  io.restart();
  while (!finished_one || !both_running) ASSERT_GT(io.run_one_for(10s), 0u);
  // The branch that ended keeps its value; the one cancelled gave its own report of it.
  EXPECT_EQ(finished_one->first, 1);
  EXPECT_EQ(finished_one->second, "cancelled");
  EXPECT_TRUE(finished_one->deadline_passed);
  // Branches that end by throwing when cancelled count as unfinished.
  EXPECT_EQ(both_running->first, std::nullopt);
  EXPECT_TRUE(both_running->deadline_passed);
  sender.send(1);
}

TEST(Join, AFailingBranchCancelsTheOtherAndTheJoinThrowsItsException) {
  asio::io_context io;
  ManualClock clock;
  auto joined = join_under_deadline(clock, clock.now() + 1h, throwing_waiter(), failing_branch());
  try {
    (void)run_on(io, std::move(joined));
    FAIL() << "the join gave an outcome";
  } catch (const std::runtime_error& e) {
    // The cancelled timer's error is a std::runtime_error as well, so only the text shows that the
    // failing branch's exception came through.
    EXPECT_STREQ(e.what(), "the branch failed");
  }
}

TEST(Join, ADeadlineThatHasPassedAlreadyStillGivesWhatEndsAtOnce) {
  asio::io_context io;
  ManualClock clock;
  auto immediate = []() -> asio::awaitable<int> { co_return 7; };
  // A deadline equal to now counts as passed; the first branch never suspends and still delivers
  // its 7.
  auto joined = join_under_deadline(clock, clock.now(), immediate(), throwing_waiter());
  const auto outcome = run_on(io, std::move(joined));
  EXPECT_EQ(outcome.first, 7);
  EXPECT_EQ(outcome.second, std::nullopt);
  EXPECT_TRUE(outcome.deadline_passed);
}

}  // namespace
}  // namespace qvr::platform::join_test
