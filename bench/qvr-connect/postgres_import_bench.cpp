// Importing a 1,000,000-row table of seven columns (int, bigint, numeric(12,2), md5 text,
// timestamptz, bool, uuid) into a new dataset as the desktop does: `run_import` over a TLS session
// into the built program, started on a fresh folder and reached over HTTP on the loopback
// interface, the rows streamed as NDJSON while they are read and stored by the program's import
// route. Measured in the same run against psql's `\copy (SELECT c1::text, …) TO STDOUT` to
// /dev/null over the same TLS connection and a bare libpq single-row loop over the statement the
// import's read sends, the three taking turns for three rounds. Prints each round, then rows/s and
// MB/s of each median and both ratios (goal: at least 0.25 of \copy).

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_resolver.hpp"
#include "platform/http_client.hpp"
#include "platform/random.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/import/import_run.hpp"
#include "values/column_info.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "postgres_bench_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
using qvr_bench::Clock;
using qvr_bench::seconds;

constexpr long kRows = 1'000'000;
constexpr std::uint64_t kOwner = 9'000'000'000'000;
constexpr const char* kOrigin = "http://qvr-import-bench.test";
constexpr const char* kColumns[] = {"c1", "c2", "c3", "c4", "c5", "c6", "c7"};

}  // namespace

int main() {
  using tabrix::core::test::PostgreSqlServer;
  using tabrix::core::test::TestCertificates;
  if (!PostgreSqlServer::installed()) {
    std::printf("postgres_import_bench: %s\n", PostgreSqlServer::missing_message().c_str());
    return 1;
  }
  PostgreSqlServer& server = PostgreSqlServer::tls();
  qvr_bench::create_seven_column_table(server, "qvr_import_bench", kRows);

  // The program on a fresh folder; its two start lines name its port and launch key.
  const tabrix::core::test::TempFolder folder;
  const std::filesystem::path log = folder.path() / "program.log";
  tabrix::core::test::ServerProcess program(
      {TABRIX_SERVER_PROGRAM, (folder.path() / "data").string(), "--origin", kOrigin}, folder.path(), std::nullopt, log);
  const auto started = tabrix::core::test::wait_for_start_lines(log, std::chrono::seconds(30));
  if (!started) {
    std::printf("the program did not start: %s\n", tabrix::core::test::file_text(log).c_str());
    return 1;
  }
  const std::string port = std::to_string(started->port);
  const std::string& key = started->key;

  qvr::connect::ImportRunRequest request;
  request.client.base = "http://127.0.0.1:" + port + "/v1/";
  request.client.token = key;
  request.client.origin = kOrigin;
  request.client.http = std::make_shared<qvr::platform::HttpClient>();
  request.owner = kOwner;
  request.connection.settings.source_type = core::SourceType::PostgreSql;
  request.connection.settings.host = "localhost";
  request.connection.settings.port = server.port();
  request.connection.settings.database = server.database();
  request.connection.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
  request.connection.credential = core::PasswordCredential{server.superuser()};
  const std::string& password = server.password();
  request.secret = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  request.read.object = core::ObjectRef{"public.qvr_import_bench", core::ObjectKind::Table};
  request.read.columns.assign(std::begin(kColumns), std::end(kColumns));
  request.limits = qvr::connect::Limits{UINT64_MAX, UINT64_MAX, 3600};
  auto resolver = std::make_shared<qvr::platform::MapHostResolver>();
  resolver->set("localhost", {asio::ip::make_address("127.0.0.1")});
  const qvr::connect::ImportRunServices services{qvr::platform::real_clock(), qvr::platform::secure_token_source(),
                                                 qvr::connect::ConnectOptions{resolver, {}}};

  // Ours: the whole run, from the opening of the source to the program's answer to the upload.
  std::uint64_t ndjson_bytes = 0;
  int imports = 0;
  const auto ours = [&] {
    qvr::connect::ImportRunRequest run = request;
    run.target = qvr::connect::import_target::New{"Bench " + std::to_string(++imports), false};
    asio::io_context io;
    const auto start = Clock::now();
    auto outcome = tabrix::store::test::run_on(io, qvr::connect::run_import(services, std::move(run)));
    const auto elapsed = Clock::now() - start;
    if (!outcome || outcome->rows != static_cast<std::uint64_t>(kRows)) {
      std::printf("run_import failed or short: %s\n", outcome ? "short" : outcome.error().message.c_str());
      std::exit(1);
    }
    ndjson_bytes = outcome->bytes;
    return seconds(elapsed);
  };

  std::vector<qvr::connect::ColumnDescription> columns;
  for (int i = 0; i < 7; ++i) {
    columns.push_back(qvr::connect::column_info(core::SourceType::PostgreSql, kColumns[i], i + 1, "text", std::nullopt,
                                                std::nullopt, std::nullopt, true));
  }
  const auto statement = qvr::connect::postgres_read_statement(
      "SELECT \"c1\", \"c2\", \"c3\", \"c4\", \"c5\", \"c6\", \"c7\" FROM \"public\".\"qvr_import_bench\"", columns);
  const std::string conninfo = qvr_bench::libpq_conninfo(server);
  const auto medians = qvr_bench::take_turns(
      3, "run_import", ours, [&] { return qvr_bench::copy_seconds(conninfo, password, "qvr_import_bench"); },
      // Timed from its connect, as the run opens its own session.
      [&] {
        return qvr_bench::bare_loop_seconds(conninfo, password, *statement, kRows, qvr_bench::BareLoopTimed::fromConnect);
      });
  const double ours_s = medians.ours;
  const double copy_s = medians.copy;
  const double bare_s = medians.bare;
  const auto rate = [](double s) { return static_cast<double>(kRows) / s; };
  std::printf(
      "%ld rows x 7 columns, medians of 3: run_import %.0f rows/s, %.1f MB/s of NDJSON (%.2f s), \\copy %.0f rows/s "
      "(%.2f s), bare libpq loop %.0f rows/s (%.2f s)\n",
      kRows, rate(ours_s), static_cast<double>(ndjson_bytes) / 1e6 / ours_s, ours_s, rate(copy_s), copy_s,
      rate(bare_s), bare_s);
  const double of_copy = rate(ours_s) / rate(copy_s);
  const double of_bare = rate(ours_s) / rate(bare_s);
  std::printf("ratio run_import / \\copy: %.3f (goal: at least 0.25) %s\n", of_copy, of_copy >= 0.25 ? "met" : "NOT met");
  std::printf("ratio run_import / bare loop: %.3f\n", of_bare);
  return 0;
}
