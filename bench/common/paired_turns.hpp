#pragma once
// Pairs of ours and a reference library run turn by turn on the same bytes: one pass of each per
// iteration, so that both see the same machine, after one untimed pass of each that brings the
// heap's pages in for both. Each side's figure is the median of its passes, in CPU seconds of the
// clock the bench chooses (a busy machine slows both alike). The time Google Benchmark reports is
// ours. Benches keep one `PairRow` per pair and print them as a table at the end.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bench_main.hpp"

namespace tabrix::bench {

/// CPU seconds on `clock`: CLOCK_THREAD_CPUTIME_ID where all the work runs on the calling thread,
/// CLOCK_PROCESS_CPUTIME_ID where ours hands work to other threads.
inline double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// One line of a bench's closing table; empty while its benchmark has not run (or was filtered out).
struct PairRow {
  const char* what;
  double megabytes = 0;  ///< the bytes of one pass
  double ours_mbps = 0;
  double reference_mbps = 0;
};

/// Runs the turns of one pair over `bytes` and fills `row` and the benchmark's counters ("ref_MB/s",
/// "ratio" = our MB/s / the reference's: above 1, we are faster).
template <class Ours, class Reference>
void run_pair_turns(benchmark::State& state, clockid_t clock, PairRow& row, std::size_t bytes, Ours&& ours,
                    Reference&& reference) {
  ours();
  reference();
  std::vector<double> ours_seconds;
  std::vector<double> reference_seconds;
  for (auto _ : state) {
    const double start = cpu_seconds(clock);
    ours();
    const double middle = cpu_seconds(clock);
    reference();
    const double end = cpu_seconds(clock);
    state.SetIterationTime(middle - start);
    ours_seconds.push_back(middle - start);
    reference_seconds.push_back(end - middle);
  }
  row.megabytes = static_cast<double>(bytes) / 1e6;
  row.ours_mbps = row.megabytes / median(ours_seconds);
  row.reference_mbps = row.megabytes / median(reference_seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ref_MB/s"] = row.reference_mbps;
  state.counters["ratio"] = row.ours_mbps / row.reference_mbps;
}

/// Boost.JSON's parse of every line of `text`, cutting the lines as it goes, as our line readers do.
inline void boost_parse_lines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) benchmark::DoNotOptimize(boost::json::parse(text.substr(0, end)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

/// Runs the registered benchmarks, then `summary`. glibc gives freed memory back to the system and
/// maps large blocks afresh, so whichever side allocates after a big free pays the page faults, and
/// the ratios swung by 2x with the heap's history. Both sides run on a heap that keeps what it has:
/// the figures compare the code.
inline int run_paired_benchmarks(int argc, char** argv, void (*summary)()) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  return run_benchmarks_then(argc, argv, summary);
}

}  // namespace tabrix::bench
