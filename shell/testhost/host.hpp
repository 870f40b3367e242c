#pragma once
// The test host: the shell's state and commands over the headless program's start, driven by IPC
// calls as JSON lines on standard input and over HTTP (main.cpp gives the forms).
//
// Threads: calls from both transports go to one UI thread of the host's, one at a time in the
// order they arrive there, as the window system hands a window's calls to the shell; the HTTP
// server and the asynchronous commands run on the program's runtime; standard input is read by a
// thread of its own, which ends the host when its input ends.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event_streams.hpp"
#include "host_lines.hpp"
#include "shell/ipc/ipc_call.hpp"
#include "shell/state/app.hpp"
#include "shell/state/shell_context.hpp"
#include "start_config.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-server/program_extension.hpp"

namespace tabrix::api::http {
class HttpServer;
}  // namespace tabrix::api::http

namespace qvr::shell::testhost {

/// How an answer goes back to its transport: the HTTP status it travels with (200, 400, or 404
/// for a name outside the table) and the answer.
using Deliver = std::function<void(int status, IpcAnswer answer)>;

class Host : public std::enable_shared_from_this<Host> {
 public:
  /// A host that will serve its pages on `pages_socket` (a listening loopback socket it takes) to
  /// the web views of `origins`, which the local API and the cloud proxy let call them.
  Host(StartConfig config, ShellContext context, int pages_socket, std::vector<std::string> origins);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// The program's hooks, each calling the one below.
  [[nodiscard]] tabrix::server::ProgramExtension extension();

  /// Starts the cloud proxy after the local API, builds `App` over the started parts, registers it
  /// and starts the pages; the pages line.
  boost::asio::awaitable<std::expected<std::string, std::string>> start(tabrix::server::StartedParts parts,
                                                                        tabrix::api::ServerRuntime runtime,
                                                                        std::function<void()> stop);
  /// Starts reading standard input.
  void serve_input();
  /// Stops the pages and the event streams and lets the UI thread end.
  void stopping();
  /// Once the runtime has ended: waits for the UI thread and lets go of `App` and the event
  /// streams, which hold the runtime's executor and the started parts.
  void stopped();

  /// Runs `call` on the UI thread and hands its answer to `deliver`, on whatever thread answers.
  void submit(IpcCall call, Deliver deliver);

  [[nodiscard]] const ShellContext& context() const noexcept { return context_; }
  [[nodiscard]] EventStreams& streams() noexcept { return *streams_; }
  [[nodiscard]] LineWriter& out() noexcept { return out_; }

 private:
  void read_input();
  void take_input_line(std::string_view line);
  void refuse(std::string_view id, std::string_view why);
  void second_launch(std::string_view id, std::vector<std::string> command_line);

  StartConfig config_;
  ShellContext context_;
  int pages_socket_;
  std::vector<std::string> origins_;
  LineWriter out_;
  /// Emptied once the runtime has ended (`stopped`), before the program's io_context goes.
  std::optional<AppRegistry> registry_{std::in_place};
  std::function<void()> stop_;
  /// The window system `App` was registered over; a second launch is told to it.
  std::shared_ptr<AppHandle> handle_;
  std::unique_ptr<EventStreams> streams_;
  std::shared_ptr<tabrix::api::http::HttpServer> pages_;
  std::shared_ptr<tabrix::api::http::HttpServer> cloud_proxy_;
  /// Guards `ui_done_`: no call is handed to the UI thread once it has finished.
  std::mutex ui_mutex_;
  bool ui_done_ = false;
  boost::asio::io_context ui_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> ui_work_;
  std::thread ui_thread_;
};

/// A listening socket on 127.0.0.1 with a port the system chooses, and that port; why not.
[[nodiscard]] std::expected<std::pair<int, std::uint16_t>, std::string> listen_on_loopback();

}  // namespace qvr::shell::testhost
