#pragma once
// What the shell's benches share: ending the run with a message, their only flag --turns=N, a
// call through the dispatcher waited for as the page waits for it, and the local API started on
// the bench's own io_context without its maintenance, so that nothing but the measured work runs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "tabrix-core/json/value.hpp"

namespace shell_bench {

/// Prints "{bench}: {what}" to standard error and ends the run.
[[noreturn]] inline void fail(std::string_view bench, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(bench.size()), bench.data(), what.c_str());
  std::exit(1);
}

/// The count of --turns=N, else `fallback`; any other argument ends the run.
inline int turns_flag(std::string_view bench, int argc, char** argv, int fallback) {
  int turns = fallback;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--turns=")) fail(bench, "unknown argument " + std::string(arg) + " (only --turns=N)");
    const std::string_view value = arg.substr(8);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), turns);
    if (ec != std::errc() || end != value.data() + value.size() || turns < 1) fail(bench, "--turns takes a positive count");
  }
  return turns;
}

/// `call` from the "main" view through `dispatch_command`: the body of its answer once given; a
/// command not bound or a failure ends the run.
inline std::string dispatch_call_answer(std::string_view bench, const qvr::shell::AppRegistry& registry,
                                        qvr::shell::IpcCall call) {
  namespace shell = qvr::shell;
  std::promise<shell::IpcAnswer> answered;
  call.window = "main";
  call.webview = "main";
  call.resolver = shell::IpcResolver([&answered](shell::IpcAnswer answer) { answered.set_value(std::move(answer)); });
  auto future = answered.get_future();
  const std::string called = call.name;
  if (!shell::dispatch_command(registry, std::move(call))) fail(bench, called + " is not bound");
  shell::IpcAnswer answer = future.get();
  if (answer.kind != shell::IpcAnswerKind::Success) fail(bench, called + " failed: " + answer.body);
  return std::move(answer.body);
}

/// Command `name` with the JSON arguments `payload` (`dispatch_call_answer`).
inline std::string dispatch_answer(std::string_view bench, const qvr::shell::AppRegistry& registry, std::string name,
                                   tabrix::core::json::Value payload) {
  qvr::shell::IpcCall call;
  call.name = std::move(name);
  call.payload = std::move(payload);
  return dispatch_call_answer(bench, registry, std::move(call));
}

/// The local API of `config`, its maintenance left out, on `io` (which some thread runs) and
/// `pool`; one that does not start ends the run.
inline std::shared_ptr<qvr::local_api::LocalApi> start_bench_local_api(
    std::string_view bench, boost::asio::io_context& io, std::shared_ptr<qvr::platform::BlockingPool> pool,
    qvr::local_api::LocalApiConfig config) {
  namespace asio = boost::asio;
  config.run_maintenance = [](std::chrono::nanoseconds, qvr::platform::WatchReceiver<bool>,
                              std::weak_ptr<qvr::local_api::LocalApi>) -> asio::awaitable<void> { co_return; };
  auto started = asio::co_spawn(io,
                                qvr::local_api::start_local_api(std::move(config),
                                                                tabrix::api::ServerRuntime{io.get_executor(), std::move(pool)}),
                                asio::use_future)
                     .get();
  if (!started) fail(bench, "the local API did not start: " + started.error().to_string());
  return std::move(*started);
}

/// The program's runtime for a bench: an io_context on as many threads as the machine has (at
/// least 2), the program's blocking pool, and the local API of `config` on them; the API is shut
/// down and the threads joined when it goes.
class BenchRuntime {
 public:
  BenchRuntime(std::string_view bench, qvr::local_api::LocalApiConfig config) {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) runners_.emplace_back([this] { io_.run(); });
    api_ = start_bench_local_api(bench, io_, pool_, std::move(config));
  }
  ~BenchRuntime() {
    (void)boost::asio::co_spawn(io_, qvr::local_api::shutdown_local_api(api_), boost::asio::use_future).get();
    work_.reset();
    for (std::thread& runner : runners_) runner.join();
  }
  BenchRuntime(const BenchRuntime&) = delete;
  BenchRuntime& operator=(const BenchRuntime&) = delete;

  [[nodiscard]] boost::asio::io_context& io() noexcept { return io_; }
  [[nodiscard]] const std::shared_ptr<qvr::platform::BlockingPool>& pool() const noexcept { return pool_; }
  [[nodiscard]] const std::shared_ptr<qvr::local_api::LocalApi>& api() const noexcept { return api_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> runners_;
  std::shared_ptr<qvr::platform::BlockingPool> pool_ =
      std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  std::shared_ptr<qvr::local_api::LocalApi> api_;
};

}  // namespace shell_bench
