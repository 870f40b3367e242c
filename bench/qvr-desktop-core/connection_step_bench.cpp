// A desktop write-back step of one approved UPDATE action over 1,000 rows, as a save runs it: the
// stored connection and its approvals read, the password taken from the credential store, a TLS
// session opened with writes allowed, the statement prepared against the table, one UPDATE per
// row in one transaction, the 1,000 audit entries posted to the program over loopback before the
// commit, and the session closed. Measured in the same run against `psql -1 -f` of a file of the
// same 1,000 UPDATE statements on the same table over the same TLS server (psql's start and
// connect included, as the step's connect is). The two take turns for five rounds, each writing
// other prices; prints each round, the medians and the ratio psql / step (goal: at least 0.5).

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabrix-testing/temp_folder.hpp"
#include "writeback/connection_step_world.hpp"

namespace {

namespace step = qvr::desktop::step_testing;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000;
constexpr int kRounds = 5;
constexpr double kGoal = 0.5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  using tabrix::core::test::PostgreSqlServer;
  if (!PostgreSqlServer::installed()) {
    std::printf("connection_step_bench: %s\n", PostgreSqlServer::missing_message().c_str());
    return 1;
  }
  if (!step::step_program().failure().empty()) {
    std::printf("connection_step_bench: %s\n", step::step_program().failure().c_str());
    return 1;
  }
  step::step_table("bench_prices", kRows);
  step::step_sql("VACUUM ANALYZE bench_prices;");
  const std::uint64_t dataset = step::step_dataset();
  step::StepWorld world;
  const std::vector<tabrix::core::WriteAction> actions{step::step_update(900, "Update price", "bench_prices")};
  step::step_approve(actions);

  const tabrix::core::test::TempFolder scratch;
  const std::string script = (scratch.path() / "updates.sql").string();
  const std::string ca = tabrix::core::test::TestCertificates::get().ca().cert_path.string();
  const std::string psql = fmt::format(
      "PGPASSWORD='{}' {}/psql -X -q -1 -v ON_ERROR_STOP=1 'host=localhost port={} dbname={} user={} "
      "sslmode=verify-full sslrootcert={}' -f {} > /dev/null",
      step::kStepPassword, PostgreSqlServer::kBin, step::step_pg().port(), step::kStepDatabase, step::kStepUser, ca,
      script);

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 0; round < kRounds; ++round) {
    // The step writes prices of one round, psql those of the next, so every row changes each time.
    std::vector<tabrix::core::ChangeRow> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.push_back(step::step_row(static_cast<std::uint32_t>(i), i + 1, round * 2 * kRows + i));
    const qvr::desktop::WritebackRunContext context = world.context(dataset, std::move(rows));
    const Clock::time_point step_start = Clock::now();
    const qvr::desktop::StepResult result = world.run(context, actions);
    ours.push_back(seconds_since(step_start));
    if (result.error || result.receipts.size() != static_cast<std::size_t>(kRows)) {
      std::printf("the step failed: %s\n", result.error.value_or("too few receipts").c_str());
      return 1;
    }

    {
      std::ofstream out(script);
      for (int i = 0; i < kRows; ++i) {
        out << fmt::format("UPDATE public.bench_prices SET price = {} WHERE id = {};\n", (round * 2 + 1) * kRows + i,
                           i + 1);
      }
    }
    const Clock::time_point psql_start = Clock::now();
    const int status = std::system(psql.c_str());
    theirs.push_back(seconds_since(psql_start));
    if (status != 0) {
      std::printf("psql failed (%d)\n", status);
      return 1;
    }
    std::printf("round %d: connection step %.3f s, psql -1 -f %.3f s\n", round + 1, ours.back(), theirs.back());
  }
  const double step_median = median(ours);
  const double psql_median = median(theirs);
  const double ratio = psql_median / step_median;
  std::printf("%d UPDATE rows in one transaction, medians of %d: connection step %.0f rows/s (%.3f s), psql -1 -f "
              "%.0f rows/s (%.3f s)\n",
              kRows, kRounds, kRows / step_median, step_median, kRows / psql_median, psql_median);
  std::printf("ratio psql / connection step: %.3f (goal: at least %.1f) %s\n", ratio, kGoal,
              ratio >= kGoal ? "met" : "NOT MET");
  return 0;
}
