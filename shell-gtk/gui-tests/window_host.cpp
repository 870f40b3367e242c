// shell-gtk-window-host: the shell's window system over the headless program's start, for the GUI
// tests; never installed.
//
//   shell-gtk-window-host DATA_FOLDER [--page-script FILE]... [--tray]
//
// It opens the display, makes the "main" window of the shell's configuration, starts the program
// as the headless one does (tabrix-server/runtime.hpp) with the page origin "qvr://localhost",
// then the cloud proxy and `App` (shell/state/app_start.hpp) over the real window system, and runs
// GTK's loop on the main thread. Each FILE of --page-script is added to every page at its start.
// The opener is the platform's (the desktop's default application for the URL), the windows'
// places are kept in DATA_FOLDER's ".window-state.json", and each place handed to it is also
// written to standard error as "PLACE {remember|closed} LABEL X Y W H" for the tests to wait on.
// With --tray it builds the shell's tray icon once `App` is registered ("TRAY built" or "TRAY
// failed {text}" on standard error), its handlers writing "TRAY MENU {id}" and "TRAY ICON {kind}
// {button} {state}" before the shell's own run. "TRAY HOST yes|no" tells each change of the tray
// host's presence, "EXIT {code}" an exit the shell asked for.
// Standard input, one request a line from a thread of its own, as the runtime would make them:
//   event NAME JSON           `emit_event` to every page
//   channel WEBVIEW N JSON    `send_channel_message` to channel N of that view
//   hide LABEL, print LABEL   `hide_window`, `print_window`
//   close LABEL               `close_window`
//   tooltip TEXT              the shell's `set_tray_tooltip`
//   tray-host                 writes "TRAY HOST yes|no" from `tray_host_present`
// The end of standard input changes nothing. Standard error carries the pages' console lines.
//
// Like the program, the GTK thread waits for the start (turning its loop, so that the page loads
// and calls meanwhile) and then lets the page's calls through.
//
// Ends with the program's status on SIGINT or SIGTERM or when the shell asks for the exit, 1 when
// the start is refused (another copy holds DATA_FOLDER), 2 when the display cannot be opened.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend_assets.hpp"
#include "platform/opener.hpp"
#include "shell-gtk/gtk_app_handle.hpp"
#include "shell-gtk/ipc_scheme.hpp"
#include "shell/state/app_start.hpp"
#include "shell/tray/tray.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-server/program_extension.hpp"

namespace {

namespace shell = qvr::shell;
namespace gtk = qvr::shell::gtk;
namespace asio = boost::asio;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// What the runtime side shares with the GTK side.
struct Run {
  std::optional<shell::AppRegistry> registry{std::in_place};
  std::mutex mutex;
  std::function<void()> stop;
  std::shared_ptr<tabrix::api::http::HttpServer> cloud_proxy;
  std::promise<void> loop_ended;
  /// Whether to build the tray once `App` is registered.
  bool tray = false;
  const shell::ShellContext* context = nullptr;
  /// Whether the start succeeded, told once.
  std::promise<bool> started;
  std::once_flag told;

