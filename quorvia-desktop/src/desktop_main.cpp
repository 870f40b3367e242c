#include "quorvia-desktop/desktop_main.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "frontend_assets.hpp"
#include "platform/file_system.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"
#include "platform/xdg_folders.hpp"
#include "command_line.hpp"
#include "shell-gtk/gtk_app_handle.hpp"
#include "shell-gtk/ipc_scheme.hpp"
#include "shell/background/background_refresh.hpp"
#include "shell/background/background_settings.hpp"
#include "shell/run/run_events.hpp"
#include "shell/state/app_start.hpp"
#include "shell/tray/main_window.hpp"
#include "shell/tray/tray.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-server/program_extension.hpp"

namespace qvr::desktop_program {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gtk = qvr::shell::gtk;

constexpr std::string_view kProgramName = "quorvia-desktop";
/// The folder of the program's own files under the XDG data and state folders.
constexpr std::string_view kProgramFolder = "com.quorvia.desktop";

void say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgramName.data(), text.c_str()); }

/// The data folder of the run, made when missing.
std::expected<fs::path, std::string> data_folder(const DesktopOptions& options,
                                                 const platform::EnvironmentLookup& environment) {
  // Made durably: the first run's files would otherwise go with a new folder on a power loss.
  platform::FileSystem& files = platform::file_system_or_real(nullptr);
  fs::path unmade;
  if (options.data_folder) {
    if (const int err = platform::make_durable_folders(files, *options.data_folder, unmade))
      return std::unexpected("the data folder " + options.data_folder->string() + " could not be made: " +
                             std::error_code(err, std::system_category()).message());
    return *options.data_folder;
  }
  auto home = platform::xdg_data_home(environment);
  if (!home) return std::unexpected(home.error());
  const fs::path folder = *home / kProgramFolder;
  // A fresh account may not have its data home yet; it is the user's, so made with the usual mode.
  (void)platform::make_durable_folders(files, *home, unmade);
  if (auto made = platform::ensure_private_folder(folder, &files); !made) return std::unexpected(made.error());
  return folder;
}

tabrix::server::ProgramOptions program_options(const DesktopOptions& options, fs::path data) {
  tabrix::server::ProgramOptions program;
  program.data_folder = std::move(data);
  program.serving = options.serving;
  return program;
}

/// The origins of the window's pages, first among those the local API lets call it.
std::vector<std::string> page_origins() {
  return {"http://qvr.localhost", "https://qvr.localhost", std::string(gtk::kPageOrigin)};
}

/// What the GTK thread and the run's threads share.
struct WindowRun {
  const shell::ShellContext* context = nullptr;
  std::vector<std::string> command_line;
  platform::EnvironmentLookup environment;
  std::optional<shell::AppRegistry> registry{std::in_place};
  std::shared_ptr<gtk::GtkAppHandle> handle;

  std::mutex mutex;
  /// The run's stop while it lasts.
  std::function<void()> stop_run;
  /// Set once the run began to stop: nothing more is started on its runtime.
  bool stopping = false;
  std::optional<int> requested_code;
  std::optional<std::string> failure;
  std::shared_ptr<tabrix::api::http::HttpServer> cloud_proxy;
  std::stop_source refreshes;
  std::promise<void> loop_ended;

  void stop() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex);
      stop = stop_run;
    }
    if (stop) stop();
  }
};

/// The GTK side's steps once `App` is registered: the tray, its tooltip, "main" hidden for a
/// start at sign-in, and the background runner on the runtime.
void finish_setup_on_gtk(WindowRun& run, const std::shared_ptr<const shell::App>& app,
                         asio::any_io_executor executor, std::shared_ptr<platform::Clock> clock) {
  // Logged by build_tray when refused; the program goes on without an icon.
  (void)shell::build_tray(*run.registry, *run.handle, *run.context);
  shell::apply_tray_tooltip_rule(*run.handle, app.get());
  (void)shell::hide_main_for_autostart(*run.handle, *app, shell::has_autostart_flag(run.command_line));
  std::stop_token stop;
  {
    std::lock_guard lock(run.mutex);
    if (run.stopping) return;
    stop = run.refreshes.get_token();
  }
  asio::co_spawn(executor, shell::run_background_refresh(app, std::move(clock), std::move(stop)), asio::detached);
}

