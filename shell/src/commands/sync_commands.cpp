// The synchronous commands: each reads its arguments, calls one operation of the desktop core and
// gives its result. They run on the UI thread and do only local work.

#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_bodies.hpp"
#include "commands/file_request.hpp"
#include "ipc/arg_read.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/command_request.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/documents.hpp"
#include "qvr-desktop-core/desktop/library_list.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"
#include "qvr-desktop-core/desktop/report_save.hpp"
#include "qvr-desktop-core/typed/typed_texts.hpp"
#include "qvr-desktop-core/writeback/run_registry.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/app_handle.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::shell::detail {

// Signed in while a profile and its sign-in time are kept.
BodyResult identity_status_answer(const desktop::DesktopState& state) {
  // Both members are built inside one with_settings call, so the profile and the flag come from
  // the same settings.
  return json_answer(state.with_settings([](const desktop::Settings& settings) {
    // A profile kept without a sign-in time still goes to the page, but with the flag false; the
    // flag is true only when both are kept.
    return tabrix::core::IdentityStatus{settings.identity,
                                        settings.identity.has_value() && settings.signed_in_at.has_value()};
  }));
}

namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using qvr::connect::CmdError;

// Reads argument `key` as T into `out`, or leaves the argument error in `failed`.
BodyResult void_answer(std::expected<void, CmdError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return null_answer();
}

BodyResult bytes_or_error(std::expected<std::string, CmdError> bytes) {
  // Error and bytes are moved out, so the content of a large file is not copied here on its way to
  // bytes_answer.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return bytes_answer(std::move(*bytes));
}

// Zeroes the text of member `key` where the payload holds it, so that a password read out of the
// arguments lives on in the secret alone.
void wipe_member_text(IpcCall& call, std::string_view key) {
  // Each step passes a null on: a payload that is not JSON, JSON that is not an object, and an
  // object without `key` all end at the null check with nothing changed.
  auto* value = std::get_if<json::Value>(&call.payload);
  auto* object = value == nullptr ? nullptr : value->if_object();
  json::Value* member = object == nullptr ? nullptr : object->find(key);
  if (member == nullptr) return;
  // Zeroing comes before the member is replaced, since replacing it first would give up the buffer
  // with the password still in it. A member that is not text, such as a number, has nothing to
  // zero but is replaced all the same.
  if (auto text = member->if_text(); text && !text->empty()) {
    platform::wipe_secret(const_cast<char*>(text->data()), text->size());
  }
  *member = json::Value();
}

}  // namespace

BodyResult typed_text_approve(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(core::ConnectionSpec, settings, "connection");
  QVR_SHELL_ARG(std::string, name, "name");
  QVR_SHELL_ARG(std::string, text, "text");
  QVR_SHELL_ARG(std::vector<core::TextParameter>, parameters, "parameters");
  // Only the settings are filled in from the call. The other members, the id and the credential
  // among them, keep their defaults, so the approval must not rely on them.
  core::Connection connection;
  connection.settings = std::move(settings);
  auto approved =
      desktop::approve_typed_text(*app.desktop, connection, name, std::move(text), std::move(parameters));
  if (!approved) return std::unexpected(std::move(approved.error()));
  return json_answer(*approved);
}

BodyResult writeback_state(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::uint64_t, run, "writebackRunId");
  // Reports where the run stands now and does not wait for it to end. If the lookup fails, its
  // error is the command's error.
  auto progress = desktop::find_writeback_progress(*app.desktop->writeback_runs(), run);
  if (!progress) return std::unexpected(std::move(progress.error()));
  return json_answer(*progress);
}

BodyResult library_remove_folder(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, folder, "folder");
  return void_answer(desktop::library_remove_folder(*app.desktop, folder));
}

BodyResult library_close(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::uint64_t, workspace, "workspaceId");
  app.desktop->library_close(workspace);
  return null_answer();
}

BodyResult library_list(const App& app, IpcCall&) { return json_answer(desktop::library_list(*app.desktop)); }