  void tell_started(bool ok) {
    std::call_once(told, [&] {
      started.set_value(ok);
      gtk::wake_loop();
    });
  }
};

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

const char* word(shell::TrayPointerEvent::Kind kind) {
  using Kind = shell::TrayPointerEvent::Kind;
  switch (kind) {
    case Kind::Click: return "click";
    case Kind::DoubleClick: return "double";
    case Kind::Enter: return "enter";
    case Kind::Move: return "move";
    case Kind::Leave: return "leave";
  }
  return "?";
}

/// The shell's tray, as the program's setup builds it, with each handler call written out first.
void build_tray(Run& run, gtk::GtkAppHandle& handle) {
  using Event = shell::TrayPointerEvent;
  const shell::AppRegistry& registry = *run.registry;
  shell::TrayHandlers handlers;
  handlers.on_menu = [&registry, &handle](std::string_view id) {
    say("TRAY MENU " + std::string(id));
    shell::handle_tray_menu_event(registry, handle, id);
  };
  handlers.on_icon = [&handle](const Event& event) {
    say(fmt::format("TRAY ICON {} {} {}", word(event.kind),
                    event.button == Event::Button::Left    ? "left"
                    : event.button == Event::Button::Right ? "right"
                                                           : "middle",
                    event.state == Event::State::Up ? "up" : "down"));
    shell::handle_tray_icon_event(handle, event);
  };
  auto built = handle.build_tray(shell::tray_definition(*run.context), std::move(handlers));
  say(built ? std::string("TRAY built") : "TRAY failed " + built.error());
}

asio::awaitable<std::expected<std::string, std::string>> start_shell(Run& run,
                                                                     std::shared_ptr<gtk::GtkAppHandle> handle,
                                                                     tabrix::server::StartedParts parts,
                                                                     tabrix::api::ServerRuntime runtime) {
  shell::AppStartOptions options;
  options.desktop = parts.desktop;
  options.local_api = parts.api;
  options.page_origins = {std::string(gtk::kPageOrigin)};
  options.handle = handle;
  options.executor = runtime.executor;
  options.pool = runtime.pool;
  auto starting = shell::start_app(std::move(options));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  run.cloud_proxy = std::move(started->cloud_proxy);
  run.registry->register_app(std::move(started->app));
  if (run.tray) build_tray(run, *handle);
  run.tell_started(true);
  co_return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_folder;
  std::vector<std::string> script_files;
  CLI::App cli("Runs the shell's window system for the GUI tests.", "shell-gtk-window-host");
  cli.add_option("data-folder", data_folder, "the program's data folder")->required();
  bool tray = false;
  cli.add_option("--page-script", script_files, "a script added to every page");
  cli.add_flag("--tray", tray, "build the tray icon");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (!gtk::open_display()) {
    std::fprintf(stderr, "shell-gtk-window-host: the display could not be opened\n");
    return 2;
  }
  auto context = shell::build_shell_context_on_thread(shell::frontend_assets());
  if (!context) {
    std::fprintf(stderr, "shell-gtk-window-host: %s\n", context.error().c_str());
    return 1;
  }

  Run run;
  run.tray = tray;
  run.context = &*context;
  auto stop = [&run] {
    std::lock_guard lock(run.mutex);
    if (run.stop) run.stop();
  };
  gtk::GtkAppOptions options;
  options.context = &*context;
  options.registry = &*run.registry;
  options.opener = [](std::string url) { return qvr::platform::open_with_default_app(url); };
  options.on_exit = [stop](int code) {
    say("EXIT " + std::to_string(code));
    stop();
  };
  options.on_tray_host = [](bool present) { say(present ? "TRAY HOST yes" : "TRAY HOST no"); };
  const gtk::WindowPlaces kept = gtk::window_places(std::make_shared<shell::WindowStateFile>(data_folder));
  auto reported = [](std::string_view event, std::function<void(std::string_view, const shell::WindowPlace&)> keep) {
    return [event, keep = std::move(keep)](std::string_view label, const shell::WindowPlace& place) {
      keep(label, place);
      std::fprintf(stderr, "PLACE %.*s %.*s %d %d %d %d\n", static_cast<int>(event.size()), event.data(),
                   static_cast<int>(label.size()), label.data(), place.x, place.y, place.width, place.height);
      std::fflush(stderr);
    };
  };
  options.places.restored = kept.restored;
  options.places.remember = reported("remember", kept.remember);
  options.places.closed = reported("closed", kept.closed);
  for (const std::string& file : script_files) options.page_scripts.push_back(file_text(file));
  std::shared_ptr<gtk::GtkAppHandle> handle = gtk::GtkAppHandle::create(std::move(options));
  if (auto made = handle->make_window(*context->config.window("main")); !made) {
    std::fprintf(stderr, "shell-gtk-window-host: %s\n", made.error().c_str());
    return 1;
  }

  tabrix::server::ProgramOptions program;
  program.data_folder = data_folder;
  program.serving.origins = {std::string(gtk::kPageOrigin)};
  tabrix::server::ProgramExtension extension;
  extension.name = "shell-gtk-window-host";
  extension.started = [&run, handle](tabrix::server::StartedParts parts, tabrix::api::ServerRuntime runtime,
                                     std::function<void()> stop_program) {
    {
      std::lock_guard lock(run.mutex);
      run.stop = std::move(stop_program);
    }
    return start_shell(run, handle, std::move(parts), std::move(runtime));
  };
  // A refused start ends the wait of the GTK thread, which the run's end waits for in turn.
  extension.failed = [&run](const std::string&) { run.tell_started(false); };
  extension.stopping = [&run] {
    if (run.cloud_proxy) std::exchange(run.cloud_proxy, nullptr)->stop();
    gtk::quit_loop();
  };
  std::future<void> loop_ended = run.loop_ended.get_future();
  extension.stopped = [&run, &loop_ended] {
    // The commands hold the runtime through `App`: let go of it only once no call can come.
    loop_ended.wait();
    run.registry.reset();
  };
  int status = 1;
  std::thread runtime([&] {
    status = tabrix::server::run_program(program, std::move(extension));
    run.tell_started(false);
    gtk::quit_loop();
  });
  std::thread([weak = std::weak_ptr<gtk::GtkAppHandle>(handle)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb, name;
      words >> verb >> name;
      std::string payload;
      std::getline(words >> std::ws, payload);
      auto held = weak.lock();
      if (!held) break;
      if (verb == "event") held->emit_event(name, payload);
      if (verb == "hide") (void)held->hide_window(name);
      if (verb == "print") (void)held->print_window(name);
      if (verb == "close") (void)held->close_window(name);
      if (verb == "tooltip") shell::set_tray_tooltip(*held, line.substr(line.find(' ') + 1));
      if (verb == "tray-host") say(held->tray_host_present() ? "TRAY HOST yes" : "TRAY HOST no");
      if (verb == "channel") {
        // "channel WEBVIEW N JSON"
        std::istringstream rest(payload);
        std::uint64_t channel = 0;
        rest >> channel;
        std::string message;
        std::getline(rest >> std::ws, message);
        held->send_channel_message(name, channel, message);
      }
    }
  }).detach();

  if (gtk::wait_for_runtime(run.started.get_future())) {
    handle->open_calls();
    gtk::run_loop();
  }
  run.loop_ended.set_value();
  stop();
  runtime.join();
  handle.reset();
  return status;
}
