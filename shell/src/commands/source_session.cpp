/*
 * Goes from a connection to an open session in two steps. The first yields secret bytes for a
 * password credential and nothing for other kinds; the second passes them to the opener the
 * runtime provides. The opener gets a view of the secret, not a copy, so the caller must keep it
 * until the session is open.
 */
#include "commands/source_session.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "state/app_runtime.hpp"

namespace qvr::shell::detail {

boost::asio::awaitable<std::optional<platform::SecretBytes>> connection_password(
    const App& app, const tabrix::core::Connection& connection) {
  if (!std::holds_alternative<tabrix::core::PasswordCredential>(connection.credential)) co_return std::nullopt;
  auto reading = desktop::read_connection_secret_off_thread(*app.runtime->pool, app.credentials,
                                                            connection.connection_id,
                                                            app.desktop->current_account_number());
  co_return co_await std::move(reading);
}

boost::asio::awaitable<OpenedSession> open_source_session(const App& app, const tabrix::core::Connection& connection,
                                                          const std::optional<platform::SecretBytes>& secret) {
  std::optional<std::span<const std::uint8_t>> bytes;
  if (secret) {
    const std::string_view view = secret->view();
    // A secret of zero bytes still gives an engaged, empty span, which the opener can tell from no
    // secret at all.
    bytes.emplace(reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
  }
  // When set, this opener replaces connect_source entirely, and the connect options are not passed
  // to it.
  if (app.runtime->open_source) {
    auto opening = app.runtime->open_source(bytes, connection);
    co_return co_await std::move(opening);
  }
  auto opening = qvr::connect::connect_source(bytes, connection, false, app.runtime->connect);
  co_return co_await std::move(opening);
}

}  // namespace qvr::shell::detail
