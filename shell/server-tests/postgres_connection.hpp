#pragma once
// The connection record through which the server tests reach a PostgreSQL of the testing
// library's: the computer's own, over TLS checked against the test CA, signing in as the
// server's superuser with the password kept under `id`.

#include <string>

#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/workspace/desktop_principal.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::test {

/// The record `id` named `name` as the front end sends it and the local API stores it; pinned to
/// the certificate of thumbprint `pin` when one is given.
inline std::string postgres_connection_json(const tabrix::core::test::PostgreSqlServer& pg, std::string id,
                                            std::string name, std::string pin = {}) {
  namespace core = tabrix::core;
  core::Connection c;
  c.connection_id = std::move(id);
  c.name = std::move(name);
  c.owner = core::LibraryOwner{core::kComputerTenant};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "localhost";
  c.settings.port = pg.port();
  c.settings.database = pg.database();
  c.settings.tls.mode = "strict";
  c.settings.tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  c.settings.tls.pinned_thumbprint = std::move(pin);
  c.credential = core::PasswordCredential{pg.superuser()};
  return tabrix::store::encode_json(c);
}

}  // namespace qvr::shell::test