asio::awaitable<std::expected<std::string, std::string>> start_window_run(WindowRun& run,
                                                                          tabrix::server::StartedParts parts,
                                                                          tabrix::api::ServerRuntime runtime) {
  // Made only now, the data folder being this run's: a start refused by another copy opens no
  // window. It is there before `App`, which shows and hides it.
  if (auto made = run.handle->make_window(*run.context->config.window(shell::kMainWindowLabel)); !made)
    co_return std::unexpected("the app could not start: " + made.error());

  shell::AppStartOptions options;
  options.desktop = parts.desktop;
  options.local_api = parts.api;
  options.page_origins = page_origins();
  options.handle = run.handle;
  if (auto sign_in = shell::program_start_at_sign_in(run.environment))
    options.start_at_sign_in = std::move(*sign_in);
  else
    say("warning: start at sign-in is not available: " + sign_in.error());
  options.executor = runtime.executor;
  options.pool = runtime.pool;
  auto starting = shell::start_app(std::move(options));
  auto started = co_await std::move(starting);
  if (!started) {
    // The refusal's dialog stands alone: the window of a start that failed is not left open.
    (void)run.handle->hide_window(shell::kMainWindowLabel);
    co_return std::unexpected(std::move(started.error()));
  }
  {
    std::lock_guard lock(run.mutex);
    run.cloud_proxy = std::move(started->cloud_proxy);
  }
  std::shared_ptr<const shell::App> app = started->app;
  run.registry->register_app(app);
  run.handle->open_calls();
  run.handle->post_to_ui([&run, app, executor = runtime.executor, clock = runtime.clock]() mutable {
    finish_setup_on_gtk(run, app, std::move(executor), std::move(clock));
  });
  co_return std::string();
}

/// The message a refused start shows in its dialog.
std::string failure_message(const std::string& why) {
  if (why.find(tabrix::api::kAlreadyRunning) != std::string::npos) return std::string(tabrix::api::kAlreadyRunning);
  return why;
}

tabrix::server::ProgramExtension window_extension(WindowRun& run, const platform::EnvironmentLookup& environment) {
  tabrix::server::ProgramExtension extension;
  extension.name = std::string(kProgramName);
  extension.runtime.logger_name = std::string(kProgramName);
  if (auto state = platform::xdg_state_home(environment))
    extension.runtime.log_file = *state / kProgramFolder / "quorvia.log";
  extension.runtime.threads = std::max(2u, std::thread::hardware_concurrency());
  extension.first_launch_files = shell::file_arguments(run.command_line);
  // The background runner takes the scheduled refreshes.
  extension.refresh_loop = false;
  extension.started = [&run](tabrix::server::StartedParts parts, tabrix::api::ServerRuntime runtime,
                             std::function<void()> stop) {
    {
      std::lock_guard lock(run.mutex);
      run.stop_run = std::move(stop);
    }
    return start_window_run(run, std::move(parts), std::move(runtime));
  };
  extension.failed = [&run](const std::string& why) {
    std::lock_guard lock(run.mutex);
    run.failure = why;
  };
  extension.stopping = [&run] {
    std::shared_ptr<tabrix::api::http::HttpServer> proxy;
    {
      std::lock_guard lock(run.mutex);
      run.stopping = true;
      run.refreshes.request_stop();
      proxy = std::exchange(run.cloud_proxy, nullptr);
    }
    if (proxy) proxy->stop();
    gtk::quit_loop();
  };
  extension.stopped = [&run] {
    {
      // A refused start registered no `App`, and its dialog comes only after the run.
      std::lock_guard lock(run.mutex);
      if (run.failure) return;
    }
    // The commands hold the runtime through `App`: it goes once no call can come.
    run.loop_ended.get_future().wait();
    run.registry.reset();
  };
  return extension;
}

