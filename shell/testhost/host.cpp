/*
 * Runs the shell against a fake window system: calls come as JSON lines on standard input, and
 * their answers go out through out_. Host::extension ties the host to the server's life: start
 * builds the app handle, the app and the page server; serve_input begins reading; stopping closes
 * what would hold the runtime; stopped joins the UI thread and frees the rest. The input thread
 * parses each line and posts the work to ui_, whose one thread runs calls, second launches and
 * refusals in order. The end of input stops the program.
 */
#include "host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "host_app_handle.hpp"
#include "pages.hpp"
#include "shell/cloud/cloud_bases.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/background/background_settings.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/ipc/ipc_request.hpp"
#include "shell/run/run_events.hpp"
#include "shell/state/app_start.hpp"
#include "shell/state/signin_slot.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace qvr::shell::testhost {
namespace {

namespace asio = boost::asio;
namespace json = tabrix::core::json;

/// The answer to a line of standard input that is not a call: {"id":ID,"status":400,"json":"why"}.
std::string refusal_line(std::string_view id, std::string_view why) {
  // The reason is escaped into JSON text here, since the answer carries its body as ready JSON.
  std::string text;
  json::write_string(text, why);
  return answer_line(id, 400, IpcAnswer{IpcAnswerKind::Failure, std::move(text)});
}

/// The host's start, kept alive for its length; a host already gone fails it.
asio::awaitable<std::expected<std::string, std::string>> start_host(std::weak_ptr<Host> weak,
                                                                    tabrix::server::StartedParts parts,
                                                                    tabrix::api::ServerRuntime runtime,
                                                                    std::function<void()> stop) {
  const std::shared_ptr<Host> host = weak.lock();
  if (!host) co_return std::unexpected(std::string("the host is gone"));
  auto starting = host->start(std::move(parts), std::move(runtime), std::move(stop));
  co_return co_await std::move(starting);
}

}  // namespace

std::expected<std::pair<int, std::uint16_t>, std::string> listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("no socket for the pages: ") + std::strerror(errno));
  // The port stays 0, so the kernel picks a free one; getsockname then reads it back for the
  // caller.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("no port for the pages: " + why);
  }
  return std::pair{fd, ntohs(address.sin_port)};
}

Host::Host(StartConfig config, ShellContext context, int pages_socket, std::vector<std::string> origins)
    : config_(std::move(config)),
      context_(std::move(context)),
      pages_socket_(pages_socket),
      origins_(std::move(origins)) {}

// Closes the socket only if start never took it; start leaves -1 behind.
Host::~Host() {
  if (pages_socket_ >= 0) ::close(pages_socket_);
}

tabrix::server::ProgramExtension Host::extension() {
  tabrix::server::ProgramExtension extension;
  extension.name = "qvr-shell-testhost";
  extension.first_launch_files = config_.files;
  // The callbacks hold the host weakly, so the extension does not keep it alive. A shared_ptr must
  // already own the host, or self is empty.
  std::weak_ptr<Host> self = weak_from_this();
  extension.started = [self](tabrix::server::StartedParts parts, tabrix::api::ServerRuntime runtime,
                             std::function<void()> stop) {
    return start_host(self, std::move(parts), std::move(runtime), std::move(stop));
  };
  extension.serving = [self] {
    if (const std::shared_ptr<Host> host = self.lock()) host->serve_input();
  };
  extension.stopping = [self] {
    if (const std::shared_ptr<Host> host = self.lock()) host->stopping();
  };
  extension.stopped = [self] {
    if (const std::shared_ptr<Host> host = self.lock()) host->stopped();
  };
  return extension;
}

