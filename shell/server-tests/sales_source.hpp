#pragma once
// The source the server tests that read PostgreSQL share: a sales table of their own made anew,
// and the connection "pg" to the test server over strict TLS, signing in with a password.

#include <string>

#include "shell/testing/postgres_connection.hpp"
#include "tabrix-testing/postgresql_server.hpp"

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
  return postgres_connection_json(pg, "pg", "Sales database");
}

}  // namespace qvr::shell::test
