#pragma once
// The runtime a program of the desktop runs its servers on: the process-wide logger, the raised
// open-file limit, the serving heaps and their periodic release, one `io_context` with its worker
// threads and the blocking pool, the wait for SIGINT and SIGTERM, and the two start lines. The
// headless program (program.hpp) runs on it, and so does the window program, whose main thread
// runs the window system's loop while the runtime's threads serve.
//
// Lifetime. Construction sets the process-wide parts up (the logger, the limit, the heaps) and
// makes the `io_context` and the pool; no thread runs it yet. Either `run()` runs it on the calling
// thread and `threads() - 1` more until it runs out of work (the headless program: its signal wait
// and its servers are the work), or `start()` runs it on `threads()` threads of its own, kept
// running while idle until `finish()`, and `join()` waits for them (the window program, whose main
// thread is taken). Destroying the runtime stops the `io_context` and joins whatever still runs;
// what was posted to it and never ran is dropped.
//
// Threads. `io()`, `executor()`, `pool()` and `server_runtime()` may be called from any thread at
// any time while the runtime lives; `on_stop_signal`, `start`, `run` and `join` from the thread
// that owns the runtime; `finish`, `stop_signals` and `stop` from any thread.
//
// Asio stays out of this header: callers that use the `io_context` or the executor include Asio's
// own headers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
class any_io_executor;
}  // namespace boost::asio
namespace qvr::platform {
class BlockingPool;
}  // namespace qvr::platform
namespace tabrix::api {
struct ServerRuntime;
}  // namespace tabrix::api

namespace tabrix::server {

struct RuntimeOptions {
  /// The name of the process-wide logger, which writes to standard error. A logger of that name
  /// made before (an earlier runtime in the same process) is reused.
  std::string logger_name = "tabrix-server";
  /// The threads that run the `io_context`; 0 takes the machine's cores, at least 2. A window
  /// program asks for at least 2, since its main thread is not among them.
  unsigned threads = 0;
};

class ProgramRuntime {
 public:
  explicit ProgramRuntime(RuntimeOptions options = {});
  /// Stops the `io_context` and joins its threads (see the header).
  ~ProgramRuntime();
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;

  [[nodiscard]] boost::asio::io_context& io() noexcept;
  /// The `io_context`'s executor, type-erased.
  [[nodiscard]] boost::asio::any_io_executor executor() const;
  /// The pool of blocking calls (`program_blocking_threads()` of them); it lives as long as the
  /// runtime or the last holder of the pointer.
  [[nodiscard]] const std::shared_ptr<qvr::platform::BlockingPool>& pool() const noexcept;
  /// The executor and pool as the servers take them.
  [[nodiscard]] api::ServerRuntime server_runtime() const;
  /// How many threads run the `io_context` (the options' count, resolved).
  [[nodiscard]] unsigned threads() const noexcept;

  /// Waits for SIGINT and SIGTERM from now on: the first one calls `on_signal` once, on a thread of
  /// the runtime; later ones are not waited for. Until `stop_signals` (or the signal) the wait is
  /// work that keeps `run()` going. Call at most once.
  void on_stop_signal(std::function<void()> on_signal);
  /// Ends the signal wait, so that it no longer keeps the runtime running; a signal that comes
  /// later has the system's default effect. Idempotent.
  void stop_signals();

  /// Runs the `io_context` on the calling thread and `threads() - 1` more until it runs out of
  /// work, then joins them. Not together with `start()`.
  void run();
  /// Runs the `io_context` on `threads()` new threads, which keep waiting while there is no work
  /// until `finish()`. Not together with `run()`; at most once.
  void start();
  /// Lets the threads of `start()` end once the work runs out, and ends the signal wait.
  void finish();
  /// Waits for the threads of `start()` to end (after `finish()` or `stop()`).
  void join();
  /// Stops the `io_context` at once: its threads return from running it, and work not yet run
  /// stays undone. For a shutdown that has waited long enough for a task that does not end.
  void stop();

  /// Writes the two start lines to standard output in one write and flushes it:
  ///   url: {url}
  ///   launch key: {key}
  /// followed by `extra_lines` as they are (each already ended by "\n").
  static void print_start_lines(std::string_view url, std::string_view key, std::string_view extra_lines = {});
  /// "http://127.0.0.1:{port}", the URL of a loopback server.
  [[nodiscard]] static std::string loopback_url(std::uint16_t port);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tabrix::server
