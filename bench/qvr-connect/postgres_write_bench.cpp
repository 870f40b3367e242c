// A write-back run of 10,000 UPDATE rows as the desktop runs one: `run_write_steps` over a TLS
// session opened with writes allowed, the step prepared against the table's description, each
// change row's values computed from its bindings and written by the one generated UPDATE, all in
// one transaction that is committed. Measured in the same run against a bare libpq loop on its own
// TLS connection that prepares the very UPDATE text the session sends and runs it once per row
// with the same values, between BEGIN and COMMIT. The two take turns for three rounds, each round
// writing other values so that every row changes; each is timed from its first statement to the
// commit, on a connection opened already. Prints each round, then rows/s of each median and the
// ratio (goal: at least 0.7 of the bare loop).

#include <libpq-fe.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "postgres_bench_support.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/write/parameter_values.hpp"
#include "qvr-connect/write/write_run.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using qvr_bench::Clock;
using qvr_bench::seconds;

constexpr std::uint32_t kRows = 10'000;
constexpr int kRounds = 3;
constexpr double kGoal = 0.7;

class QuietProgress final : public qvr::connect::RunProgress {
 public:
  void rows_done(std::size_t, std::uint64_t) override {}
};

core::Binding bench_binding(std::string column, core::BindingValueSource source) {
  core::Binding b;
  b.field = column;
  b.parameter = std::move(column);
  b.source = source;
  return b;
}

// The change rows of round `round`: every row gets a name and an amount of that round.
std::vector<core::ChangeRow> bench_rows(int round) {
  std::vector<core::ChangeRow> rows;
  rows.reserve(kRows);
  for (std::uint32_t i = 1; i <= kRows; ++i) {
    core::ChangeRow row;
    row.row_index = i;
    row.kind = core::WriteOperation::Update;
    row.key = json::Object{{"id", i}};
    row.new_ = json::Object{{"name", "round " + std::to_string(round) + " row " + std::to_string(i)},
                            {"amount", std::to_string(round * 100 + i % 100) + ".25"}};
    rows.push_back(std::move(row));
  }
  return rows;
}

void bench_exec(PGconn* conn, const char* sql) {
  PGresult* r = PQexec(conn, sql);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::printf("libpq %s failed: %s\n", sql, PQerrorMessage(conn));
    std::exit(1);
  }
  PQclear(r);
}

}  // namespace

