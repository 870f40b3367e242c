#pragma once
// The steps that the connection test and the browsing commands share to reach a connection's
// database: the password of the account signed in now, then a read-only session.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "platform/secret_bytes.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "shell/state/app.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::shell::detail {

using OpenedSession = std::expected<std::unique_ptr<qvr::connect::SourceSession>, qvr::connect::ConnectorError>;

/// The connection's password for the account signed in now, read off the event thread and only
/// for a "password" credential: the other kinds must not wake the store, which may ask the user
/// to unlock it. A missing entry or a failing store is no password.
[[nodiscard]] boost::asio::awaitable<std::optional<platform::SecretBytes>> connection_password(
    const App& app, const tabrix::core::Connection& connection);

/// A read-only session on `connection`, exactly as `connect_source` opens it with the program's
/// connect options, or as the runtime's `open_source` opens it when there is one. `app`, `connection` and `secret` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<OpenedSession> open_source_session(
    const App& app, const tabrix::core::Connection& connection, const std::optional<platform::SecretBytes>& secret);

}  // namespace qvr::shell::detail
