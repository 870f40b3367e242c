// The asynchronous commands whose bodies the desktop core has: they run as tasks of the runtime,
// each awaiting its operation.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_open.hpp"
#include "qvr-desktop-core/writeback/writeback_submit.hpp"
#include "shell/window_events.hpp"
#include "tabrix-core/writeback/change_set.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;

}  // namespace

// `app` is held by value so that the desktop state and the pool, both passed on by reference,
// outlive the suspension. All three arguments are required, the workspace too.
asio::awaitable<BodyResult> library_move(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, to, "to");
  QVR_SHELL_ASYNC_ARG(bool, existing, "existing");
  auto moving = desktop::library_move(*app->desktop, *app->runtime->pool, workspace, std::move(to), existing);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  // The new location has its own writer, so its text goes through written_answer and not through
  // json_answer.
  co_return written_answer(qvr::connect::write_library_location(*moved));
}

asio::awaitable<BodyResult> writeback_submit(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, owner, "ownerId");
  QVR_SHELL_ASYNC_ARG(std::uint64_t, dataset, "datasetId");
  QVR_SHELL_ASYNC_ARG(core::ChangeSet, change_set, "changeSet");
  // Bundles what the submit needs besides the desktop state: the credentials, the runtime's
  // connect member and an emitter made for this call from the app's handle.
  desktop::WritebackServices services{
      .credentials = app->credentials,
      .connect = app->runtime->connect,
      .windows = window_event_emitter(app->handle),
  };
  // Hands over `app->desktop` itself, where library_move passes the object it points to. The
  // services and the change set are moved, so neither may be read after this statement.
  auto submitting =
      desktop::writeback_submit(app->desktop, std::move(services), owner, dataset, std::move(change_set));
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  co_return json_answer(*submitted);
}

}  // namespace qvr::shell::detail
