// Opening libraries and dropping staging tenants.

#include <cstdint>
#include <utility>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_open.hpp"
#include "qvr-local-api/local_api.hpp"
#include "qvr-desktop-core/desktop/library_list.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;

}  // namespace

// Opens the workspace's library and answers its location, in the same written form as
// library_move, so the page can treat both answers alike.
asio::awaitable<BodyResult> library_open(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, workspace, "workspaceId");
  auto opening = desktop::open_workspace_library(*app->desktop, workspace);
  auto opened = co_await std::move(opening);
  // This error is already a command error and goes out unchanged, while staging_drop has to wrap
  // the store's error first.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return written_answer(desktop::write_library_location(*opened));
}

// The local API refuses a tenant below the staging range itself, before it changes anything, so
// every refusal and store failure reaches the page as the same "failed".
asio::awaitable<BodyResult> staging_drop(std::shared_ptr<const App> app, IpcCall& call) {
  // The number is one that staging_new handed out earlier; the page keeps it in between and passes
  // it back here.
  QVR_SHELL_ASYNC_ARG(std::uint64_t, tenant, "tenant");
  auto dropping = app->local_api->drop_staging_tenant(tenant);
  auto dropped = co_await std::move(dropping);
  if (!dropped) co_return std::unexpected(desktop::command_error_failed(std::move(dropped.error())));
  co_return null_answer();
}

// Moves a workspace's library to the folder `to`. It takes the runtime's pool besides the desktop
// state, and a failure reaches the page as the core reports it.
asio::awaitable<BodyResult> library_move(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, to, "to");
  QVR_SHELL_ASYNC_ARG(bool, existing, "existing");
  auto moving = desktop::library_move(*app->desktop, *app->runtime->pool, workspace, std::move(to), existing);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_return written_answer(desktop::write_library_location(*moved));
}

// Runs without suspending, as do the other plain BodyResult commands here. The null answer carries
// no outcome of the close.
BodyResult library_close(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::uint64_t, workspace, "workspaceId");
  app.desktop->library_close(workspace);
  return null_answer();
}

BodyResult library_list(const App& app, IpcCall&) { return json_answer(desktop::library_list(*app.desktop)); }

// There is nothing to show on success, so only a refusal carries content back to the page.
BodyResult library_remove_folder(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, folder, "folder");
  return void_answer(desktop::library_remove_folder(*app.desktop, folder));
}

// Starts the staging cycle: the page gets a tenant number here and ends its use with staging_drop.
BodyResult staging_new(const App& app, IpcCall&) { return json_answer(app.local_api->new_staging_tenant()); }

}  // namespace qvr::shell::detail
