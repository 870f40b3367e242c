// Reading a 2,000,000-row PostgreSQL table of seven columns (int, bigint, numeric(12,2), md5 text,
// timestamp, smallint, uuid) through psqlODBC as an import does: `run_read` over a session opened
// on a registered data source, rows fetched 1,000 at a time as text on the blocking pool and handed
// through the bounded channel to a consumer that counts the cells. Measured in the same run against
// unixODBC's `isql -b` running the same SELECT on the same data source into /dev/null, the two
// taking turns for three rounds. Prints each round, then rows/s of each one's median and the ratio
// (goal: at least 0.8).

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/blocking_pool.hpp"
#include "read_bench_support.hpp"
#include "drivers/odbc/odbc_session.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/odbc_registry.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
constexpr long kRows = 2'000'000;
constexpr const char* kSelect = "SELECT c1, c2, c3, c4, c5, c6, c7 FROM reads";

}  // namespace

int main() {
  using tabrix::core::test::OdbcRegistry;
  using tabrix::core::test::PostgreSqlServer;
  if (!PostgreSqlServer::installed() || !OdbcRegistry::installed() || !tabrix::core::test::has_program("isql")) {
    std::printf("odbc_read_bench: %s; %s (isql: package unixodbc)\n", PostgreSqlServer::missing_message().c_str(),
                OdbcRegistry::missing_message().c_str());
    return 1;
  }
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.sql_or_throw("DROP DATABASE IF EXISTS bench;\nCREATE DATABASE bench;\n");
  server.sql_or_throw(
      "CREATE EXTENSION IF NOT EXISTS pgcrypto;\n"
      "CREATE TABLE reads (c1 int, c2 bigint, c3 numeric(12,2), c4 varchar(32), c5 timestamp, c6 smallint, c7 uuid);\n"
      "INSERT INTO reads SELECT g, g * 1000003::bigint, g / 100.0, md5(g::text), timestamp '2024-01-01' + g * "
      "interval '1 second', g % 2, gen_random_uuid() FROM generate_series(1, " +
          std::to_string(kRows) + ") g;\nANALYZE reads;\n",
      "bench");
  OdbcRegistry& registry = OdbcRegistry::get();
  registry.add_data_source("bench", OdbcRegistry::kPostgresUnicode,
                           {{"Servername", "127.0.0.1"}, {"Port", std::to_string(server.port())}, {"Database", "bench"},
                            {"SSLMode", "require"}});

  core::Connection connection;
  connection.settings.source_type = core::SourceType::Odbc;
  connection.settings.odbc.dsn = "bench";
  connection.credential = core::PasswordCredential{server.superuser()};
  const std::string& password = server.password();
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(4);
  auto opened =
      tabrix::store::test::run_on(io, qvr::connect::open_odbc_session(connection, secret, false, {pool, nullptr}));
  if (!opened) {
    std::printf("open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  qvr::connect::OdbcSession& session = **opened;
  qvr::connect::PreparedRead read;
  read.statement = kSelect;
  read.row_cap = UINT64_MAX;

  const std::string client = "echo '" + std::string(kSelect) + "' | isql -b bench " + server.superuser() + " " +
                             password + " > /dev/null";
  qvr::connect::bench::compare_read_rounds(
      kRows, 7, "isql -b", 0.8, [&] { return qvr::connect::bench::timed_session_read(io, session, read, kRows, 7); },
      [&] { return qvr::connect::bench::timed_command(client); });
  return 0;
}
