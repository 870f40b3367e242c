// Fetching the certificate a connection's server presents, before any sign-in: the connector's
// probe cleans the host, resolves it once and checks every address before it connects, so the
// command only hands it the record and turns its error into the command's.

#include "commands/certificate_commands.hpp"

#include <utility>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::shell::detail {

qvr::connect::ProbeOptions certificate_probe_options(const AppRuntime& runtime) {
  return qvr::connect::ProbeOptions{.resolver = runtime.connect.resolver, .clock = nullptr};
}

namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<BodyResult> connection_certificate(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(tabrix::core::ConnectionSpec, connection, "connection");
  auto probing =
      qvr::connect::probe_server_certificate(std::move(connection), certificate_probe_options(*app->runtime));
  auto probed = co_await std::move(probing);
  if (probed) co_return json_answer(*probed);
  // The probe judges no certificate and signs in to nothing, so what it carries beyond the kind
  // and its sentence is not the user's to act on here.
  co_return std::unexpected(desktop::command_error_from_coded(desktop::with_kind_text(std::move(probed.error()))));
}

}  // namespace qvr::shell::detail
