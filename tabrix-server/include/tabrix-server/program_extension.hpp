#pragma once
// The headless program's run (program.hpp) with room for a program that adds to it: the same
// logger, limits, serving heaps, runtime threads, signals, local API, desktop state, scheduled
// libraries, refresh loop, start lines and shutdown, and in between what the other program starts
// over them. The test host of the desktop shell runs on it; `run_program(options)` is this run
// with nothing added.
//
// Order. The extension's `started` runs on the runtime, awaited, once the desktop state is up and
// the scheduled libraries are open, and before the two start lines are printed; the lines it gives
// are printed right after them, in the same write, and `serving` runs once they are out. Its
// `stopping` runs once, on the thread that asked for the stop, when the program begins to stop (a
// signal, or the `stop` it was handed), before the local API shuts down; what it started must let
// the runtime run out of work after it, or the program does not end.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tabrix-server/program.hpp"
#include "tabrix-server/runtime.hpp"

namespace qvr::desktop {
class DesktopState;
}  // namespace qvr::desktop
namespace qvr::local_api {
class LocalApi;
}  // namespace qvr::local_api
namespace tabrix::api {
struct ServerRuntime;
}  // namespace tabrix::api

namespace tabrix::server {

/// What the start made, as the extension sees it: both live until the program ends.
struct StartedParts {
  std::shared_ptr<qvr::local_api::LocalApi> api;
  std::shared_ptr<qvr::desktop::DesktopState> desktop;
};

/// What a program over the run adds to it.
struct ProgramExtension {
  /// The program's name in the refusal of a failed start ("{name}: {why}" on standard error).
  std::string name = "tabrix-server";
  /// The runtime's logger, log file and threads.
  RuntimeOptions runtime;
  /// The start's own files, pending in the desktop state as given (`first_launch_files`).
  std::vector<std::string> first_launch_files;
  /// Whether the start runs the plain scheduled-refresh loop; false for a program whose own part
  /// runs the refreshes (the window program's background runner), so that no library is refreshed
  /// by two loops at once.
  bool refresh_loop = true;
  /// Starts the extension's part; `stop` ends the program as a signal does and may be called
  /// from any thread, at any time, more than once. Gives the lines to print after the start
  /// lines (each ended by "\n"), or why the start fails, which ends the program with status 1.
  /// The arguments are the extension's to keep; the function lives until the start has ended.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
      StartedParts parts, api::ServerRuntime runtime, std::function<void()> stop)>
      started;
  /// Called once on the runtime right after the start lines (and `started`'s lines) are out: the
  /// moment from which the extension may write to standard output itself.
  std::function<void()> serving;
  /// Called once, on the runtime, when the start fails, with the reason printed on standard error.
  std::function<void(const std::string& why)> failed;
  /// Called once when the program begins to stop.
  std::function<void()> stopping;
  /// Called once after the runtime has run out of work and its threads have ended, before the
  /// start's parts and the runtime itself go: the extension lets go of all it holds of them there.
  std::function<void()> stopped;
};

/// Runs the program as program.hpp describes, with `extension` added, and gives the exit status.
[[nodiscard]] int run_program(const ProgramOptions& options, ProgramExtension extension);

}  // namespace tabrix::server
