#include "tabrix-server/runtime.hpp"

#include <sys/resource.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-api/query/heap_release.hpp"
#include "tabrix-api/server/server_state.hpp"

namespace tabrix::server {
namespace {

namespace asio = boost::asio;

/// Raises the soft open-file limit to the hard one: the soft default (often 1,024) is a guard for
/// programs that do not expect many files, and a server with open connections, store files and
/// pools runs out of it long before the system would. A failure leaves the limit as it was, which
/// the server's connection cap is measured against.
void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  const rlim_t was = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
    spdlog::warn("could not raise the open-file limit from {}; serving with it", was);
}

/// Gives the heap that requests freed back to the system once the program has been quiet for a
/// period, until stopped (heap_release.hpp). Not at each request's end: the walk costs in proportion
/// to the heap's size, and the pages it gives back are faulted in again by the next query.
std::jthread release_heap_when_quiet() {
  return std::jthread([](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    api::QuietHeapRelease gate;
    while (!woken.wait_for(lock, stop, api::kServingHeapReleasePeriod, [&stop] { return stop.stop_requested(); })) {
      if (!gate.period_ended(api::process_cpu_time())) continue;
      api::release_free_heap();
      gate.released(api::process_cpu_time());
    }
  });
}

/// Standard output carries the start lines alone; records go to standard error, and to the log
/// file when there is one.
void use_program_logger(const RuntimeOptions& options) {
  std::shared_ptr<spdlog::logger> logger = spdlog::get(options.logger_name);
  if (logger) {
    spdlog::set_default_logger(std::move(logger));
    return;
  }
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  std::optional<std::string> file_failure;
  if (options.log_file) {
    try {
      std::error_code ec;
      const std::filesystem::path folder = options.log_file->parent_path();
      if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
      }
      // The rotation's count is of the files besides the one being written.
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          options.log_file->string(), std::max<std::size_t>(options.log_file_bytes, 1),
          std::max<std::size_t>(options.log_files, 1) - 1));
    } catch (const spdlog::spdlog_ex& e) {
      file_failure = e.what();
    }
  }
  const bool to_file = sinks.size() > 1;
  logger = std::make_shared<spdlog::logger>(options.logger_name, sinks.begin(), sinks.end());
  spdlog::initialize_logger(logger);
  // A record in the file survives the program's crash right after it.
  if (to_file) logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  if (file_failure) spdlog::warn("could not open the log file; logging to standard error only: {}", *file_failure);
}

unsigned resolve_threads(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

struct ProgramRuntime::State {
  explicit State(unsigned threads) : thread_count(threads) {}

  unsigned thread_count;
  std::jthread heap_releaser;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool =
      std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  std::mutex mutex;
  /// Keeps `start()`'s threads waiting while there is no work, until `finish()`.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> idle_guard;
  /// On a strand of its own, since a stop from another thread cancels it.
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> workers;
};

ProgramRuntime::ProgramRuntime(RuntimeOptions options) {
  use_program_logger(options);
  raise_open_file_limit();
  api::share_serving_heaps();
  state_ = std::make_unique<State>(resolve_threads(options.threads));
  state_->heap_releaser = release_heap_when_quiet();
}

ProgramRuntime::~ProgramRuntime() {
  state_->io.stop();
  join();
  // The signal wait goes before the `io_context` it was made on.
  state_->signals.reset();
  state_->idle_guard.reset();
}

asio::io_context& ProgramRuntime::io() noexcept { return state_->io; }

asio::any_io_executor ProgramRuntime::executor() const { return state_->io.get_executor(); }

const std::shared_ptr<qvr::platform::BlockingPool>& ProgramRuntime::pool() const noexcept { return state_->pool; }

api::ServerRuntime ProgramRuntime::server_runtime() const {
  return api::ServerRuntime{state_->io.get_executor(), state_->pool};
}

unsigned ProgramRuntime::threads() const noexcept { return state_->thread_count; }

void ProgramRuntime::on_stop_signal(std::function<void()> on_signal) {
  std::lock_guard lock(state_->mutex);
  asio::signal_set& signals = state_->signals.emplace(asio::make_strand(state_->io), SIGINT, SIGTERM);
  signals.async_wait([on_signal = std::move(on_signal)](const boost::system::error_code& ec, int) {
    if (!ec && on_signal) on_signal();
  });
}

void ProgramRuntime::stop_signals() {
  std::lock_guard lock(state_->mutex);
  if (!state_->signals) return;
  asio::signal_set* signals = &*state_->signals;
  asio::post(signals->get_executor(), [signals] { signals->cancel(); });
}

void ProgramRuntime::run() {
  for (unsigned i = 1; i < state_->thread_count; ++i) state_->workers.emplace_back([this] { state_->io.run(); });
  state_->io.run();
  join();
}

void ProgramRuntime::start() {
  {
    std::lock_guard lock(state_->mutex);
    state_->idle_guard.emplace(state_->io.get_executor());
  }
  for (unsigned i = 0; i < state_->thread_count; ++i) state_->workers.emplace_back([this] { state_->io.run(); });
}

void ProgramRuntime::finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->idle_guard.reset();
  }
  stop_signals();
}

void ProgramRuntime::join() {
  for (std::thread& worker : state_->workers)
    if (worker.joinable()) worker.join();
  state_->workers.clear();
}

void ProgramRuntime::stop() { state_->io.stop(); }

void ProgramRuntime::print_start_lines(std::string_view url, std::string_view key, std::string_view extra_lines) {
  std::fputs(fmt::format("url: {}\nlaunch key: {}\n{}", url, key, extra_lines).c_str(), stdout);
  std::fflush(stdout);
}

std::string ProgramRuntime::loopback_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace tabrix::server
