// One scheduled refresh pass that reads a kept copy of a PostgreSQL table of 1,000,000 rows over
// TLS into the local API's store, as the program's loop runs it every minute, against psql's
// `\copy` of the same rows over the same kind of connection to /dev/null in the same run: the
// least any client must do to bring those rows over. The pass runs with the program's threads: its
// runtime on every hardware thread and its blocking pool's count. Three rounds each, taking turns;
// prints each round, the medians and the ratio copy / pass (goal at least 0.5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "scheduled_refresh_world.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace {

namespace core = tabrix::core;
namespace world = tabrix::server::scheduled_refresh_testing;
using Clock = std::chrono::steady_clock;
using core::test::PostgreSqlServer;

constexpr int kRows = 1'000'000;
constexpr int kRounds = 3;
constexpr double kGoal = 0.5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run() {
  if (!PostgreSqlServer::installed()) {
    std::printf("scheduled_refresh_bench: %s\n", PostgreSqlServer::missing_message().c_str());
    return 0;
  }
  world::scheduled_refresh_table("bench_refresh", 1, kRows);
  // As the program starts them.
  const unsigned runtime_threads = std::max(2u, std::thread::hardware_concurrency());
  world::ScheduledRefreshWorld w(qvr::platform::program_blocking_threads());
  w.put_connection(core::kComputerTenant, 0);
  const std::uint64_t dataset = w.scheduled_dataset(core::kComputerTenant, "bench_refresh");

  PostgreSqlServer& pg = PostgreSqlServer::tls();
  const std::filesystem::path ca = w.folder.write("ca.pem", core::test::TestCertificates::get().ca().cert_pem);
  // The same rows as the pass reads, over TLS on the loopback port, as a client that keeps nothing.
  const std::string copy = "PGPASSWORD=" + core::test::shell_quoted(pg.password()) + " " +
                           PostgreSqlServer::kBin + "/psql -X -q -v ON_ERROR_STOP=1 " +
                           core::test::shell_quoted("host=127.0.0.1 port=" + std::to_string(pg.port()) +
                                                    " user=postgres dbname=postgres sslmode=verify-ca sslrootcert=" +
                                                    ca.string()) +
                           " -c " +
                           core::test::shell_quoted("\\copy (SELECT id, region, amount FROM public.bench_refresh) "
                                                    "TO '/dev/null'");

  std::vector<double> passes, copies;
  std::chrono::seconds wait = qvr::desktop::kFirstRefreshPassDelay;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const auto runs = w.pass_after(wait, core::kComputerTenant, dataset, runtime_threads);
    passes.push_back(seconds_since(start));
    wait = qvr::desktop::kRefreshPassPause;
    if (runs.size() != static_cast<std::size_t>(round + 1) || runs[0].outcome != core::RunOutcome::Ok ||
        runs[0].row_count != static_cast<std::uint64_t>(kRows)) {
      std::printf("scheduled_refresh_bench: round %d did not refresh %d rows: %s\n", round + 1, kRows,
                  runs.empty() ? "no run" : runs[0].message.c_str());
      return 1;
    }
    start = Clock::now();
    const auto copied = core::test::run_program(copy + " 2>&1");
    copies.push_back(seconds_since(start));
    if (!copied || !copied->empty()) {
      std::printf("scheduled_refresh_bench: psql's copy failed: %s\n", copied ? copied->c_str() : "no answer");
      return 1;
    }
    std::printf("round %d: pass %.3f s, psql copy %.3f s\n", round + 1, passes.back(), copies.back());
  }
  const double pass = median(passes);
  const double floor = median(copies);
  std::printf("pass refreshing %d rows (%u runtime threads, %zu pool threads): median %.3f s; psql copy: median %.3f s\n",
              kRows, runtime_threads, w.pool->threads(), pass, floor);
  std::printf("ratio copy / pass %.2f (goal at least %.1f: %s)\n", floor / pass, kGoal,
              floor / pass >= kGoal ? "met" : "missed");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::printf("scheduled_refresh_bench: %s\n", e.what());
    return 1;
  }
}
