// The recovery copies of unsaved report files: saved, listed, read and discarded.

#include <string>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "commands/file_request.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"

namespace qvr::shell::detail {

// Success has no value to give, so the page gets null; a failure of the core is passed on as the
// command's error.
BodyResult recovery_discard(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, id, "id");
  return void_answer(desktop::recovery_discard(*app.desktop, id));
}

BodyResult recovery_read(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, id, "id");
  // The copy goes back through bytes_answer and not json_answer, as it is file content.
  return bytes_or_error(desktop::recovery_read(*app.desktop, id));
}

BodyResult recovery_list(const App& app, IpcCall&) { return json_answer(desktop::recovery_list(*app.desktop)); }

BodyResult recovery_save(const App& app, IpcCall& call) {
  // No argument is read by name here: file_request gets the whole call and makes the request from
  // it.
  return void_answer(desktop::recovery_save(*app.desktop, file_request(call)));
}

}  // namespace qvr::shell::detail
