// A change set written back to its source from this computer, and a run's progress.

#include <cstdint>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/run_registry.hpp"
#include "qvr-desktop-core/writeback/writeback_submit.hpp"
#include "window_events.hpp"
#include "tabrix-core/writeback/change_set.hpp"

namespace qvr::shell::detail {

namespace asio = boost::asio;
namespace core = tabrix::core;

// The run id is read first, so a missing or unreadable one answers an argument error before the
// registry is touched. A failed lookup keeps the error the registry gave.
BodyResult writeback_state(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::uint64_t, run, "writebackRunId");
  auto progress = desktop::find_writeback_progress(*app.desktop->writeback_runs(), run);
  if (!progress) return std::unexpected(std::move(progress.error()));
  return json_answer(*progress);
}

// The task holds its own share of the app, which keeps the services used below alive while the
// submission is awaited.
asio::awaitable<BodyResult> writeback_submit(std::shared_ptr<const App> app, IpcCall& call) {
  // Each read can end the task, so the three arguments are converted before anything is submitted.
  QVR_SHELL_ASYNC_ARG(std::uint64_t, owner, "ownerId");
  QVR_SHELL_ASYNC_ARG(std::uint64_t, dataset, "datasetId");
  QVR_SHELL_ASYNC_ARG(core::ChangeSet, change_set, "changeSet");
  desktop::WritebackServices services{
      .credentials = app->credentials,
      .connect = app->runtime->connect,
      .windows = window_event_emitter(app->handle),
  };
  // `services` and `change_set` are given up here and must not be used afterwards.
  auto submitting =
      desktop::writeback_submit(app->desktop, std::move(services), owner, dataset, std::move(change_set));
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  co_return json_answer(*submitted);
}

}  // namespace qvr::shell::detail
