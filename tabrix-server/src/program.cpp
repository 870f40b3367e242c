#include "tabrix-server/program.hpp"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "tabrix-api/query/heap_release.hpp"
#include "tabrix-api/state/server_state.hpp"

namespace tabrix::server {
namespace {

namespace asio = boost::asio;

/// The shutdown, after the sockets were told to publish no more presence ends: one that ended
/// after the Redis client closed would open it again and keep the program running.
void shut_down(api::ServerState& state) {
  if (const auto& hub = state.api().hub) hub->stop_presence_publishing();
  state.shutdown();
}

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

/// Gives the heap that requests freed back to the system every `kServingHeapReleasePeriod`
/// until stopped (heap_release.hpp). A period rather than each request's end: the walk costs in
/// proportion to the heaps' size, which a stream of small requests would pay at every one, where
/// once in two seconds costs little and an idle program is down to what it holds within that time.
std::jthread release_heap_periodically() {
  return std::jthread([](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    while (!woken.wait_for(lock, stop, api::kServingHeapReleasePeriod, [&stop] { return stop.stop_requested(); }))
      api::release_free_heap();
  });
}

/// What the start and the signals share; either may come first.
struct Lifetime {
  std::mutex mutex;
  std::shared_ptr<api::ServerState> state;
  bool stop_asked = false;

  void started(std::shared_ptr<api::ServerState> opened) {
    std::lock_guard lock(mutex);
    state = std::move(opened);
    if (stop_asked) shut_down(*state);
  }
  void stop() {
    std::lock_guard lock(mutex);
    stop_asked = true;
    if (state) shut_down(*state);
  }
};

}  // namespace

std::variant<ProgramOptions, int> parse_command_line(int argc, const char* const* argv) {
  ProgramOptions options;
  std::string data_folder = options.data_folder.string();
  std::string redis_url;
  std::string trust_store;
  CLI::App app("Serves the reporting database's API on the loopback interface until SIGINT or SIGTERM.",
               "tabrix-server");
  app.add_option("data-folder", data_folder, "the folder of the program's data")->capture_default_str();
  app.add_option("--port", options.port, "the loopback port to listen on; 0 lets the system choose")
      ->capture_default_str();
  app.add_option("--origin", options.origins, "a web origin allowed to call the API (repeatable)");
  app.add_option("--redis", redis_url, "the Redis server of the message bus, as redis://host[:port][/db]");
  app.add_option("--trust-store", trust_store,
                 "the folder of the trust blob (report-token-trust.json) that signed tokens are verified with");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  options.data_folder = data_folder;
  if (app.count("--redis") > 0) options.redis_url = std::move(redis_url);
  if (app.count("--trust-store") > 0) options.trust_store = std::move(trust_store);
  return options;
}

int run_program(const ProgramOptions& options) {
  // Standard output carries the two lines of the start alone; records go to standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("tabrix-server"));
  raise_open_file_limit();
  api::share_serving_heaps();
  const std::jthread heap_releaser = release_heap_periodically();

  asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  Lifetime lifetime;
  // Taken before the start, so that a signal during the start ends it cleanly too.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&lifetime](const boost::system::error_code& ec, int) {
    if (!ec) lifetime.stop();
  });

  api::ServerStartOptions start{
      .data_folder = options.data_folder,
      .allowed_origins = options.origins.empty() ? std::nullopt : std::optional(options.origins),
      .port = options.port,
      .redis_url = options.redis_url,
      .handlers = {},
      .trust_folder = options.trust_store,
  };
  int status = 0;
  asio::co_spawn(io, api::open_server_state(std::move(start), api::ServerRuntime{io.get_executor(), pool}),
                 [&](std::exception_ptr failure, std::expected<std::shared_ptr<api::ServerState>,
                                                               api::ServerStartError> opened) {
                   if (failure || !opened) {
                     std::string why = "the start ended unexpectedly";
                     if (!failure) why = opened.error().to_string();
                     std::fprintf(stderr, "tabrix-server: %s\n", why.c_str());
                     status = 1;
                     signals.cancel();
                     return;
                   }
                   std::fputs(fmt::format("url: http://127.0.0.1:{}\nlaunch key: {}\n", (*opened)->port(),
                                          (*opened)->launch_key())
                                  .c_str(),
                              stdout);
                   std::fflush(stdout);
                   lifetime.started(std::move(*opened));
                 });

  // The runtime runs until the server has stopped and every task has ended.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& worker : workers) worker.join();

  // The record goes last: its instance lock is released once nothing else of the server is left.
  std::shared_ptr<api::ServerState> state;
  {
    std::lock_guard lock(lifetime.mutex);
    state = std::exchange(lifetime.state, nullptr);
  }
  state.reset();
  return status;
}

}  // namespace tabrix::server
