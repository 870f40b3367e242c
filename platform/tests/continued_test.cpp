// A handler marked as a continuation keeps what it is associated with: it runs on its strand on a
// runtime of several threads, its cancellation slot still cancels the operation, and an awaiting
// coroutine gets the operation's results as the plain token gives them.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/continued.hpp"

namespace qvr::platform {
namespace {

namespace asio = boost::asio;

TEST(ContinuedToken, HandlersRunOnTheirStrand) {
  asio::io_context io(4);
  auto strand = asio::make_strand(io);
  constexpr int kWaits = 200;
  std::atomic<int> on_strand = 0;
  std::atomic<int> done = 0;
  // Timers on the io_context itself, so that their completions are taken by any of the threads;
  // each handler must still be run by the strand.
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (int i = 0; i < kWaits; ++i) {
    timers.push_back(std::make_unique<asio::steady_timer>(io, std::chrono::steady_clock::now()));
    timers.back()->async_wait(continued(asio::bind_executor(strand, [&, strand](boost::system::error_code) {
      if (strand.running_in_this_thread()) ++on_strand;
      ++done;
    })));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done, kWaits);
  EXPECT_EQ(on_strand, kWaits);
}

TEST(ContinuedToken, ABoundCancellationSlotCancelsTheOperation) {
  asio::io_context io;
  asio::cancellation_signal signal;
  asio::steady_timer held(io, std::chrono::hours(1));
  bool fallback_ran = false;
  bool cancelled_by_slot = false;
  held.async_wait(continued(asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec) {
    cancelled_by_slot = !fallback_ran && ec == asio::error::operation_aborted;
  })));
  asio::post(io, [&] {
    signal.emit(asio::cancellation_type::terminal);
    // On one thread the handlers run in the order posted: a slot that reached the wait has ended
    // it before this runs; one that did not leaves the wait to this, so the test ends either way.
    asio::post(io, [&] {
      fallback_ran = true;
      held.cancel();
    });
  });
  io.run();
  EXPECT_TRUE(cancelled_by_slot) << "the bound cancellation slot did not reach the wait";
}

TEST(ContinuedToken, AnAwaitingCoroutineGetsTheOperationsResults) {
  asio::io_context io;
  auto result = asio::co_spawn(
      io,
      []() -> asio::awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer held(executor, std::chrono::hours(1));
        asio::steady_timer passed(executor, std::chrono::steady_clock::now());
        // Runs once the coroutine waits on `held`.
        asio::post(executor, [&held] { held.cancel(); });
        auto [aborted] = co_await held.async_wait(asio::as_tuple(continued(asio::use_awaitable)));
        auto [none] = co_await passed.async_wait(asio::as_tuple(continued(asio::use_awaitable)));
        co_return aborted == asio::error::operation_aborted && !none;
      }(),
      asio::use_future);
  io.run();
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace qvr::platform
