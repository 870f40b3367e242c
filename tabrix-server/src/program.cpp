#include "tabrix-server/program.hpp"

#include "tabrix-server/program_extension.hpp"
#include "tabrix-server/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/credential_store.hpp"
#include "platform/random.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-desktop-core/background/refresh_loop.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_open.hpp"
#include "qvr-local-api/local_api.hpp"
#include "tabrix-api/server/server_state.hpp"

namespace tabrix::server {
namespace {

namespace asio = boost::asio;

/// What a start hands on: the local API, the desktop state over it, the stop of the refresh
/// loop and the extension's lines.
struct Running {
  std::shared_ptr<qvr::local_api::LocalApi> api;
  std::shared_ptr<qvr::desktop::DesktopState> desktop;
  std::stop_source refreshes;
  std::string extra_lines;
};

/// The extension's way to stop the program: it may outlive the run (a thread of the extension's
/// may still hold it as the program ends), so it reaches the run only while the run lasts. The
/// lock is held across the call, which the run's end waits for; recursive, since the stop runs
/// the extension's `stopping`, which may ask again.
struct StopLink {
  std::recursive_mutex mutex;
  std::function<void()> stop;
  void operator()() {
    std::lock_guard lock(mutex);
    if (stop) stop();
  }
};

/// What the scheduled refreshes read with: the credential store the environment chooses (its
/// warning logged once when it is the file store) and the connector's import services.
std::shared_ptr<const qvr::desktop::RefreshServices> refresh_services(const std::filesystem::path& data_folder,
                                                                      const api::ServerRuntime& runtime) {
  qvr::platform::ChosenCredentialStore chosen = qvr::platform::choose_credential_store(data_folder);
  if (chosen.warning) spdlog::warn("{}", *chosen.warning);
  auto services = std::make_shared<qvr::desktop::RefreshServices>();
  services->credentials = std::move(chosen.store);
  services->import.clock = runtime.clock;
  services->import.tokens = qvr::platform::secure_token_source();
  services->import.connect = qvr::connect::program_connect_options(runtime.pool);
  return services;
}

/// The local API, then the settings with the identity they sign in, then the scheduled libraries,
/// then what the extension adds.
asio::awaitable<std::expected<Running, std::string>> start_program(ProgramOptions options, api::ServerRuntime runtime,
                                                                   const ProgramExtension& extension,
                                                                   std::shared_ptr<StopLink> stop_link) {
  qvr::local_api::LocalApiConfig config;
  config.server = api::ServerStartOptions{
      .data_folder = options.data_folder,
      .allowed_origins = options.serving.origins.empty() ? std::nullopt : std::optional(options.serving.origins),
      .port = options.serving.port,
      .redis_url = options.serving.redis_url,
      .handlers = {},
      .trust_folder = options.serving.trust_store,
      .query_workers = options.serving.query_workers,
  };
  auto starting = qvr::local_api::start_local_api(std::move(config), runtime);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error().to_string());
  Running running{std::move(*started), nullptr, {}, {}};

  qvr::desktop::DesktopStateOptions desktop_options{
      .data_folder = options.data_folder,
      .web_view_origin = options.serving.origins.empty() ? std::string() : options.serving.origins.front(),
      .host = running.api,
      .first_launch_files = extension.first_launch_files,
  };
  auto reading = runtime.pool->run([desktop_options = std::move(desktop_options)]() mutable {
    return qvr::desktop::DesktopState::open(std::move(desktop_options));
  });
  auto desktop = co_await std::move(reading);
  if (!desktop) {
    auto stopping = qvr::local_api::shutdown_local_api(running.api);
    (void)co_await std::move(stopping);
    co_return std::unexpected("could not read the settings: " + desktop.error().message);
  }
  running.desktop = std::move(*desktop);
  running.desktop->republish_principal();
  auto opening = qvr::desktop::open_scheduled_libraries(*running.desktop);
  co_await std::move(opening);
  if (extension.refresh_loop) {
    // Named first: g++ 12 destroys a temporary handed to a coroutine's parameter twice.
    std::shared_ptr<const qvr::desktop::RefreshServices> services = refresh_services(options.data_folder, runtime);
    std::shared_ptr<const qvr::platform::Clock> clock = runtime.clock;
    std::stop_token stop = running.refreshes.get_token();
    asio::co_spawn(runtime.executor,
                   qvr::desktop::refresh_loop(running.desktop, std::move(services), std::move(clock), std::move(stop)),
                   asio::detached);
  }
  if (extension.started) {
    StartedParts parts{running.api, running.desktop};
    std::function<void()> stop_program = [stop_link = std::move(stop_link)] { (*stop_link)(); };
    auto adding = extension.started(std::move(parts), runtime, std::move(stop_program));
    auto added = co_await std::move(adding);
    if (!added) {
      running.refreshes.request_stop();
      auto stopping = qvr::local_api::shutdown_local_api(running.api);
      (void)co_await std::move(stopping);
      co_return std::unexpected(std::move(added.error()));
    }
    running.extra_lines = std::move(*added);
  }
  co_return running;
}

/// What the start and the signals share; either may come first.
struct Lifetime {
  Lifetime(ProgramRuntime& runtime, std::function<void()> on_stopping)
      : runtime(runtime), on_stopping(std::move(on_stopping)) {}

