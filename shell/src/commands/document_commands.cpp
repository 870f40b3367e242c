// The report files of this computer that the page opens, and adding one that the page sends as
// bytes to an open library of this computer. Both read and check whole files, so they run off the
// UI thread.

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "commands/command_bodies.hpp"
#include "commands/file_request.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/documents/document_add.hpp"
#include "qvr-desktop-core/documents/documents.hpp"
#include "qvr-desktop-core/documents/report_save.hpp"

namespace qvr::shell::detail {

boost::asio::awaitable<BodyResult> document_read(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::string, path, "path");
  // The call owns what it reads: it runs to its end on the pool even when this task is gone.
  auto reading = app->runtime->pool->run(
      [desktop = app->desktop, path = std::move(path)] { return desktop::document_read(*desktop, path); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(desktop::command_error_failed(read.error().message));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  co_return bytes_answer(std::move(**read));
}

boost::asio::awaitable<BodyResult> document_add_to_library(std::shared_ptr<const App> app, IpcCall& call) {
  auto adding = desktop::document_add_to_library(*app->desktop, file_request(call));
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return json_answer(*added);
}

BodyResult document_write(const App& app, IpcCall& call) {
  return void_answer(run_and_wait(*app.runtime, desktop::document_write(*app.desktop, *app.runtime->pool,
                                                                         file_request(call))));
}

BodyResult folder_read(const App&, IpcCall& call) {
  QVR_SHELL_ARG(std::string, path, "path");
  return bytes_or_error(desktop::folder_read(path));
}

BodyResult host_take_pending_files(const App& app, IpcCall&) {
  return json_answer(app.desktop->host_take_pending_files());
}

BodyResult recent_forget(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, path, "path");
  desktop::recent_forget(*app.desktop, path);
  return null_answer();
}

BodyResult recent_list(const App& app, IpcCall&) { return json_answer(desktop::recent_list(*app.desktop)); }

}  // namespace qvr::shell::detail
