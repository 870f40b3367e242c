#pragma once
// A PostgreSQL session on a test server, opened as a user's connection would be (TLS checked
// against the test CA, the superuser's password), and reads through it whose rows a consumer
// takes off the row channel until the read ends (session_reads.hpp). For the server-backed
// tests of the session and of the reads built for it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/session_reads.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "values/column_info.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect::test {

/// A session on `database` of `server` (started with TLS) that runs on `io`, reached at `port` of
/// 127.0.0.1 (the server's own for 0); throws when the opening fails.
inline std::unique_ptr<PostgresSession> open_test_postgres_session(boost::asio::io_context& io,
                                                                   tabrix::core::test::PostgreSqlServer& server,
                                                                   std::string database, bool writes_allowed,
                                                                   PostgresOpenOptions options = {},
                                                                   std::uint16_t port = 0) {
  namespace asio = boost::asio;
  tabrix::core::Connection c;
  c.settings.source_type = tabrix::core::SourceType::PostgreSql;
  c.settings.host = "localhost";
  if (port == 0) port = server.port();
  c.settings.port = port;
  c.settings.database = std::move(database);
  c.settings.tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  c.credential = tabrix::core::PasswordCredential{server.superuser()};
  const std::string& password = server.password();
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  platform::ResolvedAddresses addresses{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  auto opened =
      tabrix::store::test::run_on(io, open_postgres_session(c, secret, writes_allowed, std::move(addresses), std::move(options)));
  if (!opened) throw std::runtime_error("open failed: " + opened.error().message);
  return std::move(*opened);
}

/// A read of `statement` whose chosen columns are `columns`, each a text, capped at `cap`.
inline PreparedRead text_columns_read(std::string statement, const std::vector<std::string>& columns,
                                      std::uint64_t cap) {
  PreparedRead read;
  read.statement = std::move(statement);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    read.columns.push_back(column_info(tabrix::core::SourceType::PostgreSql, columns[i],
                                       static_cast<std::int32_t>(i + 1), "text", std::nullopt, std::nullopt,
                                       std::nullopt, true));
  }
  read.row_cap = cap;
  return read;
}

}  // namespace qvr::connect::test