asio::awaitable<std::expected<std::string, std::string>> Host::start(tabrix::server::StartedParts parts,
                                                                     tabrix::api::ServerRuntime runtime,
                                                                     std::function<void()> stop) {
  // Kept because both the end of input and the callback given to the app handle call it.
  stop_ = std::move(stop);
  streams_ = std::make_unique<EventStreams>(runtime.executor);
  // The guard keeps run from returning while the queue is empty; stopping releases it.
  ui_work_.emplace(asio::make_work_guard(ui_));
  ui_thread_ = std::thread([this] {
    ui_.run();
    // A call handed over as the thread ran out of work still runs, and none comes after.
    {
      // submit posts under the same mutex. A call is therefore either queued before ui_done_ is
      // set and run by the second run, or refused; none is lost between.
      std::lock_guard lock(ui_mutex_);
      ui_done_ = true;
    }
    // An io_context that ran out of work counts as stopped, and run would return at once without
    // restart.
    ui_.restart();
    ui_.run();
  });

  auto fake = std::make_shared<testing::FakeAppHandle>(context_.config.windows);
  // The window system makes "main" from the configuration before the setup runs.
  fake->add_window(testing::FakeWindow{"main"});
  // Weak, since the host holds the handle in handle_ and a shared reference back would keep both
  // alive for good.
  std::weak_ptr<Host> self = weak_from_this();
  auto handle = std::make_shared<HostAppHandle>(
      std::move(fake), out_, *streams_,
      [this](std::function<void()> task) { asio::post(ui_, std::move(task)); },
      [self] {
        if (const std::shared_ptr<Host> host = self.lock()) host->stop_();
      });

  // After the local API, whose launch key the proxy takes.
  AppStartOptions options;
  options.desktop = parts.desktop;
  options.local_api = parts.api;
  options.page_origins = origins_;
  options.cloud_mode = config_.cloud_mode.value_or(std::string(qvr::shell::cloud::kCloudMode));
  options.cloud_bases = config_.cloud;
  handle_ = handle;
  options.handle = std::move(handle);
  // Never the user's own autostart folder: a test's start-at-sign-in stays in its data folder.
  std::error_code unread;
  // The error_code overload gives an empty path on failure instead of throwing.
  options.start_at_sign_in = xdg_start_at_sign_in(parts.desktop->data_folder() / "xdg-config",
                                                  std::filesystem::read_symlink("/proc/self/exe", unread));
  options.executor = runtime.executor;
  options.pool = runtime.pool;
  auto starting = start_app(std::move(options));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  cloud_proxy_ = std::move(started->cloud_proxy);
  registry_->register_app(std::move(started->app));

  boost::asio::ip::tcp::acceptor acceptor(runtime.executor);
  boost::system::error_code ec;
  // The acceptor takes the socket over here, and -1 keeps the destructor from closing it again.
  acceptor.assign(boost::asio::ip::tcp::v4(), std::exchange(pages_socket_, -1), ec);
  if (ec) co_return std::unexpected("the pages' socket could not be taken: " + ec.message());
  tabrix::api::ApiState& local_api = parts.api->server().api();
  pages_ = tabrix::api::http::HttpServer::start(
      std::move(acceptor), make_pages_handler(weak_from_this(), LocalApiCallers{local_api.settings, local_api.desktop}));
  co_return "pages: http://127.0.0.1:" + std::to_string(pages_->port()) + "\n";
}

void Host::serve_input() {
  // Detached because a thread waiting in a read of standard input may never come to a join; its
  // own shared_ptr keeps the host alive until it ends.
  std::thread([self = shared_from_this()] { self->read_input(); }).detach();
}

void Host::stopping() {
  // A sign-in's listener would hold the runtime until its browser came back or its time ran out.
  if (const std::shared_ptr<const App> app = registry_->app()) app->signin_slot->close();
  // The server lives on while a connection is open, but this reference must not outlive the
  // runtime: its strand belongs to the program's io_context, which ends before the host does.
  if (pages_) std::exchange(pages_, nullptr)->stop();
  if (cloud_proxy_) std::exchange(cloud_proxy_, nullptr)->stop();
  if (streams_) streams_->close_all();
  // With the guard gone the UI thread finishes its queue and ends; stopped joins it.
  ui_work_.reset();
}

void Host::stopped() {
  // A start that failed after the UI thread began never reached `stopping`.
  ui_work_.reset();
  // Joined before the resets, since queued tasks still use registry_, handle_ and streams_.
  if (ui_thread_.joinable()) ui_thread_.join();
  registry_.reset();
  handle_.reset();
  streams_.reset();
}

void Host::submit(IpcCall call, Deliver deliver) {
  std::lock_guard lock(ui_mutex_);
  if (ui_done_) {
    const IpcRefusal stopping = ipc_refusal(400, "command " + call.name + ": the host is stopping");
    deliver(stopping.status, IpcAnswer{IpcAnswerKind::Failure, stopping.json});
    return;
  }
  asio::post(ui_, [this, call = std::move(call), deliver = std::move(deliver)]() mutable {
    dispatch_with_status(*registry_, std::move(call), std::move(deliver));
  });
}