BodyResult identity_status(const App& app, IpcCall&) { return identity_status_answer(*app.desktop); }

BodyResult identity_set(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(core::Identity, identity, "identity");
  (void)app.desktop->identity_set(std::move(identity));
  // The status is read back from the settings and not built from the argument, so the page gets
  // the identity that is kept after the set.
  return identity_status_answer(*app.desktop);
}

BodyResult host_take_pending_files(const App& app, IpcCall&) {
  return json_answer(app.desktop->host_take_pending_files());
}

BodyResult window_print(const App& app, IpcCall& call) {
  // The window comes from the call itself, not from a named argument.
  auto printed = app.handle->print_window(call.window);
  if (!printed) return std::unexpected(CmdError{"print", std::move(printed.error()), {}, {}, {}});
  return null_answer();
}

BodyResult secret_clear(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, connection, "connectionId");
  // The entry is named by connection id and current account number together, the same pair
  // secret_has reads. The answer does not tell whether there was one.
  desktop::delete_connection_secret(*app.credentials, connection, app.desktop->current_account_number());
  return null_answer();
}

BodyResult secret_has(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, connection, "connectionId");
  std::optional<platform::SecretBytes> secret =
      desktop::read_connection_secret(*app.credentials, connection, app.desktop->current_account_number());
  // Taken before the reset, after which has_value would be false for every connection.
  const bool found = secret.has_value();
  secret.reset();  // wiped by its own destructor, before the answer is written
  return json_answer(found);
}

BodyResult secret_set(const App& app, IpcCall& call) {
  // Both arguments are read before either is checked, because returning early on a bad id would
  // leave the password in the payload. With no "connectionId" and the password "abc", the payload
  // member is wiped, the copy goes into `secret`, and only then is the missing id reported.
  auto connection = read_arg<std::string>(call.name, call.payload, "connectionId");
  auto password = read_arg<std::string>(call.name, call.payload, "password");
  wipe_member_text(call, "password");
  // Taken before anything can end the call, so that the copy read is wiped on every path.
  platform::SecretBytes secret;
  if (password) secret = platform::SecretBytes::take(*password);
  if (!connection) return text_failure(connection.error());
  if (!password) return text_failure(password.error());
  auto stored = desktop::store_connection_secret(*app.desktop, *app.credentials, *connection, std::move(secret));
  // A password is kept per connection id, whatever library holds the connection.
  if (stored) app.desktop->carried_connections().lift_everywhere(*connection);
  return void_answer(std::move(stored));
}

BodyResult staging_new(const App& app, IpcCall&) { return json_answer(app.local_api->new_staging_tenant()); }

BodyResult recovery_discard(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, id, "id");
  return void_answer(desktop::recovery_discard(*app.desktop, id));
}

BodyResult recovery_read(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, id, "id");
  return bytes_or_error(desktop::recovery_read(*app.desktop, id));
}

BodyResult recovery_list(const App& app, IpcCall&) { return json_answer(desktop::recovery_list(*app.desktop)); }

BodyResult recovery_save(const App& app, IpcCall& call) {
  return void_answer(desktop::recovery_save(*app.desktop, file_request(call)));
}

BodyResult recent_forget(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, path, "path");
  desktop::recent_forget(*app.desktop, path);
  return null_answer();
}

BodyResult recent_list(const App& app, IpcCall&) { return json_answer(desktop::recent_list(*app.desktop)); }

BodyResult document_write(const App& app, IpcCall& call) {
  // The write is run to its end before the command answers, because a synchronous command must
  // return the result itself. The calling thread is held meanwhile, so nothing in the write may
  // need that thread to make progress.
  return void_answer(run_and_wait(*app.runtime, desktop::document_write(*app.desktop, *app.runtime->pool,
                                                                         file_request(call))));
}

BodyResult folder_read(const App&, IpcCall& call) {
  QVR_SHELL_ARG(std::string, path, "path");
  // The path alone decides the result; no desktop state takes part, which is why the App parameter
  // has no name.
  return bytes_or_error(desktop::folder_read(path));
}

}  // namespace qvr::shell::detail
