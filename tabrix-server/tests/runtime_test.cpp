// The program runtime: a stop signal reaches its hook and the run then ends once the servers'
// work is gone; a started runtime waits while idle until it is finished, so work posted later
// from another thread still runs on it.
#include "tabrix-server/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "tabrix-api/state/server_state.hpp"

namespace tabrix::server {
namespace {

namespace asio = boost::asio;

TEST(ProgramRuntime, ASigtermCallsTheHookOnceAndTheRunEndsWhenTheWaitIsStopped) {
  ProgramRuntime runtime({.logger_name = "runtime-test", .threads = 2});
  int calls = 0;
  runtime.on_stop_signal([&] {
    ++calls;
    runtime.stop_signals();
  });
  asio::post(runtime.io(), [] { ::raise(SIGTERM); });
  runtime.run();
  EXPECT_EQ(calls, 1);
}

TEST(ProgramRuntime, AStartedRuntimeWaitsWhileIdleAndRunsLaterWorkOnItsOwnThreads) {
  ProgramRuntime runtime({.logger_name = "runtime-test", .threads = 3});
  EXPECT_EQ(runtime.threads(), 3u);
  runtime.start();
  std::mutex mutex;
  std::set<std::thread::id> seen;
  // Work posted in turns, each after the previous one ended: between them the runtime has nothing
  // to do, which must not end its threads.
  for (int turn = 0; turn < 20; ++turn) {
    std::promise<std::thread::id> ran;
    asio::post(runtime.server_runtime().executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
    const std::thread::id where = ran.get_future().get();
    EXPECT_NE(where, std::this_thread::get_id());
    std::lock_guard lock(mutex);
    seen.insert(where);
  }
  runtime.finish();
  runtime.join();
  EXPECT_GE(seen.size(), 1u);
}

TEST(ProgramRuntime, TheStartLinesAreTheUrlAndTheKeyThenTheExtraLines) {
  testing::internal::CaptureStdout();
  ProgramRuntime::print_start_lines(ProgramRuntime::loopback_url(8123), "k3y", "pages: x\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "url: http://127.0.0.1:8123\nlaunch key: k3y\npages: x\n");
}

}  // namespace
}  // namespace tabrix::server
