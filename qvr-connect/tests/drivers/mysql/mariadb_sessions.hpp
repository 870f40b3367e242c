#pragma once
// A MySQL session on a test MariaDB server, opened the way the MariaDB tests all open theirs: the
// server's account over TCP, the test CA added to the trusted roots, the password as the secret.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect::test {

/// What a test's sessions run on, as the program has them: the pool is declared after the
/// io_context so that it is joined first, and no call still running on it can finish on an
/// executor that is gone.
struct MySqlTestRuntime {
  boost::asio::io_context io;
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(4);

  /// Options that open on this pool.
  [[nodiscard]] MySqlOpenOptions options() const {
    MySqlOpenOptions out;
    out.pool = pool;
    return out;
  }
};

/// A password's bytes as the secret kept for it.
inline std::span<const std::uint8_t> mariadb_secret(const std::string& password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

/// TLS settings that trust the test CA, which signed the test servers' certificates.
inline tabrix::core::TlsSettings mariadb_test_ca() {
  tabrix::core::TlsSettings tls;
  tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  return tls;
}

/// A MySQL connection record for `user` on `port`.
inline tabrix::core::Connection mariadb_connection(std::uint16_t port, std::string user, std::string database = "",
                                                   tabrix::core::TlsSettings tls = mariadb_test_ca(),
                                                   std::string host = "localhost") {
  tabrix::core::Connection c;
  c.connection_id = "m1";
  c.name = "mariadb";
  c.settings.source_type = tabrix::core::SourceType::MySql;
  c.settings.host = std::move(host);
  c.settings.port = port;
  c.settings.database = std::move(database);
  c.settings.tls = std::move(tls);
  c.credential = tabrix::core::PasswordCredential{std::move(user)};
  return c;
}

/// A session of `server`'s account on `database`, run to its end on `runtime`'s io_context, on its
/// pool unless `options` names another.
inline std::expected<std::unique_ptr<MySqlSession>, ConnectorError> open_mariadb_session(
    MySqlTestRuntime& runtime, const tabrix::core::test::MariaDbServer& server, std::string database,
    bool writes_allowed, MySqlOpenOptions options = {}) {
  if (!options.pool) options.pool = runtime.pool;
  const tabrix::core::Connection connection = mariadb_connection(server.port(), server.user(), std::move(database));
  const std::string password = server.password();
  return tabrix::store::test::run_on(
      runtime.io, open_mysql_session(connection, mariadb_secret(password), writes_allowed, std::move(options)));
}

}  // namespace qvr::connect::test
