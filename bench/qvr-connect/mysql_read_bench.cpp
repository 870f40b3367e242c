// Reading a 2,000,000-row MariaDB table of seven columns (int, bigint, decimal(12,2), md5 text,
// datetime(6), tinyint, uuid text) as an import does: `run_read` over a TLS session, each cell
// turned into its text from the binary protocol, each row handed through the bounded channel to a
// consumer that counts the cells. Measured in the same run against the `mariadb` client printing
// the same SELECT in batch mode to /dev/null over TLS, the two taking turns for three rounds.
// Prints each round, then rows/s of each one's median and the ratio (goal: at least 0.7).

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
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
using BenchClock = std::chrono::steady_clock;

constexpr long kRows = 2'000'000;
constexpr const char* kSelect = "SELECT c1, c2, c3, c4, c5, c6, c7 FROM bench.reads";

double seconds_since(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Takes a copy, so the caller's runs stay in round order. The list must not be empty; of three
// runs, index 3 / 2 = 1 is the middle one.
double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  using tabrix::core::test::MariaDbServer;
  using tabrix::core::test::TestCertificates;
  if (!MariaDbServer::installed()) {
    std::printf("mysql_read_bench: %s\n", MariaDbServer::missing_message().c_str());
    return 1;
  }
  MariaDbServer& server = MariaDbServer::shared();
  // Dropping the database first lets the script run again on a server that already holds it.
  // `seq_1_to_2000000` is a virtual table of MariaDB's sequence engine, so the row count is part
  // of its name and follows `kRows`. c2 reaches 2,000,006,000,000, past the range of INT, hence
  // its BIGINT.
  server.sql_or_throw(
      "DROP DATABASE IF EXISTS bench;\nCREATE DATABASE bench;\n"
      "CREATE TABLE bench.reads (c1 INT, c2 BIGINT, c3 DECIMAL(12,2), c4 VARCHAR(32), c5 DATETIME(6), c6 TINYINT, "
      "c7 CHAR(36));\nUSE bench;\n"
      "INSERT INTO bench.reads SELECT seq, seq * 1000003, seq / 100, MD5(seq), "
      "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq % 2, UUID() FROM seq_1_to_" +
      std::to_string(kRows) + ";\n");

  core::Connection connection;
  connection.settings.source_type = core::SourceType::MySql;
  connection.settings.host = "localhost";
  connection.settings.port = server.port();
  connection.settings.database = "bench";
  connection.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
  connection.credential = core::PasswordCredential{server.user()};
  const std::string& password = server.password();
  // A view of the password's bytes, not a copy: `password` has to stay alive as long as `secret`
  // is used.
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  asio::io_context io;
  // After the io_context, so that it is joined before the io_context ends.
  qvr::connect::MySqlOpenOptions options;
  options.pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  auto opened = tabrix::store::test::run_on(io, qvr::connect::open_mysql_session(connection, secret, false, options));
  if (!opened) {
    std::printf("open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  // Refers into `opened`, which therefore has to outlive every round.
  qvr::connect::MySqlSession& session = **opened;
  qvr::connect::PreparedRead read;
  read.statement = kSelect;
  // The highest possible cap, so that it cannot cut the 2,000,000 rows short.
  read.row_cap = UINT64_MAX;

  const auto ours = [&] {
    // Made anew for each round, as both ends are moved away: the receiver into the consumer, the
    // sender into `run_read`.
    auto [sender, receiver] = qvr::platform::make_bounded<qvr::connect::TextRow>(io.get_executor(), 1024);
    long counted = 0;
    bool done = false;
    // The lambda captures nothing and takes its state as parameters: those live in the coroutine's
    // frame, while captures would end with the temporary lambda after this statement. `counted`
    // and `done` are locals held by reference, so the round must not return before `done` is set.
    asio::co_spawn(
        io,
        [](qvr::connect::RowReceiver r, long& n, bool& finished) -> asio::awaitable<void> {
          while (std::optional<qvr::connect::TextRow> row = co_await r.recv()) n += static_cast<long>(row->size());
          finished = true;
        }(std::move(receiver), counted, done),
        asio::detached);
    const auto start = BenchClock::now();
    // The read can be finished while the consumer still has rows to take, so the loop after it
    // runs the io_context until the channel is drained; only then does the clock stop.
    auto outcome = tabrix::store::test::run_on(io, session.run_read(read, std::move(sender)));
    while (!done) io.run_one();
    const double elapsed = seconds_since(start);
    // A round counts only if complete, 2,000,000 rows and 14,000,000 cells; a short read would
    // otherwise pass for a fast one.
    if (!outcome || outcome->rows != static_cast<std::uint64_t>(kRows) || counted != 7 * kRows) {
      std::printf("run_read failed or short: %s\n", outcome ? "short" : outcome.error().message.c_str());
      std::exit(1);
    }
    return elapsed;
  };

  // `--protocol=TCP` is needed because the client takes "localhost" to mean the Unix socket, and
  // `--no-defaults` keeps the machine's option files out of the measurement. The SELECT stands in
  // single quotes for the shell, so `kSelect` must not contain one.
  const std::string client = "MYSQL_PWD=" + MariaDbServer::literal(password) +
                             " mariadb --no-defaults --batch --skip-column-names -h localhost --protocol=TCP -P " +
                             std::to_string(server.port()) + " -u " + server.user() + " --ssl-ca='" +
                             TestCertificates::get().ca().cert_path.string() + "' --ssl-verify-server-cert -e '" +
                             kSelect + "' > /dev/null";
  // This time includes starting the shell and the client and connecting, whereas `ours` runs on a
  // session already open.
  const auto reference = [&] {
    const auto start = BenchClock::now();
    if (std::system(client.c_str()) != 0) {
      std::printf("the mariadb client failed\n");
      std::exit(1);
    }
    return seconds_since(start);
  };

  std::vector<double> ours_runs;
  std::vector<double> client_runs;
  for (int round = 1; round <= 3; ++round) {
    ours_runs.push_back(ours());
    client_runs.push_back(reference());
    std::printf("round %d: run_read %.2f s, mariadb --batch %.2f s\n", round, ours_runs.back(), client_runs.back());
  }
  const double ours_s = median(ours_runs);
  const double client_s = median(client_runs);
  const auto rate = [](double s) { return static_cast<double>(kRows) / s; };
  std::printf("%ld rows x 7 columns, medians of 3: run_read %.0f rows/s (%.2f s), mariadb --batch %.0f rows/s (%.2f s)\n",
              kRows, rate(ours_s), ours_s, rate(client_s), client_s);
  // The row count cancels out, leaving client_s / ours_s: with 2.0 s here and 1.5 s for the
  // client, 1,000,000 / 1,333,333 rows/s gives 0.75, which meets the goal.
  const double ratio = rate(ours_s) / rate(client_s);
  std::printf("ratio run_read / mariadb --batch: %.3f (goal: at least 0.7) %s\n", ratio,
              ratio >= 0.7 ? "met" : "NOT met");
  // A missed goal is only printed; the exit code is 1 just for a setup or a run that failed.
  return 0;
}
