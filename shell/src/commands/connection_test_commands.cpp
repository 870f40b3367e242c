// Testing a connection: signing in to its database and counting what it shows.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/carried_lift.hpp"
#include "commands/certificate_commands.hpp"
#include "commands/command_bodies.hpp"
#include "commands/source_session.hpp"
#include "ipc/arg_read.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/drivers/certificate_probe.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/desktop/connection_test_result.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
namespace connect = qvr::connect;
namespace core = tabrix::core;

/// The session's three questions, one after the other. An untrusted certificate comes back with
/// the certificate the server presents, so that the user can look at it and pin it; a probe that
/// fails leaves the error as the connection gave it.
asio::awaitable<std::expected<core::ConnectionTestResult, connect::ConnectorError>> test_source_connection(
    const App& app, const core::Connection& connection, const std::optional<platform::SecretBytes>& secret) {
  auto opening = open_source_session(app, connection, secret);
  OpenedSession opened = co_await std::move(opening);
  if (!opened) {
    connect::ConnectorError error = std::move(opened.error());
    if (error.kind == connect::ConnectorErrorKind::tlsUntrusted && !connection.settings.host.empty()) {
      auto probing = connect::probe_server_certificate(connection.settings, certificate_probe_options(*app.runtime));
      auto probed = co_await std::move(probing);
      if (probed) error.certificate = std::move(*probed);
    }
    co_return std::unexpected(std::move(error));
  }
  std::unique_ptr<connect::SourceSession> session = std::move(*opened);
  core::ConnectionTestResult result;
  auto asking_user = session->current_user();
  if (auto user = co_await std::move(asking_user)) result.identity = std::move(*user);
  auto listing_databases = session->list_databases();
  if (auto databases = co_await std::move(listing_databases)) result.databases = std::move(*databases);
  auto listing_objects = session->list_database_objects();
  auto objects = co_await std::move(listing_objects);
  if (!objects) co_return std::unexpected(std::move(objects.error()));
  result.objects = objects->size();
  co_return result;
}

}  // namespace

asio::awaitable<BodyResult> connection_test(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(core::Connection, connection, "connection");
  // Held in this frame, so that it is wiped however the test ends.
  auto reading = connection_password(*app, connection);
  std::optional<platform::SecretBytes> secret = co_await std::move(reading);
  auto testing = test_source_connection(*app, connection, secret);
  auto tested = co_await std::move(testing);
  secret.reset();
  if (!tested) co_return std::unexpected(desktop::with_kind_text(std::move(tested.error())));
  auto lifting = lift_carried_connection(*app, connection);
  co_await std::move(lifting);
  co_return json_answer(*tested);
}

}  // namespace qvr::shell::detail
