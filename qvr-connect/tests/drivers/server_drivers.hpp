#pragma once
// The test servers of the drivers whose suites run one body on each: how to reach a driver's
// server, make a database there, open a session on it as a user's connection would, and write
// its SQL (names, what its client prints). A suite's own per-driver table names these alongside
// its fixtures; each server is the process's one, started on first use.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "drivers/mysql/mariadb_sessions.hpp"
#include "drivers/postgres/postgres_test_session.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect::test {

/// A session on a driver's test server with what it runs on, dropped before them.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  virtual boost::asio::io_context& io() = 0;
  virtual SourceSession& session() = 0;
};

/// One driver's test server.
struct ServerDriver {
  /// The driver's name in the suites' test names.
  const char* name;
  tabrix::core::SourceType type;
  bool (*installed)();
  std::string (*missing_message)();
  /// Makes `database` anew and empty.
  void (*make_database)(const std::string& database);
  /// What the server's client prints (one line a row, `separator` between fields) when the
  /// administrator runs `script` in `database`; throws when a statement fails.
  std::string (*sql)(const std::string& database, const std::string& script);
  /// A session of the test account on `database` over TLS; throws when it does not open.
  std::unique_ptr<ServerSession> (*open)(const std::string& database, bool writes_allowed);
  /// Whether a read session of `user` with `password` on `database` opens at `port` of
  /// 127.0.0.1 with the test CA trusted; the session is dropped at once.
  std::expected<void, ConnectorError> (*open_as)(std::uint16_t port, const std::string& user,
                                                 const std::string& password, const std::string& database);
  /// `name` as the server's SQL delimits a name.
  std::string (*quoted)(std::string_view name);
  char separator;
};

/// `name` between `quote`s, each `quote` in it doubled.
inline std::string quoted_name(std::string_view name, char quote) {
  std::string out(1, quote);
  for (const char c : name) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

/// The MySQL driver on the shared MariaDB server.
inline const ServerDriver& mariadb_driver() {
  using tabrix::core::test::MariaDbServer;
  class MariaDbSession final : public ServerSession {
   public:
    boost::asio::io_context& io() override { return runtime_.io; }
    SourceSession& session() override { return *session_; }
    MySqlTestRuntime runtime_;
    std::unique_ptr<MySqlSession> session_;
  };
  static const ServerDriver driver{
      "MariaDb",
      tabrix::core::SourceType::MySql,
      [] { return MariaDbServer::installed(); },
      [] { return MariaDbServer::missing_message(); },
      [](const std::string& database) {
        const std::string name = quoted_name(database, '`');
        MariaDbServer::shared().sql_or_throw("DROP DATABASE IF EXISTS " + name + ";\nCREATE DATABASE " + name + ";\n");
      },
      [](const std::string& database, const std::string& script) {
        return MariaDbServer::shared().sql_or_throw("USE " + quoted_name(database, '`') + ";\n" + script);
      },
      [](const std::string& database, bool writes_allowed) -> std::unique_ptr<ServerSession> {
        auto out = std::make_unique<MariaDbSession>();
        auto opened = open_mariadb_session(out->runtime_, MariaDbServer::shared(), database, writes_allowed);
        if (!opened) throw std::runtime_error("the MariaDB session did not open: " + opened.error().message);
        out->session_ = std::move(*opened);
        return out;
      },
      [](std::uint16_t port, const std::string& user, const std::string& password,
         const std::string& database) -> std::expected<void, ConnectorError> {
        MySqlTestRuntime runtime;
        auto opened = tabrix::store::test::run_on(
            runtime.io, open_mysql_session(mariadb_connection(port, user, database), mariadb_secret(password), false,
                                           runtime.options()));
        if (!opened) return std::unexpected(std::move(opened.error()));
        return {};
      },
      [](std::string_view name) { return quoted_name(name, '`'); },
      '\t',
  };
  return driver;
}

/// The PostgreSQL driver on the shared server that speaks TLS.
inline const ServerDriver& postgres_driver() {
  using tabrix::core::test::PostgreSqlServer;
  class PostgresServerSession final : public ServerSession {
   public:
    boost::asio::io_context& io() override { return io_; }
    SourceSession& session() override { return *session_; }
    boost::asio::io_context io_;
    std::unique_ptr<PostgresSession> session_;
  };
  static const ServerDriver driver{
      "PostgreSql",
      tabrix::core::SourceType::PostgreSql,
      [] { return PostgreSqlServer::installed(); },
      [] { return PostgreSqlServer::missing_message(); },
      [](const std::string& database) {
        const std::string name = quoted_name(database, '"');
        PostgreSqlServer::tls().sql_or_throw("DROP DATABASE IF EXISTS " + name + ";\nCREATE DATABASE " + name + ";\n");
      },
      [](const std::string& database, const std::string& script) {
        return PostgreSqlServer::tls().sql_or_throw(script, database);
      },
      [](const std::string& database, bool writes_allowed) -> std::unique_ptr<ServerSession> {
        auto out = std::make_unique<PostgresServerSession>();
        out->session_ = open_test_postgres_session(out->io_, PostgreSqlServer::tls(), database, writes_allowed);
        return out;
      },
      [](std::uint16_t port, const std::string& user, const std::string& password,
         const std::string& database) -> std::expected<void, ConnectorError> {
        tabrix::core::Connection c;
        c.connection_id = "c1";
        c.name = "test";
        c.settings.source_type = tabrix::core::SourceType::PostgreSql;
        // The certificate names localhost; libpq connects to the checked address and verifies this name.
        c.settings.host = "localhost";
        c.settings.port = port;
        c.settings.database = database;
        c.settings.tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
        c.credential = tabrix::core::PasswordCredential{user};
        const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                   password.size());
        platform::ResolvedAddresses addresses{
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)};
        boost::asio::io_context io;
        auto opened = tabrix::store::test::run_on(io, open_postgres_session(c, secret, false, std::move(addresses)));
        if (!opened) return std::unexpected(std::move(opened.error()));
        return {};
      },
      [](std::string_view name) { return quoted_name(name, '"'); },
      '|',
  };
  return driver;
}

}  // namespace qvr::connect::test
