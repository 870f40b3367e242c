#pragma once
// The source the server tests that read PostgreSQL share: a sales table of their own made anew,
// and the connection "pg" to the test server over strict TLS, signing in with a password.

#include <string>

#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/workspace/desktop_principal.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::test {

/// The table public.`name` of `rows` rows (id, region, amount), made anew.
inline void sales_source_table(tabrix::core::test::PostgreSqlServer& pg, const std::string& name, int rows) {
  pg.sql_or_throw("DROP TABLE IF EXISTS public." + name + ";\nCREATE TABLE public." + name +
                  " (id integer PRIMARY KEY, region text NOT NULL, amount integer NOT NULL);\nINSERT INTO public." +
                  name + " SELECT i, 'r' || (i % 3), i * 10 FROM generate_series(1, " + std::to_string(rows) +
                  ") AS i;");
}

/// The stored record of connection "pg" to `pg` in the computer's library, as JSON.
inline std::string sales_source_connection(const tabrix::core::test::PostgreSqlServer& pg) {
  namespace core = tabrix::core;
  core::Connection c;
  c.connection_id = "pg";
  c.name = "Sales database";
  c.owner = core::LibraryOwner{core::kComputerTenant};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "localhost";
  c.settings.port = pg.port();
  c.settings.database = pg.database();
  c.settings.tls.mode = "strict";
  c.settings.tls.ca_pem = tabrix::core::test::TestCertificates::get().ca().cert_pem;
  c.credential = core::PasswordCredential{pg.superuser()};
  return tabrix::store::encode_json(c);
}

}  // namespace qvr::shell::test