void Host::read_input() {
  // Read with the system call rather than a stream: the thread may still wait here as the program
  // ends, and then touches nothing but what it holds.
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // A signal only interrupts the wait. End of input and other errors both end the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // With "a\nb\nc" pending, "a" and "b" are taken and start ends at 4, so "c" stays for the next
    // read.
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take_input_line(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
  }
  // A last line without a newline still counts.
  if (!pending.empty()) take_input_line(pending);
  stop_();
}

// The line is built before posting, because id and why are views whose text may be gone when the
// task runs.
void Host::refuse(std::string_view id, std::string_view why) {
  // Through the UI thread, so that it keeps its place among the answers of the calls before it.
  asio::post(ui_, [this, line = refusal_line(id, why)] { out_.write(line); });
}

void Host::second_launch(std::string_view id, std::vector<std::string> command_line) {
  // On the UI thread, as the window system hands a second copy's command line over.
  asio::post(ui_, [this, id = std::string(id), command_line = std::move(command_line)] {
    // The answer below is written whether or not a handle is there.
    if (handle_) on_second_launch(*registry_, *handle_, command_line);
    out_.write(answer_line(id, 200, IpcAnswer{IpcAnswerKind::Success, "null"}));
  });
}

void Host::take_input_line(std::string_view line) {
  // A blank line gets no answer.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse_buffered_value(line);
  if (!parsed || !parsed->if_object()) {
    refuse("null", parsed ? "a call is a JSON object" : "the line is not JSON: " + parsed.error().to_string());
    return;
  }
  json::Object& object = *parsed->if_object();
  // Holds JSON text, not a plain string: a given id goes back in its own form, 7 as 7 and "a" with
  // its quotes, and a line without one is answered as null.
  std::string id = "null";
  if (const json::Value* given = object.find("id")) {
    id.clear();
    json::write_compact(id, *given);
  }
  // Looked at before "cmd", so a line with both is a launch.
  if (const json::Value* launch = object.find("launch")) {
    const json::Array* arguments = launch->if_array();
    std::vector<std::string> command_line;
    for (const json::Value& argument : arguments ? *arguments : json::Array{}) {
      const auto text = argument.if_text();
      if (!text) return refuse(id, "\"launch\" is an array of texts");
      command_line.emplace_back(*text);
    }
    // Catches a value that is no array, which the loop above treated as empty, and an empty array.
    if (!arguments || command_line.empty()) return refuse(id, "\"launch\" is an array of texts");
    return second_launch(id, std::move(command_line));
  }
  const auto name = object.find_text("cmd");
  if (!name) return refuse(id, "a call names its command in \"cmd\"");
  IpcCall call;
  call.name = std::string(*name);
  // A call that names no window counts as coming from "main".
  call.window = std::string(object.find_text("window").value_or("main"));
  call.webview = call.window;
  call.origin = CallOrigin::local();
  // "body64" wins over "args", and "headers" counts only beside it.
  if (const json::Value* body64 = object.find("body64")) {
    const auto text = body64->if_text();
    // A value that is not text and text that does not decode both end in the same refusal.
    auto bytes = text ? tabrix::core::decode_base64(*text) : std::nullopt;
    if (!bytes) return refuse(id, "\"body64\" is not standard base64");
    call.payload = RawBody{std::move(*bytes)};
    if (const json::Value* headers = object.find("headers")) {
      const json::Object* fields = headers->if_object();
      if (!fields) return refuse(id, "\"headers\" is an object of texts");
      for (const json::Member& field : *fields) {
        const auto value = field.value.if_text();
        if (!value) return refuse(id, "\"headers\" is an object of texts");
        call.headers.emplace_back(std::string(field.name.view()), std::string(*value));
      }
    }
  } else if (json::Value* args = object.find("args")) {
    // Moved out of parsed, which is not read again; id has its own copy.
    call.payload = std::move(*args);
  } else {
    // A call without arguments carries an empty object, not null.
    call.payload = json::Value(json::Object{});
  }
  // id is copied into the callback, which may run after this function has returned.
  submit(std::move(call), [this, id](int status, IpcAnswer answer) { out_.write(answer_line(id, status, answer)); });
}

}  // namespace qvr::shell::testhost