int main() {
  using tabrix::core::test::PostgreSqlServer;
  if (!PostgreSqlServer::installed()) {
    std::printf("postgres_write_bench: %s\n", PostgreSqlServer::missing_message().c_str());
    return 1;
  }
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.sql_or_throw(
      "DROP TABLE IF EXISTS qvr_write_bench;\n"
      "CREATE TABLE qvr_write_bench (id int PRIMARY KEY, name text, amount numeric(12,2), note text);\n"
      "INSERT INTO qvr_write_bench SELECT g, 'n' || g, g, 'keep' FROM generate_series(1, " +
      std::to_string(kRows) + ") g;\nVACUUM ANALYZE qvr_write_bench;\n");

  const std::string& password = server.password();
  asio::io_context io;
  const std::unique_ptr<qvr::connect::PostgresSession> opened =
      qvr::connect::test::open_test_postgres_session(io, server, server.database(), true);
  qvr::connect::PostgresSession& session = *opened;

  qvr::connect::WriteStep step;
  step.name = "bench";
  step.operation = core::WriteOperation::Update;
  step.bindings = {bench_binding("name", core::BindingValueSource::New),
                   bench_binding("amount", core::BindingValueSource::New),
                   bench_binding("id", core::BindingValueSource::Key)};
  step.target = qvr::connect::WriteStepTable{"public.qvr_write_bench"};
  qvr::connect::WritePlan plan;
  plan.steps = {step};

  // The bare loop's statement is the one the session sends, values typed as the run types them.
  const auto statement = qvr::connect::build_write_statement(
      core::SourceType::PostgreSql, core::WriteOperation::Update, qvr::connect::ObjectName{"public", "qvr_write_bench"},
      step.bindings);
  const std::vector<qvr::connect::ParameterSpec> specs{{"name", std::nullopt, qvr::connect::ColumnKind::Text},
                                                       {"amount", std::nullopt, qvr::connect::ColumnKind::Decimal},
                                                       {"id", std::nullopt, qvr::connect::ColumnKind::Integer}};
  const auto typed = [&](const core::ChangeRow& row) {
    auto values = qvr::connect::statement_parameter_values(statement->parameters, specs, step.bindings,
                                                           core::WriteOperation::Update, row, plan.context, {});
    if (!values) {
      std::printf("values refused: %s\n", values.error().c_str());
      std::exit(1);
    }
    return qvr::connect::prepare_statement_parameters(statement->text, *values);
  };
  const std::string update_text = typed(bench_rows(0).front()).text;

  int round = 0;
  const auto ours = [&] {
    const std::vector<core::ChangeRow> rows = bench_rows(++round * 2);
    QuietProgress progress;
    auto record = std::make_shared<qvr::connect::WriteRunRecord>(plan.steps.size());
    const std::span<const core::ChangeRow> all(rows);
    const auto start = Clock::now();
    const qvr::connect::WriteRunResult result = tabrix::store::test::run_on(
        io, qvr::connect::run_write_steps(session, core::SourceType::PostgreSql, all, progress, plan, record));
    const auto elapsed = Clock::now() - start;
    const qvr::connect::WriteRunState state = record->snapshot();
    if (!std::holds_alternative<qvr::connect::WriteRunDone>(result.outcome) || state.committed != 1 ||
        state.outcomes.front().size() != kRows) {
      std::printf("run_write_steps failed\n");
      std::exit(1);
    }
    return seconds(elapsed);
  };

  const std::string with_password = qvr_bench::libpq_conninfo(server) + " password='" + password + "'";
  PGconn* bare_conn = PQconnectdb(with_password.c_str());
  if (PQstatus(bare_conn) != CONNECTION_OK) {
    std::printf("libpq failed: %s\n", PQerrorMessage(bare_conn));
    return 1;
  }
  PGresult* prepared = PQprepare(bare_conn, "bench_update", update_text.c_str(), 0, nullptr);
  if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
    std::printf("libpq prepare failed: %s\n", PQerrorMessage(bare_conn));
    return 1;
  }
  PQclear(prepared);
  const auto bare = [&] {
    const std::vector<core::ChangeRow> rows = bench_rows(round * 2 + 1);
    std::vector<std::vector<std::optional<std::string>>> texts;
    texts.reserve(rows.size());
    for (const core::ChangeRow& row : rows) texts.push_back(typed(row).values);
    const auto start = Clock::now();
    bench_exec(bare_conn, "BEGIN");
    std::vector<const char*> values;
    for (const auto& row : texts) {
      values.clear();
      for (const std::optional<std::string>& v : row) values.push_back(v ? v->c_str() : nullptr);
      PGresult* r =
          PQexecPrepared(bare_conn, "bench_update", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_COMMAND_OK || std::string(PQcmdTuples(r)) != "1") {
        std::printf("bare update failed: %s\n", PQerrorMessage(bare_conn));
        std::exit(1);
      }
      PQclear(r);
    }
    bench_exec(bare_conn, "COMMIT");
    return seconds(Clock::now() - start);
  };

  // One untimed round of each warms the server's caches and both connections' statements.
  (void)ours();
  (void)bare();
  std::vector<double> ours_runs;
  std::vector<double> bare_runs;
  for (int r = 0; r < kRounds; ++r) {
    ours_runs.push_back(ours());
    bare_runs.push_back(bare());
    std::printf("round %d: run_write_steps %.3f s, bare libpq loop %.3f s\n", r + 1, ours_runs.back(),
                bare_runs.back());
  }
  PQfinish(bare_conn);
  const auto median = [](std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  };
  const double ours_s = median(ours_runs);
  const double bare_s = median(bare_runs);
  const auto rate = [](double s) { return static_cast<double>(kRows) / s; };
  std::printf("%u UPDATE rows in one transaction, medians of %d: run_write_steps %.0f rows/s (%.3f s), bare libpq "
              "loop %.0f rows/s (%.3f s)\n",
              kRows, kRounds, rate(ours_s), ours_s, rate(bare_s), bare_s);
  const double ratio = rate(ours_s) / rate(bare_s);
  std::printf("ratio run_write_steps / bare loop: %.3f (goal: at least %.1f) %s\n", ratio, kGoal,
              ratio >= kGoal ? "met" : "NOT met");
  return 0;
}
