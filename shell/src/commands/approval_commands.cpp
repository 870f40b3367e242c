// Saving and approving texts and write actions of a connection, taking approvals back, and the
// connection's write-back state: each body reads its arguments and awaits the desktop core's
// command, whose answer is the call's.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/writeback/approval_commands.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/typed/typed_texts.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
using qvr::connect::CmdError;
using qvr::connect::ConnectionWriteback;

// Turns the core's result into the body's result: an error passes on as it is, a value is written
// as JSON. T can be whatever json_answer accepts, so one helper serves the status, the texts, the
// actions and the review. The result is taken by value because its error is moved out.
template <class T>
BodyResult approval_answer(std::expected<T, CmdError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return json_answer(*answer);
}

}  // namespace

// The coroutines here take `app` by value: the shared pointer sits in the coroutine's frame and
// keeps the App alive while the operation is suspended. `call` is only a reference, so the caller
// must keep it until the task has ended. The workspace id may be missing and then reaches the core
// as an empty optional.
asio::awaitable<BodyResult> connection_writeback_status(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_OPTIONAL_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, connection, "connectionId");
  auto reading = desktop::connection_writeback_status(*app->desktop, workspace, std::move(connection));
  // An asio awaitable can be moved but not copied, so the named operation is awaited through
  // std::move, and only once.
  co_return approval_answer(co_await std::move(reading));
}

using TextChange = asio::awaitable<std::expected<ConnectionWriteback, CmdError>> (*)(
    const desktop::DesktopState&, std::optional<std::uint64_t>, std::string, std::uint64_t);

// The two changes of one saved text: the same arguments, a different operation.
asio::awaitable<BodyResult> change_text(std::shared_ptr<const App> app, IpcCall& call, TextChange change) {
  QVR_SHELL_ASYNC_OPTIONAL_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, connection, "connectionId");
  QVR_SHELL_ASYNC_ARG(std::uint64_t, id, "id");
  // `connection` is moved into the operation and must not be read afterwards; `workspace` and `id`
  // are plain numbers and are copied.
  auto changing = change(*app->desktop, workspace, std::move(connection), id);
  co_return approval_answer(co_await std::move(changing));
}

// Not a coroutine itself: it hands back change_text's awaitable for the caller to await. `app` has
// to move into change_text, whose frame then holds it, because this function's own parameters are
// gone by the time the work resumes.
asio::awaitable<BodyResult> connection_text_revoke(std::shared_ptr<const App> app, IpcCall& call) {
  return change_text(std::move(app), call, desktop::connection_text_revoke);
}

// Takes the same route as the revoke. Both name the text by its id alone, while an approval also
// needs the text's hash.
asio::awaitable<BodyResult> connection_text_delete(std::shared_ptr<const App> app, IpcCall& call) {
  return change_text(std::move(app), call, desktop::connection_text_delete);
}

asio::awaitable<BodyResult> connection_text_save(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_OPTIONAL_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, connection, "connectionId");
  QVR_SHELL_ASYNC_ARG(qvr::connect::TextInput, text, "text");
  // The connection id and the whole text input are moved out here, so neither may be used below.
  auto saving = desktop::connection_text_save(*app->desktop, workspace, std::move(connection), std::move(text));
  co_return approval_answer(co_await std::move(saving));
}

// The id and the hash arrive together and nothing is compared here: both go to the core as
// received, and whatever it refuses comes back through approval_answer.
asio::awaitable<BodyResult> connection_text_approve(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_OPTIONAL_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, connection, "connectionId");
  QVR_SHELL_ASYNC_ARG(std::uint64_t, id, "id");
  QVR_SHELL_ASYNC_ARG(std::string, hash, "textHash");
  auto approving =
      desktop::connection_text_approve(*app->desktop, workspace, std::move(connection), id, std::move(hash));
  co_return approval_answer(co_await std::move(approving));
}

// An action is named by a string where a saved text has a number; its hash is likewise passed on
// unchecked.
asio::awaitable<BodyResult> connection_action_approve(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_OPTIONAL_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, connection, "connectionId");
  QVR_SHELL_ASYNC_ARG(std::string, action, "actionId");
  QVR_SHELL_ASYNC_ARG(std::string, hash, "actionHash");
  auto approving = desktop::connection_action_approve(*app->desktop, workspace, std::move(connection),
                                                      std::move(action), std::move(hash));
  co_return approval_answer(co_await std::move(approving));
}

// Taking an approval back needs only the action's id, with no hash.
asio::awaitable<BodyResult> connection_action_revoke(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_OPTIONAL_ARG(std::uint64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(std::string, connection, "connectionId");
  QVR_SHELL_ASYNC_ARG(std::string, action, "actionId");
  auto revoking =
      desktop::connection_action_revoke(*app->desktop, workspace, std::move(connection), std::move(action));
  co_return approval_answer(co_await std::move(revoking));
}

// Finds the action through an owner and a dataset instead of a workspace and a connection, and
// neither id is optional.
asio::awaitable<BodyResult> writeback_action_review(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::uint64_t, owner, "ownerId");
  QVR_SHELL_ASYNC_ARG(std::uint64_t, dataset, "datasetId");
  QVR_SHELL_ASYNC_ARG(std::string, action, "actionId");
  auto reviewing = desktop::writeback_action_review(*app->desktop, owner, dataset, std::move(action));
  co_return approval_answer(co_await std::move(reviewing));
}

// Synchronous, unlike the bodies above: nothing is suspended, so a plain reference to the App is
// enough. The connection's settings come in the call itself, not as the id of a connection.
BodyResult typed_text_approve(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(core::ConnectionSpec, settings, "connection");
  QVR_SHELL_ARG(std::string, name, "name");
  QVR_SHELL_ARG(std::string, text, "text");
  QVR_SHELL_ARG(std::vector<core::TextParameter>, parameters, "parameters");
  // Only `settings` is filled in. The other fields keep their defaults, so the core's approval
  // gets nothing else about the connection from this call.
  core::Connection connection;
  connection.settings = std::move(settings);
  auto approved =
      desktop::approve_typed_text(*app.desktop, connection, name, std::move(text), std::move(parameters));
  if (!approved) return std::unexpected(std::move(approved.error()));
  return json_answer(*approved);
}

}  // namespace qvr::shell::detail
