// Opening a PostgreSQL session with a pinned certificate, as a user's import or preview does:
// `open_postgres_session` (libpq driven by Asio waits on its socket, the pin compared before the
// startup packet, then the session batch), against libpq's own blocking `PQconnectdbParams` with
// the same options followed by the same batch through `PQexec`. Both talk to one PostgreSQL 15
// over TLS on 127.0.0.1, started by the bench itself; the opens alternate, one of each per turn,
// so both see the same machine. Prints the wall time of 200 opens of each and the ratio
// ours / libpq (goal: at most 1.15).

#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
using qvr::connect::PostgresOption;
using Clock = std::chrono::steady_clock;

constexpr int kOpens = 200;
constexpr double kGoal = 1.15;

using Opened = std::expected<std::unique_ptr<qvr::connect::PostgresSession>, qvr::connect::ConnectorError>;

}  // namespace

int main() {
  using tabrix::core::test::PostgreSqlServer;
  using tabrix::core::test::TestCertificates;
  if (!PostgreSqlServer::installed() || !TestCertificates::installed()) {
    std::printf("postgres_open_bench: %s\n", PostgreSqlServer::missing_message().c_str());
    return 1;
  }
  PostgreSqlServer& server = PostgreSqlServer::tls();
  const auto certificates = qvr::connect::read_ca_certificates(TestCertificates::get().server().cert_pem);

  core::Connection connection;
  connection.settings.source_type = core::SourceType::PostgreSql;
  connection.settings.host = "localhost";
  connection.settings.port = server.port();
  connection.settings.database = server.database();
  connection.settings.tls.pinned_thumbprint = qvr::platform::sha256_hex(certificates->front());
  connection.credential = core::PasswordCredential{server.superuser()};
  const std::string& password = server.password();
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  const qvr::platform::ResolvedAddresses addresses{
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port())};

  std::vector<PostgresOption> options = qvr::connect::postgres_connect_options(
      connection.settings, server.superuser(), "127.0.0.1", "require", "", std::chrono::seconds(20));
  options.emplace_back("password", password);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const PostgresOption& o : options) {
    keys.push_back(o.first.c_str());
    values.push_back(o.second.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const std::string batch = qvr::connect::postgres_session_batch(false);

  asio::io_context io;
  const auto ours = [&] {
    Opened session = tabrix::store::test::run_on(io, qvr::connect::open_postgres_session(connection, secret, false, addresses));
    if (!session) {
      std::printf("open failed: %s\n", session.error().message.c_str());
      std::exit(1);
    }
  };
  const auto reference = [&] {
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (PQstatus(conn) != CONNECTION_OK) {
      std::printf("libpq failed: %s\n", PQerrorMessage(conn));
      std::exit(1);
    }
    PGresult* r = PQexec(conn, batch.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::printf("libpq batch failed: %s\n", PQerrorMessage(conn));
      std::exit(1);
    }
    PQclear(r);
    PQfinish(conn);
  };

  // One untimed open of each: the server's caches and the process's libraries warmed for both.
  ours();
  reference();
  Clock::duration ours_time{};
  Clock::duration reference_time{};
  for (int i = 0; i < kOpens; ++i) {
    const auto start = Clock::now();
    ours();
    const auto middle = Clock::now();
    reference();
    const auto end = Clock::now();
    ours_time += middle - start;
    reference_time += end - middle;
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const double ratio = ms(ours_time) / ms(reference_time);
  std::printf("%d pinned TLS opens: open_postgres_session %.1f ms (%.2f ms each), PQconnectdbParams %.1f ms "
              "(%.2f ms each)\n",
              kOpens, ms(ours_time), ms(ours_time) / kOpens, ms(reference_time), ms(reference_time) / kOpens);
  std::printf("ratio ours / libpq: %.3f (goal: at most %.2f) %s\n", ratio, kGoal, ratio <= kGoal ? "met" : "NOT met");
  return 0;
}
