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

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tabrix-api/server/server_state.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server {
namespace {

namespace asio = boost::asio;

// The default logger name is the one the log file test looks up again at its end, so both must
// change together. No log file is set here; a test that wants one adds it to the returned options.
RuntimeOptions options_with(unsigned threads, std::string logger_name = "runtime-test") {
  RuntimeOptions options;
  options.logger_name = std::move(logger_name);
  options.threads = threads;
  return options;
}

TEST(ProgramRuntime, ASigtermCallsTheHookOnceAndTheRunEndsWhenTheWaitIsStopped) {
  ProgramRuntime runtime(options_with(2));
  int calls = 0;
  // Stopping the wait for signals from inside the hook is what lets run() return; while that wait
  // is pending, the runtime still has work.
  runtime.on_stop_signal([&] {
    ++calls;
    runtime.stop_signals();
  });
  // Posting the raise delays it until run() drives the io context, by which time the hook is in
  // place. An unhandled SIGTERM would end the whole test process.
  asio::post(runtime.io(), [] { ::raise(SIGTERM); });
  runtime.run();
  EXPECT_EQ(calls, 1);
}

TEST(ProgramRuntime, AStartedRuntimeWaitsWhileIdleAndRunsLaterWorkOnItsOwnThreads) {
  ProgramRuntime runtime(options_with(3));
  EXPECT_EQ(runtime.threads(), 3u);
  runtime.start();
  std::mutex mutex;
  std::set<std::thread::id> seen;
  // Work posted in turns, each after the previous one ended: between them the runtime has nothing
  // to do, which must not end its threads.
  for (int turn = 0; turn < 20; ++turn) {
    std::promise<std::thread::id> ran;
    asio::post(runtime.server_runtime().executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
    // Blocks until this turn's work has run, so the next post finds the runtime idle again. Had
    // the threads ended in between, the test would hang here instead of failing a check.
    const std::thread::id where = ran.get_future().get();
    EXPECT_NE(where, std::this_thread::get_id());
    std::lock_guard lock(mutex);
    seen.insert(where);
  }
  // An idle runtime keeps its threads until it is told to finish, so this has to come before the
  // join.
  runtime.finish();
  runtime.join();
  // Which thread takes a turn is up to the scheduler, and one thread may take all 20, so no more
  // than one distinct id can be required.
  EXPECT_GE(seen.size(), 1u);
}

TEST(ProgramRuntime, TheStartLinesAreTheUrlAndTheKeyThenTheExtraLines) {
  testing::internal::CaptureStdout();
  ProgramRuntime::print_start_lines(ProgramRuntime::loopback_url(8123), "k3y", "pages: x\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "url: http://127.0.0.1:8123\nlaunch key: k3y\npages: x\n");
}

TEST(ProgramRuntime, TheLogFileKeepsTheRecordsAndRotatesIntoAtMostItsCountOfFiles) {
  core::test::TempFolder temp;
  const std::filesystem::path log = temp.path() / "state" / "com.quorvia.desktop" / "quorvia.log";
  {
    RuntimeOptions options = options_with(2, "runtime-file-test");
    options.log_file = log;
    // Five files of 2048 bytes hold 10240 bytes. The 80 records below carry 142 or 143 characters
    // of message each, about 11400 in all, so even without their prefixes they overflow the whole
    // set and force the oldest file out.
    options.log_file_bytes = 2048;
    options.log_files = 5;
    ProgramRuntime runtime(std::move(options));
    spdlog::info("first record {}", 1);
    // The mask leaves the permission bits alone, without set-id or sticky bits, and the folder
    // must then be open to its owner only.
    EXPECT_EQ(std::filesystem::status(log.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    {
      // Read while the runtime is still alive, so the record must reach the file without waiting
      // for shutdown.
      std::ifstream in(log);
      std::string line;
      std::getline(in, line);
      EXPECT_NE(line.find("first record 1"), std::string::npos) << line;
    }
    for (int i = 0; i < 80; ++i) spdlog::info("record {} of a run that outgrows its files {:->100}", i, "");
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(log.parent_path()))
    names.insert(entry.path().filename().string());
  // The count of five includes the file being written: quorvia.log and four rotated ones.
  EXPECT_EQ(names, (std::set<std::string>{"quorvia.log", "quorvia.1.log", "quorvia.2.log", "quorvia.3.log",
                                          "quorvia.4.log"}));
  for (const std::string& name : names) EXPECT_LE(std::filesystem::file_size(log.parent_path() / name), 2048u) << name;
  // Puts a stderr logger back as the process-wide default, so that later tests don't log to this
  // test's file. The lookup comes first because spdlog throws when a name is registered twice, and
  // the default is replaced before the drop because dropping the current default would leave none.
  std::shared_ptr<spdlog::logger> plain = spdlog::get("runtime-test");
  if (!plain) plain = spdlog::stderr_logger_mt("runtime-test");
  spdlog::set_default_logger(plain);
  spdlog::drop("runtime-file-test");
}

}  // namespace
}  // namespace tabrix::server