  /// Its wait for SIGINT and SIGTERM is ended at the stop: a stop that came otherwise must not
  /// leave it holding the runtime.
  ProgramRuntime& runtime;
  std::function<void()> on_stopping;
  std::mutex mutex;
  Running running;
  bool stop_asked = false;
  bool stopping = false;

  void started(Running opened) {
    bool now = false;
    {
      std::lock_guard lock(mutex);
      running = std::move(opened);
      now = stop_asked && !std::exchange(stopping, true);
    }
    if (now) shut_down();
  }
  void stop() {
    // A start or a command waiting on a Secret Service prompt nobody answers would hold the stop
    // until someone did: the shutdown waits for the start and for every blocking call.
    qvr::platform::end_secret_service_waits();
    bool now = false;
    {
      std::lock_guard lock(mutex);
      stop_asked = true;
      now = running.api && !std::exchange(stopping, true);
    }
    if (now) shut_down();
  }
  /// Once, after `running` was set for good. A client still holding a request open after the
  /// shutdown's wait must not keep the program: the runtime is stopped then, rather than left to
  /// run out of work.
  void shut_down() {
    if (on_stopping) on_stopping();
    runtime.stop_signals();
    // No refresh starts once the API is on its way out; one under way fails with it and is
    // recorded so, its claim released.
    running.refreshes.request_stop();
    asio::co_spawn(runtime.io(), qvr::local_api::shutdown_local_api(running.api),
                   [&runtime = runtime](const std::exception_ptr& failure, bool served) {
                     if (failure || !served) runtime.stop();
                   });
  }
};

}  // namespace

void add_serving_options(CLI::App& app, ServingOptions& options, std::string_view api) {
  app.add_option("--port", options.port, fmt::format("the {}'s loopback port; 0 lets the system choose", api))
      ->capture_default_str();
  // One value per --origin, so that an argument after one is not taken as another origin.
  app.add_option("--origin", options.origins, fmt::format("a web origin allowed to call the {} (repeatable)", api))
      ->allow_extra_args(false);
  app.add_option("--redis", options.redis_url, "the Redis server of the message bus, as redis://host[:port][/db]");
  app.add_option("--trust-store", options.trust_store,
                 "the folder of the trust blob (report-token-trust.json) that signed tokens are verified with");
  app.add_option("--query-workers", options.query_workers,
                 "the threads one query statement's work may run on, 0 to 8; 0 the cores the program may use")
      ->check(CLI::Range(0, 8))
      ->capture_default_str();
}

std::variant<ProgramOptions, int> parse_command_line(int argc, const char* const* argv) {
  ProgramOptions options;
  std::string data_folder = options.data_folder.string();
  CLI::App app("Serves the reporting database's API on the loopback interface until SIGINT or SIGTERM.",
               "tabrix-server");
  app.add_option("data-folder", data_folder, "the folder of the program's data")->capture_default_str();
  add_serving_options(app, options.serving, "API");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  options.data_folder = data_folder;
  return options;
}

int run_program(const ProgramOptions& options) { return run_program(options, ProgramExtension{}); }

int run_program(const ProgramOptions& options, ProgramExtension extension) {
  ProgramRuntime runtime(extension.runtime);
  Lifetime lifetime(runtime, std::move(extension.stopping));
  auto stop_link = std::make_shared<StopLink>();
  stop_link->stop = [&lifetime] { lifetime.stop(); };
  // Taken before the start, so that a signal during the start ends it cleanly too.
  runtime.on_stop_signal([&lifetime] { lifetime.stop(); });

  int status = 0;
  asio::co_spawn(runtime.io(), start_program(options, runtime.server_runtime(), extension, stop_link),
                 [&](std::exception_ptr failure, std::expected<Running, std::string> started) {
                   if (failure || !started) {
                     std::string why = "the start ended unexpectedly";
                     if (!failure) why = started.error();
                     std::fprintf(stderr, "%s: %s\n", extension.name.c_str(), why.c_str());
                     if (extension.failed) extension.failed(why);
                     status = 1;
                     runtime.stop_signals();
                     return;
                   }
                   ProgramRuntime::print_start_lines(ProgramRuntime::loopback_url(started->api->port()),
                                                     started->api->launch_key(), started->extra_lines);
                   lifetime.started(std::move(*started));
                   if (extension.serving) extension.serving();
                 });

  // The runtime runs until the server has stopped and every task has ended.
  runtime.run();
  {
    std::lock_guard lock(stop_link->mutex);
    stop_link->stop = nullptr;
  }
  if (extension.stopped) extension.stopped();

  // The record goes last: its instance lock is released once nothing else of the server is left.
  Running running;
  {
    std::lock_guard lock(lifetime.mutex);
    running = std::exchange(lifetime.running, Running{});
  }
  running.desktop.reset();
  running.api.reset();
  return status;
}

}  // namespace tabrix::server
