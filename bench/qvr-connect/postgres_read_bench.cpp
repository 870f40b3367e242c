// Reading a 2,000,000-row table of seven columns (int, bigint, numeric(12,2), md5 text,
// timestamptz, bool, uuid) as an import does: `run_read` over a TLS session, every cell cast to
// text on the server, each row handed through the bounded channel to a consumer that counts
// them. Measured in the same run against psql's `\copy (SELECT c1::text, …) TO STDOUT` to
// /dev/null over the same TLS connection and a bare libpq single-row loop over the very statement
// `run_read` sends, the three taking turns for three rounds. Prints each round, then rows/s of
// each reader's median and both ratios (goals: at least 0.5 of \copy and 0.8 of the bare loop).

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "values/column_info.hpp"
#include "postgres_bench_support.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
using qvr_bench::Clock;
using qvr_bench::seconds;
using qvr::connect::PostgresSession;

constexpr long kRows = 2'000'000;
constexpr const char* kColumns[] = {"c1", "c2", "c3", "c4", "c5", "c6", "c7"};

}  // namespace

int main() {
  using tabrix::core::test::PostgreSqlServer;
  using tabrix::core::test::TestCertificates;
  if (!PostgreSqlServer::installed()) {
    std::printf("postgres_read_bench: %s\n", PostgreSqlServer::missing_message().c_str());
    return 1;
  }
  PostgreSqlServer& server = PostgreSqlServer::tls();
  qvr_bench::create_seven_column_table(server, "qvr_read_bench", kRows);

  core::Connection connection;
  connection.settings.source_type = core::SourceType::PostgreSql;
  connection.settings.host = "localhost";
  connection.settings.port = server.port();
  connection.settings.database = server.database();
  connection.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
  connection.credential = core::PasswordCredential{server.superuser()};
  const std::string& password = server.password();
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  const qvr::platform::ResolvedAddresses addresses{
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port())};
  asio::io_context io;
  auto opened = tabrix::store::test::run_on(io, qvr::connect::open_postgres_session(connection, secret, false, addresses));
  if (!opened) {
    std::printf("open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  PostgresSession& session = **opened;

  qvr::connect::PreparedRead read;
  read.statement = "SELECT c1, c2, c3, c4, c5, c6, c7 FROM qvr_read_bench";
  for (int i = 0; i < 7; ++i) {
    read.columns.push_back(qvr::connect::column_info(core::SourceType::PostgreSql, kColumns[i], i + 1, "text",
                                                     std::nullopt, std::nullopt, std::nullopt, true));
  }
  read.row_cap = UINT64_MAX;
  const auto statement = qvr::connect::postgres_read_statement(read.statement, read.columns);

  // Ours: the read and a consumer that counts rows and bytes, meeting at the bounded channel.
  const auto ours = [&] {
    auto [sender, receiver] = qvr::platform::make_bounded<qvr::connect::TextRow>(io.get_executor(), 1024);
    long counted = 0;
    bool done = false;
    asio::co_spawn(
        io,
        [](qvr::connect::RowReceiver r, long& n, bool& finished) -> asio::awaitable<void> {
          while (std::optional<qvr::connect::TextRow> row = co_await r.recv()) n += static_cast<long>(row->size());
          finished = true;
        }(std::move(receiver), counted, done),
        asio::detached);
    const auto start = Clock::now();
    auto outcome = tabrix::store::test::run_on(io, session.run_read(read, std::move(sender)));
    while (!done) io.run_one();
    const auto elapsed = Clock::now() - start;
    if (!outcome || outcome->rows != static_cast<std::uint64_t>(kRows) || counted != 7 * kRows) {
      std::printf("run_read failed or short: %s\n", outcome ? "short" : outcome.error().message.c_str());
      std::exit(1);
    }
    return seconds(elapsed);
  };

  const std::string conninfo = qvr_bench::libpq_conninfo(server);
  const auto medians = qvr_bench::take_turns(
      3, "run_read", ours, [&] { return qvr_bench::copy_seconds(conninfo, password, "qvr_read_bench"); },
      // Timed from the query on, as `run_read` is timed on a session opened already.
      [&] { return qvr_bench::bare_loop_seconds(conninfo, password, *statement, kRows, qvr_bench::BareLoopTimed::fromQuery); });
  const double ours_s = medians.ours;
  const double copy_s = medians.copy;
  const double bare_s = medians.bare;
  const auto rate = [](double s) { return static_cast<double>(kRows) / s; };
  std::printf(
      "%ld rows x 7 columns, medians of 3: run_read %.0f rows/s (%.2f s), \\copy %.0f rows/s (%.2f s), bare "
      "libpq loop %.0f rows/s (%.2f s)\n",
      kRows, rate(ours_s), ours_s, rate(copy_s), copy_s, rate(bare_s), bare_s);
  const double of_copy = rate(ours_s) / rate(copy_s);
  const double of_bare = rate(ours_s) / rate(bare_s);
  std::printf("ratio run_read / \\copy: %.3f (goal: at least 0.5) %s\n", of_copy, of_copy >= 0.5 ? "met" : "NOT met");
  std::printf("ratio run_read / bare loop: %.3f (goal: at least 0.8) %s\n", of_bare,
              of_bare >= 0.8 ? "met" : "NOT met");
  return 0;
}