int window_run(const DesktopOptions& options, const fs::path& data, const platform::EnvironmentLookup& environment,
               const DesktopHooks& hooks) {
  // The TLS provider for the connectors; a failure shows at the first TLS connection instead.
  (void)OPENSSL_init_ssl(0, nullptr);

  std::optional<platform::InstanceListener> listener;
  if (auto runtime_dir = platform::xdg_runtime_dir(environment)) {
    auto acquired = platform::acquire_single_instance(*runtime_dir, data, options.command_line);
    if (std::holds_alternative<platform::HandedOver>(acquired)) return 0;
    if (auto* why = std::get_if<std::string>(&acquired))
      say("warning: later launches cannot reach this copy: " + *why);
    else
      listener.emplace(std::move(std::get<platform::InstanceListener>(acquired)));
  } else {
    say("warning: later launches cannot reach this copy: " + runtime_dir.error());
  }

  auto context = shell::build_shell_context_on_thread(shell::frontend_assets());
  if (!context) {
    say(context.error());
    return context.error() == shell::kShellContextBuildFailed ? 101 : 1;
  }

  WindowRun run;
  run.context = &*context;
  run.command_line = options.command_line;
  run.environment = environment;
  gtk::GtkAppOptions gtk_options;
  gtk_options.context = &*context;
  gtk_options.registry = &*run.registry;
  gtk_options.opener = [](std::string url) { return platform::open_with_default_app(url); };
  gtk_options.on_exit = [&run](int code) {
    {
      std::lock_guard lock(run.mutex);
      run.requested_code = code;
    }
    run.stop();
  };
  gtk_options.on_last_window_closed = [&run] {
    if (!run.registry || !run.handle) return;
    if (!shell::handle_run_event(*run.registry, *run.handle, shell::RunEvent::ExitRequested)) run.stop();
  };
  gtk_options.places = gtk::window_places(std::make_shared<shell::WindowStateFile>(data));
  gtk_options.page_scripts = hooks.page_scripts;
  run.handle = gtk::GtkAppHandle::create(std::move(gtk_options));
  if (!run.handle) {
    say("the app could not start: the window system could not be made");
    return 1;
  }

  if (listener) {
    listener->serve([&run, weak = std::weak_ptr<gtk::GtkAppHandle>(run.handle)](std::vector<std::string> argv) {
      const std::shared_ptr<gtk::GtkAppHandle> handle = weak.lock();
      if (!handle) return;
      handle->post_to_ui([&run, argv = std::move(argv)] {
        if (run.registry && run.handle) shell::on_second_launch(*run.registry, *run.handle, argv);
      });
    });
  }

  int status = 1;
  tabrix::server::ProgramOptions program = program_options(options, data);
  program.serving.origins = page_origins();
  program.serving.origins.insert(program.serving.origins.end(), options.serving.origins.begin(),
                                 options.serving.origins.end());
  std::thread runtime([&, extension = window_extension(run, environment)]() mutable {
    status = tabrix::server::run_program(program, std::move(extension));
    std::optional<std::string> failure;
    {
      std::lock_guard lock(run.mutex);
      failure = run.failure;
    }
    if (failure) {
      run.handle->post_to_ui([message = failure_message(*failure)] {
        gtk::run_message_dialog("Quorvia", message);
        gtk::quit_loop();
      });
    } else {
      gtk::quit_loop();
    }
  });
  gtk::run_loop();
  // No later launch is taken once the loop is over.
  listener.reset();
  run.loop_ended.set_value();
  run.stop();
  runtime.join();
  run.handle.reset();
  std::lock_guard lock(run.mutex);
  if (status == 0 && run.requested_code) return *run.requested_code;
  return status;
}

}  // namespace

int desktop_main(int argc, char** argv, const DesktopHooks& hooks) {
  auto parsed = parse_desktop_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const DesktopOptions& options = std::get<DesktopOptions>(parsed);
  const platform::EnvironmentLookup environment = platform::process_environment();
  auto data = data_folder(options, environment);
  if (!data) {
    say(data.error());
    return 1;
  }

  std::optional<std::string> reason = no_window_reason(options, environment);
  if (!reason && !gtk::open_display()) reason = std::string(kDisplayNotOpened);
  if (reason) {
    const std::string line = no_window_line(*reason);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    tabrix::server::ProgramExtension extension;
    extension.name = std::string(kProgramName);
    return tabrix::server::run_program(program_options(options, std::move(*data)), std::move(extension));
  }
  return window_run(options, *data, environment, hooks);
}

}  // namespace qvr::desktop_program
