#pragma once
// What the read benchmarks share: a read through a session's `run_read` to a consumer that counts
// the cells, timed from the call to the consumer's end, and rounds taken in turn with a reference
// program, reported as rows/s of each one's median and their ratio.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::connect::bench {

using ReadBenchClock = std::chrono::steady_clock;

inline double read_bench_seconds_since(ReadBenchClock::time_point start) {
  return std::chrono::duration<double>(ReadBenchClock::now() - start).count();
}

/// Seconds `read` took on `session` to hand `rows` rows of `columns` cells to a consumer behind a
/// channel of 1,024 rows; exits the program when the read fails or comes short.
inline double timed_session_read(boost::asio::io_context& io, SourceSession& session, const PreparedRead& read,
                                 long rows, long columns) {
  namespace asio = boost::asio;
  auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), 1024);
  long counted = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [](RowReceiver r, long& n, bool& finished) -> asio::awaitable<void> {
        while (std::optional<TextRow> row = co_await r.recv()) n += static_cast<long>(row->size());
        finished = true;
      }(std::move(receiver), counted, done),
      asio::detached);
  const auto start = ReadBenchClock::now();
  auto outcome = tabrix::store::test::run_on(io, session.run_read(read, std::move(sender)));
  while (!done) io.run_one();
  const double elapsed = read_bench_seconds_since(start);
  if (!outcome || outcome->rows != static_cast<std::uint64_t>(rows) || counted != columns * rows) {
    std::printf("run_read failed or short: %s\n", outcome ? "short" : outcome.error().message.c_str());
    std::exit(1);
  }
  return elapsed;
}

/// Seconds the shell command `command` took; exits the program when it fails.
inline double timed_command(const std::string& command) {
  const auto start = ReadBenchClock::now();
  if (std::system(command.c_str()) != 0) {
    std::printf("the reference failed: %s\n", command.c_str());
    std::exit(1);
  }
  return read_bench_seconds_since(start);
}

/// Three rounds of `ours` then `reference`, each printed, then both medians as rows/s of `rows`
/// rows and the ratio of ours to the reference against `goal`.
inline void compare_read_rounds(long rows, long columns, const char* reference_name, double goal,
                                const std::function<double()>& ours, const std::function<double()>& reference) {
  std::vector<double> ours_runs;
  std::vector<double> reference_runs;
  for (int round = 1; round <= 3; ++round) {
    ours_runs.push_back(ours());
    reference_runs.push_back(reference());
    std::printf("round %d: run_read %.2f s, %s %.2f s\n", round, ours_runs.back(), reference_name, reference_runs.back());
  }
  const auto median = [](std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  };
  const double ours_s = median(ours_runs);
  const double reference_s = median(reference_runs);
  const auto rate = [&](double s) { return static_cast<double>(rows) / s; };
  std::printf("%ld rows x %ld columns, medians of 3: run_read %.0f rows/s (%.2f s), %s %.0f rows/s (%.2f s)\n", rows,
              columns, rate(ours_s), ours_s, reference_name, rate(reference_s), reference_s);
  const double ratio = rate(ours_s) / rate(reference_s);
  std::printf("ratio run_read / %s: %.3f (goal: at least %.1f) %s\n", reference_name, ratio, goal,
              ratio >= goal ? "met" : "NOT met");
}

}  // namespace qvr::connect::bench
