#pragma once
// The connection records the server tests send: the computer's own, over strict TLS, signing in
// with the password kept under the record's id; for a PostgreSQL of the testing library's, its
// certificate checked against the test CA.

#include <cstdint>
#include <string>
#include <utility>

#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::test {

/// The computer's own connection record `id` named `name`: `type` at `host`:`port`, database
/// `database`, signing in as `user` with the password kept under `id`, strict TLS against the
/// system's roots until the caller gives a CA or a pin.
inline tabrix::core::Connection computer_connection(std::string id, std::string name, tabrix::core::SourceType type,
                                                    std::string host, std::uint16_t port, std::string database,
                                                    std::string user) {
  namespace core = tabrix::core;
  core::Connection c;
  c.connection_id = std::move(id);
  c.name = std::move(name);
  c.owner = core::LibraryOwner{core::kComputerTenant};
  c.settings.source_type = type;
  c.settings.host = std::move(host);
  c.settings.port = port;
  c.settings.database = std::move(database);
  c.settings.tls.mode = "strict";
  c.credential = core::PasswordCredential{std::move(user)};
  return c;
}

/// The record `id` named `name` to `pg` signing in as `user`, its certificate checked against the
/// test CA.
inline tabrix::core::Connection postgres_connection(const tabrix::core::test::PostgreSqlServer& pg, std::string id,
                                                    std::string name, std::string user) {
  tabrix::core::Connection c = computer_connection(std::move(id), std::move(name), tabrix::core::SourceType::PostgreSql,
                                                   "localhost", pg.port(), pg.database(), std::move(user));
  c.settings.tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  return c;
}

/// The record `id` named `name` as the front end sends it and the local API stores it, signing in
/// as the server's superuser; pinned to the certificate of thumbprint `pin` when one is given.
inline std::string postgres_connection_json(const tabrix::core::test::PostgreSqlServer& pg, std::string id,
                                            std::string name, std::string pin = {}) {
  tabrix::core::Connection c = postgres_connection(pg, std::move(id), std::move(name), pg.superuser());
  c.settings.tls.pinned_thumbprint = std::move(pin);
  return tabrix::store::encode_json(c);
}

}  // namespace qvr::shell::test
