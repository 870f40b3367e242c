#include "qvr-connect/drivers/connect_source.hpp"

#include <fmt/format.h>

#include <utility>

#include "drivers/destination_check.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "drivers/odbc/odbc_session.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace {

namespace core = tabrix::core;

using Opened = std::expected<std::unique_ptr<SourceSession>, ConnectorError>;

ConnectorError driver_not_built(core::SourceType type) {
  return connect_error(ConnectorErrorKind::clientMissing,
                       fmt::format("This build cannot open {} connections yet.", display_label(type)));
}

}  // namespace

ConnectOptions program_connect_options(std::shared_ptr<platform::BlockingPool> pool) {
  ConnectOptions options;
  options.resolver = platform::system_host_resolver(pool);
  options.odbc.pool = pool;
  options.mysql.pool = std::move(pool);
  return options;
}

std::string_view trimmed_server_name(std::string_view host) noexcept {
  std::string_view name = core::trim_white_space(host);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

boost::asio::awaitable<Opened> connect_source(std::optional<std::span<const std::uint8_t>> secret,
                                              const core::Connection& connection, bool writes_allowed,
                                              ConnectOptions options) {
  const core::SourceType type = connection.settings.source_type;
  if (type == core::SourceType::Odbc) {
    if (!options.odbc.pool) co_return std::unexpected(driver_not_built(type));
    auto opening = open_odbc_session(connection, secret, writes_allowed, std::move(options.odbc));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::unique_ptr<SourceSession>(std::move(*opened));
  }
  if (type == core::SourceType::MySql && !options.mysql.pool) co_return std::unexpected(driver_not_built(type));

  const std::uint16_t port =
      connection.settings.port != 0 ? connection.settings.port : default_port(type).value_or(0);
  std::string name(trimmed_server_name(connection.settings.host));
  if (name.empty()) co_return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, "The server name is empty."));
  // Checked before the name goes to the resolver, so a name that is no host is answered as such.
  if (type == core::SourceType::Oracle && options.oracle.pool) {
    if (auto refused = oracle_names_refusal(name, connection.settings.database)) co_return std::unexpected(std::move(*refused));
  }

  auto checking = resolve_checked_addresses(name, port, *options.resolver);
  auto resolved = co_await std::move(checking);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  switch (type) {
    case core::SourceType::PostgreSql: {
      // The driver names the server by the name that was resolved, for TLS's server name and
      // its verification, and connects only to the checked addresses.
      core::Connection trimmed = connection;
      trimmed.settings.host = name;
      auto opening = open_postgres_session(trimmed, secret, writes_allowed, std::move(*resolved),
                                           std::move(options.postgres));
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      co_return std::unique_ptr<SourceSession>(std::move(*opened));
    }
    case core::SourceType::MySql: {
      // Connector/C is handed the checked addresses where TLS checks no name; otherwise it
      // resolves the name again itself and the session checks the address it reached.
      core::Connection trimmed = connection;
      trimmed.settings.host = name;
      MySqlOpenOptions mysql = std::move(options.mysql);
      mysql.addresses = std::move(*resolved);
      auto opening = open_mysql_session(trimmed, secret, writes_allowed, std::move(mysql));
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      co_return std::unique_ptr<SourceSession>(std::move(*opened));
    }
    case core::SourceType::SqlServer: {
      // The client connects its own socket to the checked addresses, never resolving again; the
      // record's host is kept as written for TLS's server name.
      auto opening = open_sqlserver_session(connection, secret, writes_allowed, std::move(*resolved),
                                            std::move(options.sqlserver));
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      co_return std::unique_ptr<SourceSession>(std::move(*opened));
    }
    case core::SourceType::Oracle: {
      if (!options.oracle.pool) break;
      // As for MySQL: the client is handed the checked addresses where it checks no name, and
      // the session checks the address it reached either way.
      core::Connection trimmed = connection;
      trimmed.settings.host = name;
      OracleOpenOptions oracle = std::move(options.oracle);
      oracle.addresses = std::move(*resolved);
      auto opening = open_oracle_session(trimmed, secret, writes_allowed, std::move(oracle));
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      co_return std::unique_ptr<SourceSession>(std::move(*opened));
    }
    case core::SourceType::Odbc:
      break;
  }
  co_return std::unexpected(driver_not_built(type));
}

}  // namespace qvr::connect
