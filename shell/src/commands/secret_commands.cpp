// A connection's password in the credential store: asked for, kept, forgotten. A password read
// out of the arguments lives on in the secret alone.

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::shell::detail {

namespace {

namespace json = tabrix::core::json;

// Zeroes the text of member `key` where the payload holds it, so that a password read out of the
// arguments lives on in the secret alone.
void wipe_member_text(IpcCall& call, std::string_view key) {
  auto* value = std::get_if<json::Value>(&call.payload);
  auto* object = value == nullptr ? nullptr : value->if_object();
  json::Value* member = object == nullptr ? nullptr : object->find(key);
  if (member == nullptr) return;
  if (auto text = member->if_text(); text && !text->empty()) {
    platform::wipe_secret(const_cast<char*>(text->data()), text->size());
  }
  *member = json::Value();
}

}  // namespace

BodyResult secret_clear(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, connection, "connectionId");
  desktop::delete_connection_secret(*app.credentials, connection, app.desktop->current_account_number());
  return null_answer();
}

BodyResult secret_has(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(std::string, connection, "connectionId");
  std::optional<platform::SecretBytes> secret =
      desktop::read_connection_secret(*app.credentials, connection, app.desktop->current_account_number());
  const bool found = secret.has_value();
  secret.reset();  // wiped by its own destructor, before the answer is written
  return json_answer(found);
}

BodyResult secret_set(const App& app, IpcCall& call) {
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

}  // namespace qvr::shell::detail
