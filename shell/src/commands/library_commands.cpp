// Opening libraries and dropping staging tenants.

#include <cstdint>
#include <utility>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_open.hpp"
#include "qvr-local-api/local_api.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<BodyResult> library_open(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, workspace, "workspaceId");
  auto opening = desktop::open_workspace_library(*app->desktop, workspace);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return written_answer(qvr::connect::write_library_location(*opened));
}

// The local API refuses a tenant below the staging range itself, before it changes anything, so
// every refusal and store failure reaches the page as the same "failed".
asio::awaitable<BodyResult> staging_drop(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, tenant, "tenant");
  auto dropping = app->local_api->drop_staging_tenant(tenant);
  auto dropped = co_await std::move(dropping);
  if (!dropped) co_return std::unexpected(desktop::command_error_failed(std::move(dropped.error())));
  co_return null_answer();
}

}  // namespace qvr::shell::detail
